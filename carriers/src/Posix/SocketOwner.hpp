#pragma once

// Who holds the other end of a connection on this machine. For a local socket the kernel tells
// it with the connection (SO_PEERCRED); for a TCP connection over loopback it is looked up by
// the connection's address pair in the kernel's socket diagnostics (one netlink question, on a
// netlink socket that the process keeps open). Either answer is quick and never blocks.

#include <optional>

#include <sys/types.h>

namespace llm {

// The user that owns the socket at the other end of a connected socket (a local one, or TCP
// over IPv4 or IPv6, a mapped IPv4 address included). None when it cannot be told: the peer is
// on another machine, has closed its socket already, or the kernel does not answer.
[[nodiscard]] std::optional<uid_t> peerOwner(int socket);

} // namespace llm
