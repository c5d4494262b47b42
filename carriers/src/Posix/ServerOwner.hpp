#pragma once

// Who runs a server of this machine that a connection of ours has reached, told before anything
// is sent on it: both the socket that took the connection and its listener count, so that the
// answer is the same before and after a worker of the server accepts it. And which users are
// people who log in, as /etc/login.defs draws the line.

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

// The user that runs the server at the other end of a connection that this process opened to a
// loopback address, as the kernel's socket diagnostics or /proc/net/tcp tell it. Of the socket
// that took the connection (once accepted, its acceptor's; before, its listener's) and the
// listener, the one that is another login user's when either is, else the one that is told.
// None when neither can be told: the kernel does not answer, or no socket there is any process's.
[[nodiscard]] std::optional<uid_t> serverOwner(const ConnectionEnds &ends);

// The accounts of people, as a login.defs text draws them: UID_MIN to UID_MAX, each 1000 and
// 60000 when it is not set or does not read as a number, and both so when they make no range.
struct LoginUids {
  uid_t first = 1000, last = 60000;
  bool operator==(const LoginUids &) const = default;
};
[[nodiscard]] LoginUids loginUids(std::string_view loginDefs);

// Whether `owner` is another person's account on this machine: one of /etc/login.defs's range
// (read once), not this process's user, and not one that is never a person's: root, the
// kernel's overflow user (nobody) or a dynamic user that systemd hands out to a service.
[[nodiscard]] bool anotherLoginUser(uid_t owner);

} // namespace llm
