// The starter of each run (Program/Starter.hpp): a program apart from the gateway, so that no
// process of a run holds a copy of the gateway's memory. It is started for every run, so it is
// linked with only what it uses.

#include "Program/Starter.hpp"
#include "Posix/CloseDescriptors.hpp"
#include "Posix/ProcNumbers.hpp"
#include "Posix/ProcStat.hpp"
#include "Posix/Relay.hpp"
#include "Program/Ending.hpp"
#include "Program/Grace.hpp"
#include "Program/RunBounds.hpp"
#include "Program/RunsSweep.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm {
namespace {

constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void report(int value) noexcept {
  while (::write(starterReport, &value, sizeof value) < 0 && errno == EINTR) {
  }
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

// A forwarded port's listener and the socket of serve's that it is relayed to: held from before
// the program starts, and connected to through that descriptor, so that whatever the run puts at
// the socket's path (a link to a socket of the person's) is never reached.
struct Forward {
  Fd listener;
  Fd socket;
  std::string path;
};

// What the keep mode's words order: the grace, whether it is the init of the run's PID namespace,
// the ports to relay, and the program with its arguments.
struct KeepOrder {
  std::chrono::milliseconds grace{0};
  bool init = false;
  std::vector<std::pair<unsigned, std::string>> relays;
  std::vector<char *> program; // NUL-terminated
};

bool readKeepOrder(int argc, char **argv, KeepOrder &keep) {
  if (argc < 5)
    return false;
  long grace = 0;
  const std::string_view graceText = argv[2];
  if (std::from_chars(graceText.data(), graceText.data() + graceText.size(), grace).ec !=
          std::errc{} ||
      grace < 0)
    return false;
  keep.grace = std::chrono::milliseconds(grace);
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

// The run's own session keyring, empty, so that no key of the person's session is within its
// reach. Where keyrings are refused to the starter (no keys in the kernel, or a filter around the
// gateway), they are refused to the run as well.
int joinOwnKeyring() noexcept {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0)
    return 0;
  return errno == ENOSYS || errno == EPERM ? 0 : errno;
}

// What the program, and everything it starts, is refused. A Unix socket made with socket() could
// connect to any socket file that the run can see (a system service's under /run, the person's
// agents), where socketpair() makes a pair for the run alone. Nothing typed into a terminal, no
// keyrings, and neither io_uring nor userfaultfd, which a run has no use for. Outside a PID
// namespace of its own the run sees every process of the person's: there it cannot attach a
// tracer, read or write another process's memory or take its descriptors (a program that it
// starts under a tracer of its own, by PTRACE_TRACEME, still can be traced). Gives the filter, or
// nothing with errno set.
scmp_filter_ctx makeFilter(bool inOwnNamespace) {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  // The kernel reads these arguments 32 bits wide: a word with its high half set would otherwise
  // pass the filter and still be taken for the refused one.
  constexpr scmp_datum_t low = 0xffffffffU;
  const auto refuseWhen = [&](int call, unsigned argument, scmp_compare op, scmp_datum_t a,
                              scmp_datum_t b) {
    const scmp_arg_cmp compare{argument, op, a, b};
    return ::seccomp_rule_add_array(filter, refuse, call, 1, &compare);
  };
  // Another architecture's calls (a 32-bit call of a 64-bit program) would pass the rules by
  // other numbers: the process is ended instead.
  int rc = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  if (rc == 0)
    rc = refuseWhen(SCMP_SYS(socket), 0, SCMP_CMP_MASKED_EQ, low, AF_UNIX);
  // TIOCLINUX pastes the console's selection as TIOCSTI types.
  for (const scmp_datum_t request : {TIOCSTI, TIOCLINUX})
    if (rc == 0)
      rc = refuseWhen(SCMP_SYS(ioctl), 1, SCMP_CMP_MASKED_EQ, low, request);
  std::vector<int> refused = {SCMP_SYS(keyctl),         SCMP_SYS(add_key),
                              SCMP_SYS(request_key),    SCMP_SYS(io_uring_setup),
                              SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
                              SCMP_SYS(userfaultfd)};
  // Taking another process's descriptors is refused everywhere: inside an enclosure the only
  // process that the run did not start is the starter, which holds what the run must not.
  refused.push_back(SCMP_SYS(pidfd_getfd));
  if (!inOwnNamespace) {
    for (const scmp_datum_t request : {PTRACE_ATTACH, PTRACE_SEIZE})
      if (rc == 0)
        rc = refuseWhen(SCMP_SYS(ptrace), 0, SCMP_CMP_EQ, request, 0);
    refused.insert(refused.end(), {SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)});
  } else {
    // Inside its own PID namespace the run may trace what it starts (a debugger of its own), but
    // not the starter, process 1, nor read or write its memory or take a pidfd of it.
    const auto refuseOnOne = [&](int call, unsigned argument) {
      const scmp_arg_cmp compare{argument, SCMP_CMP_MASKED_EQ, low, 1};
      return ::seccomp_rule_add_array(filter, refuse, call, 1, &compare);
    };
    for (const scmp_datum_t request : {PTRACE_ATTACH, PTRACE_SEIZE})
      if (rc == 0) {
        const scmp_arg_cmp both[] = {{0, SCMP_CMP_MASKED_EQ, low, request},
                                     {1, SCMP_CMP_MASKED_EQ, low, 1}};
        rc = ::seccomp_rule_add_array(filter, refuse, SCMP_SYS(ptrace), 2, both);
      }
    for (const int call :
         {SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_open)})
      if (rc == 0)
        rc = refuseOnOne(call, 0);
  }
  for (const int call : refused)
    if (rc == 0)
      rc = ::seccomp_rule_add(filter, refuse, call, 0);
  if (rc != 0) {
    ::seccomp_release(filter);
    errno = -rc;
    return nullptr;
  }
  return filter;
}

// The enclosure's words drop every capability of the run's user namespace; should a bwrap leave
// some, CAP_SYS_PTRACE at least goes, with which the run would open the starter's memory and
// descriptors whatever the starter's dumpable flag says. The program loses it, also at its exec.
void dropTracing() noexcept {
  (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, held) != 0)
    return;
  const auto bit = static_cast<std::uint32_t>(1U << (CAP_SYS_PTRACE % 32));
  auto &word = held[CAP_SYS_PTRACE / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  (void)::syscall(SYS_capset, &header, held);
}

// In the program's process, between the fork and the exec: the signals as a program expects them
// (none blocked, the default for those that the starter ignores or waits for), nothing of the
// starter's open but the three streams, no new privileges, and the filter. Gives the error number
// when the program could not be started.
int becomeProgram(const KeepOrder &keep, const scmp_filter_ctx filter) noexcept {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (const int signal : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    ::sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (const int err = llm::closeDescriptors(3, ~0U, /*atExec=*/true); err != 0)
    return err;
  if (keep.init)
    dropTracing();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return errno;
  if (const int rc = ::seccomp_load(filter); rc != 0)
    return -rc;
  ::execvp(keep.program[0], keep.program.data());
  return errno;
}

// Starts the program in a process of its own; 0 or the error number of its start.
int startProgram(const KeepOrder &keep, pid_t &child) {
  const scmp_filter_ctx filter = makeFilter(keep.init);
  if (filter == nullptr)
    return errno;
  // The program's process tells on it why its exec failed; it closes at the exec.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int err = errno;
    ::seccomp_release(filter);
    return err;
  }
  child = ::fork();
  if (child == 0) {
    const int err = becomeProgram(keep, filter);
    (void)!::write(ends[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkError = errno;
  ::seccomp_release(filter);
  ::close(ends[1]);
  int err = child < 0 ? forkError : 0;
  if (child > 0) {
    ssize_t got = 0;
    while ((got = ::read(ends[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got != sizeof err)
      err = 0;
    else
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  ::close(ends[0]);
  return err;
}

// Relays each connection that came to a forwarded port, its listener's poll in `fds` after the
// signals'.
void acceptForwarded(const std::vector<Forward> &forwards, const std::vector<pollfd> &fds,
                     Relays &relays) {
  for (std::size_t i = 0; i < forwards.size(); ++i)
    if (fds[1 + i].revents & POLLIN)
      while (Fd in = acceptOne(forwards[i].listener)) {
        Fd out = connectUnix(forwards[i].path);
        if (out)
          relays.add(std::move(in), std::move(out));
      }
}

// The socket that serve made at `path`, not a link nor anything else; empty, errno set, when not.
Fd holdSocket(const std::string &path) {
  Fd socket(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat made {};
  if (!socket || ::fstat(socket.get(), &made) != 0)
    return {};
  if (!S_ISSOCK(made.st_mode)) {
    errno = ENOTSOCK;
    return {};
  }
  return socket;
}

// Where memory runs out for serve and its runs together, the kernel ends a run's process, never
// serve: a run's files in its tmpfs folders belong to no process, so serve would look largest.
// Set while the starter is still dumpable (an undumpable process's /proc files are root's), it
// goes to the program and everything that it starts.
void endFirstForMemory() noexcept {
  int err = 0;
  if (const int adjust = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adjust < 0) {
    err = errno;
  } else {
    if (const ssize_t wrote = ::write(adjust, "1000", 4); wrote != 4)
      err = wrote < 0 ? errno : EIO;
    ::close(adjust);
  }
  if (err != 0)
    std::fprintf(stderr,
                 "%s: the run's oom_score_adj could not be set to 1000 (%s): where memory runs "
                 "out, the kernel may end serve rather than this run\n",
                 starterName, std::strerror(err));
}

// In the run's own user namespace the kernel counts its processes apart from the person's: there
// a limit of them bounds the run alone (root's processes it does not count). The hard limit too,
// so that the run cannot raise its own.
void boundProcesses() noexcept {
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) != 0 || processes.rlim_max <= runProcessBound)
    return;
  processes.rlim_cur = std::min<rlim_t>(processes.rlim_cur, runProcessBound);
  processes.rlim_max = runProcessBound;
  if (::setrlimit(RLIMIT_NPROC, &processes) != 0)
    std::fprintf(stderr, "%s: the run's bound of %u processes could not be set (%s)\n", starterName,
                 runProcessBound, std::strerror(errno));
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

// What the starter keeps while the run lives: its program, the processes beneath it and the
// relays of its forwarded ports.
class Keeper {
public:
  Keeper(const KeepOrder &keep, const Fd &signals, const std::vector<Forward> &forwards,
         pid_t program)
      : keep_(keep), signals_(signals), forwards_(forwards), program_(program) {}

  // One round: waits up to `wait` for a signal, a connection or a relay's bytes, serves them, and
  // reaps what ended, telling the gateway when the program has. True once nothing is left
  // beneath the starter.
  bool round(std::chrono::milliseconds wait) {
    const int timeout = static_cast<int>(std::min<long long>(wait.count(), 60'000));
    fds_.clear();
    fds_.push_back(pollfd{signals_.get(), POLLIN, 0});
    for (const Forward &forward : forwards_)
      fds_.push_back(pollfd{forward.listener.get(), POLLIN, 0});
    relays_.waits(fds_);
    if (::poll(fds_.data(), fds_.size(), timeout) < 0 && errno != EINTR)
      ::poll(nullptr, 0, timeout);
    relays_.step(fds_);
    acceptForwarded(forwards_, fds_, relays_);
    if (llm::endAsked(signals_, keep_.init))
      asked_ = true;
    return reap();
  }

  bool programDone() const { return programDone_; }
  int status() const { return status_; }
  bool asked() const { return asked_; }

private:
  bool reap() {
    pid_t reaped = 0;
    int status = 0;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0)
      if (reaped == program_ && !programDone_) {
        status_ = status;
        programDone_ = true;
        report(status);
        ::close(starterReport);
      }
    return reaped < 0 && errno == ECHILD;
  }

  const KeepOrder &keep_;
  const Fd &signals_;
  const std::vector<Forward> &forwards_;
  pid_t program_;
  Relays relays_;
  std::vector<pollfd> fds_;
  int status_ = 0;
  bool programDone_ = false, asked_ = false;
};

int keepRun(const KeepOrder &keep) {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGCHLD);
  for (const int signal : endingSignals) {
    sigaddset(&ends, signal);
    ::signal(signal, SIG_DFL);
  }
  // The gateway starts the starter with these blocked already, so that none comes between.
  ::sigprocmask(SIG_BLOCK, &ends, nullptr);
  // A write to a gateway that went is a failed write, not the end of the run.
  ::signal(SIGPIPE, SIG_IGN);
  const Fd signals(::signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK));

  int started = 0;
  if (!signals)
    started = errno;
  endFirstForMemory();
  // No process of the run may trace the starter, read or write its memory or take its
  // descriptors: it holds the relays' sockets, and a process it made for the run would be the
  // run's way past its filter. The program's own exec makes it dumpable again.
  if (started == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    started = errno;
  if (started == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    started = errno;
  if (started == 0)
    started = joinOwnKeyring();
  if (started == 0 && keep.init)
    boundProcesses();
  std::vector<Forward> forwards;
  for (const auto &[port, path] : keep.relays) {
    if (started != 0)
      break;
    Fd listener = listenLoopback(port);
    Fd socket = listener ? holdSocket(path) : Fd();
    if (!socket)
      started = errno;
    const std::string through = "/proc/self/fd/" + std::to_string(socket.get());
    forwards.push_back(Forward{std::move(listener), std::move(socket), through});
  }
  pid_t child = -1;
  if (started == 0)
    started = startProgram(keep, child);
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

  Keeper keeper(keep, signals, forwards, child);
  // An enclosed run ends as a whole with its program: the run's streams stay open outside the
  // enclosure until its init has ended, so what the program left is not waited for.
  for (;;) {
    const bool none = keeper.round(std::chrono::seconds(1));
    if (keeper.programDone() && none)
      endAsProgramDid(keeper.status());
    if (keeper.asked() || (keep.init && keeper.programDone()))
      break;
  }
  endWithGrace([&](int signal) { signalKept(signal, keep.init); },
               [&](std::chrono::milliseconds wait) { return keeper.round(wait); }, keep.grace);
  endAsProgramDid(keeper.status());
}

// The sweep of killed gateways' runs' folders and runs' groups goes on in a process of its own, so
// that the gateway that started it need not wait for it: this one ends at once.
int sweep(const char *temp) {
  const pid_t child = ::fork();
  if (child == 0) {
    sweepRunsFolders(temp);
    sweepRunGroups();
    ::_exit(0);
  }
  return child < 0 ? 1 : 0;
}

int runStarter(int argc, char **argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "sweep" && argc == 3)
    return sweep(argv[2]);
  KeepOrder keep;
  if (mode == "keep" && readKeepOrder(argc, argv, keep)) {
    // As another namespace's process, or the machine's, the init's ending would reach every
    // process that it may signal.
    if (keep.init && ::getpid() != 1) {
      std::fprintf(stderr,
                   "%s: --init is only for the first process of a PID namespace of its own, and "
                   "this is process %d: nothing was started\n",
                   starterName, static_cast<int>(::getpid()));
      report(EINVAL);
      return 2;
    }
    return keepRun(keep);
  }
  std::fprintf(stderr, "%s: this program is started by the gateway for each run\n", starterName);
  report(EINVAL);
  return 2;
}

} // namespace
} // namespace llm

int main(int argc, char **argv) { return llm::runStarter(argc, argv); }
