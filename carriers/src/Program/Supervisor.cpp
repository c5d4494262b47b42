#include "Program/Supervisor.hpp"

#include "Posix/CloseDescriptors.hpp"
#include "Posix/ProcStat.hpp"
#include "Program/Ending.hpp"
#include "Program/Grace.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace llm {
namespace {

// The gateway's end of the socket to the supervisor; -1 without one.
std::atomic<int> toSupervisor{-1};

// A group that started is sent as its number with its leader's pidfd, one that is gone as the
// number negated: one packet each, which arrives whole whichever threads send at once, and in
// the order sent.
void tell(std::int32_t word, int pidfd) noexcept {
  const int fd = toSupervisor.load(std::memory_order_acquire);
  if (fd < 0)
    return;
  iovec part{&word, sizeof word};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pidfd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *passed = CMSG_FIRSTHDR(&message);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &pidfd, sizeof pidfd);
  }
  // A supervisor that is gone makes this fail: nothing more can be done then.
  while (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Asks the kernel to signal the process group that a pidfd's process leads (Linux 6.9).
constexpr unsigned pidfdSignalProcessGroup = 1U << 2;

// Signals the group that a listed leader's pidfd names. The kernel resolves the group from the
// pidfd itself, so a group that took the number afterwards is never reached. A kernel that cannot
// do that gets the number only while the pidfd shows the leader unreaped, which pins it.
void signalGroup(int pidfd, pid_t group, int signal) noexcept {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, pidfdSignalProcessGroup) == 0 ||
      errno != EINVAL)
    return;
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0)
    ::kill(-group, signal);
}

// Far more groups than the runs' pools let run at once.
constexpr std::size_t maxGroups = 16384;

// Whether the process whose /proc entry is `name` is a member of `group` that has not ended.
bool livingMember(int proc, const char *name, pid_t group) noexcept {
  procstat::Stat stat;
  switch (procstat::readEntry(proc, name, stat)) {
  case procstat::Read::Done:
    return stat.pgrp == group && stat.state != 'Z' && stat.state != 'X';
  case procstat::Read::NoRoom:
    return true; // short of descriptors or memory: not known to be over
  default:
    return false; // gone meanwhile
  }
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
  // Holds none of the gateway's descriptors but its socket: a reader of the gateway's output sees
  // the end when the gateway ends, and nothing else the gateway had open stays open for longer.
  if (in <= 2)
    if (const int high = ::fcntl(in, F_DUPFD, 3); high >= 0)
      in = high;
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0)
    for (int fd = 0; fd <= 2; ++fd)
      if (fd != in && fd != null)
        ::dup2(null, fd);
  if (in > 3)
    (void)llm::closeDescriptors(3, static_cast<unsigned>(in) - 1, /*atExec=*/false);
  (void)llm::closeDescriptors(static_cast<unsigned>(in) + 1, ~0U, /*atExec=*/false);
  (void)!::chdir("/");

  // Room for a pidfd of every group it may list.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Each listed group with its leader's pidfd: only a group with one is ever signalled.
  static pid_t groups[maxGroups];
  static int pins[maxGroups];
  std::size_t count = 0;
  for (;;) {
    std::int32_t word = 0;
    iovec part{&word, sizeof word};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(in, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break; // the gateway is gone
    int pin = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len >= CMSG_LEN(sizeof(int)))
        std::memcpy(&pin, CMSG_DATA(c), sizeof pin);
    if (n == sizeof word && word > 0 && pin >= 0 && count < maxGroups) {
      groups[count] = word;
      pins[count++] = pin;
      continue;
    }
    if (pin >= 0)
      ::close(pin);
    if (n == sizeof word && word < 0)
      for (std::size_t i = 0; i < count; ++i)
        if (groups[i] == -word) {
          ::close(pins[i]);
          groups[i] = groups[--count];
          pins[i] = pins[count];
          break;
        }
  }

  const auto signalAll = [&](int signal) {
    for (std::size_t i = 0; i < count; ++i)
      signalGroup(pins[i], groups[i], signal);
  };
  // By number, but only looked at: a group that took the number since keeps the wait going, no
  // more. Once the grace is over what is left is killed, and nothing is left to wait for.
  const auto allGone = [&](std::chrono::milliseconds wait) {
    const timespec pause{0, std::min(wait, std::chrono::milliseconds(10)).count() * 1'000'000L};
    ::nanosleep(&pause, nullptr);
    for (std::size_t i = 0; i < count;)
      if (processGroupLives(groups[i])) {
        ++i;
      } else {
        groups[i] = groups[--count];
        pins[i] = pins[count];
      }
    return count == 0;
  };
  if (count > 0)
    endWithGrace(signalAll, allGone, supervisorGrace, AfterKill::Return);
  ::_exit(0);
}

} // namespace

std::expected<void, IoFailure> startRunSupervisor() {
  int ends[2];
  // Close-on-exec, and every run's child has its descriptors above 2 closed besides: only the
  // gateway holds its end, so the socket ends exactly when the gateway does.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "create socket"));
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
  const bool walked = procstat::eachNumbered(
      proc, [&](pid_t, const char *name) { return lives = livingMember(proc, name, group); });
  ::close(proc);
  return lives || !walked; // unread, so not known to be over
}

void supervisedGroupStarted(pid_t group, int pidfd) noexcept { tell(group, pidfd); }

void supervisedGroupGone(pid_t group) noexcept { tell(-group, -1); }

} // namespace llm
