#include "Posix/SocketOwner.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm {
namespace {

// The netlink socket for the kernel's socket diagnostics, opened on first use and dropped on
// any failure, so that the next question starts clean. One for the process, made at load: a
// thread's own, with its destructor, would be registered at its first use, which running out of
// memory cannot survive. Connections are accepted one at a time, so its lock is seldom waited on.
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

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The question for the socket whose own address is `peer` and whose peer is `self`: the one at
// the other end of our connection. False when the addresses are not of one IP family.
bool describePeer(const sockaddr_storage &self, const sockaddr_storage &peer,
                  inet_diag_req_v2 &request) {
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (self.ss_family == AF_INET && peer.ss_family == AF_INET) {
    const auto &s = reinterpret_cast<const sockaddr_in &>(self);
    const auto &p = reinterpret_cast<const sockaddr_in &>(peer);
    request.sdiag_family = AF_INET;
    request.id.idiag_sport = p.sin_port;
    request.id.idiag_dport = s.sin_port;
    std::memcpy(request.id.idiag_src, &p.sin_addr, 4);
    std::memcpy(request.id.idiag_dst, &s.sin_addr, 4);
    return true;
  }
  if (self.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto &s = reinterpret_cast<const sockaddr_in6 &>(self);
    const auto &p = reinterpret_cast<const sockaddr_in6 &>(peer);
    request.id.idiag_sport = p.sin6_port;
    request.id.idiag_dport = s.sin6_port;
    // An IPv4 client of a listener on both families holds an IPv4 socket: ask for that one.
    if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&p.sin6_addr)) {
      request.sdiag_family = AF_INET;
      std::memcpy(request.id.idiag_src, p.sin6_addr.s6_addr + 12, 4);
      std::memcpy(request.id.idiag_dst, s.sin6_addr.s6_addr + 12, 4);
    } else {
      request.sdiag_family = AF_INET6;
      std::memcpy(request.id.idiag_src, &p.sin6_addr, 16);
      std::memcpy(request.id.idiag_dst, &s.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

std::optional<uid_t> tcpPeerOwner(const sockaddr_storage &self, const sockaddr_storage &peer) {
  DiagRequest question{};
  if (!describePeer(self, peer, question.request))
    return std::nullopt;
  const std::lock_guard turn(diagTurn);
  const int fd = diag.get();
  if (fd < 0)
    return std::nullopt;
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = diag.nextSequence();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &question, sizeof question, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) != sizeof question) {
    diag.drop();
    return std::nullopt;
  }
  // The kernel answers within the send: the answer is waiting. One of an earlier question
  // that was given up on is skipped by its number.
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
      const auto &asked = question.request.id;
      // Only the very socket asked for; one in time-wait, or one that no process holds any
      // more, has no owner that the kernel tells (it says 0, which is root's).
      if (found->id.idiag_sport != asked.idiag_sport ||
          found->id.idiag_dport != asked.idiag_dport || found->idiag_inode == 0)
        return std::nullopt;
      return found->idiag_uid;
    }
  }
  diag.drop();
  return std::nullopt;
}

} // namespace

std::optional<uid_t> peerOwner(int socket) {
  sockaddr_storage self{};
  socklen_t selfSize = sizeof self;
  if (::getsockname(socket, reinterpret_cast<sockaddr *>(&self), &selfSize) != 0)
    return std::nullopt;
  if (self.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
      return std::nullopt;
    return cred.uid;
  }
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
    return std::nullopt;
  return tcpPeerOwner(self, peer);
}

} // namespace llm
