#include "Program/Supervisor.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace llm {
namespace {

// The write end of the pipe to the supervisor; -1 without one.
std::atomic<int> toSupervisor{-1};

// A group that started is sent as its number, one that is gone as the number negated: four
// bytes, which a pipe takes whole whichever threads write at once, and in the order written.
void tell(std::int32_t word) noexcept {
  const int fd = toSupervisor.load(std::memory_order_acquire);
  if (fd < 0)
    return;
  // A supervisor that is gone makes this fail (SIGPIPE is ignored): nothing more can be done then.
  while (::write(fd, &word, sizeof word) < 0 && errno == EINTR) {
  }
}

// Far more groups than the runs' pools let run at once.
constexpr std::size_t maxGroups = 16384;
// As long as a run's group has between its SIGTERM and its SIGKILL.
constexpr long graceNanoseconds = 1'000'000'000;

// Whether the process whose /proc entry is `name` is a member of `group` that has not ended.
bool livingMember(int proc, const char *name, pid_t group) noexcept {
  char path[64];
  std::size_t length = 0;
  for (; name[length] != '\0' && length + sizeof "/stat" < sizeof path; ++length)
    path[length] = name[length];
  std::memcpy(path + length, "/stat", sizeof "/stat");
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) // gone meanwhile, or, short of descriptors or memory, not known to be over
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
  char stat[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, stat, sizeof stat - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0)
    return false;
  stat[n] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, so its last ')' ends it.
  const char *close = nullptr;
  for (const char *c = stat; *c != '\0'; ++c)
    if (*c == ')')
      close = c;
  if (close == nullptr || close[1] != ' ' || close[2] == '\0')
    return false;
  const char state = close[2];
  // Past the parent's number to the group's.
  const char *field = close + 3;
  while (*field == ' ')
    ++field;
  while (*field != ' ' && *field != '\0')
    ++field;
  while (*field == ' ')
    ++field;
  long pgrp = 0;
  for (; *field >= '0' && *field <= '9'; ++field)
    pgrp = pgrp * 10 + (*field - '0');
  return pgrp == group && state != 'Z' && state != 'X';
}

long nanosecondsSince(const timespec &start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

// The supervisor, in the child of a fork: only calls that are safe there, and no allocation.
[[noreturn]] void supervise(int in) noexcept {
  // A group of its own, and deaf to the signals that end the gateway, so that what ends the
  // gateway's group (Ctrl-C at its terminal, a kill of the whole group) leaves it to its work.
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::sigaction(signal, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Holds none of the gateway's descriptors but its pipe: a reader of the gateway's output sees
  // the end when the gateway ends, and nothing else the gateway had open stays open for longer.
  if (in <= 2)
    if (const int high = ::fcntl(in, F_DUPFD, 3); high >= 0)
      in = high;
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0)
    for (int fd = 0; fd <= 2; ++fd)
      if (fd != in && fd != null)
        ::dup2(null, fd);
  if (in > 3)
    ::close_range(3, static_cast<unsigned>(in) - 1, 0);
  ::close_range(static_cast<unsigned>(in) + 1, ~0U, 0);
  (void)!::chdir("/");

  static pid_t groups[maxGroups];
  std::size_t count = 0;
  // Whole words only; what is left of one waits for the next read.
  static char buffer[4096];
  std::size_t held = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break; // the gateway is gone
    held += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; held - at >= sizeof(std::int32_t); at += sizeof(std::int32_t)) {
      std::int32_t word = 0;
      std::memcpy(&word, buffer + at, sizeof word);
      if (word > 0 && count < maxGroups) {
        groups[count++] = word;
      } else if (word < 0) {
        for (std::size_t i = 0; i < count; ++i)
          if (groups[i] == -word) {
            groups[i] = groups[--count];
            break;
          }
      }
    }
    std::memmove(buffer, buffer + at, held - at);
    held -= at;
  }

  for (std::size_t i = 0; i < count; ++i)
    ::kill(-groups[i], SIGTERM);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (count > 0 && nanosecondsSince(start) < graceNanoseconds) {
    for (std::size_t i = 0; i < count;)
      if (processGroupLives(groups[i]))
        ++i;
      else
        groups[i] = groups[--count];
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  for (std::size_t i = 0; i < count; ++i)
    ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

} // namespace

std::expected<void, IoFailure> startRunSupervisor() {
  int ends[2];
  // Close-on-exec, and every run's child has its descriptors above 2 closed besides: only the
  // gateway holds the write end, so the pipe ends exactly when the gateway does.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "create pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(ioFailureFromErrno(err, "start"));
  }
  if (pid == 0) {
    ::close(ends[1]);
    supervise(ends[0]);
  }
  ::close(ends[0]);
  toSupervisor.store(ends[1], std::memory_order_release);
  return {};
}

bool processGroupLives(pid_t group) noexcept {
  if (::kill(-group, 0) != 0 && errno == ESRCH)
    return false;
  // The group has a member: look for one that is not a zombie.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return true;
  bool lives = false;
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t n = ::getdents64(proc, entries, sizeof entries);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      lives = lives || n < 0; // unread, so not known to be over
      break;
    }
    for (ssize_t at = 0; at < n && !lives;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
        lives = livingMember(proc, entry->d_name, group);
    }
    if (lives)
      break;
  }
  ::close(proc);
  return lives;
}

void supervisedGroupStarted(pid_t group) noexcept { tell(group); }

void supervisedGroupGone(pid_t group) noexcept { tell(-group); }

} // namespace llm
