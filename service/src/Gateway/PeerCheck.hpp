#pragma once

// Who is at the other end of a connection to one of the gateway's servers: the person (a
// program of the gateway's own user, in the gateway's own network namespace), another user, or a
// process of one of the agents' runs, which is not the person whatever user it runs as. A peer
// that cannot be told from a run's (outside the gateway's network namespace, or one whose process
// cannot be told) counts as a run's: it alone is refused, never every connection.
//
// Where the runs are enclosed by the kernel, a run's process is outside the gateway's network
// namespace and is told by that alone. Where they are not, the runs' processes are looked for in
// /proc as well: the look asks the enclosure of runs (Program/Enclosure.hpp) where it stands.
//
// The policies below are what each listener is given: the server core knows nothing of runs.

#include "Gateway/FairWorkers.hpp"
#include "Gateway/HttpServer/Records.hpp"
#include "Gateway/Transport.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace llm {
class RunEncloser;
}

namespace gateway {

// NoRoom: the gateway had no descriptor or memory for the look, so the connection is answered
// as any that finds the gateway out of memory.
enum class PeerStanding { Person, AnotherUser, Run, NoRoom };

// A look's standing, with what ran out for NoRoom (the errno value of the look's own failure, 0
// when it does not tell).
struct Looked {
  PeerStanding standing = PeerStanding::Run;
  int lastError = 0;
  Looked(PeerStanding told = PeerStanding::Run, int error = 0) : standing(told), lastError(error) {}
};

// How a peer of the person's user, in the gateway's network namespace, is told from a run's
// process: by its process where the connection names one (a local peer), else by its socket's
// inode (a TCP peer). Either may take a while (a walk through /proc, a question to another
// process): the listeners' policies ask them off the loops. `nothingToLookFor`, when set, tells
// at once that no look is needed now (no run is live): the peer is the person's.
//
// The look owns the threads its looks run on (`lookWorkers`), started as looks need them and
// ended with the look: its last holder joins them. That is never one of its own looks, which
// hold no share of it; a connection's verdict holds the look until its look has answered.
struct RunLook {
  std::function<Looked(pid_t)> process;
  std::function<Looked(std::uint64_t)> socket;
  std::function<bool()> nothingToLookFor;
  std::unique_ptr<FairWorkers> workers = lookWorkers();

  // A few threads that stay, and one more for the first look of a peer that finds them busy,
  // up to a bound; past it, the looks wait their turn.
  [[nodiscard]] static std::unique_ptr<FairWorkers> lookWorkers();
};

using SharedRunLook = std::shared_ptr<const RunLook>;

// The look of the process that serves the runs. A local peer's process is a run's when it lies
// beneath a live run. A TCP peer's socket is looked for among the processes of the person's user
// that are no run's (a run's own are passed over, whatever they hold or hide), and whoever holds
// it is asked after: none found, it is a run's. With no run live, or once `enclosure` encloses
// the runs, it costs nothing; without one (or while its first enclosure is tried, or where it
// cannot enclose) the look is made.
[[nodiscard]] SharedRunLook runsOwnLook(std::shared_ptr<llm::RunEncloser> enclosure = {});

// The look of a process of the person's that serves no runs itself (the settings page of the
// `settings` command) beside the gateway serving at the control socket: the gateway is asked about
// the socket. One that does not answer leaves the peer a run's.
[[nodiscard]] SharedRunLook askingGatewayLook(std::string socketPath);

// The control application that also answers that question, on its own route, with `look` (the
// look of the process that serves the runs).
[[nodiscard]] ControlApplication answeringPeerQuestions(ControlApplication control,
                                                        SharedRunLook look = runsOwnLook());

// Told before a byte of the connection is read, on this thread. Another user's, or one whose
// owner cannot be told, is AnotherUser. With no look, or the look not needed, this costs no more
// than the owner's lookup and, for a local peer, its network namespace.
[[nodiscard]] PeerStanding peerStanding(int socket, const RunLook *look);

// The policies below tell the same, the owner and the network on the connection's loop and the
// look, where one is needed, on a thread off the loops, whose standing comes back to the loop.
// So a look that waits holds no other connection.

// The policy of a page's or the public API's listener: the person is served; another user and a
// run get the core's 403 sentence; NoRoom the out-of-memory answer.
[[nodiscard]] http::PeerPolicy pagePeerPolicy(SharedRunLook look);
// The policy of the control socket: another user's connection is closed unanswered, a run's gets
// `runRefusalAnswer`.
[[nodiscard]] http::PeerPolicy controlPeerPolicy(SharedRunLook look);

inline constexpr std::string_view runRefusalText =
    "The gateway does not take commands from the programs that its agents run.";

// The body of that refusal: the sentence and a line end, as the command line reads it back.
const std::string &runRefusalBody();
// The control socket's whole answer to a run's process: 403 with that body, and the close.
const std::string &runRefusalAnswer();

} // namespace gateway
