#include "Program/Enclosure.hpp"

#include "Posix/Fd.hpp"
#include "Program/AgentState.hpp"
#include "Program/EnclosureProbe.hpp"
#include "Program/Grace.hpp"
#include "Program/ProgramInstall.hpp"
#include "Program/RunProxy.hpp"
#include "Program/RunRequest.hpp"
#include "Program/RunStops.hpp"
#include "Program/RunsFolder.hpp"
#include "Program/RunsSweep.hpp"
#include "Program/Secrets.hpp"
#include "Program/Starter.hpp"
#include "Support/Try.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

// What this process's own listeners and configuration say, whoever encloses its runs: the ports
// it listens on and the variables that hold its backends' keys. Never destroyed: a run may start
// while the program ends.
struct Facts {
  std::mutex mutex;
  std::set<unsigned> gatewayPorts;
  std::set<std::string> credentials, credentialFiles;
};

Facts &facts() {
  static Facts *const all = new Facts;
  return *all;
}

const char *lineEnd = " Each run's processes are looked through instead; runs reach your files, "
                      "your session's sockets and this machine's loopback as you do.";

// The line of a try that ran out of memory or threads on its way.
std::string notTried() {
  return std::string("Runs are not enclosed: a run's enclosure could not be tried.") + lineEnd;
}

bool isFolder(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// A path that is there and is no folder.
bool isFile(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string firstLine(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

// The root's entries that the plan names, as they are here.
std::vector<RootEntry> rootEntries() {
  std::vector<RootEntry> entries;
  std::vector<std::string_view> names(std::begin(systemEntries), std::end(systemEntries));
  names.insert(names.end(), std::begin(sharedFolders), std::end(sharedFolders));
  for (const std::string_view name : names) {
    const std::string path(name);
    if (auto link = linkText(path))
      entries.push_back({path, std::move(link)});
    else if (isFolder(path))
      entries.push_back({path, std::nullopt});
  }
  return entries;
}

} // namespace

Enclosure::Enclosure() = default;
Enclosure::Enclosure(Enclosure &&) noexcept = default;
Enclosure &Enclosure::operator=(Enclosure &&) noexcept = default;
Enclosure::~Enclosure() = default;

void gatewayListens(unsigned port) noexcept {
  try {
    auto &f = facts();
    const std::lock_guard hold(f.mutex);
    f.gatewayPorts.insert(port);
  } catch (...) {
  }
}

void credentialVariables(std::vector<std::string> names, std::vector<std::string> files) {
  auto &f = facts();
  const std::lock_guard hold(f.mutex);
  f.credentials = {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
  f.credentialFiles = {files.begin(), files.end()};
}

std::string describeEncloseFailure(const EncloseFailure &failure) {
  if (const auto *refused = std::get_if<PlanRefused>(&failure))
    return describeIoFailure(userError(refused->reason));
  return describeIoFailure(std::get<IoFailure>(failure));
}

struct RunEnclosure::Inner {
  ProbeRun run;
  StartThread startThread;

  mutable std::mutex mutex;
  // Told whenever the state leaves Probing.
  std::condition_variable settled;
  EnclosureState state;
  // What the runs are made with, from `begin` on.
  std::string bwrap, starter, runsFolder;
  std::vector<RootEntry> system;
  std::vector<std::string> hidden, hiddenFiles, sealed, readOnly;
  // The answer kept from the start before: where it is kept, what it was tried on, and whether
  // it was that runs are enclosed. A start on the same machine, with the same program and
  // folders, that was enclosed before need not wait for the try. The try takes it once it has
  // its own answer, and whoever `told` is hears that answer then.
  struct Kept {
    std::string at, key;
    bool enclosed = false;
  };
  std::optional<Kept> kept;
  std::function<void(const EnclosureState &)> told;
  // The thread that tries the first enclosure, joined once its answer is taken: what it held is
  // gone by then.
  std::thread prober;

  void settle(EnclosureState::Phase phase, std::string line) noexcept;
  void dropRunsFolder() noexcept;
  std::optional<std::string> tryEnclosure(RunEnclosure &self);
  void probe(RunEnclosure &self) noexcept;
};

// The folder of the runs' sockets goes once no run holds a folder in it: when the enclosure ends
// or is begun again. Each run's own folder goes with its proxy.
void RunEnclosure::Inner::dropRunsFolder() noexcept {
  try {
    const std::lock_guard hold(mutex);
    if (llm::dropRunsFolder(runsFolder))
      runsFolder.clear();
  } catch (...) {
  }
}

void RunEnclosure::Inner::settle(EnclosureState::Phase phase, std::string line) noexcept {
  {
    const std::lock_guard hold(mutex);
    state.phase = phase;
    state.line = std::move(line);
  }
  settled.notify_all();
}

// A first enclosure, made as every run's is, with the starter in it; the line that says what is
// missing when it fails.
std::optional<std::string> RunEnclosure::Inner::tryEnclosure(RunEnclosure &self) {
  std::string work;
  {
    const std::lock_guard hold(mutex);
    work = runsFolder + "/probeXXXXXX";
  }
  if (::mkdtemp(work.data()) == nullptr)
    return "Runs are not enclosed: their folder " + work + " could not be made (" +
           std::strerror(errno) + ")." + lineEnd;
  std::optional<std::string> line;
  {
    const auto made = self.encloseRun("true", work, std::nullopt, RunScope{{}, "", work, {}, ""},
                                      processEnvironment());
    if (!made)
      line = "Runs are not enclosed: a run's enclosure could not be made (" +
             describeEncloseFailure(made.error()) + ")." + lineEnd;
    else {
      std::vector<std::string> words = made->words;
      words.emplace_back("true");
      const Invocation probe{words.front(), textArguments({words.begin() + 1, words.end()}), "",
                             "/"};
      const auto ran = run(10, probe);
      if (!ran) {
        line = "Runs are not enclosed: bwrap could not be run (" +
               describeProgramError(ran.error()) + ")." + lineEnd;
      } else if (ran->outExit != 0) {
        std::string why = firstLine(ran->outStderr);
        if (why.empty())
          why = "exit status " + std::to_string(ran->outExit);
        line = "Runs are not enclosed: bwrap could not make a run's namespaces (" + why + ")." +
               lineEnd;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return line;
}

// The first enclosure's try, as serve's start has it: its answer kept for the next start, told
// to whoever did not wait for it, and then taken by the runs that wait for it.
void RunEnclosure::Inner::probe(RunEnclosure &self) noexcept {
  std::optional<std::string> line;
  try {
    line = tryEnclosure(self);
  } catch (const RunStopped &) {
    reapRunsSweep();
    // Ended with every run, as serve ends before the try was through: nothing to tell.
    return settle(EnclosureState::Phase::NotEnclosed, {});
  } catch (...) {
    // Out of memory or threads on the way: no enclosure was had.
    line = notTried();
  }
  reapRunsSweep();
  try {
    std::optional<Kept> was;
    std::function<void(const EnclosureState &)> tell;
    {
      const std::lock_guard hold(mutex);
      was = std::exchange(kept, std::nullopt);
      tell = std::exchange(told, nullptr);
    }
    // An answer kept for other programs or folders (a PATH of another start, say) stays.
    if (was && (line ? was->enclosed : !was->enclosed))
      try {
        keepAnswer(was->at, was->key, !line);
      } catch (...) {
      }
    if (tell)
      try {
        tell(line ? EnclosureState{EnclosureState::Phase::NotEnclosed, *line}
                  : EnclosureState{EnclosureState::Phase::Enclosed, {}});
      } catch (...) {
      }
  } catch (...) {
  }
  if (line)
    settle(EnclosureState::Phase::NotEnclosed, std::move(*line));
  else
    settle(EnclosureState::Phase::Enclosed, {});
}

RunEnclosure::RunEnclosure(ProbeRun run, StartThread start) : inner_(std::make_unique<Inner>()) {
  inner_->run = std::move(run);
  inner_->startThread = std::move(start);
  if (!inner_->startThread)
    inner_->startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

RunEnclosure::~RunEnclosure() { end(); }

EnclosureState RunEnclosure::state() const {
  const std::lock_guard hold(inner_->mutex);
  return inner_->state;
}

EnclosureState::Phase RunEnclosure::phase() const noexcept {
  try {
    const std::lock_guard hold(inner_->mutex);
    return inner_->state.phase;
  } catch (...) {
    return EnclosureState::Phase::NotEnclosed;
  }
}

EnclosureState RunEnclosure::answer() {
  auto &s = *inner_;
  std::thread prober;
  {
    std::unique_lock hold(s.mutex);
    s.settled.wait(hold, [&] { return s.state.phase != EnclosureState::Phase::Probing; });
    prober = std::move(s.prober);
  }
  // Joined before the answer is copied: the copy may run out of memory (a small data limit) and
  // throw, and a thread left joinable would end the process.
  if (prober.joinable())
    prober.join();
  return state();
}

bool RunEnclosure::enclosesRuns() noexcept {
  try {
    auto &s = *inner_;
    std::unique_lock hold(s.mutex);
    s.settled.wait(hold, [&] { return s.state.phase != EnclosureState::Phase::Probing; });
    return s.state.phase == EnclosureState::Phase::Enclosed;
  } catch (...) {
    return false;
  }
}

void RunEnclosure::end() noexcept {
  try {
    (void)answer();
  } catch (...) {
  }
  inner_->settle(EnclosureState::Phase::NotEnclosed, {});
  inner_->dropRunsFolder();
}

bool RunEnclosure::answerLater(std::function<void(const EnclosureState &)> told) {
  // Under a limit of the data the try's memory, taken once serving has begun, would be taken
  // from what the servers were promised: the start waits for it instead.
  if (rlimit data{}; ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY)
    return false;
  auto &s = *inner_;
  const std::lock_guard hold(s.mutex);
  if (s.state.phase != EnclosureState::Phase::Probing || !s.kept || !s.kept->enclosed)
    return false;
  s.told = std::move(told);
  return true;
}

void RunEnclosure::begin(std::vector<std::string> hidden, std::vector<std::string> readOnly,
                         std::string keptAt) {
  (void)answer();
  auto &s = *inner_;
  {
    const std::lock_guard hold(s.mutex);
    s.state = {};
    s.kept.reset();
    s.told = nullptr;
  }
  const auto notEnclosed = [&s](std::string line) {
    s.settle(EnclosureState::Phase::NotEnclosed, std::move(line));
  };
  const auto bwrap = onPath("bwrap", std::getenv("PATH"));
  if (!bwrap)
    return notEnclosed(std::string("Runs are not enclosed: bwrap is not on PATH; it comes in the "
                                   "Debian package bubblewrap (as root: apt-get install "
                                   "bubblewrap; in a checkout of the source, scripts/install-deps "
                                   "installs it).") +
                       lineEnd);
  const std::string starter = starterPath();
  if (::access(starter.c_str(), X_OK) != 0)
    return notEnclosed("Runs are not enclosed: the starter " + starter + " is missing." + lineEnd);

  s.dropRunsFolder();
  auto made = makeRunsFolder();
  if (!made)
    return notEnclosed("Runs are not enclosed: their folder " + made.error().path +
                       " could not be made (" + std::strerror(made.error().error) + ")." + lineEnd);
  auto [runs, temp] = std::move(*made);
  startRunsSweep(starter, temp);

  // The person's session, which no run is to reach where a place of its own would show it.
  const std::string uid = std::to_string(::getuid());
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    hidden.emplace_back(runtime);
  if (const char *tmux = std::getenv("TMUX_TMPDIR"); tmux && *tmux == '/')
    hidden.push_back(std::string(tmux) + "/tmux-" + uid);
  if (const char *screen = std::getenv("SCREENDIR"); screen && *screen == '/')
    hidden.emplace_back(screen);
  hidden.push_back(runs);

  {
    const std::lock_guard hold(s.mutex);
    s.bwrap = *bwrap;
    s.starter = starter;
    s.runsFolder = runs;
    s.system = rootEntries();
    s.hidden.clear();
    s.hiddenFiles.clear();
    for (auto &path : hidden)
      (isFile(path) ? s.hiddenFiles : s.hidden).push_back(std::move(path));
    s.sealed.clear();
    // A configuration named outside a folder of its own goes alone.
    for (auto &path : readOnly)
      if (isFolder(path))
        s.sealed.push_back(std::move(path));
      else if (isFile(path))
        s.hiddenFiles.push_back(std::move(path));
    // The gateway's program and starter, beside it: never written by a run.
    s.readOnly = {fs::path(starter).parent_path().string()};
    std::error_code ec;
    if (const auto self = fs::read_symlink("/proc/self/exe", ec); !ec)
      if (const std::string own = self.parent_path().string(); own != s.readOnly.front())
        s.readOnly.push_back(own);
    if (!keptAt.empty()) {
      ProbeBasis basis{s.bwrap,       s.starter, temp,       {},      {},
                       s.hiddenFiles, s.sealed,  s.readOnly, s.system};
      if (const char *path = std::getenv("PATH"))
        basis.path = path;
      for (const auto &path : s.hidden)
        if (path != s.runsFolder)
          basis.hidden.push_back(path);
      std::string key = probeKey(basis);
      const bool enclosed = keptEnclosedOn(keptAt, key);
      s.kept = Inner::Kept{std::move(keptAt), std::move(key), enclosed};
    }
    s.state.phase = EnclosureState::Phase::Probing;
  }
  // Under a limit of its address space the process spares no thread for the try: the thread's
  // stack and its allocator's room would be reserved at the start, above what the gateway keeps
  // once idle.
  if (rlimit space{}; ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
    return s.probe(*this);
  try {
    std::thread prober = s.startThread([this] { inner_->probe(*this); });
    const std::lock_guard hold(s.mutex);
    s.prober = std::move(prober);
  } catch (...) {
    // No thread to spare: a try cannot be had now, and the answer says so.
    try {
      notEnclosed(notTried());
    } catch (...) {
      s.settle(EnclosureState::Phase::NotEnclosed, {});
    }
  }
}

EnclosureState RunEnclosure::start(std::vector<std::string> hidden,
                                   std::vector<std::string> readOnly) {
  begin(std::move(hidden), std::move(readOnly));
  return answer();
}

std::expected<Enclosure, EncloseFailure>
RunEnclosure::encloseRun(const std::string &program, const std::string &cwd,
                         const std::optional<std::string> &staged, const RunScope &scope,
                         std::vector<std::string> environment) {
  auto &s = *inner_;
  PlanInput in;
  std::string runs;
  {
    const std::lock_guard hold(s.mutex);
    in.bwrap = s.bwrap;
    in.starter = s.starter;
    in.system = s.system;
    in.hidden = s.hidden;
    for (const auto &file : s.hiddenFiles)
      if (struct stat st{}; ::lstat(file.c_str(), &st) == 0)
        in.hiddenFiles.push_back(file);
    in.sealed = s.sealed;
    in.readOnly = s.readOnly;
    runs = s.runsFolder;
  }
  {
    auto &f = facts();
    const std::lock_guard hold(f.mutex);
    in.gatewayPorts = f.gatewayPorts;
    in.dropped = f.credentials;
    in.credentialFiles = {f.credentialFiles.begin(), f.credentialFiles.end()};
  }
  in.grace = static_cast<unsigned>(starterGrace.count());
  in.work = scope.work.empty() ? cwd : scope.work;
  in.cwd = cwd;
  in.staged = staged;
  in.agent = scope.agent;
  std::string home = scope.home;
  if (home.empty())
    home = variable(environment, "HOME").value_or("");
  in.home = home;
  findSecrets(in, environment);
  in.places = profilePlaces(scope.powers, home, in.work);
  in.program = programInstall(program, variable(environment, "PATH"), home);
  if (scope.agent && !scope.kept.empty() && !home.empty()) {
    MV_TRY(state, prepareAgentState(*scope.agent, home, scope.kept, environment,
                                    std::chrono::seconds(scope.seconds)));
    in.state = std::move(state->binds);
    // A folder of the agent's that the person does not have yet is made, as the agent would
    // make it at its first run, so that it can be bound where the run sees the home; a missing
    // file is left out there instead.
    for (const StateBind &bind : in.state)
      if (struct stat st{}; ::lstat(bind.target.c_str(), &st) != 0 &&
                            (!isFolder(bind.source) || ::mkdir(bind.target.c_str(), 0700) != 0))
        in.missing.insert(bind.target);
    for (auto &entry : state->environment)
      environment.push_back(std::move(entry));
  }
  std::function<void()> afterRun;
  if (scope.agent && !scope.kept.empty() && !home.empty())
    afterRun = [agent = *scope.agent, home, kept = scope.kept, environment] {
      // A login that cannot be handed back stays the run's copy, taken up again next time.
      (void)keepAgentLogin(agent, home, kept, environment);
    };
  in.environment = std::move(environment);
  for (const std::string &folder : foldersOnTheWay(in))
    if (struct stat st{}; ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      in.links.insert(folder);

  std::string folder = runs + "/runXXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(ioFailureFromErrno(errno, "create folder", folder));
  in.sockets = folder;
  auto plan = planEnclosure(in);
  if (!plan) {
    std::error_code ec;
    fs::remove(folder, ec);
    return std::unexpected(PlanRefused{std::move(plan.error())});
  }
  Enclosure enclosure;
  RunProxyPlan proxyPlan{plan->forwarded, plan->upstream, std::move(in.gatewayPorts)};
  proxyPlan.noProxy = std::move(plan->noProxy);
  proxyPlan.reach = runReach(scope.powers, scope.agent, in.environment);
  auto proxy = startRunProxy(folder, std::move(proxyPlan));
  if (!proxy)
    return std::unexpected(proxy.error());
  enclosure.proxy = std::move(*proxy);
  enclosure.words = std::move(plan->words);
  enclosure.environment = std::move(plan->environment);
  enclosure.afterRun = std::move(afterRun);
  return enclosure;
}

} // namespace llm
