#include "Posix/ServerOwner.hpp"

#include "Posix/Fd.hpp"
#include "Support/Ascii.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm {
namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The kernel's socket diagnostics, asked on one netlink socket for the process, opened at the
// first question and dropped on any failure so that the next one starts clean; made at load, as
// a thread's own would be registered at its first use, which running out of memory cannot
// survive. A question is answered within its send, so the lock is held briefly.
class DiagSocket {
public:
  ~DiagSocket() { drop(); }
  int get() {
    if (fd_ < 0)
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  void drop() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  std::uint32_t nextSequence() { return ++sequence_; }

private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

DiagSocket diag;
std::mutex diagTurn;

struct Found {
  std::uint8_t state;
  uid_t uid;
  std::uint16_t sport, dport; // network order
};

// The kernel's answer for one socket: the one of that address pair, or else the listener that a
// packet to the server's address would reach.
std::optional<Found> ask(const inet_diag_req_v2 &asked) {
  DiagRequest question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.request = asked;
  const std::lock_guard turn(diagTurn);
  const int fd = diag.get();
  if (fd < 0)
    return std::nullopt;
  question.header.nlmsg_seq = diag.nextSequence();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &question, sizeof question, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) != sizeof question) {
    diag.drop();
    return std::nullopt;
  }
  // The answer is waiting; one to an earlier question that was given up on is passed over by
  // its number.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (int reads = 0; reads < 4; ++reads) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0)
      break;
    auto left = static_cast<unsigned>(got);
    for (auto *m = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(m, left);
         m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != question.header.nlmsg_seq)
        continue;
      if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt; // no such socket, or an error
      const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(m));
      return Found{found->idiag_state, found->idiag_uid, found->id.idiag_sport,
                   found->id.idiag_dport};
    }
  }
  diag.drop();
  return std::nullopt;
}

// The question for the socket at the server's end; false when it is not one of TCP over IP to a
// loopback address.
bool describeServer(const ConnectionEnds &ends, inet_diag_req_v2 &request) {
  const sockaddr_storage &self = ends.self, &peer = ends.server;
  if (self.ss_family != peer.ss_family)
    return false;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (self.ss_family == AF_INET) {
    const auto &s = reinterpret_cast<const sockaddr_in &>(self);
    const auto &p = reinterpret_cast<const sockaddr_in &>(peer);
    if ((ntohl(p.sin_addr.s_addr) >> 24) != 127)
      return false;
    request.sdiag_family = AF_INET;
    request.id.idiag_sport = p.sin_port;
    request.id.idiag_dport = s.sin_port;
    std::memcpy(request.id.idiag_src, &p.sin_addr, 4);
    std::memcpy(request.id.idiag_dst, &s.sin_addr, 4);
    return true;
  }
  if (self.ss_family == AF_INET6) {
    const auto &s = reinterpret_cast<const sockaddr_in6 &>(self);
    const auto &p = reinterpret_cast<const sockaddr_in6 &>(peer);
    request.id.idiag_sport = p.sin6_port;
    request.id.idiag_dport = s.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&p.sin6_addr)) {
      if (p.sin6_addr.s6_addr[12] != 127)
        return false;
      request.sdiag_family = AF_INET;
      std::memcpy(request.id.idiag_src, p.sin6_addr.s6_addr + 12, 4);
      std::memcpy(request.id.idiag_dst, s.sin6_addr.s6_addr + 12, 4);
      return true;
    }
    if (!IN6_IS_ADDR_LOOPBACK(&p.sin6_addr))
      return false;
    request.sdiag_family = AF_INET6;
    std::memcpy(request.id.idiag_src, &p.sin6_addr, 16);
    std::memcpy(request.id.idiag_dst, &s.sin6_addr, 16);
    return true;
  }
  return false;
}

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
  inet_diag_req_v2 request{};
  return describeServer(ends, request);
}

std::optional<uid_t> serverOwner(const ConnectionEnds &ends) {
  inet_diag_req_v2 request{};
  if (!describeServer(ends, request))
    return std::nullopt;
  // The very socket that took the connection, once the server has it or while it waits to be
  // accepted: its owner is its listener's. One of a handshake not yet through, or in time-wait,
  // has none that the kernel tells (it says 0, which is root's).
  if (const auto found = ask(request);
      found && found->sport == request.id.idiag_sport && found->dport == request.id.idiag_dport &&
      found->state != TCP_SYN_RECV && found->state != TCP_TIME_WAIT && found->state != TCP_CLOSE)
    return found->uid;
  // Otherwise the listener on the server's address: a connection to no port of ours is the
  // kernel's way to ask for it.
  request.id.idiag_dport = 0;
  if (const auto found = ask(request);
      found && found->state == TCP_LISTEN && found->sport == request.id.idiag_sport)
    return found->uid;
  return std::nullopt;
}

uid_t firstLoginUid(std::string_view loginDefs) {
  constexpr uid_t unset = 1000;
  std::optional<uid_t> first;
  while (!loginDefs.empty()) {
    const std::size_t end = loginDefs.find('\n');
    std::string_view line = loginDefs.substr(0, end);
    loginDefs.remove_prefix(end == std::string_view::npos ? loginDefs.size() : end + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front()))
      line.remove_prefix(1);
    if (!line.starts_with("UID_MIN") || line.size() == 7 || !blank(line[7]))
      continue;
    line.remove_prefix(7);
    while (!line.empty() && blank(line.front()))
      line.remove_prefix(1);
    while (!line.empty() && blank(line.back()))
      line.remove_suffix(1);
    // The last setting counts, as the tools that read the file take it.
    std::uint64_t n = 0;
    bool number = !line.empty() && line.size() <= 10;
    for (const char c : line) {
      number = number && ascii::isDigit(c);
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    first = number && n < std::numeric_limits<uid_t>::max() ? static_cast<uid_t>(n) : unset;
  }
  return first.value_or(unset);
}

bool anotherLoginUser(uid_t owner) {
  static const uid_t loginFrom = [] {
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
      // Without the file's words, the usual line holds.
    }
    return firstLoginUid(text);
  }();
  return owner != ::geteuid() && owner != 0 && owner >= loginFrom;
}

} // namespace llm
