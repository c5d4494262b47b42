#pragma once

// Who holds the other end of a connection on this machine. For a local socket the kernel tells
// it with the connection (SO_PEERCRED); for a TCP connection over loopback it is looked up by
// the connection's address pair in the kernel's socket diagnostics (one netlink question, on a
// netlink socket that the process keeps open), or, where netlink is refused, in /proc/net/tcp and
// /proc/net/tcp6. Either answer is quick and never blocks.

#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace llm {

// The user that owns the socket at the other end of a connected socket (a local one, or TCP
// over IPv4 or IPv6, a mapped IPv4 address included). None when it cannot be told: the peer is
// on another machine, has closed its socket already, or the kernel does not answer.
[[nodiscard]] std::optional<uid_t> peerOwner(int socket);

// The socket at the other end, as far as the kernel tells it.
struct PeerSocket {
  uid_t uid = 0;
  // A local peer's process (the one that connected), 0 when it is not told.
  pid_t pid = 0;
  // A TCP peer socket's inode, the number its holders' descriptors link to ("socket:[N]").
  std::uint64_t inode = 0;
};
[[nodiscard]] std::optional<PeerSocket> peerSocket(int socket);

// Where the process at the other end of a connection stands to this process's network
// namespace. A TCP peer is in it: its socket was found in this namespace's own table, which is all
// that `peerSocket` looks in. A local peer is where its process (`pid`, the one that connected) is:
// Unclear when the kernel names no process (it lies outside our PID namespace), when that process
// has ended, or when its namespace cannot be read (it hides it, or it is another user's).
enum class PeerNetwork { Own, Other, Unclear };
[[nodiscard]] PeerNetwork peerNetwork(int socket, const PeerSocket &peer);

// Whether the owner of a loopback connection can be told here at all: socket diagnostics answer,
// or /proc/net/tcp can be read.
[[nodiscard]] bool connectionOwnersCanBeTold();

} // namespace llm
