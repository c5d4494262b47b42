#pragma once

// Who runs a server of this machine that a connection of ours has reached, told before anything
// is sent on it: both the socket that took the connection and its listener count, and a
// connection that no worker of the server has taken yet is waited on, so that the answer does
// not depend on when a worker accepts it. And which users are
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

// Who runs the server at the other end of a connection that this process opened to a loopback
// address, as the kernel's socket diagnostics or /proc/net/tcp tell it. Of the socket that took
// the connection and its listener, the one that is another login user's when either is, else the
// one that is told.
struct ServerOwnerReading {
  // None when neither can be told: the kernel does not answer, or no socket there is any
  // process's.
  std::optional<uid_t> owner;
  // The server's socket of the connection still waits in its listener's queue, or its handshake
  // is not through on the server's side: no process has taken it, so who will is not yet known,
  // and `owner` is the listener's. Never so when that
  // owner is another login user's: that is known already.
  bool untaken = false;
};
[[nodiscard]] ServerOwnerReading serverOwner(const ConnectionEnds &ends);

// The owner that a reading leaves once waiting for the connection to be taken is over: the one
// told, unless the connection is still untaken by a server whose listener is root's. Only a
// process of root's hands the connections that it listens for to another user's processes, so
// then who serves it cannot be told.
[[nodiscard]] std::optional<uid_t> ownerOnceWaited(const ServerOwnerReading &reading);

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
