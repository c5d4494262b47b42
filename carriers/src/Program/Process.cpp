#include "Program/Process.hpp"

#include "Llm/HttpAnswer.hpp"
#include "Posix/Fd.hpp"
#include "Posix/ProcNumbers.hpp"
#include "Program/Runs.hpp"
#include "Program/Supervisor.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"
#include "Support/Utf8.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace llm {

// A run's own flag, raised by whichever stop reaches it first, with a descriptor that wakes
// the run's poll.
struct RunSignal {
  std::atomic<bool> stopped{false};
  int wake = -1;

  void raise() noexcept {
    if (stopped.exchange(true) || wake < 0)
      return;
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

// What every run of the process shares: the runs under way, whether all of them are to stop,
// and how many ended process groups are not yet seen gone.
struct RunStops {
  std::mutex mutex;
  std::condition_variable settled;
  std::set<RunSignal *> running;
  int holds = 0;
  int ending = 0;

  static RunStops &get() {
    // Never destroyed: a background waiter may still report to it while the program ends.
    static RunStops *const stops = new RunStops;
    return *stops;
  }
};

RunStopped::RunStopped() : std::runtime_error("the run was stopped") {}

namespace {
// What a stream of a run on this thread may bring before its gathering fails as out of memory.
thread_local std::size_t outputRoom = SIZE_MAX;
// Set while a tool for the person runs on this thread: it is no run.
thread_local bool personTool = false;
} // namespace

OutputRoomForTests::OutputRoomForTests(std::size_t bytes) : before_(outputRoom) {
  outputRoom = bytes;
}
OutputRoomForTests::~OutputRoomForTests() { outputRoom = before_; }

AllRunsStopped::AllRunsStopped() {
  auto &stops = RunStops::get();
  const std::lock_guard hold(stops.mutex);
  ++stops.holds;
  for (RunSignal *run : stops.running)
    run->raise();
}

AllRunsStopped::~AllRunsStopped() {
  auto &stops = RunStops::get();
  std::unique_lock hold(stops.mutex);
  --stops.holds;
  stops.settled.wait_for(hold, std::chrono::seconds(2), [&] { return stops.ending == 0; });
}

namespace {

// One run's watch for the stops that may reach it: the whole process's and those of the
// thread's scopes.
class StopWatch {
public:
  StopWatch() {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    signal_.wake = wake_.get();
    auto &stops = RunStops::get();
    {
      const std::lock_guard hold(stops.mutex);
      stops.running.insert(&signal_);
      if (stops.holds > 0)
        signal_.raise();
    }
    StopOnThisThread::forEach([this](const std::stop_token &stop) {
      if (stop.stop_possible())
        callbacks_.emplace_back(stop, Raise{&signal_});
    });
  }
  StopWatch(const StopWatch &) = delete;
  StopWatch &operator=(const StopWatch &) = delete;
  ~StopWatch() {
    callbacks_.clear();
    auto &stops = RunStops::get();
    const std::lock_guard hold(stops.mutex);
    stops.running.erase(&signal_);
  }

  bool stopped() const { return signal_.stopped.load(); }
  // Readable once a stop came; -1 when the system gave no descriptor, and then the run looks
  // at the flag every tenth of a second.
  int wakeDescriptor() const { return wake_.get(); }

private:
  struct Raise {
    RunSignal *signal;
    void operator()() const noexcept { signal->raise(); }
  };
  Fd wake_;
  RunSignal signal_;
  std::list<std::stop_callback<Raise>> callbacks_;
};

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The system takes paths and arguments up to their first NUL: one that holds a NUL would
// quietly name another folder or pass another argument.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

[[nodiscard]] std::expected<void, IoFailure> createFolders(const std::string &path) {
  if (holdsNul(path))
    return std::unexpected(IoFailure{path, std::nullopt, "create folder", IoKind::InvalidArgument,
                                     "the path holds a NUL character"});
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "create folder", path));
  return {};
}

[[nodiscard]] std::expected<std::pair<Fd, Fd>, IoFailure> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "create pipe"));
  return std::pair{Fd(ends[0]), Fd(ends[1])};
}

[[nodiscard]] std::expected<void, IoFailure> setNonBlocking(const Fd &fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(ioFailureFromErrno(errno, "set up pipe"));
  return {};
}

// ---- The keeper of a run ---------------------------------------------------------------------

// What a keeper gives the run's processes that are left once its program has exited, or once it
// is asked to end, before it kills them: less than the run's own grace, so that it is done before
// the run's group is killed.
constexpr long keeperGraceNanoseconds = 900'000'000;

long keeperNanosecondsSince(const timespec &start) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

// The parent's number in a /proc/PID/stat line; -1 when it cannot be read.
long keeperParentIn(const char *stat) noexcept {
  const char *close = nullptr;
  for (const char *c = stat; *c != '\0'; ++c)
    if (*c == ')')
      close = c;
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ')
    return -1;
  long ppid = 0;
  for (const char *c = close + 4; *c >= '0' && *c <= '9'; ++c)
    ppid = ppid * 10 + (*c - '0');
  return ppid;
}

// Signals each child of the keeper and the group it may lead; the children of those that end come
// to the keeper, and the next round reaches them. Allocates nothing.
void signalKeptChildren(int signal) noexcept {
  const pid_t self = ::getpid();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(self),
                static_cast<int>(self));
  const auto hit = [signal](pid_t child) {
    ::kill(child, signal);
    ::kill(-child, signal);
  };
  if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)procfile::eachNumber<pid_t>(fd, [&hit](pid_t child) { hit(child); });
    ::close(fd);
    return;
  }
  // Without the children's list: every process whose parent is the keeper.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return;
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t n = ::getdents64(proc, entries, sizeof entries);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
        continue;
      char statPath[sizeof entry->d_name + sizeof "/stat"];
      std::snprintf(statPath, sizeof statPath, "%s/stat", entry->d_name);
      const int fd = ::openat(proc, statPath, O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        continue;
      char stat[1024];
      const ssize_t got = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (got <= 0)
        continue;
      stat[got] = '\0';
      if (keeperParentIn(stat) == self)
        hit(static_cast<pid_t>(std::atol(entry->d_name)));
    }
  }
  ::close(proc);
}

// Ends the keeper as its program ended: the same status, or the same signal.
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

// The keeper, in the child of a fork: only calls that are safe there, and no allocation. It
// leads the run's group, is the subreaper of everything the run starts, starts the program, tells
// the parent on `report` whether it started (0, or the error number) and later the program's wait
// status, and holds none of the gateway's other descriptors. Once the program has exited with
// nothing left beneath the keeper, it ends as the program did. Asked to end (the run's group is
// signalled, as when the gateway has read the status), it asks every process still beneath it to
// end, kills what is left after the grace, and then ends as the program did.
[[noreturn]] void keepRun(const char *program, char *const *argv,
                          const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *attr,
                          int report) noexcept {
  ::setpgid(0, 0);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  int started = 0;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    started = errno;
  pid_t child = -1;
  if (started == 0)
    started = posix_spawnp(&child, program, actions, attr, argv, environ);
  while (::write(report, &started, sizeof started) < 0 && errno == EINTR) {
  }
  if (started != 0)
    ::_exit(127);
  if (report > 0)
    ::close_range(0, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  (void)!::chdir("/");

  sigset_t ends;
  sigemptyset(&ends);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    sigaddset(&ends, signal);
  int status = 0;
  bool programDone = false, ending = false, killed = false;
  timespec endingSince{};
  for (;;) {
    pid_t reaped = 0;
    int reapedStatus = 0;
    while ((reaped = ::waitpid(-1, &reapedStatus, WNOHANG)) > 0)
      if (reaped == child) {
        status = reapedStatus;
        programDone = true;
        while (::write(report, &status, sizeof status) < 0 && errno == EINTR) {
        }
        ::close(report);
      }
    const bool none = reaped < 0 && errno == ECHILD;
    if (programDone && none)
      endAsProgramDid(status);
    if (ending && keeperNanosecondsSince(endingSince) >= keeperGraceNanoseconds) {
      // Again at each round: what a killed process leaves comes to the keeper afterwards.
      signalKeptChildren(SIGKILL);
      killed = true;
    }
    timespec pause{0, 20'000'000};
    if (!ending)
      pause = timespec{1, 0};
    else if (!killed) {
      const long left = keeperGraceNanoseconds - keeperNanosecondsSince(endingSince);
      if (left > 0 && left < 20'000'000)
        pause.tv_nsec = left;
    }
    siginfo_t info{};
    const int signal = ::sigtimedwait(&ends, &info, &pause);
    if (signal > 0 && signal != SIGCHLD && !ending) {
      ending = true;
      ::clock_gettime(CLOCK_MONOTONIC, &endingSince);
      signalKeptChildren(SIGTERM);
    }
  }
}

// How a child starts: a run kept by a keeper of its own, a program in a process group of its own,
// or one left running in a session of its own.
enum class Start { Kept, Grouped, LeftRunning };

// Forks the keeper of a run and waits for its word that the program started: 0, or the error
// number of the start, and then the keeper is reaped here.
int forkKeeper(const char *program, char *const *argv, const posix_spawn_file_actions_t *actions,
               const posix_spawnattr_t *attr, pid_t &keeper, int &status) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return errno;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0)
    keepRun(program, argv, actions, attr, report[1]);
  ::close(report[1]);
  int started = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &started, sizeof started)) < 0 && errno == EINTR) {
  }
  if (got != sizeof started || started != 0) {
    ::close(report[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return got == sizeof started ? started : ECHILD;
  }
  (void)::fcntl(report[0], F_SETFL, O_NONBLOCK);
  keeper = pid;
  status = report[0];
  return 0;
}

// Starts a child with the given descriptors as its standard streams and nothing else open:
// every other descriptor of ours is close-on-exec, and everything above 2 is closed besides.
[[nodiscard]] std::expected<pid_t, IoFailure>
spawnChild(const std::string &program, const std::vector<std::string> &arguments,
           const std::string &cwd, int in, int out, int err, Start start, Fd *status = nullptr) {
  const bool newSession = start == Start::LeftRunning;
  if (holdsNul(program) || std::ranges::any_of(arguments, holdsNul))
    return std::unexpected(IoFailure{std::nullopt, std::nullopt, "start", IoKind::InvalidArgument,
                                     "the program or an argument holds a NUL character"});
  std::vector<char *> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const auto &a : arguments)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(ioFailureFromErrno(rc, "start"));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(ioFailureFromErrno(rc, "start"));
  }

  // The gateway ignores SIGPIPE for itself; a child gets the default back, and no blocked
  // signals from the thread that starts it.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  // A child of a run leads a process group of its own, so its time limit reaches everything
  // it starts and a Ctrl-C at the gateway's terminal does not; one left running gets a
  // session of its own.
  // A kept run's group is its keeper's, which the program joins.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (start != Start::Kept)
    flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;

  int rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0 && start == Start::Grouped)
    rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0)
    rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0)
    rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (rc == 0 && start != Start::Kept)
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  int statusFd = -1;
  if (rc == 0 && start == Start::Kept)
    rc = forkKeeper(program.c_str(), argv.data(), &actions, &attr, pid, statusFd);
  if (status != nullptr)
    *status = Fd(statusFd);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::unexpected(ioFailureFromErrno(rc, "start"));
  return pid;
}

std::int64_t exitCode(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 128;
}

[[nodiscard]] std::expected<std::int64_t, IoFailure> waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(ioFailureFromErrno(errno, "wait"));
  }
  return exitCode(status);
}

// The exit status of a child that was looked at and not reaped.
std::int64_t exitCode(const siginfo_t &exited) {
  if (exited.si_code == CLD_EXITED)
    return exited.si_status;
  if (exited.si_code == CLD_KILLED || exited.si_code == CLD_DUMPED)
    return 128 + exited.si_status;
  return 128;
}

enum class Leader { Running, Ended, NotOurs };

// Whether a run's child has exited, looked at without reaping it: while it stays a zombie no
// process can be given its number, nor a group its group's number, so signalling that number
// reaches the child's group and nothing else.
Leader lookAt(pid_t pid, siginfo_t &exited) noexcept {
  exited = siginfo_t{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) < 0)
    if (errno != EINTR)
      return Leader::NotOurs;
  return exited.si_pid == 0 ? Leader::Running : Leader::Ended;
}

// A group no longer to be signalled: neither the supervisor nor the runs' list names it.
void letGo(pid_t pid) noexcept {
  supervisedGroupGone(pid);
  runGone(pid);
}

// Reaps a child that has exited, once nothing of its group is to be signalled any more: the
// supervisor lets go of the group first, while the number is still the group's.
void reapEnded(pid_t pid) noexcept {
  letGo(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits until nothing of the child's group lives, kills what is left of it once the grace is
// over, and reaps the child last, so that its number is pinned whenever it is signalled.
void awaitGroupEnd(pid_t pid) noexcept {
  using namespace std::chrono_literals;
  const auto graceEnds = Clock::now() + 1s;
  bool killed = false;
  auto pause = 10ms;
  for (;;) {
    siginfo_t exited;
    const Leader leader = lookAt(pid, exited);
    if (leader == Leader::NotOurs) {
      // Reaped elsewhere: the number is not ours to signal.
      letGo(pid);
      return;
    }
    // A zombie leader does not count as living, the rest of its group does.
    if (leader == Leader::Ended && !processGroupLives(pid)) {
      reapEnded(pid);
      return;
    }
    if (!killed && Clock::now() >= graceEnds) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(pause);
    // Each look may read all of /proc; past the kill only a process held in the kernel is left.
    pause = std::min(pause * 2, killed ? 1000ms : 100ms);
  }
}

void endingSeen() noexcept {
  auto &stops = RunStops::get();
  {
    const std::lock_guard hold(stops.mutex);
    --stops.ending;
  }
  stops.settled.notify_all();
}

// Ends the child's whole group: asked to end at once (already, when `asked`); the grace, the wait
// for the group's last member and the child's reaping go on in the background. The supervisor
// keeps the group listed until nothing of it is left.
void endGroupInBackground(pid_t pid, bool asked) noexcept {
  if (!asked)
    ::kill(-pid, SIGTERM);
  {
    auto &stops = RunStops::get();
    const std::lock_guard hold(stops.mutex);
    ++stops.ending;
  }
  try {
    std::thread([pid] {
      awaitGroupEnd(pid);
      endingSeen();
    }).detach();
    return;
  } catch (...) {
  }
  // No thread to spare: end it here and now.
  ::kill(-pid, SIGKILL);
  awaitGroupEnd(pid);
  endingSeen();
}

// The child of one run, unreaped until nothing of its group is left: its group is ended in the
// background unless the child exited with nothing left in it.
class Child {
public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0)
      endGroupInBackground(pid_, false);
  }

  // The supervisor (Program/Supervisor.hpp) ends the group should this process go first; it is
  // handed a pidfd, which names this child's group whatever becomes of the number.
  // A kept run's keeper is listed among the runs, so that nothing of it is served; false when it
  // cannot be, and then its group is ended like any other.
  [[nodiscard]] bool adopt(pid_t pid, bool kept, Fd status = {}) {
    pid_ = pid;
    status_ = std::move(status);
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    supervisedGroupStarted(pid, pidfd_.get());
    return !kept || runStarted(pid);
  }
  pid_t pid() const { return pid_; }
  // Readable once the program has exited: a kept run's keeper tells it, else the child's pidfd;
  // empty when the system gave none.
  const Fd &exitWatch() const { return status_ ? status_ : pidfd_; }
  // A kept run's program's wait status, when its keeper has told it; -1 when the keeper ended
  // without telling it.
  std::optional<int> toldStatus() {
    if (!status_)
      return -1;
    int status = 0;
    ssize_t got = 0;
    while ((got = ::read(status_.get(), &status, sizeof status)) < 0 && errno == EINTR) {
    }
    if (got == sizeof status)
      return status;
    if (got < 0 && errno == EAGAIN)
      return std::nullopt;
    status_.reset();
    return -1;
  }
  // Exited, and its group asked to end while its zombie pinned the number: whatever it left
  // running in its group goes with the run, and the child is reaped once nothing of it is left.
  void ended() {
    if (processGroupLives(pid_))
      endGroupInBackground(pid_, true);
    else
      reapEnded(pid_);
    pid_ = -1;
  }
  // Gone in a way that makes its number no longer ours to signal: the supervisor lets go of it at
  // once.
  void forget() {
    letGo(pid_);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd status_;
};

class Deadline {
public:
  explicit Deadline(std::chrono::microseconds limit) {
    // Beyond a century the limit cannot be told from none, and the clock could overflow.
    constexpr auto century = std::chrono::hours(24 * 366 * 100);
    if (limit.count() >= 0 && limit < century)
      at_ = Clock::now() + limit;
  }

  bool passed() const { return at_ && Clock::now() >= *at_; }

  // Milliseconds until the deadline, rounded up, for poll; -1 when there is none.
  int pollTimeout() const {
    if (!at_)
      return -1;
    const auto left = *at_ - Clock::now();
    if (left <= Clock::duration::zero())
      return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

private:
  std::optional<Clock::time_point> at_;
};

// The streams are held as they come, each byte once (see HeldBody).
struct Finished {
  std::int64_t exit = 0;
  HeldBody out;
  HeldBody err;
};
struct Expired {};
struct Halted {};
using Stop = std::variant<IoFailure, Expired, Halted>;

// Reads what is there now; closes the pipe at its end. Throws std::bad_alloc when what came
// does not fit.
[[nodiscard]] std::expected<void, IoFailure> drain(Fd &fd, HeldBody &into, const char *operation) {
  char buffer[65536];
  // A bounded number of reads, so a child that never stops writing cannot starve the clock.
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > outputRoom - std::min(outputRoom, into.size()))
        throw std::bad_alloc();
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return fd.close(operation);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      return {};
    } else {
      return std::unexpected(ioFailureFromErrno(errno, operation));
    }
  }
  return {};
}

// Writes what the pipe takes now; closes standard input once all is written or the child
// stopped reading (a failed write is no failure of the run).
[[nodiscard]] std::expected<void, IoFailure> feed(Fd &fd, std::string_view &pending) {
  while (!pending.empty()) {
    const ssize_t n = ::write(fd.get(), pending.data(), pending.size());
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return {};
    } else {
      pending = {};
    }
  }
  return fd.close("close standard input");
}

// The child's exit status once it has exited, with what it left in its group ending.
[[nodiscard]] std::expected<std::optional<std::int64_t>, IoFailure> exitNow(Child &child) {
  // A kept run's program has exited once its keeper says so; what it left is asked to end then.
  if (const auto told = child.toldStatus(); !told) {
    return std::nullopt;
  } else if (*told >= 0) {
    ::kill(-child.pid(), SIGTERM);
    child.ended();
    return exitCode(*told);
  }
  siginfo_t exited;
  switch (lookAt(child.pid(), exited)) {
  case Leader::Running:
    return std::nullopt;
  case Leader::NotOurs: {
    const int err = errno;
    child.forget();
    return std::unexpected(ioFailureFromErrno(err, "wait"));
  }
  case Leader::Ended:
    break;
  }
  ::kill(-child.pid(), SIGTERM);
  child.ended();
  return exitCode(exited);
}

// Starts the child and feeds and drains it until its streams end and it has exited.
[[nodiscard]] std::expected<Finished, Stop> execute(const Invocation &invocation,
                                                    const std::vector<std::string> &arguments,
                                                    const Deadline &deadline,
                                                    const StopWatch &watch) {
  // Declared first so that it is released after the pipes.
  Child child;
  Fd stdinW, stdoutR, stderrR;
  {
    auto in = makePipe();
    if (!in)
      return std::unexpected(in.error());
    auto out = makePipe();
    if (!out)
      return std::unexpected(out.error());
    auto err = makePipe();
    if (!err)
      return std::unexpected(err.error());
    const bool kept = !personTool;
    Fd status;
    auto pid = spawnChild(invocation.invProgram, arguments, invocation.invCwd, in->first.get(),
                          out->second.get(), err->second.get(), kept ? Start::Kept : Start::Grouped,
                          &status);
    if (!pid)
      return std::unexpected(pid.error());
    if (!child.adopt(*pid, kept, std::move(status)))
      return std::unexpected(userError("too many runs are under way"));
    stdinW = std::move(in->second);
    stdoutR = std::move(out->first);
    stderrR = std::move(err->first);
    // The child's ends are closed here, so each stream ends when the child's side does.
  }
  if (!stdinW || !stdoutR || !stderrR)
    return std::unexpected(pipesNotCreated());
  for (Fd *fd : {&stdinW, &stdoutR, &stderrR})
    if (auto set = setNonBlocking(*fd); !set)
      return std::unexpected(set.error());
  // The child's pidfd lets poll tell when it has exited; without one, waiting falls back to a
  // short sleep.
  const Fd &pidfd = child.exitWatch();

  Finished done;
  std::string_view pending = invocation.invStdin;
  if (pending.empty())
    if (auto closed = stdinW.close("close standard input"); !closed)
      return std::unexpected(closed.error());

  int sleepMs = 1;
  for (;;) {
    const bool streamsOpen = stdinW || stdoutR || stderrR;
    if (!streamsOpen) {
      auto status = exitNow(child);
      if (!status)
        return std::unexpected(status.error());
      if (*status) {
        done.exit = **status;
        return done;
      }
    }
    if (deadline.passed())
      return std::unexpected(Expired{});
    if (watch.stopped())
      return std::unexpected(Halted{});

    std::array<pollfd, 4> fds{};
    std::array<const Fd *, 4> owners{};
    nfds_t n = 0;
    auto listen = [&](const Fd &fd, short events) {
      fds[n] = pollfd{fd.get(), events, 0};
      owners[n++] = &fd;
    };
    if (stdinW)
      listen(stdinW, POLLOUT);
    if (stdoutR)
      listen(stdoutR, POLLIN);
    if (stderrR)
      listen(stderrR, POLLIN);
    if (!streamsOpen && pidfd)
      listen(pidfd, POLLIN);

    int timeout = deadline.pollTimeout();
    if (n == 0) {
      timeout = timeout < 0 ? sleepMs : std::min(timeout, sleepMs);
      sleepMs = std::min(sleepMs * 2, 50);
    }
    const nfds_t watched = n;
    if (watch.wakeDescriptor() >= 0)
      fds[n++] = pollfd{watch.wakeDescriptor(), POLLIN, 0};
    else
      timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (::poll(fds.data(), n, timeout) < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(ioFailureFromErrno(errno, "poll"));
    }
    for (nfds_t i = 0; i < watched; ++i) {
      if (fds[i].revents == 0)
        continue;
      const Fd &fd = *owners[i];
      std::expected<void, IoFailure> step;
      if (&fd == &stdinW)
        step = feed(stdinW, pending);
      else if (&fd == &stdoutR)
        step = drain(stdoutR, done.out, "read standard output");
      else if (&fd == &stderrR)
        step = drain(stderrR, done.err, "read standard error");
      if (!step)
        return std::unexpected(step.error());
    }
  }
}

// The staged folder of a run; removed quietly if an unexpected failure skips the removal that
// reports.
struct StagedGuard {
  std::optional<std::string> path;
  StagedGuard() = default;
  StagedGuard(const StagedGuard &) = delete;
  StagedGuard &operator=(const StagedGuard &) = delete;
  ~StagedGuard() {
    if (path) {
      try {
        std::error_code ec;
        fs::remove_all(*path, ec);
      } catch (const std::bad_alloc &) {
        // Out of memory as it unwinds: the folder stays.
      }
    }
  }
};

std::vector<std::string> plainArguments(const std::vector<ProgramArgument> &arguments) {
  std::vector<std::string> texts;
  texts.reserve(arguments.size());
  for (const auto &a : arguments)
    texts.push_back(argumentText(a));
  return texts;
}

// A file of the run's own private folder, so a fresh one: no durability asked of it.
[[nodiscard]] std::expected<void, IoFailure> writeStagedFile(const std::string &path,
                                                             std::string_view bytes) {
  MV_TRY(fd, openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, "open"));
  MV_TRY_VOID(writeAll(*fd, bytes, "write"));
  return fd->close("close");
}

} // namespace

std::expected<std::string, IoFailure> createStagedFolder() {
  std::error_code ec;
  // Absolute even when TMPDIR is relative: the program runs in a folder of its own and must
  // find its files by the paths it is given.
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec)
    temp = fs::absolute(temp, ec);
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "find temporary folder"));
  std::string name = (temp / "marrowvane-stagedXXXXXX").string();
  // mkdtemp makes the folder in one step, mode 0700: no window for another process to take
  // the name, and nothing staged is readable by other users.
  if (::mkdtemp(name.data()) == nullptr)
    return std::unexpected(ioFailureFromErrno(errno, "create folder", name));
  return name;
}

std::expected<std::vector<std::string>, IoFailure>
stageArguments(const std::string &folder, const std::vector<ProgramArgument> &arguments) {
  std::vector<std::string> texts;
  texts.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::expected<void, IoFailure> step;
    std::visit(overloaded{
                   [&](const ArgumentText &a) { texts.push_back(a.text); },
                   [&](const ArgumentStagedPath &a) {
                     const fs::path sub = fs::path(folder) / std::to_string(i);
                     if (::mkdir(sub.c_str(), 0700) != 0) {
                       step = std::unexpected(
                           ioFailureFromErrno(errno, "create folder", sub.string()));
                       return;
                     }
                     const std::string file = (sub / stagedName(a.file)).string();
                     step = writeStagedFile(file, stagedContents(a.file));
                     if (step)
                       texts.push_back(a.prefix + file);
                   },
               },
               arguments[i]);
    if (!step)
      return std::unexpected(step.error());
  }
  return texts;
}

std::expected<void, IoFailure> removeStagedFolder(const std::string &folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "remove folder", folder));
  return {};
}

std::string couldNotRunMessage(const Invocation &invocation, const IoFailure &failure) {
  return "Could not run " + invocation.invProgram + ": " + describeIoFailure(failure);
}

IoFailure pipesNotCreated() { return userError("process pipes were not created"); }

std::expected<ProgramOutput, ProgramError> runInvocation(std::int64_t seconds,
                                                         const Invocation &invocation) {
  using std::chrono::microseconds;
  constexpr std::int64_t perSecond = 1'000'000;
  // A negative limit sets none, however large: only its sign counts.
  const microseconds limit = seconds < 0 ? microseconds(-1)
                             : seconds > microseconds::max().count() / perSecond
                                 ? microseconds::max()
                                 : microseconds(seconds * perSecond);
  return runInvocationWithin(limit, seconds, invocation);
}

namespace {

// The run; throws std::bad_alloc when memory runs out.
std::expected<ProgramOutput, ProgramError>
runOrThrow(std::chrono::microseconds limit, std::int64_t seconds, const Invocation &invocation) {
  const auto couldNotRun = [&](const IoFailure &f) {
    return std::unexpected(ProgramError{CouldNotStart{couldNotRunMessage(invocation, f)}});
  };
  const auto timedOut = [&] { return std::unexpected(ProgramError{TimedOut{seconds}}); };

  // Made before the clock starts: its time does not count against the limit.
  if (auto made = createFolders(invocation.invCwd); !made)
    return couldNotRun(made.error());
  if (limit.count() == 0)
    return timedOut();
  const Deadline deadline(limit);
  const StopWatch watch;

  StagedGuard staged;
  auto result = [&]() -> std::expected<Finished, Stop> {
    if (watch.stopped())
      return std::unexpected(Halted{});
    std::vector<std::string> texts;
    if (stagedFilesOf(invocation.invArguments).empty()) {
      texts = plainArguments(invocation.invArguments);
    } else {
      auto folder = createStagedFolder();
      if (!folder)
        return std::unexpected(folder.error());
      staged.path = *folder;
      auto written = stageArguments(*folder, invocation.invArguments);
      if (!written)
        return std::unexpected(written.error());
      texts = std::move(*written);
    }
    if (deadline.passed())
      return std::unexpected(Expired{});
    if (watch.stopped())
      return std::unexpected(Halted{});
    return execute(invocation, texts, deadline, watch);
  }();

  if (staged.path) {
    const auto removed = removeStagedFolder(*staged.path);
    staged.path.reset();
    if (!removed)
      return couldNotRun(removed.error());
  }
  if (!result) {
    if (const auto *f = std::get_if<IoFailure>(&result.error()))
      return couldNotRun(*f);
    if (std::holds_alternative<Halted>(result.error()))
      throw RunStopped();
    return timedOut();
  }
  // The limit runs until the staged folder is gone.
  if (deadline.passed())
    return timedOut();
  ProgramOutput output{result->exit, result->out.take(), result->err.take()};
  utf8::sanitizeInPlace(output.outStdout);
  utf8::sanitizeInPlace(output.outStderr);
  return output;
}

} // namespace

std::expected<ProgramOutput, ProgramError> runInvocationWithin(std::chrono::microseconds limit,
                                                               std::int64_t seconds,
                                                               const Invocation &invocation) {
  try {
    return runOrThrow(limit, seconds, invocation);
  } catch (const std::bad_alloc &) {
    // By now what the run gathered is let go of, its child's group is ending as at the limit,
    // and its staged folder is gone: the question fails as one whose answer does not fit.
    return std::unexpected(ProgramError{CouldNotStart{outOfMemoryText}});
  }
}

std::expected<ProgramOutput, ProgramError> runPersonTool(std::int64_t seconds,
                                                         const Invocation &invocation) {
  const bool before = personTool;
  personTool = true;
  auto result = runInvocation(seconds, invocation);
  personTool = before;
  return result;
}

std::expected<WaitOperation, ProgramError> startLeftRunning(const Invocation &invocation) {
  if (!stagedFilesOf(invocation.invArguments).empty())
    return std::unexpected(ProgramError{
        CouldNotStart{"Could not start " + invocation.invProgram +
                      ": a program that is left running cannot be given staged files."}});
  const auto couldNotRun = [&](const IoFailure &f) {
    return std::unexpected(ProgramError{CouldNotStart{couldNotRunMessage(invocation, f)}});
  };
  if (auto made = createFolders(invocation.invCwd); !made)
    return couldNotRun(made.error());

  const auto nullIn = openFile("/dev/null", O_RDONLY, 0, "open");
  if (!nullIn)
    return couldNotRun(nullIn.error());
  const auto nullOut = openFile("/dev/null", O_WRONLY, 0, "open");
  if (!nullOut)
    return couldNotRun(nullOut.error());

  const auto pid =
      spawnChild(invocation.invProgram, plainArguments(invocation.invArguments), invocation.invCwd,
                 nullIn->get(), nullOut->get(), nullOut->get(), Start::LeftRunning);
  if (!pid)
    return couldNotRun(pid.error());

  // A waiter of its own reaps the program when it ends, whether or not anyone asks.
  auto ended = std::make_shared<std::promise<std::expected<std::int64_t, IoFailure>>>();
  auto status = ended->get_future().share();
  try {
    std::thread([p = *pid, ended] {
      try {
        ended->set_value(waitBlocking(p));
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error &) {
    return WaitOperation([p = *pid] { return waitBlocking(p); });
  }
  return WaitOperation([status] { return status.get(); });
}

} // namespace llm
