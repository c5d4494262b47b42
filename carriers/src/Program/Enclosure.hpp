#pragma once

// The enclosure of an agent's run: what the kernel keeps around everything the run starts and
// the run cannot shed. Each run gets, from bubblewrap, new user, PID, mount, IPC and network
// namespaces of its own: it sees and signals only its own processes; it sees the system read-only,
// its working folder, staged files, home and granted folders as before, and none of the gateway's
// folders nor the person's session (runtime folder, tmux, screen, the display's sockets, the
// terminals); its network is a loopback of its own. Its HTTP(S) traffic goes through a proxy that
// the gateway keeps for that run alone on a Unix socket bound into the enclosure (the starter
// carries it to a loopback port inside), which reaches no port of this machine but those
// forwarded to the run: the loopback base URLs and proxy in the agent's environment, never a port
// of the gateway's own.

#include "Support/IoFailure.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace llm {

// True once `startRunEnclosure` found the enclosure usable: every agent's run is then enclosed.
[[nodiscard]] bool runsAreEnclosed() noexcept;

// Called by serve at its start, with the gateway's own folders (state, configuration), which runs
// are not to see: those `hidden` a run finds empty, those `readOnly` empty and unwritable, so
// that a change saved there fails rather than going to a copy that nobody reads. Gives the one
// line that names what is missing when runs cannot be enclosed (bwrap not found, user
// namespaces refused, the starter missing), or nothing when they can.
[[nodiscard]] std::optional<std::string> startRunEnclosure(std::vector<std::string> hidden,
                                                           std::vector<std::string> readOnly = {});

// Runs are no longer enclosed: the process's later runs start as where no enclosure can be had.
void endRunEnclosure() noexcept;

// A port that one of the gateway's listeners took on loopback: never forwarded into a run.
void gatewayListens(unsigned port) noexcept;

// One run's enclosure while the run lives: the words that start it (the starter, bwrap and their
// arguments, up to the program), the program's environment, and the run's proxy.
class RunProxy;
struct Enclosure {
  std::vector<std::string> words;
  std::vector<std::string> environment;
  std::shared_ptr<RunProxy> proxy;
  Enclosure();
  Enclosure(Enclosure &&) noexcept;
  Enclosure &operator=(Enclosure &&) noexcept;
  ~Enclosure();
};

// Makes a run's enclosure: `program` is what it runs (a name found on the environment's PATH, or
// a path), `cwd` its working folder (absolute), `staged` its staged folder, `arguments` the
// program's. Fails, with a sentence, where the agent's environment would have a
// port of the gateway's own forwarded, or where the proxy could not be set up.
[[nodiscard]] std::expected<Enclosure, IoFailure>
encloseRun(const std::string &program, const std::string &cwd,
           const std::optional<std::string> &staged, const std::vector<std::string> &arguments,
           std::vector<std::string> environment);

} // namespace llm
