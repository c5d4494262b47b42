#include "Program/Starter.hpp"

#include "Posix/ProcNumbers.hpp"
#include "Posix/ProcStat.hpp"
#include "Posix/Relay.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace llm {

std::string starterPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return starterName;
  const std::string_view path(self, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + starterName;
}

namespace {

constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void report(int value) noexcept {
  while (::write(starterReport, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

long nanosecondsSince(const timespec &start) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

// Signals each child of the starter and the group it may lead; the children of those that end come
// to the starter, and the next round reaches them. As the init of a PID namespace, simply every
// process of it.
void signalKept(int signal, bool init) noexcept {
  if (init) {
    ::kill(-1, signal);
    return;
  }
  const pid_t self = ::getpid();
  const auto hit = [signal](pid_t child) {
    ::kill(child, signal);
    ::kill(-child, signal);
  };
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(self),
                static_cast<int>(self));
  if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)procfile::eachNumber<pid_t>(fd, [&hit](pid_t child) { hit(child); });
    ::close(fd);
    return;
  }
  // Without the children's list: every process whose parent is the starter.
  procstat::eachProcess([&](pid_t pid, const procstat::Stat &stat) {
    if (stat.ppid == self)
      hit(pid);
    return false;
  });
}

// Ends the starter as its program ended: the same status, or the same signal.
[[noreturn]] void endAsProgramDid(int status) noexcept {
  if (WIFEXITED(status))
    ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
  }
  ::_exit(128);
}

struct Forward {
  Fd listener;
  std::string socket;
};

struct Keep {
  long graceNanoseconds = 0;
  bool init = false;
  std::vector<std::pair<unsigned, std::string>> relays;
  std::vector<char *> program; // NUL-terminated
};

bool readKeep(int argc, char **argv, Keep &keep) {
  if (argc < 5)
    return false;
  long grace = 0;
  const std::string_view graceText = argv[2];
  if (std::from_chars(graceText.data(), graceText.data() + graceText.size(), grace).ec !=
      std::errc{})
    return false;
  keep.graceNanoseconds = grace * 1'000'000L;
  int at = 3;
  for (; at < argc && std::string_view(argv[at]) != "--"; ++at) {
    const std::string_view word = argv[at];
    if (word == "--init") {
      keep.init = true;
    } else if (word == "--relay" && at + 1 < argc) {
      const std::string_view spec = argv[++at];
      const auto equals = spec.find('=');
      unsigned port = 0;
      if (equals == std::string_view::npos ||
          std::from_chars(spec.data(), spec.data() + equals, port).ec != std::errc{})
        return false;
      keep.relays.emplace_back(port, std::string(spec.substr(equals + 1)));
    } else {
      return false;
    }
  }
  if (at + 1 >= argc)
    return false;
  keep.program.assign(argv + at + 1, argv + argc);
  keep.program.push_back(nullptr);
  return true;
}

// Starts the program with the signals as a program expects them: none blocked, and the default
// for those that the gateway or the enclosure's start ignore.
int spawnProgram(char *const *program, pid_t &child) {
  posix_spawnattr_t attr;
  if (const int rc = posix_spawnattr_init(&attr); rc != 0)
    return rc;
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (const int signal : endingSignals)
    sigaddset(&defaults, signal);
  sigemptyset(&none);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0)
    rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setsigmask(&attr, &none);
  // The program holds nothing of the starter's but its three streams.
  posix_spawn_file_actions_t actions;
  if (rc == 0)
    rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0)
      rc = posix_spawnp(&child, program[0], &actions, &attr, program, environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Relays each connection that came to a forwarded port, its listener's poll in `fds` after the
// signals'.
void acceptForwarded(const std::vector<Forward> &forwards, const std::vector<pollfd> &fds,
                     Relays &relays) {
  for (std::size_t i = 0; i < forwards.size(); ++i)
    if (fds[1 + i].revents & POLLIN)
      while (Fd in = acceptOne(forwards[i].listener)) {
        Fd out = connectUnix(forwards[i].socket);
        if (out)
          relays.add(std::move(in), std::move(out));
      }
}

// Reads the signals that came; true when one asks the run to end.
bool endAsked(const Fd &signals, bool init) {
  bool asked = false;
  signalfd_siginfo info{};
  while (::read(signals.get(), &info, sizeof info) == sizeof info) {
    const int signal = static_cast<int>(info.ssi_signo);
    // The init's own processes cannot end it: a signal from outside its namespace comes from
    // no process that it can see.
    const bool fromOutside = !init || info.ssi_pid == 0;
    if (signal != SIGCHLD && fromOutside)
      asked = true;
  }
  return asked;
}

int keepRun(const Keep &keep) {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGCHLD);
  for (const int signal : endingSignals) {
    sigaddset(&ends, signal);
    // Ignored by the enclosure's start so that it outlives them; here they are waited for.
    ::signal(signal, SIG_DFL);
  }
  ::sigprocmask(SIG_BLOCK, &ends, nullptr);
  // A write to a gateway that went is a failed write, not the end of the run.
  ::signal(SIGPIPE, SIG_IGN);
  const Fd signals(::signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK));

  int started = 0;
  if (!signals)
    started = errno;
  if (started == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    started = errno;
  std::vector<Forward> forwards;
  for (const auto &[port, socket] : keep.relays) {
    if (started != 0)
      break;
    Fd listener = listenLoopback(port);
    if (!listener)
      started = errno;
    forwards.push_back(Forward{std::move(listener), socket});
  }
  pid_t child = -1;
  if (started == 0)
    started = spawnProgram(keep.program.data(), child);
  report(started);
  if (started != 0)
    return 127;
  // The run's streams are the program's alone: they end when its side ends.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd)
      ::dup2(null, fd);
    ::close(null);
  }
  (void)!::chdir("/");

  Relays relays;
  int status = 0;
  bool programDone = false, ending = false, killed = false;
  timespec endingSince{};
  std::vector<pollfd> fds;
  for (;;) {
    pid_t reaped = 0;
    int reapedStatus = 0;
    while ((reaped = ::waitpid(-1, &reapedStatus, WNOHANG)) > 0)
      if (reaped == child && !programDone) {
        status = reapedStatus;
        programDone = true;
        report(status);
        ::close(starterReport);
        // An enclosed run ends as a whole with its program: the run's streams stay open outside
        // the enclosure until its init has ended, so what the program left is not waited for.
        if (keep.init && !ending) {
          ending = true;
          ::clock_gettime(CLOCK_MONOTONIC, &endingSince);
          signalKept(SIGTERM, true);
        }
      }
    const bool none = reaped < 0 && errno == ECHILD;
    if (programDone && none)
      endAsProgramDid(status);
    if (ending && nanosecondsSince(endingSince) >= keep.graceNanoseconds) {
      // Again at each round: what a killed process leaves comes to the starter afterwards.
      signalKept(SIGKILL, keep.init);
      killed = true;
    }
    int timeout = ending ? 20 : 1000;
    if (ending && !killed) {
      const long left = keep.graceNanoseconds - nanosecondsSince(endingSince);
      if (left > 0 && left < 20'000'000)
        timeout = static_cast<int>(left / 1'000'000) + 1;
    }

    fds.clear();
    fds.push_back(pollfd{signals.get(), POLLIN, 0});
    for (const Forward &forward : forwards)
      fds.push_back(pollfd{forward.listener.get(), POLLIN, 0});
    relays.waits(fds);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      ::poll(nullptr, 0, timeout);
    relays.step(fds);
    acceptForwarded(forwards, fds, relays);
    if (endAsked(signals, keep.init) && !ending) {
      ending = true;
      ::clock_gettime(CLOCK_MONOTONIC, &endingSince);
      signalKept(SIGTERM, keep.init);
    }
  }
}

} // namespace

int runStarter(int argc, char **argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "enclose" && argc > 2) {
    // The enclosure ends with its init, which the gateway asks to end; ending its outer process
    // instead would kill the run at once, without the grace.
    for (const int signal : endingSignals)
      ::signal(signal, SIG_IGN);
    ::execv(argv[2], argv + 2);
    report(errno);
    return 127;
  }
  Keep keep;
  if (mode == "keep" && readKeep(argc, argv, keep))
    return keepRun(keep);
  std::fprintf(stderr, "%s: this program is started by the gateway for each run\n", starterName);
  report(EINVAL);
  return 2;
}

} // namespace llm
