#include "Posix/SocketOwner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>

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

// What the kernel said of a TCP peer: its socket, or that the kernel has no such socket, or that
// this way of asking is not open to us.
struct TcpAnswer {
  bool asked = false;
  std::optional<PeerSocket> found;
};

TcpAnswer diagPeer(const sockaddr_storage &self, const sockaddr_storage &peer) {
  DiagRequest question{};
  if (!describePeer(self, peer, question.request))
    return {true, std::nullopt};
  const std::lock_guard turn(diagTurn);
  const int fd = diag.get();
  if (fd < 0)
    return {};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = diag.nextSequence();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &question, sizeof question, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) != sizeof question) {
    diag.drop();
    return {};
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
        return {true, std::nullopt}; // no such socket, or an error
      const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(m));
      const auto &asked = question.request.id;
      // Only the very socket asked for; one in time-wait, or one that no process holds any
      // more, has no owner that the kernel tells (it says 0, which is root's).
      if (found->id.idiag_sport != asked.idiag_sport ||
          found->id.idiag_dport != asked.idiag_dport || found->idiag_inode == 0)
        return {true, std::nullopt};
      return {true, PeerSocket{found->idiag_uid, 0, found->idiag_inode}};
    }
  }
  diag.drop();
  return {true, std::nullopt};
}

// ---- /proc/net/tcp, where netlink is refused -----------------------------------------------

// An address and port as /proc/net/tcp6 writes them: the address's four 32-bit words as they lie
// in memory, the port in host order; an IPv4 address in its mapped form.
struct ProcAddress {
  std::uint32_t words[4] = {};
  unsigned port = 0;
  bool operator==(const ProcAddress &) const = default;
};

ProcAddress procAddress(const sockaddr_storage &address) {
  ProcAddress a;
  if (address.ss_family == AF_INET) {
    const auto &four = reinterpret_cast<const sockaddr_in &>(address);
    a.words[2] = htonl(0xffff);
    std::memcpy(&a.words[3], &four.sin_addr, 4);
    a.port = ntohs(four.sin_port);
  } else {
    const auto &six = reinterpret_cast<const sockaddr_in6 &>(address);
    std::memcpy(a.words, &six.sin6_addr, 16);
    a.port = ntohs(six.sin6_port);
  }
  return a;
}

bool hexWord(std::string_view text, std::uint32_t &value) {
  value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0)
      return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// "0100007F:1F90" in /proc/net/tcp, 32 hex digits and the port in /proc/net/tcp6.
bool readProcAddress(std::string_view text, bool six, ProcAddress &into) {
  const std::size_t colon = text.find(':');
  const std::size_t digits = six ? 32 : 8;
  if (colon != digits || text.size() != colon + 5)
    return false;
  into = ProcAddress{};
  std::uint32_t port = 0;
  if (!hexWord(text.substr(colon + 1), port))
    return false;
  into.port = port;
  if (!six) {
    into.words[2] = htonl(0xffff);
    return hexWord(text.substr(0, 8), into.words[3]);
  }
  for (int i = 0; i < 4; ++i)
    if (!hexWord(text.substr(static_cast<std::size_t>(i) * 8, 8), into.words[i]))
      return false;
  return true;
}

bool wholeNumber(std::string_view text, std::uint64_t &value) {
  value = 0;
  if (text.empty())
    return false;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// The file whole; none when it cannot be read.
std::optional<std::string> readProcFile(const char *path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The line of the socket whose own address is `local` and whose peer is `remote`.
TcpAnswer procPeerIn(const char *path, bool six, const ProcAddress &local,
                     const ProcAddress &remote) {
  const auto text = readProcFile(path);
  if (!text)
    return {};
  std::string_view rest = *text;
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1)); // the heading
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.size(), rest.find('\n'));
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < 10) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos)
        break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.size(), line.find(' '));
      fields[count++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    ProcAddress a, b;
    if (count < 10 || !readProcAddress(fields[1], six, a) || !readProcAddress(fields[2], six, b) ||
        a != local || b != remote)
      continue;
    std::uint64_t uid = 0, inode = 0;
    if (!wholeNumber(fields[7], uid) || !wholeNumber(fields[9], inode) || inode == 0)
      return {true, std::nullopt};
    return {true, PeerSocket{static_cast<uid_t>(uid), 0, inode}};
  }
  return {true, std::nullopt};
}

bool isMapped(const ProcAddress &a) {
  return a.words[0] == 0 && a.words[1] == 0 && a.words[2] == htonl(0xffff);
}

TcpAnswer procPeer(const sockaddr_storage &self, const sockaddr_storage &peer) {
  if ((self.ss_family != AF_INET && self.ss_family != AF_INET6) ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return {true, std::nullopt};
  // The peer's socket has the peer's address as its own.
  const ProcAddress local = procAddress(peer), remote = procAddress(self);
  TcpAnswer four;
  if (isMapped(local) && isMapped(remote)) {
    four = procPeerIn("/proc/net/tcp", false, local, remote);
    if (four.found)
      return four;
  }
  TcpAnswer six = procPeerIn("/proc/net/tcp6", true, local, remote);
  if (six.found || six.asked)
    return six;
  return four;
}

std::optional<PeerSocket> tcpPeer(const sockaddr_storage &self, const sockaddr_storage &peer) {
  if (TcpAnswer told = diagPeer(self, peer); told.asked)
    return told.found;
  return procPeer(self, peer).found;
}

} // namespace

std::optional<uid_t> peerOwner(int socket) {
  const auto peer = peerSocket(socket);
  if (!peer)
    return std::nullopt;
  return peer->uid;
}

std::optional<PeerSocket> peerSocket(int socket) {
  sockaddr_storage self{};
  socklen_t selfSize = sizeof self;
  if (::getsockname(socket, reinterpret_cast<sockaddr *>(&self), &selfSize) != 0)
    return std::nullopt;
  if (self.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
      return std::nullopt;
    return PeerSocket{cred.uid, cred.pid, 0};
  }
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
    return std::nullopt;
  return tcpPeer(self, peer);
}

bool connectionOwnersCanBeTold() {
  {
    const std::lock_guard turn(diagTurn);
    if (diag.get() >= 0)
      return true;
  }
  for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

} // namespace llm
