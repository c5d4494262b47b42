#pragma once

// The TCP sockets of this machine, looked up by their addresses: asked of the kernel's socket
// diagnostics (one netlink question, on one netlink socket that the process keeps open), or,
// where netlink is refused, read from /proc/net/tcp and /proc/net/tcp6. Either answer is quick,
// never blocks and allocates nothing.

#include <cstdint>
#include <optional>
#include <span>

#include <sys/socket.h>
#include <sys/types.h>

namespace llm::socketdiag {

// A socket as the kernel tells it.
struct TcpSocket {
  // The kernel's state number: TCP_ESTABLISHED, TCP_LISTEN and the rest of <netinet/tcp.h>.
  std::uint8_t state = 0;
  uid_t uid = 0;
  // The number its holders' descriptors link to ("socket:[N]"); 0 while no process holds it
  // (not yet accepted, or left in time-wait), when its uid is not its owner's.
  std::uint64_t inode = 0;
};

// The socket whose own address is `local` and whose peer is `remote`, both TCP over IPv4 or
// IPv6 (an IPv4 address mapped in IPv6 included). None when there is no such socket, the
// addresses are of no IP family, or it cannot be told here.
[[nodiscard]] std::optional<TcpSocket> connected(const sockaddr_storage &local,
                                                 const sockaddr_storage &remote) noexcept;

// The listening socket that a connection from `remote` to `local` reaches: the one on `local`'s
// address and port, or else on the wildcard address of that port.
[[nodiscard]] std::optional<TcpSocket> listener(const sockaddr_storage &local,
                                                const sockaddr_storage &remote) noexcept;

// What one datagram of the kernel's socket diagnostics says to the question numbered `sequence`.
// Read exactly or not at all: a message whose length runs past the datagram or falls short of
// what its kind holds, one of an unknown kind or a second one for the question makes the whole
// datagram garbled, which tells no socket.
struct DiagReading {
  enum class Said : std::uint8_t {
    Nothing,  // no message for this question: it may come in the next datagram
    NoSocket, // the kernel has no such socket, or refused the question
    Socket,
    Garbled,
  } said = Said::Nothing;
  // When a socket is said: it, and its own and its peer's ports (in network order).
  TcpSocket socket;
  std::uint16_t localPort = 0, remotePort = 0;
};
[[nodiscard]] DiagReading readDiagDatagram(std::span<const char> datagram,
                                           std::uint32_t sequence) noexcept;

// Whether sockets can be looked up here at all: socket diagnostics answer, or /proc/net/tcp or
// /proc/net/tcp6 can be read.
[[nodiscard]] bool available() noexcept;

} // namespace llm::socketdiag
