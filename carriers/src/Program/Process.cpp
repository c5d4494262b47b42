#include "Program/Process.hpp"

#include "Llm/HttpAnswer.hpp"
#include "Posix/Fd.hpp"
#include "Posix/ProcNumbers.hpp"
#include "Program/Enclosure.hpp"
#include "Program/Grace.hpp"
#include "Program/Runs.hpp"
#include "Program/Starter.hpp"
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
// Set while an agent runs on this thread: its run is enclosed once runs are.
thread_local bool agentRun = false;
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

// ---- The start of a kept run ----------------------------------------------------------------

// Waits for the starter's word that the program started: 0, or the error number of the start.
// A starter that ends without it could not start the run (nor, enclosed, make its enclosure).
[[nodiscard]] std::expected<void, IoFailure> awaitStart(const Fd &report, pid_t starter) {
  int started = 0;
  ssize_t got = 0;
  while ((got = ::read(report.get(), &started, sizeof started)) < 0 && errno == EINTR) {
  }
  if (got == sizeof started && started == 0)
    return {};
  while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof started)
    return std::unexpected(ioFailureFromErrno(started, "start"));
  return std::unexpected(userError("the run's starter ended before the program started"));
}

// How a child starts: a run kept by the starter, a program in a process group of its own,
// or one left running in a session of its own.
enum class Start { Kept, Grouped, LeftRunning };

// Starts a child with the given descriptors as its standard streams and nothing else open:
// every other descriptor of ours is close-on-exec, and everything above 2 is closed besides.
[[nodiscard]] std::expected<pid_t, IoFailure> spawnChild(const std::string &program,
                                                         const std::vector<std::string> &arguments,
                                                         const std::string &cwd, int in, int out,
                                                         int err, Start start, Fd *status = nullptr,
                                                         const Enclosure *enclosure = nullptr) {
  const bool newSession = start == Start::LeftRunning;
  if (holdsNul(program) || std::ranges::any_of(arguments, holdsNul))
    return std::unexpected(IoFailure{std::nullopt, std::nullopt, "start", IoKind::InvalidArgument,
                                     "the program or an argument holds a NUL character"});
  const bool kept = start == Start::Kept;
  // A kept run's first process is the starter, which starts the program (Program/Starter.hpp):
  // in the run's enclosure, or else directly.
  std::vector<std::string> starterWords;
  if (kept && enclosure != nullptr)
    starterWords = enclosure->words;
  else if (kept)
    starterWords = {starterPath(), "keep", std::to_string(starterGrace.count()), "--"};
  std::vector<char *> argv;
  argv.reserve(starterWords.size() + arguments.size() + 2);
  for (auto &word : starterWords)
    argv.push_back(word.data());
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
  // A kept run's group is its starter's, which the program joins.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;

  int rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0 && !newSession)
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
  // The starter's report comes on its descriptor 3.
  Fd reportRead, reportWrite;
  if (rc == 0 && kept) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      rc = errno;
    } else {
      Fd readEnd(ends[0]), writeEnd(ends[1]);
      auto report = std::optional(std::pair{std::move(readEnd), std::move(writeEnd)});
      reportRead = std::move(report->first);
      reportWrite = std::move(report->second);
      rc = posix_spawn_file_actions_adddup2(&actions, reportWrite.get(), starterReport);
    }
  }
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, kept ? starterReport + 1 : 3);
  if (rc == 0)
    rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The enclosed program's environment is its enclosure's.
  std::vector<char *> envp;
  if (enclosure != nullptr && kept) {
    for (const auto &entry : enclosure->environment)
      envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
  }
  char **env = envp.empty() ? environ : envp.data();
  pid_t pid = -1;
  if (rc == 0 && !kept)
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  if (rc == 0 && kept)
    rc = posix_spawn(&pid, argv.front(), &actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::unexpected(ioFailureFromErrno(rc, "start"));
  if (kept) {
    reportWrite.reset();
    MV_TRY_VOID(awaitStart(reportRead, pid));
    (void)::fcntl(reportRead.get(), F_SETFL, O_NONBLOCK);
    if (status != nullptr)
      *status = std::move(reportRead);
  }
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
  const auto graceEnds = Clock::now() + runGrace;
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
    kept_ = kept;
    status_ = std::move(status);
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    supervisedGroupStarted(pid, pidfd_.get());
    return !kept || runStarted(pid);
  }
  pid_t pid() const { return pid_; }
  // A kept run's report from its starter: readable once the program has exited, or once the
  // starter is gone. Empty for a run that is not kept.
  const Fd &report() const { return status_; }
  // The child's pidfd, readable once it has exited; empty when the system gave none.
  const Fd &pidfd() const { return pidfd_; }
  bool kept() const { return kept_; }
  // Reads the starter's report: the program's wait status once it has told it; Lost once it
  // ended without telling it, which ends the run.
  enum class Report { Waiting, Told, Lost };
  Report readReport() {
    if (told_)
      return Report::Told;
    if (!status_)
      return Report::Lost;
    int status = 0;
    ssize_t got = 0;
    while ((got = ::read(status_.get(), &status, sizeof status)) < 0 && errno == EINTR) {
    }
    if (got < 0 && errno == EAGAIN)
      return Report::Waiting;
    status_.reset();
    if (got != sizeof status)
      return Report::Lost;
    told_ = status;
    return Report::Told;
  }
  int toldStatus() const { return *told_; }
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
  bool kept_ = false;
  Fd pidfd_;
  Fd status_;
  std::optional<int> told_;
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

// A kept run whose starter ended before it told how the program ended: its starter was killed,
// so nothing keeps the run any longer.
IoFailure keeperLost() {
  return userError("the run's keeper ended before it told how the program ended, so the run was "
                   "ended at once");
}

// The child's exit status once it has exited, with what it left in its group ending.
[[nodiscard]] std::expected<std::optional<std::int64_t>, IoFailure> exitNow(Child &child) {
  // A kept run's program has exited once its starter says so; what it left is asked to end then.
  if (child.kept()) {
    switch (child.readReport()) {
    case Child::Report::Waiting:
      return std::nullopt;
    case Child::Report::Lost:
      ::kill(-child.pid(), SIGKILL);
      child.ended();
      return std::unexpected(keeperLost());
    case Child::Report::Told:
      break;
    }
    ::kill(-child.pid(), SIGTERM);
    child.ended();
    return exitCode(child.toldStatus());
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
                                                    const std::optional<std::string> &staged,
                                                    const Deadline &deadline,
                                                    const StopWatch &watch) {
  // An agent's run is enclosed once runs are; its proxy outlives the run's processes.
  std::optional<Enclosure> enclosure;
  if (agentRun && !personTool && runsAreEnclosed()) {
    std::error_code ec;
    const std::string cwd = fs::absolute(invocation.invCwd, ec).lexically_normal().string();
    if (ec)
      return std::unexpected(ioFailureFromErrno(ec.value(), "find folder", invocation.invCwd));
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry)
      environment.emplace_back(*entry);
    auto made = encloseRun(cwd, staged, arguments, std::move(environment));
    if (!made)
      return std::unexpected(made.error());
    enclosure = std::move(*made);
  }
  // Declared after the enclosure and before the pipes, so that it is released after the pipes.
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
                          &status, enclosure ? &*enclosure : nullptr);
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
  // short sleep. A kept run's starter tells it instead.
  const Fd &pidfd = child.pidfd();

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

    // The three streams, the report or pidfd, and the wake.
    std::array<pollfd, 5> fds{};
    std::array<const Fd *, 5> owners{};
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
    // A kept run's report is watched all along: a starter that ends without it ends the run.
    if (child.kept() && child.report())
      listen(child.report(), POLLIN);
    else if (!streamsOpen && pidfd && !child.kept())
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
      else if (&fd == &child.report() && child.readReport() == Child::Report::Lost) {
        ::kill(-child.pid(), SIGKILL);
        child.ended();
        return std::unexpected(keeperLost());
      }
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
    return execute(invocation, texts, staged.path, deadline, watch);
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

namespace {

// The run with one of this thread's kinds of run raised while it lasts.
std::expected<ProgramOutput, ProgramError> runAs(bool &kind, std::int64_t seconds,
                                                 const Invocation &invocation) {
  const bool before = kind;
  kind = true;
  auto result = runInvocation(seconds, invocation);
  kind = before;
  return result;
}

} // namespace

std::expected<ProgramOutput, ProgramError> runPersonTool(std::int64_t seconds,
                                                         const Invocation &invocation) {
  return runAs(personTool, seconds, invocation);
}

std::expected<ProgramOutput, ProgramError> runAgentInvocation(std::int64_t seconds,
                                                              const Invocation &invocation) {
  return runAs(agentRun, seconds, invocation);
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
