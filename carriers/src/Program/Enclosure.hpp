#pragma once

// The enclosure of an agent's run: what the kernel keeps around everything the run starts and
// the run cannot shed. Each run gets, from bubblewrap, new user, PID, mount, IPC and network
// namespaces of its own: it sees and signals only its own processes; of the files it sees what
// its plan names (Program/EnclosurePlan.hpp): the system read-only, its working folder and staged
// files, the places its grant names, the agent's install and state, and none of the gateway's
// folders nor the person's session; its network is a loopback of its own. Its HTTP(S) traffic
// goes through a proxy that the gateway keeps for that run alone (Program/RunProxy.hpp).

#include "Program.hpp"
#include "Program/EnclosurePlan.hpp"
#include "Program/RunScope.hpp"
#include "Support/IoFailure.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace llm {

class GatewayPorts;

// Hands back what the agent changed of the person's login, once its run has ended, however it
// ended: when it goes. A login that cannot be handed back stays the run's copy, taken up again
// next time.
class LoginHandBack {
public:
  LoginHandBack(LlmCli agent, std::string home, std::string stateFolder,
                std::vector<std::string> environment);
  LoginHandBack(LoginHandBack &&other) noexcept;
  LoginHandBack &operator=(LoginHandBack &&) = delete;
  ~LoginHandBack();

private:
  LlmCli agent_;
  std::string home_, stateFolder_;
  std::vector<std::string> environment_;
  bool armed_ = true;
};

// One run's enclosure while the run lives: the words that start it (bwrap and its arguments, the
// starter's, up to the program), the program's environment, and the run's proxy. An agent's run
// with its state hands the person's login back when it goes.
class RunProxy;
struct EnclosedRun {
  std::vector<std::string> words;
  std::vector<std::string> environment;
  std::shared_ptr<RunProxy> proxy;
  std::optional<LoginHandBack> handBack;
  EnclosedRun();
  EnclosedRun(EnclosedRun &&) noexcept;
  EnclosedRun &operator=(EnclosedRun &&) = delete;
  ~EnclosedRun();
};

// Why a run's enclosure was not made: an input/output failure on the way (its state, its proxy,
// its folder), or its plan's refusal (Program/EnclosurePlan.hpp).
using EncloseFailure = std::variant<IoFailure, PlanRefused>;

// The sentence of either, as a run that could not start tells it after "Could not run PROGRAM: ".
[[nodiscard]] std::string describeEncloseFailure(const EncloseFailure &failure);

// Why runs are not enclosed, found at the start or by the first enclosure's try.
struct NotEnclosed {
  enum class Why {
    NoBwrap,   // bwrap is not on PATH
    NoStarter, // the starter is missing (`detail`: its path)
    NoFolder,  // a runs' folder could not be made (`detail`: its path; `error`)
    NotMade,   // a run's enclosure could not be made (`detail`: why)
    NotRun,    // bwrap could not be run (`detail`: why)
    Refused,   // bwrap could not make a run's namespaces (`detail`: its first line)
    NotTried,  // memory or a thread ran out on the way
  };
  Why why = Why::NotTried;
  std::string detail;
  int error = 0;
};

// The one line that tells the person, once, what is missing and what stands in.
[[nodiscard]] std::string notEnclosedLine(const NotEnclosed &reason);

// Where the enclosure of runs stands. NotProbed until it is begun; Probing while its first
// enclosure is tried; then Enclosed (every agent's run is enclosed) or NotEnclosed, with the one
// line that names what is missing (bwrap not found, user namespaces refused, the starter
// missing). A try stopped with every run (serve ended before it was through) is NotEnclosed with
// no line: there is nothing to tell.
struct EnclosureState {
  enum class Phase { NotProbed, Probing, Enclosed, NotEnclosed };
  Phase phase = Phase::NotProbed;
  std::string line;
  bool operator==(const EnclosureState &) const = default;
};

// What the enclosure of a serve's runs is begun with.
struct EnclosingOrder {
  // The gateway's own folders (state, configuration), which runs are not to see: those `hidden` a
  // run finds empty, those `readOnly` empty and unwritable, so that a change saved there fails
  // rather than going to a copy that nobody reads.
  std::vector<std::string> hidden, readOnly;
  // A file in a private folder of the gateway's where an answer that runs are enclosed is kept
  // for the next start, with what it was tried on; empty: none is kept.
  std::string answerAt;
  // Serve's environment: the PATH that bwrap is looked for on, and the person's session (its
  // runtime folder, tmux's and screen's sockets), which no run is to reach where a place of its
  // own would show it.
  std::vector<std::string> environment;
  // Where the first enclosure is tried: on a thread of its own, so that serve does its own start
  // meanwhile, or on the calling thread (under a limit of the address space, where a thread's
  // stack and its allocator's room would be reserved above what the gateway keeps once idle).
  enum class TryOn { OwnThread, ThisThread };
  TryOn tryOn = TryOn::OwnThread;
};

// The encloser of the runs of one serve, which owns it: its first enclosure's try, what runs are
// not to see, the gateway's ports, and the runs' folders. It makes each agent's run's enclosure
// (an EnclosedRun) once it says runs are enclosed (Program/RunRequest.hpp).
class RunEncloser {
public:
  // How the first enclosure is tried: bwrap's words run to their end as a person's tool (for the
  // gateway, `runPersonTool`), within the seconds given.
  using ProbeRun = std::function<std::expected<ProgramOutput, ProgramError>(
      std::int64_t seconds, const Invocation &invocation)>;
  // Starts the thread that the try runs on; throws std::system_error where none can be had.
  using StartThread = std::function<std::thread(std::function<void()>)>;

  // `ports`: the ports of the gateway's listeners, never forwarded into a run (none: no port).
  explicit RunEncloser(ProbeRun run, std::shared_ptr<const GatewayPorts> ports = {},
                       StartThread start = {});
  RunEncloser(const RunEncloser &) = delete;
  RunEncloser &operator=(const RunEncloser &) = delete;
  // Waits for a try under way, and lets the runs' folder go.
  ~RunEncloser();

  // Begins the first enclosure's try.
  void begin(EnclosingOrder order);
  // Waits for the try's answer: Enclosed, NotEnclosed with its line, or NotProbed when none was
  // begun.
  [[nodiscard]] EnclosureState answer();
  // `begin` and `answer` at once, with this process's environment, on the calling thread.
  [[nodiscard]] EnclosureState start(std::vector<std::string> hidden,
                                     std::vector<std::string> readOnly = {});
  // True when the answer kept from a start before, tried on what is here now, was that runs are
  // enclosed, and the try begun has not answered yet: the start need not wait for it. Runs still
  // wait for the answer, and `told` is given it once it comes, on the trying thread and before
  // any run starts. False, and nothing is told, otherwise.
  [[nodiscard]] bool answerLater(std::function<void(const EnclosureState &)> told);

  // Where it stands now, without waiting.
  [[nodiscard]] EnclosureState state() const;
  [[nodiscard]] EnclosureState::Phase phase() const noexcept;
  // True once runs are enclosed; while the try is under way, waits for its answer.
  [[nodiscard]] bool enclosesRuns() noexcept;
  // Runs are no longer enclosed: later runs start as where no enclosure can be had.
  void end() noexcept;

  // Makes a run's enclosure: `program` is what it runs (a name found on the environment's PATH,
  // or a path), `cwd` the folder it starts in (absolute), `staged` its staged folder, `scope`
  // what its grant lets it reach and the credentials it is not given. Fails, with a sentence,
  // where the agent's environment would have a port of the gateway's own forwarded, or where its
  // state or its proxy could not be set up.
  [[nodiscard]] std::expected<EnclosedRun, EncloseFailure>
  encloseRun(const std::string &program, const std::string &cwd,
             const std::optional<std::string> &staged, const RunScope &scope,
             std::vector<std::string> environment);

  // What it holds, in its source.
  struct Inner;

private:
  std::unique_ptr<Inner> inner_;
};

} // namespace llm
