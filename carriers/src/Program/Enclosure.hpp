#pragma once

// The enclosure of an agent's run: what the kernel keeps around everything the run starts and
// the run cannot shed. Each run gets, from bubblewrap, new user, PID, mount, IPC and network
// namespaces of its own: it sees and signals only its own processes; of the files it sees what
// its plan names (Program/EnclosurePlan.hpp): the system read-only, its working folder and staged
// files, the places its grant names, the agent's install and state, and none of the gateway's
// folders nor the person's session; its network is a loopback of its own. Its HTTP(S) traffic
// goes through a proxy that the gateway keeps for that run alone (Program/RunProxy.hpp).

#include "Program/EnclosurePlan.hpp"
#include "Program/RunScope.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace llm {

// True once `startRunEnclosure` found the enclosure usable: every agent's run is then enclosed.
// While its first enclosure is still being tried, waits for its answer.
[[nodiscard]] bool runsAreEnclosed() noexcept;

// Called by serve at its start, with the gateway's own folders (state, configuration), which runs
// are not to see: those `hidden` a run finds empty, those `readOnly` empty and unwritable, so
// that a change saved there fails rather than going to a copy that nobody reads. Gives the one
// line that names what is missing when runs cannot be enclosed (bwrap not found, user
// namespaces refused, the starter missing), or nothing when they can.
[[nodiscard]] std::optional<std::string> startRunEnclosure(std::vector<std::string> hidden,
                                                           std::vector<std::string> readOnly = {});

// The same in two steps, so that serve does its own start meanwhile: the first enclosure is
// tried on a thread of its own, and `runEnclosureAnswer` waits for the line (or nothing).
// With `keptAt` (a file in a private folder of the gateway's), an answer that runs are enclosed
// is kept there for the next start, with what it was tried on.
void beginRunEnclosure(std::vector<std::string> hidden, std::vector<std::string> readOnly = {},
                       std::string keptAt = {});
[[nodiscard]] std::optional<std::string> runEnclosureAnswer();
// True when the answer kept from a start before, tried on what is here now, was that runs are
// enclosed, and the try begun has not answered yet: the start need not wait for it. Runs still
// wait for the answer, and `told` is given it (the line, or nothing) once it comes, on the
// trying thread and before any run starts. False, and nothing is told, otherwise.
[[nodiscard]] bool
answerEnclosureLater(std::function<void(const std::optional<std::string> &)> told);

// The variables that the configuration's backends take their credentials from: no run is given
// them, but for its own agent's keys; and the files they take them from (absolute), which no run
// sees. Set by serve at its start, and from the configuration in force before each question's
// run.
void credentialVariables(std::vector<std::string> names, std::vector<std::string> files = {});

// Runs are no longer enclosed: the process's later runs start as where no enclosure can be had.
void endRunEnclosure() noexcept;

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

// Makes a run's enclosure: `program` is what it runs (a name found on the environment's PATH, or
// a path), `cwd` the folder it starts in (absolute), `staged` its staged folder, `scope` what its
// grant lets it reach. Fails, with a sentence, where the agent's environment would have a port of
// the gateway's own forwarded, or where its state or its proxy could not be set up.
[[nodiscard]] std::expected<Enclosure, IoFailure>
encloseRun(const std::string &program, const std::string &cwd,
           const std::optional<std::string> &staged, const RunScope &scope,
           std::vector<std::string> environment);

// How a program is reached from its name on PATH (or its path): the links on the way, and its
// install, its script's interpreter's with it.
[[nodiscard]] ProgramInstall programInstall(const std::string &program,
                                            const std::optional<std::string> &path,
                                            const std::string &home);

} // namespace llm
