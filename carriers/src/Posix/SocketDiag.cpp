#include "Posix/SocketDiag.hpp"

#include "Support/Ascii.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace llm::socketdiag {
namespace {

// ---- socket diagnostics ----------------------------------------------------------------------

// The netlink socket, opened on first use and dropped on any failure, so that the next question
// starts clean. One for the process, made at load: a thread's own, with its destructor, would be
// registered at its first use, which running out of memory cannot survive. A question is
// answered within its send, so the lock is held briefly.
// It is never closed at exit: a server's thread may still be asking while the process ends, and
// the system closes it then.
class DiagSocket {
public:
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

// The question for the socket whose own address is `local` and whose peer is `remote`. False
// when the addresses are not of one IP family.
bool describe(const sockaddr_storage &local, const sockaddr_storage &remote,
              inet_diag_req_v2 &request) {
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
    const auto &l = reinterpret_cast<const sockaddr_in &>(local);
    const auto &r = reinterpret_cast<const sockaddr_in &>(remote);
    request.sdiag_family = AF_INET;
    request.id.idiag_sport = l.sin_port;
    request.id.idiag_dport = r.sin_port;
    std::memcpy(request.id.idiag_src, &l.sin_addr, 4);
    std::memcpy(request.id.idiag_dst, &r.sin_addr, 4);
    return true;
  }
  if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
    const auto &l = reinterpret_cast<const sockaddr_in6 &>(local);
    const auto &r = reinterpret_cast<const sockaddr_in6 &>(remote);
    request.id.idiag_sport = l.sin6_port;
    request.id.idiag_dport = r.sin6_port;
    // An IPv4 connection to a listener of both families: the kernel keeps it with the IPv4 ones.
    if (IN6_IS_ADDR_V4MAPPED(&l.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&r.sin6_addr)) {
      request.sdiag_family = AF_INET;
      std::memcpy(request.id.idiag_src, l.sin6_addr.s6_addr + 12, 4);
      std::memcpy(request.id.idiag_dst, r.sin6_addr.s6_addr + 12, 4);
    } else {
      request.sdiag_family = AF_INET6;
      std::memcpy(request.id.idiag_src, &l.sin6_addr, 16);
      std::memcpy(request.id.idiag_dst, &r.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

// What the kernel said: the socket that it found for the question (ports in network order), or
// that it has none; `asked` is false when this way of asking is not open to us.
struct DiagAnswer {
  bool asked = false;
  std::optional<TcpSocket> found;
  std::uint16_t localPort = 0, remotePort = 0;
};

DiagAnswer ask(const inet_diag_req_v2 &asked) {
  DiagRequest question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.request = asked;
  const std::lock_guard turn(diagTurn);
  const int fd = diag.get();
  if (fd < 0)
    return {};
  question.header.nlmsg_seq = diag.nextSequence();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &question, sizeof question, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) != sizeof question) {
    diag.drop();
    return {};
  }
  // The answer is waiting; one to an earlier question that was given up on is passed over by
  // its number.
  std::array<char, 8192> buffer;
  for (int reads = 0; reads < 4; ++reads) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0)
      break;
    const DiagReading read =
        readDiagDatagram(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)),
                         question.header.nlmsg_seq);
    using Said = DiagReading::Said;
    if (read.said == Said::Socket)
      return {true, read.socket, read.localPort, read.remotePort};
    if (read.said == Said::NoSocket)
      return {true, std::nullopt};
    if (read.said == Said::Garbled)
      break;
  }
  // What is left on the socket can no longer be read in step: the next question starts anew.
  diag.drop();
  return {true, std::nullopt};
}

// ---- /proc/net/tcp and /proc/net/tcp6 -------------------------------------------------------

// An address and port as /proc/net/tcp6 writes them: the address's four 32-bit words as they lie
// in memory, the port in host order; an IPv4 address in its mapped form, so that the two files'
// lines compare alike.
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

bool isMapped(const ProcAddress &a) {
  return a.words[0] == 0 && a.words[1] == 0 && a.words[2] == htonl(0xffff);
}

bool readProcAddress(std::string_view text, bool six, ProcAddress &into) {
  const std::size_t digits = six ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':')
    return false;
  into = ProcAddress{};
  std::uint32_t port = 0;
  if (!ascii::wholeNumber(text.substr(digits + 1), port, 16))
    return false;
  into.port = port;
  if (!six) {
    into.words[2] = htonl(0xffff);
    return ascii::wholeNumber(text.substr(0, 8), into.words[3], 16);
  }
  for (std::size_t i = 0; i < 4; ++i)
    if (!ascii::wholeNumber(text.substr(i * 8, 8), into.words[i], 16))
      return false;
  return true;
}

struct ProcEntry {
  ProcAddress local, remote;
  TcpSocket socket;
};

// One line of the table; false for its heading or a line that does not read as one.
bool readProcLine(std::string_view line, bool six, ProcEntry &into) {
  // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos)
      break;
    line.remove_prefix(start);
    const std::size_t stop = std::min(line.size(), line.find(' '));
    fields[count++] = line.substr(0, stop);
    line.remove_prefix(stop);
  }
  std::uint32_t state = 0;
  std::uint64_t uid = 0;
  if (count < fields.size() || !readProcAddress(fields[1], six, into.local) ||
      !readProcAddress(fields[2], six, into.remote) || !ascii::wholeNumber(fields[3], state, 16) ||
      state > 0xff || !ascii::wholeNumber(fields[7], uid) || uid > 0xffffffffU ||
      !ascii::wholeNumber(fields[9], into.socket.inode))
    return false;
  into.socket.state = static_cast<std::uint8_t>(state);
  into.socket.uid = static_cast<uid_t>(uid);
  return true;
}

// Hands each socket of the table to `visit` until it returns true. False when the file cannot
// be read. Read through one buffer on the stack: the table of a busy machine is large.
template <class Visit> bool eachProcSocket(const char *path, bool six, Visit &&visit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::array<char, 8192> buffer;
  std::size_t held = 0;
  bool done = false, overlong = false, readable = true;
  const auto take = [&](std::string_view line) {
    ProcEntry entry;
    if (!overlong && readProcLine(line, six, entry))
      done = visit(entry);
    overlong = false;
  };
  while (!done) {
    const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      readable = false;
    if (got <= 0)
      break;
    held += static_cast<std::size_t>(got);
    std::string_view rest(buffer.data(), held);
    for (std::size_t end; !done && (end = rest.find('\n')) != std::string_view::npos;) {
      take(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    if (rest.size() == buffer.size()) {
      // No line is this long; what is passed over ends at the next line's start.
      overlong = true;
      held = 0;
    } else {
      std::memmove(buffer.data(), rest.data(), rest.size());
      held = rest.size();
    }
  }
  if (!done && readable && held > 0)
    take(std::string_view(buffer.data(), held));
  ::close(fd);
  return readable;
}

// The tables that may hold a socket of this address: an IPv4 one is in /proc/net/tcp, or in
// /proc/net/tcp6 when its socket is of both families.
template <class Visit> void eachProcSocketOf(const ProcAddress &address, Visit &&visit) {
  bool done = false;
  const auto until = [&](const ProcEntry &entry) { return done = visit(entry); };
  if (isMapped(address))
    (void)eachProcSocket("/proc/net/tcp", false, until);
  if (!done)
    (void)eachProcSocket("/proc/net/tcp6", true, until);
}

std::optional<TcpSocket> procConnected(const sockaddr_storage &local,
                                       const sockaddr_storage &remote) {
  const ProcAddress l = procAddress(local), r = procAddress(remote);
  std::optional<TcpSocket> found;
  eachProcSocketOf(l, [&](const ProcEntry &entry) {
    if (entry.local != l || entry.remote != r)
      return false;
    found = entry.socket;
    return true;
  });
  return found;
}

// As the kernel chooses: a listener on the very address before one on the wildcard address,
// and for IPv4 the IPv4 wildcard before the IPv6 one (which takes IPv4 only if it is of both
// families).
std::optional<TcpSocket> procListener(const sockaddr_storage &local) {
  const ProcAddress l = procAddress(local);
  ProcAddress anyFour, anySix;
  anyFour.words[2] = htonl(0xffff);
  anyFour.port = anySix.port = l.port;
  const bool four = isMapped(l);
  std::optional<TcpSocket> found;
  int best = 0;
  eachProcSocketOf(l, [&](const ProcEntry &entry) {
    if (entry.socket.state != TCP_LISTEN)
      return false;
    int rank = 0;
    if (entry.local == l)
      rank = 3;
    else if (four && entry.local == anyFour)
      rank = 2;
    else if (entry.local == anySix)
      rank = four ? 1 : 2;
    if (rank > best) {
      best = rank;
      found = entry.socket;
    }
    return best == 3;
  });
  return found;
}

} // namespace

std::optional<TcpSocket> connected(const sockaddr_storage &local,
                                   const sockaddr_storage &remote) noexcept {
  inet_diag_req_v2 request{};
  if (!describe(local, remote, request))
    return std::nullopt;
  if (const DiagAnswer told = ask(request); told.asked) {
    // Only the very socket asked for.
    if (told.found && told.localPort == request.id.idiag_sport &&
        told.remotePort == request.id.idiag_dport)
      return told.found;
    return std::nullopt;
  }
  return procConnected(local, remote);
}

std::optional<TcpSocket> listener(const sockaddr_storage &local,
                                  const sockaddr_storage &remote) noexcept {
  inet_diag_req_v2 request{};
  if (!describe(local, remote, request))
    return std::nullopt;
  // A connection from no port is the kernel's way to ask for the listener that would take it.
  request.id.idiag_dport = 0;
  if (const DiagAnswer told = ask(request); told.asked) {
    if (told.found && told.found->state == TCP_LISTEN && told.localPort == request.id.idiag_sport)
      return told.found;
    return std::nullopt;
  }
  return procListener(local);
}

DiagReading readDiagDatagram(std::span<const char> datagram, std::uint32_t sequence) noexcept {
  using Said = DiagReading::Said;
  DiagReading reading, garbled;
  garbled.said = Said::Garbled;
  // Copied out of the datagram: its messages need not lie aligned in memory.
  while (!datagram.empty()) {
    nlmsghdr header;
    if (datagram.size() < sizeof header)
      return garbled;
    std::memcpy(&header, datagram.data(), sizeof header);
    const std::size_t length = header.nlmsg_len;
    const std::size_t aligned = (length + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
    if (length < sizeof header || aligned > datagram.size())
      return garbled;
    const std::span<const char> body = datagram.subspan(sizeof header, length - sizeof header);
    datagram = datagram.subspan(aligned);
    if (header.nlmsg_seq != sequence)
      continue;
    if (reading.said != Said::Nothing)
      return garbled;
    if (header.nlmsg_type == NLMSG_ERROR && body.size() >= sizeof(nlmsgerr)) {
      reading.said = Said::NoSocket;
    } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && body.size() >= sizeof(inet_diag_msg)) {
      inet_diag_msg found;
      std::memcpy(&found, body.data(), sizeof found);
      reading = {Said::Socket, TcpSocket{found.idiag_state, found.idiag_uid, found.idiag_inode},
                 found.id.idiag_sport, found.id.idiag_dport};
    } else {
      return garbled;
    }
  }
  return reading;
}

bool available() noexcept {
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

} // namespace llm::socketdiag
