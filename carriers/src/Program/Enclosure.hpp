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

// The variables that the configuration's backends take their credentials from: no run is given
// them, but for its own agent's keys; and the files they take them from (absolute), which no run
// sees. Set by serve at its start, and from the configuration in force before each question's
// run.
void credentialVariables(std::vector<std::string> names, std::vector<std::string> files = {});

// A port that one of the gateway's listeners took on loopback: never forwarded into a run.
void gatewayListens(unsigned port) noexcept;

// One run's enclosure while the run lives: the words that start it (bwrap and its arguments, the
// starter's, up to the program), the program's environment, and the run's proxy.
class RunProxy;
struct Enclosure {
  std::vector<std::string> words;
  std::vector<std::string> environment;
  std::shared_ptr<RunProxy> proxy;
  // Called once the run has ended: what the agent changed of the person's login goes back.
  std::function<void()> afterRun;
  Enclosure();
  Enclosure(Enclosure &&) noexcept;
  Enclosure &operator=(Enclosure &&) noexcept;
  ~Enclosure();
};

// Why a run's enclosure was not made: an input/output failure on the way (its state, its proxy,
// its folder), or its plan's refusal (a port of the gateway's own named by the agent's
// environment), told as a program's own sentence.
struct PlanRefused {
  std::string reason;
};
using EncloseFailure = std::variant<IoFailure, PlanRefused>;

// The sentence of either, as a run that could not start tells it after "Could not run PROGRAM: ".
[[nodiscard]] std::string describeEncloseFailure(const EncloseFailure &failure);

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

// The enclosure of the runs of one serve, which owns it: its first enclosure's try, what runs are
// not to see, and the runs' folders. Agents' runs asked for with it (Program/RunRequest.hpp) are
// enclosed once it says they are.
class RunEnclosure {
public:
  // How the first enclosure is tried: bwrap's words run to their end as a person's tool (for the
  // gateway, `runPersonTool`), within the seconds given.
  using ProbeRun = std::function<std::expected<ProgramOutput, ProgramError>(
      std::int64_t seconds, const Invocation &invocation)>;
  // Starts the thread that the try runs on; throws std::system_error where none can be had.
  using StartThread = std::function<std::thread(std::function<void()>)>;

  explicit RunEnclosure(ProbeRun run, StartThread start = {});
  RunEnclosure(const RunEnclosure &) = delete;
  RunEnclosure &operator=(const RunEnclosure &) = delete;
  // Waits for a try under way, and lets the runs' folder go.
  ~RunEnclosure();

  // Begins the first enclosure's try, with the gateway's own folders (state, configuration),
  // which runs are not to see: those `hidden` a run finds empty, those `readOnly` empty and
  // unwritable, so that a change saved there fails rather than going to a copy that nobody
  // reads. The try runs on a thread of its own, so that serve does its own start meanwhile.
  // With `keptAt` (a file in a private folder of the gateway's), an answer that runs are
  // enclosed is kept there for the next start, with what it was tried on.
  void begin(std::vector<std::string> hidden, std::vector<std::string> readOnly = {},
             std::string keptAt = {});
  // Waits for the try's answer: Enclosed, NotEnclosed with its line, or NotProbed when none was
  // begun.
  [[nodiscard]] EnclosureState answer();
  // `begin` and `answer` at once.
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
  // what its grant lets it reach. Fails, with a sentence, where the agent's environment would
  // have a port of the gateway's own forwarded, or where its state or its proxy could not be set
  // up.
  [[nodiscard]] std::expected<Enclosure, EncloseFailure>
  encloseRun(const std::string &program, const std::string &cwd,
             const std::optional<std::string> &staged, const RunScope &scope,
             std::vector<std::string> environment);

  // What it holds, in its source.
  struct Inner;

private:
  std::unique_ptr<Inner> inner_;
};

} // namespace llm
