#include "Posix/ServerOwner.hpp"

#include "Posix/Fd.hpp"
#include "Posix/SocketDiag.hpp"
#include "Support/Ascii.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm {
namespace {

bool readAddress(const char *address, int port, sockaddr_storage &into) {
  if (!address || port < 0 || port > 65535)
    return false;
  auto &four = reinterpret_cast<sockaddr_in &>(into);
  auto &six = reinterpret_cast<sockaddr_in6 &>(into);
  if (::inet_pton(AF_INET, address, &four.sin_addr) == 1) {
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
  }
  if (::inet_pton(AF_INET6, address, &six.sin6_addr) == 1) {
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(static_cast<std::uint16_t>(port));
    return true;
  }
  return false;
}

} // namespace

std::optional<ConnectionEnds> connectionEnds(int socket) {
  ConnectionEnds ends;
  socklen_t selfSize = sizeof ends.self, serverSize = sizeof ends.server;
  if (::getsockname(socket, reinterpret_cast<sockaddr *>(&ends.self), &selfSize) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr *>(&ends.server), &serverSize) != 0 ||
      (ends.self.ss_family != AF_INET && ends.self.ss_family != AF_INET6))
    return std::nullopt;
  return ends;
}

std::optional<ConnectionEnds> connectionEnds(const char *selfAddress, int selfPort,
                                             const char *serverAddress, int serverPort) {
  ConnectionEnds ends;
  if (!readAddress(selfAddress, selfPort, ends.self) ||
      !readAddress(serverAddress, serverPort, ends.server) ||
      ends.self.ss_family != ends.server.ss_family)
    return std::nullopt;
  return ends;
}

bool reachesLoopback(const ConnectionEnds &ends) {
  const sockaddr_storage &self = ends.self, &server = ends.server;
  if (self.ss_family != server.ss_family)
    return false;
  if (server.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in &>(server).sin_addr.s_addr) >> 24) == 127;
  if (server.ss_family != AF_INET6)
    return false;
  const in6_addr &address = reinterpret_cast<const sockaddr_in6 &>(server).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&address))
    return address.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&address);
}

ServerOwnerReading serverOwner(const ConnectionEnds &ends) {
  if (!reachesLoopback(ends))
    return {};
  // The very socket that took the connection, once the server has it, or that waits for a
  // process to take it (its uid then its listener's, and its inode 0). One whose handshake the
  // server has not seen through yet (our end's last step still on its way, or dropped while the
  // listener's queue is full) is not yet there to be taken; it and one in time-wait have no owner
  // that the kernel tells (it says 0, which is root's).
  std::optional<uid_t> took, listening;
  bool untaken = false;
  auto found = socketdiag::connected(ends.server, ends.self);
  // The kernel reads a socket's owner and its inode one after the other, and tells root (0) for
  // a socket that no process holds: a worker that takes the connection between the two leaves
  // root's uid beside the worker's inode. Once the inode is there, so is the owner.
  if (found && found->inode != 0 && found->uid == 0)
    found = socketdiag::connected(ends.server, ends.self);
  if (!found || found->state == TCP_SYN_RECV) {
    untaken = true;
  } else if (found && found->state != TCP_TIME_WAIT && found->state != TCP_CLOSE) {
    took = found->uid;
    untaken = found->state == TCP_ESTABLISHED && found->inode == 0;
  }
  if (const auto listener = socketdiag::listener(ends.server, ends.self))
    listening = listener->uid;
  if (took && anotherLoginUser(*took))
    return {took, false};
  if (listening && anotherLoginUser(*listening))
    return {listening, false};
  return {listening ? listening : took, untaken};
}

std::optional<uid_t> ownerOnceWaited(const ServerOwnerReading &reading) {
  if (reading.untaken && reading.owner == uid_t{0})
    return std::nullopt;
  return reading.owner;
}

namespace {

// The last setting of `name` in a login.defs text, as the tools that read the file take it; none
// when it is not set or does not read as an account's number.
std::optional<uid_t> setting(std::string_view text, std::string_view name) {
  std::optional<uid_t> value;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && blank(line.front()))
      line.remove_prefix(1);
    if (!line.starts_with(name) || line.size() == name.size() || !blank(line[name.size()]))
      continue;
    line.remove_prefix(name.size());
    while (!line.empty() && blank(line.front()))
      line.remove_prefix(1);
    while (!line.empty() && blank(line.back()))
      line.remove_suffix(1);
    uid_t n = 0;
    value = ascii::wholeNumber(line, n) && n < std::numeric_limits<uid_t>::max()
                ? std::optional<uid_t>(n)
                : std::nullopt;
  }
  return value;
}

} // namespace

LoginUids loginUids(std::string_view loginDefs) {
  const LoginUids unset;
  const LoginUids read{setting(loginDefs, "UID_MIN").value_or(unset.first),
                       setting(loginDefs, "UID_MAX").value_or(unset.last)};
  return read.first <= read.last ? read : unset;
}

bool anotherLoginUser(uid_t owner) {
  static const LoginUids people = [] {
    std::string text;
    try {
      const Fd file(::open("/etc/login.defs", O_RDONLY | O_CLOEXEC));
      std::array<char, 4096> piece;
      ssize_t got;
      // A file of settings: a few kilobytes.
      while (file && text.size() < (1 << 20) &&
             (got = ::read(file.get(), piece.data(), piece.size())) > 0)
        text.append(piece.data(), static_cast<std::size_t>(got));
    } catch (...) {
      // Without the file's words, the usual range holds.
    }
    return loginUids(text);
  }();
  constexpr uid_t overflowUser = 65534;
  constexpr uid_t firstDynamic = 61184, lastDynamic = 65519;
  return owner >= people.first && owner <= people.last && owner != ::geteuid() && owner != 0 &&
         owner != overflowUser && (owner < firstDynamic || owner > lastDynamic);
}

} // namespace llm
