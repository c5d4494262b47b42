#include "Program/Enclosure.hpp"

#include "Program/AgentState.hpp"
#include "Program/EnclosureInputs.hpp"
#include "Program/EnclosureProbe.hpp"
#include "Program/GatewayPorts.hpp"
#include "Program/ProgramInstall.hpp"
#include "Program/RunProxy.hpp"
#include "Program/RunRequest.hpp"
#include "Program/RunStops.hpp"
#include "Program/RunsFolder.hpp"
#include "Program/RunsSweep.hpp"
#include "Program/Starter.hpp"
#include "Support/Try.hpp"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

namespace llm {

LoginHandBack::LoginHandBack(LlmCli agent, std::string home, std::string stateFolder,
                             std::vector<std::string> environment)
    : agent_(agent), home_(std::move(home)), stateFolder_(std::move(stateFolder)),
      environment_(std::move(environment)) {}

LoginHandBack::LoginHandBack(LoginHandBack &&other) noexcept
    : agent_(other.agent_), home_(std::move(other.home_)),
      stateFolder_(std::move(other.stateFolder_)), environment_(std::move(other.environment_)),
      armed_(std::exchange(other.armed_, false)) {}

LoginHandBack::~LoginHandBack() {
  if (!armed_)
    return;
  try {
    // A login that cannot be handed back stays the run's copy, taken up again next time.
    (void)keepAgentLogin(agent_, home_, stateFolder_, environment_);
  } catch (...) {
  }
}

EnclosedRun::EnclosedRun() = default;
EnclosedRun::EnclosedRun(EnclosedRun &&) noexcept = default;
EnclosedRun::~EnclosedRun() = default;

std::string describeEncloseFailure(const EncloseFailure &failure) {
  if (const auto *refused = std::get_if<PlanRefused>(&failure))
    return describeIoFailure(userError(refused->reason));
  return describeIoFailure(std::get<IoFailure>(failure));
}

std::string notEnclosedLine(const NotEnclosed &reason) {
  using Why = NotEnclosed::Why;
  std::string line = "Runs are not enclosed: ";
  switch (reason.why) {
  case Why::NoBwrap:
    line += "bwrap is not on PATH; it comes in the Debian package bubblewrap (as root: apt-get "
            "install bubblewrap; in a checkout of the source, scripts/install-deps installs it).";
    break;
  case Why::NoStarter:
    line += "the starter " + reason.detail + " is missing.";
    break;
  case Why::NoFolder:
    line += "their folder " + reason.detail + " could not be made (" + std::strerror(reason.error) +
            ").";
    break;
  case Why::NotMade:
    line += "a run's enclosure could not be made (" + reason.detail + ").";
    break;
  case Why::NotRun:
    line += "bwrap could not be run (" + reason.detail + ").";
    break;
  case Why::Refused:
    line += "bwrap could not make a run's namespaces (" + reason.detail + ").";
    break;
  case Why::NotTried:
    line += "a run's enclosure could not be tried.";
    break;
  }
  return line + " Each run's processes are looked through instead; whatever its grant, a run "
                "reaches what you reach: your files, the network and your other processes alike.";
}

struct RunEncloser::Inner {
  ProbeRun run;
  std::shared_ptr<const GatewayPorts> ports;
  StartThread startThread;

  mutable std::mutex mutex;
  // Told whenever the state leaves Probing.
  std::condition_variable settled;
  EnclosureState state;
  // What the runs are made with, from `begin` on, and the environment the try is made with.
  RunsBasis basis;
  std::string runsFolder;
  std::vector<std::string> tryEnvironment;
  // The answer kept from the start before: where it is kept, what it was tried on, and whether
  // it was that runs are enclosed. A start on the same machine, with the same program and
  // folders, that was enclosed before need not wait for the try. The try takes it once it has
  // its own answer, and whoever `told` is hears that answer then.
  struct EarlierAnswer {
    std::string at, key;
    bool enclosed = false;
  };
  std::optional<EarlierAnswer> earlier;
  std::function<void(const EnclosureState &)> told;
  // The sweep of the runs' folders of gateways killed outright, begun with the try and reaped
  // once it is through.
  RunsSweep sweep;
  // The thread that tries the first enclosure, joined once its answer is taken: what it held is
  // gone by then.
  std::thread prober;

  void settle(EnclosureState::Phase phase, std::string line) noexcept;
  void settleNotEnclosed(const NotEnclosed &reason) noexcept;
  void dropRunsFolder() noexcept;
  void probe(RunEncloser &self) noexcept;
  void tell(const std::optional<NotEnclosed> &why, const std::optional<std::string> &line);
};

// The folder of the runs' sockets goes once no run holds a folder in it: when the enclosure ends
// or is begun again. Each run's own folder goes with its proxy.
void RunEncloser::Inner::dropRunsFolder() noexcept {
  try {
    const std::lock_guard hold(mutex);
    if (llm::dropRunsFolder(runsFolder))
      runsFolder.clear();
  } catch (...) {
  }
}

void RunEncloser::Inner::settle(EnclosureState::Phase phase, std::string line) noexcept {
  {
    const std::lock_guard hold(mutex);
    state.phase = phase;
    state.line = std::move(line);
  }
  settled.notify_all();
}

// Where not even the line can be made, there is nothing to tell but that runs are not enclosed.
void RunEncloser::Inner::settleNotEnclosed(const NotEnclosed &reason) noexcept {
  std::string line;
  try {
    line = notEnclosedLine(reason);
  } catch (...) {
  }
  settle(EnclosureState::Phase::NotEnclosed, std::move(line));
}

// The try's answer kept for the next start, and told to whoever did not wait for it.
void RunEncloser::Inner::tell(const std::optional<NotEnclosed> &why,
                              const std::optional<std::string> &line) {
  std::optional<EarlierAnswer> was;
  std::function<void(const EnclosureState &)> listener;
  {
    const std::lock_guard hold(mutex);
    was = std::exchange(earlier, std::nullopt);
    listener = std::exchange(told, nullptr);
  }
  // An answer kept for other programs or folders (a PATH of another start, say) stays.
  if (was && (why ? was->enclosed : !was->enclosed))
    try {
      keepAnswer(was->at, was->key, !why);
    } catch (...) {
    }
  if (listener)
    try {
      listener(why ? EnclosureState{EnclosureState::Phase::NotEnclosed, line.value_or("")}
                   : EnclosureState{EnclosureState::Phase::Enclosed, {}});
    } catch (...) {
    }
}

// The first enclosure's try, as serve's start has it: its answer kept for the next start, told
// to whoever did not wait for it, and then taken by the runs that wait for it.
void RunEncloser::Inner::probe(RunEncloser &self) noexcept {
  std::optional<NotEnclosed> why;
  try {
    std::string folder;
    std::vector<std::string> environment;
    {
      const std::lock_guard hold(mutex);
      folder = runsFolder;
      environment = tryEnvironment;
    }
    const EncloseProbe enclose = [&](const std::string &work) {
      return self.encloseRun("true", work, std::nullopt, RunScope{{}, "", work, {}, ""},
                             environment);
    };
    why = tryEnclosure(folder, enclose, run);
  } catch (const RunStopped &) {
    sweep.reap();
    // Ended with every run, as serve ends before the try was through: nothing to tell.
    return settle(EnclosureState::Phase::NotEnclosed, {});
  } catch (...) {
    // Out of memory or threads on the way: no enclosure was had.
    why = NotEnclosed{NotEnclosed::Why::NotTried, {}};
  }
  sweep.reap();
  std::optional<std::string> line;
  try {
    if (why)
      line = notEnclosedLine(*why);
    tell(why, line);
  } catch (...) {
  }
  if (why)
    settle(EnclosureState::Phase::NotEnclosed, line ? std::move(*line) : std::string());
  else
    settle(EnclosureState::Phase::Enclosed, {});
}

RunEncloser::RunEncloser(ProbeRun run, std::shared_ptr<const GatewayPorts> ports, StartThread start)
    : inner_(std::make_unique<Inner>()) {
  inner_->run = std::move(run);
  inner_->ports = std::move(ports);
  inner_->startThread = std::move(start);
  if (!inner_->startThread)
    inner_->startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

RunEncloser::~RunEncloser() { end(); }

EnclosureState RunEncloser::state() const {
  const std::lock_guard hold(inner_->mutex);
  return inner_->state;
}

EnclosureState::Phase RunEncloser::phase() const noexcept {
  try {
    const std::lock_guard hold(inner_->mutex);
    return inner_->state.phase;
  } catch (...) {
    return EnclosureState::Phase::NotEnclosed;
  }
}

EnclosureState RunEncloser::answer() {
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

bool RunEncloser::enclosesRuns() noexcept {
  try {
    auto &s = *inner_;
    std::unique_lock hold(s.mutex);
    s.settled.wait(hold, [&] { return s.state.phase != EnclosureState::Phase::Probing; });
    return s.state.phase == EnclosureState::Phase::Enclosed;
  } catch (...) {
    return false;
  }
}

void RunEncloser::end() noexcept {
  try {
    (void)answer();
  } catch (...) {
  }
  inner_->settle(EnclosureState::Phase::NotEnclosed, {});
  inner_->sweep.reap();
  inner_->dropRunsFolder();
}

bool RunEncloser::answerLater(std::function<void(const EnclosureState &)> told) {
  auto &s = *inner_;
  const std::lock_guard hold(s.mutex);
  if (s.state.phase != EnclosureState::Phase::Probing || !s.earlier || !s.earlier->enclosed)
    return false;
  s.told = std::move(told);
  return true;
}

void RunEncloser::begin(EnclosingOrder order) {
  (void)answer();
  auto &s = *inner_;
  {
    const std::lock_guard hold(s.mutex);
    s.state = {};
    s.earlier.reset();
    s.told = nullptr;
  }
  using Why = NotEnclosed::Why;
  const std::optional<std::string> path = variable(order.environment, "PATH");
  const auto bwrap = onPath("bwrap", path ? path->c_str() : nullptr);
  if (!bwrap)
    return s.settleNotEnclosed({Why::NoBwrap, {}});
  std::string starter = starterPath();
  if (::access(starter.c_str(), X_OK) != 0)
    return s.settleNotEnclosed({Why::NoStarter, std::move(starter)});

  s.dropRunsFolder();
  auto made = makeRunsFolder();
  if (!made)
    return s.settleNotEnclosed({Why::NoFolder, made.error().path, made.error().error});
  s.sweep = RunsSweep::start(starter, made->temp);

  // The person's session, which no run is to reach where a place of its own would show it.
  for (std::string &folder : sessionFolders(order.environment, ::getuid()))
    order.hidden.push_back(std::move(folder));
  order.hidden.push_back(made->runs);
  RunsBasis basis =
      readRunsBasis(*bwrap, starter, std::move(order.hidden), std::move(order.readOnly));
  {
    const std::lock_guard hold(s.mutex);
    if (!order.answerAt.empty()) {
      ProbeBasis tried{basis.bwrap,       basis.starter, made->temp,     path,        {},
                       basis.hiddenFiles, basis.sealed,  basis.readOnly, basis.system};
      for (const auto &folder : basis.hidden)
        if (folder != made->runs)
          tried.hidden.push_back(folder);
      std::string key = probeKey(tried);
      const bool enclosed = keptEnclosedOn(order.answerAt, key);
      s.earlier = Inner::EarlierAnswer{std::move(order.answerAt), std::move(key), enclosed};
    }
    s.basis = std::move(basis);
    s.runsFolder = made->runs;
    s.tryEnvironment = std::move(order.environment);
    s.state.phase = EnclosureState::Phase::Probing;
  }
  if (order.tryOn == EnclosingOrder::TryOn::ThisThread)
    return s.probe(*this);
  try {
    std::thread prober = s.startThread([this] { inner_->probe(*this); });
    const std::lock_guard hold(s.mutex);
    s.prober = std::move(prober);
  } catch (...) {
    // No thread to spare: a try cannot be had now, and the answer says so.
    s.sweep.reap();
    s.settleNotEnclosed({Why::NotTried, {}});
  }
}

EnclosureState RunEncloser::start(std::vector<std::string> hidden,
                                  std::vector<std::string> readOnly) {
  begin({std::move(hidden),
         std::move(readOnly),
         {},
         processEnvironment(),
         EnclosingOrder::TryOn::ThisThread});
  return answer();
}

std::expected<EnclosedRun, EncloseFailure>
RunEncloser::encloseRun(const std::string &program, const std::string &cwd,
                        const std::optional<std::string> &staged, const RunScope &scope,
                        std::vector<std::string> environment) {
  auto &s = *inner_;
  RunsBasis basis;
  std::string runs;
  {
    const std::lock_guard hold(s.mutex);
    basis = s.basis;
    runs = s.runsFolder;
  }
  MV_TRY(in, readPlanInput(basis, s.ports ? s.ports->now() : std::set<unsigned>{}, program, cwd,
                           staged, scope, std::move(environment)));
  std::string folder = runs + "/runXXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(ioFailureFromErrno(errno, "create folder", folder));
  in->sockets = folder;
  auto plan = planEnclosure(*in);
  if (!plan) {
    std::error_code ec;
    std::filesystem::remove(folder, ec);
    return std::unexpected(std::move(plan.error()));
  }
  EnclosedRun enclosed;
  RunProxyPlan proxyPlan{plan->forwarded, plan->upstream, std::move(in->gatewayPorts)};
  proxyPlan.noProxy = std::move(plan->noProxy);
  proxyPlan.reach = runReach(scope.powers, scope.agent, in->environment);
  auto proxy = startRunProxy(folder, std::move(proxyPlan));
  if (!proxy)
    return std::unexpected(proxy.error());
  enclosed.proxy = std::move(*proxy);
  enclosed.words = std::move(plan->words);
  enclosed.environment = std::move(plan->environment);
  if (takesAgentState(scope, in->home))
    enclosed.handBack.emplace(*scope.agent, in->home, scope.stateFolder,
                              std::move(in->environment));
  return enclosed;
}

} // namespace llm
