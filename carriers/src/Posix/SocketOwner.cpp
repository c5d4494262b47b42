#include "Posix/SocketOwner.hpp"

#include "Posix/Fd.hpp"
#include "Posix/SocketDiag.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Linux 6.5; glibc 2.36's headers do not name it yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace llm {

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
  // The peer's socket has the peer's address as its own. One in time-wait, or one that no
  // process holds any more, has no owner that the kernel tells (it says 0, which is root's).
  const auto found = socketdiag::connected(peer, self);
  if (!found || found->inode == 0)
    return std::nullopt;
  return PeerSocket{found->uid, 0, found->inode};
}

namespace {

struct Namespace {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Namespace &) const = default;
};

std::optional<Namespace> networkOf(const char *path) {
  struct stat at {};
  if (::stat(path, &at) != 0)
    return std::nullopt;
  return Namespace{at.st_dev, at.st_ino};
}

// The process that connected, whatever has taken its number since: none once it has ended. A
// kernel that cannot hand it over with the connection gives the process that has the number now.
Fd connectingProcess(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0)
    return size == sizeof pidfd ? Fd(pidfd) : Fd();
  if (errno != ENOPROTOOPT)
    return Fd();
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

} // namespace

PeerNetwork peerNetwork(int socket, const PeerSocket &peer) {
  if (peer.inode != 0)
    return PeerNetwork::Own;
  if (peer.pid <= 0)
    return PeerNetwork::Unclear;
  // Ours does not change while the program runs.
  static const std::optional<Namespace> own = networkOf("/proc/self/ns/net");
  const Fd process = connectingProcess(socket, peer.pid);
  if (!own || !process)
    return PeerNetwork::Unclear;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(peer.pid));
  const std::optional<Namespace> theirs = networkOf(path);
  // The number still named the process that connected while its namespace was read.
  if (!theirs || ::syscall(SYS_pidfd_send_signal, process.get(), 0, nullptr, 0) != 0)
    return PeerNetwork::Unclear;
  return *theirs == *own ? PeerNetwork::Own : PeerNetwork::Other;
}

bool connectionOwnersCanBeTold() { return socketdiag::available(); }

} // namespace llm
