#pragma once

// Who runs a server of this machine that a connection of ours has reached, told before anything
// is sent on it: the server may not have accepted the connection yet, so the socket that took it
// is looked for first and its listener after. And which users are people who log in, as
// /etc/login.defs draws the line.

#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>

namespace llm {

// The two ends of a TCP connection over IP: ours and the server's.
struct ConnectionEnds {
  sockaddr_storage self{}, server{};
};

// Those of a connected socket; none when it is not one of TCP over IP.
[[nodiscard]] std::optional<ConnectionEnds> connectionEnds(int socket);
// Those given as numeric addresses and ports; none when they do not read as one family's.
[[nodiscard]] std::optional<ConnectionEnds>
connectionEnds(const char *selfAddress, int selfPort, const char *serverAddress, int serverPort);

// Whether the server's end is a loopback address (a mapped IPv4 one included).
[[nodiscard]] bool reachesLoopback(const ConnectionEnds &ends);

// The user that owns the socket at the server's end of a connection that this process opened to
// a loopback address, or the listening socket that took it, as the kernel's socket diagnostics
// or /proc/net/tcp tell it. None when it cannot be told: neither answers, or no socket there is
// any process's.
[[nodiscard]] std::optional<uid_t> serverOwner(const ConnectionEnds &ends);

// UID_MIN of a login.defs text: where the accounts of people begin. 1000 when it is not set or
// does not read as a number.
[[nodiscard]] uid_t firstLoginUid(std::string_view loginDefs);

// Whether `owner` is another person's account on this machine: not this process's user, not
// root, not a system account below UID_MIN of /etc/login.defs (read once).
[[nodiscard]] bool anotherLoginUser(uid_t owner);

} // namespace llm
