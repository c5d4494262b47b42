#pragma once

// Who is at the other end of a connection to one of the gateway's servers: the person (a
// program of the gateway's own user), another user, or a process of one of the agents' runs,
// which is not the person whatever user it runs as.

#include <string>
#include <string_view>

namespace gateway {

// NoRoom: the gateway had no descriptor or memory to look among the runs' processes, so the
// connection is answered as any that finds the gateway out of memory.
enum class PeerStanding { Person, AnotherUser, Run, NoRoom };

// Told before a byte of the connection is read. Another user's, or one whose owner cannot be
// told, is AnotherUser; while a run is live, a peer whose process cannot be told is a Run.
// With no run live this costs no more than the owner's lookup.
[[nodiscard]] PeerStanding peerStanding(int socket);

inline constexpr std::string_view runRefusalText =
    "The gateway does not take commands from the programs that its agents run.";

// The body of that refusal: the sentence and a line end, as the command line reads it back.
const std::string &runRefusalBody();
// The control socket's whole answer to a run's process: 403 with that body, and the close.
const std::string &runRefusalAnswer();

} // namespace gateway
