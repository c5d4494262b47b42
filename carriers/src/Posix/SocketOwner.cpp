#include "Posix/SocketOwner.hpp"

#include "Posix/SocketDiag.hpp"

#include <sys/socket.h>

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

bool connectionOwnersCanBeTold() { return socketdiag::available(); }

} // namespace llm
