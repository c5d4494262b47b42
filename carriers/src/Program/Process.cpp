// Starting a run: its working folder, its child (kept by the starter, or a person's tool started
// directly), its enclosure when it is an agent's, and the run from its start to its output.

#include "Program/Process.hpp"

#include "Posix/Fd.hpp"
#include "Program/Enclosure.hpp"
#include "Program/Grace.hpp"
#include "Program/DiskFloor.hpp"
#include "Program/RunBounds.hpp"
#include "Program/RunGroup.hpp"
#include "Program/Starter.hpp"
#include "Support/Try.hpp"
#include "Support/Utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace llm {

namespace {

namespace fs = std::filesystem;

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

// ---- The start of a kept run ----------------------------------------------------------------

// How a child starts: a run kept by the starter, a program in a process group of its own,
// or one left running in a session of its own.
enum class Start { Kept, Grouped, LeftRunning };

// The signals that end a run: the kept run's first process (the starter, or bwrap) is started
// with them blocked, so that none ends it before the starter waits for them, and so that bwrap
// outlives them and the starter inside, the enclosure's init, gets them and ends the run with its
// grace.
constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// The words that start a child: a kept run's first process is the starter, which starts the
// program (Program/Starter.hpp), or bwrap, which starts the starter inside the run's enclosure;
// any other child is the program itself. `argv` points into `words` and the caller's strings.
struct SpawnWords {
  std::vector<std::string> words;
  std::vector<char *> argv;
};

void spawnWords(SpawnWords &into, const std::string &program,
                const std::vector<std::string> &arguments, bool kept,
                const EnclosedRun *enclosure) {
  if (kept && enclosure != nullptr)
    into.words = enclosure->words;
  else if (kept)
    into.words = {starterPath(), "keep", std::to_string(starterGrace.count()), "--"};
  into.argv.reserve(into.words.size() + arguments.size() + 2);
  for (auto &word : into.words)
    into.argv.push_back(word.data());
  into.argv.push_back(const_cast<char *>(program.c_str()));
  for (const auto &a : arguments)
    into.argv.push_back(const_cast<char *>(a.c_str()));
  into.argv.push_back(nullptr);
}

// The child's signals, group or session, and standard streams; 0 or the error number.
int setUpSpawn(posix_spawnattr_t &attr, posix_spawn_file_actions_t &actions, int in, int out,
               int err, Start start) {
  // The gateway ignores SIGPIPE for itself; a child gets the default back, and no blocked
  // signals from the thread that starts it but a kept run's ending signals.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  if (start == Start::Kept)
    for (const int signal : endingSignals)
      sigaddset(&mask, signal);
  // A kept run, and a program left running, lead a session of their own: no terminal of the
  // gateway's is theirs, nor can they make it theirs. The session's leader leads its process
  // group, which the program joins, so the run's time limit reaches everything the run starts
  // and a Ctrl-C at the gateway's terminal does not. A tool for the person leads a process group
  // of its own in the gateway's session.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= start == Start::Grouped ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;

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
  return rc;
}

// Starts a child with the given descriptors as its standard streams and nothing else open:
// every other descriptor of ours is close-on-exec, and everything above 2 is closed besides.
// A kept run's report (Program/Starter.hpp) comes on `report`, non-blocking: the program's start
// is told there too, and waited for with the run's other events (Program/Pump.hpp).
[[nodiscard]] std::expected<pid_t, IoFailure>
spawnChild(const std::string &program, const std::vector<std::string> &arguments,
           const std::string &cwd, int in, int out, int err, Start start,
           const std::vector<std::string> *environment, Fd *report = nullptr,
           const EnclosedRun *enclosure = nullptr) {
  if (holdsNul(program) || std::ranges::any_of(arguments, holdsNul))
    return std::unexpected(IoFailure{std::nullopt, std::nullopt, "start", IoKind::InvalidArgument,
                                     "the program or an argument holds a NUL character"});
  const bool kept = start == Start::Kept;
  SpawnWords words;
  spawnWords(words, program, arguments, kept, enclosure);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(ioFailureFromErrno(rc, "start"));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(ioFailureFromErrno(rc, "start"));
  }
  int rc = setUpSpawn(attr, actions, in, out, err, start);
  // The starter's report comes on its descriptor 3.
  Fd reportRead, reportWrite;
  if (rc == 0 && kept) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      rc = errno;
    } else {
      reportRead = Fd(ends[0]);
      reportWrite = Fd(ends[1]);
      rc = posix_spawn_file_actions_adddup2(&actions, reportWrite.get(), starterReport);
    }
  }
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, kept ? starterReport + 1 : 3);
  if (rc == 0)
    rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The enclosed program's environment is its enclosure's, any other the one it was asked with.
  if (enclosure != nullptr && kept)
    environment = &enclosure->environment;
  std::vector<char *> envp;
  if (environment != nullptr) {
    envp.reserve(environment->size() + 1);
    for (const auto &entry : *environment)
      envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
  }
  char **env = envp.empty() ? environ : envp.data();
  pid_t pid = -1;
  if (rc == 0 && !kept)
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, words.argv.data(), env);
  if (rc == 0 && kept)
    rc = posix_spawn(&pid, words.argv.front(), &actions, &attr, words.argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::unexpected(ioFailureFromErrno(rc, "start"));
  if (kept && report != nullptr)
    *report = std::move(reportRead);
  return pid;
}

[[nodiscard]] std::expected<std::int64_t, IoFailure> waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(ioFailureFromErrno(errno, "wait"));
  }
  return exitCode(status);
}

// An agent's run is enclosed once its encloser of runs encloses them: its enclosure, or none.
// Its proxy outlives the run's processes, and what it hands back once the run has ended is handed
// back when it goes, however the run ended.
[[nodiscard]] std::expected<std::optional<EnclosedRun>, Stop>
enclosureFor(const RunRequest &request, const Invocation &invocation,
             const std::optional<std::string> &staged) {
  if (request.kind != RunKind::Agent || !request.enclosure || !request.enclosure->enclosesRuns())
    return std::nullopt;
  std::error_code ec;
  const std::string cwd = fs::absolute(invocation.invCwd, ec).lexically_normal().string();
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "find folder", invocation.invCwd));
  auto made = request.enclosure->encloseRun(invocation.invProgram, cwd, staged, request.scope,
                                            request.environment);
  if (!made) {
    if (const auto *failure = std::get_if<IoFailure>(&made.error()))
      return std::unexpected(*failure);
    return std::unexpected(RunFailure{describeEncloseFailure(made.error())});
  }
  return std::optional<EnclosedRun>(std::move(*made));
}

// A program that runs without its starter beside it: every run fails, with the sentence that says
// where the starter must stand.
RunFailure starterMissing(const std::string &starter) {
  const auto slash = starter.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : starter.substr(0, slash);
  return RunFailure{"the gateway's starter, " + starter +
                    ", is missing: it must stand beside the gateway's program in " + folder +
                    ", installed with it"};
}

// Starts the run's child with a pipe for each of its standard streams, and adopts it. The child's
// ends are closed on return, so each stream ends when the child's side does.
[[nodiscard]] std::expected<void, Stop>
startChild(const RunRequest &request, const Invocation &invocation,
           const std::vector<std::string> &arguments, const EnclosedRun *enclosure,
           const RunBound &bound, Child &child, RunStreams &streams) {
  MV_TRY(in, makePipe());
  MV_TRY(out, makePipe());
  MV_TRY(err, makePipe());
  const bool kept = request.kind != RunKind::PersonTool;
  Fd report;
  auto pid = [&] {
    const RunBound::Joined joined(bound);
    return spawnChild(invocation.invProgram, arguments, invocation.invCwd, in->first.get(),
                      out->second.get(), err->second.get(), kept ? Start::Kept : Start::Grouped,
                      &request.environment, &report, enclosure);
  }();
  if (!pid) {
    // The program is looked for by the starter: a start that found no starter to run would
    // otherwise be told as the program's absence.
    const std::string starter = starterPath();
    if (kept && pid.error().ioKind == IoKind::NoSuchThing &&
        (enclosure == nullptr || starter == enclosure->words.front()) &&
        ::access(starter.c_str(), F_OK) != 0)
      return std::unexpected(starterMissing(starter));
    return std::unexpected(pid.error());
  }
  if (!child.adopt(*pid, kept, std::move(report)))
    return std::unexpected(userError("too many runs are under way"));
  streams.in = std::move(in->second);
  streams.out = std::move(out->first);
  streams.err = std::move(err->first);
  return {};
}

// Starts the child and feeds and drains it until its streams end and it has exited.
[[nodiscard]] std::expected<Finished, Stop>
execute(const RunRequest &request, const Invocation &invocation,
        const std::vector<std::string> &arguments, const std::optional<std::string> &staged,
        const Deadline &deadline, const StopWatch &watch) {
  auto enclosure = enclosureFor(request, invocation, staged);
  if (!enclosure)
    return std::unexpected(enclosure.error());
  const RunBound bound =
      request.kind == RunKind::PersonTool ? RunBound() : RunBound::make();
  // The run goes on without its bound, and says so.
  if (const std::string &why = bound.unmade(); !why.empty() && request.report)
    request.report("A run of " + invocation.invProgram + " has no bound of its own: " + why);
  // Declared after the enclosure and before the pipes, so that it is released after the pipes.
  Child child;
  RunStreams streams;
  if (auto started = startChild(request, invocation, arguments,
                                *enclosure ? &**enclosure : nullptr, bound, child, streams);
      !started)
    return std::unexpected(started.error());
  // An agent's run is ended once its working folder's disk falls below its floor.
  DiskFloor disk = request.kind == RunKind::Agent
                       ? DiskFloor(request.scope.work.empty() ? invocation.invCwd
                                                              : request.scope.work)
                       : DiskFloor();
  auto finished = pump(child, streams, invocation.invStdin, deadline, watch, disk);
  if (finished || !std::holds_alternative<Halted>(finished.error()))
    if (auto why = bound.reached())
      finished = std::unexpected(RunFailure{std::move(*why)});
  return finished;
}

} // namespace

std::string couldNotRunMessage(const Invocation &invocation, const IoFailure &failure) {
  return "Could not run " + invocation.invProgram + ": " + describeIoFailure(failure);
}

std::expected<ProgramOutput, ProgramError> runInvocation(std::int64_t seconds,
                                                         const Invocation &invocation) {
  return runRequested(seconds, invocation, commandRun());
}

std::expected<ProgramOutput, ProgramError>
runRequested(std::int64_t seconds, const Invocation &invocation, const RunRequest &request) {
  using std::chrono::microseconds;
  constexpr std::int64_t perSecond = 1'000'000;
  // A negative limit sets none, however large: only its sign counts.
  const microseconds limit = seconds < 0 ? microseconds(-1)
                             : seconds > microseconds::max().count() / perSecond
                                 ? microseconds::max()
                                 : microseconds(seconds * perSecond);
  return runRequestedWithin(limit, seconds, invocation, request);
}

namespace {

// The run; throws std::bad_alloc when memory runs out.
std::expected<ProgramOutput, ProgramError> runOrThrow(std::chrono::microseconds limit,
                                                      std::int64_t seconds,
                                                      const Invocation &invocation,
                                                      const RunRequest &request) {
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
    return execute(request, invocation, texts, staged.path, deadline, watch);
  }();

  if (staged.path) {
    const auto removed = removeStagedFolder(*staged.path);
    staged.path.reset();
    // The run's outcome stands: what was left behind is told apart.
    if (!removed && request.report)
      request.report("Could not remove the staged files of a run of " + invocation.invProgram +
                     ": " + describeIoFailure(removed.error()));
  }
  if (!result) {
    if (const auto *f = std::get_if<IoFailure>(&result.error()))
      return couldNotRun(*f);
    if (const auto *f = std::get_if<RunFailure>(&result.error()))
      return std::unexpected(
          ProgramError{CouldNotStart{"Could not run " + invocation.invProgram + ": " + f->reason}});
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
  return runRequestedWithin(limit, seconds, invocation, commandRun());
}

std::expected<ProgramOutput, ProgramError>
runRequestedWithin(std::chrono::microseconds limit, std::int64_t seconds,
                   const Invocation &invocation, const RunRequest &request) {
  try {
    return runOrThrow(limit, seconds, invocation, request);
  } catch (const std::bad_alloc &) {
    // By now what the run gathered is let go of, its child's group is ending as at the limit,
    // and its staged folder is gone: the question fails as one whose answer does not fit.
    return std::unexpected(ProgramError{CouldNotStart{outOfMemoryText}});
  }
}

std::expected<ProgramOutput, ProgramError> runPersonTool(std::int64_t seconds,
                                                         const Invocation &invocation) {
  return runRequested(seconds, invocation, personToolRun());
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
                 nullIn->get(), nullOut->get(), nullOut->get(), Start::LeftRunning, nullptr);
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
