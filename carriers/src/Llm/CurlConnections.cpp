// The record of curl's connections by number, and their end when something came on them idle.

#include "Llm/CurlConnections.hpp"

#include "Llm/Req.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace llm {

// Records each socket that curl opens as a pair of descriptor and inode, so that a number reused
// for another file can be told from the connection it once named. attach() must run on an easy
// handle before its transfer; curl then reaches open() and close() through the static callbacks,
// with this object as their data.
void CurlConnections::attach(CURL *easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlConnections::onOpen);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlConnections::onClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  socketError_ = 0;
}

curl_socket_t CurlConnections::open(const curl_sockaddr &address) noexcept {
  const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) {
    socketError_ = errno;
    return CURL_SOCKET_BAD;
  }
  socketError_ = 0;
  // The number was free, so what had it is gone.
  forget(fd);
  struct stat opened;
  bool watched = ::fstat(fd, &opened) == 0;
  if (watched) {
    try {
      kept_.push_back({fd, opened.st_ino});
    } catch (...) {
      watched = false;
    }
  }
  if (!watched) {
    ::close(fd);
    // Set after the close, which may change errno. A failed fstat is reported as ENOMEM too.
    socketError_ = errno = ENOMEM;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlConnections::close(curl_socket_t fd) noexcept {
  // The record goes first: once closed, the number may be given to another file at once.
  forget(fd);
  return ::close(fd);
}

bool CurlConnections::same(curl_socket_t fd) const noexcept {
  const auto k =
      std::find_if(kept_.begin(), kept_.end(), [fd](const Kept &k) { return k.fd == fd; });
  struct stat now;
  // If 7 was recorded with inode 900 and now names inode 950, this is false, as it is for a number
  // never recorded or no longer open.
  return k != kept_.end() && ::fstat(fd, &now) == 0 && now.st_ino == k->socket;
}

bool CurlConnections::end(curl_socket_t fd) noexcept { return endCurlConnection(fd); }

void CurlConnections::forget(curl_socket_t fd) noexcept {
  std::erase_if(kept_, [fd](const Kept &k) { return k.fd == fd; });
}

void CurlConnections::forgetChanged() noexcept {
  // Must come before endUnsound() looks at any number, or it could end a stranger's socket.
  std::erase_if(kept_, [](const Kept &k) {
    struct stat now;
    return ::fstat(k.fd, &now) != 0 || now.st_ino != k.socket;
  });
}

bool CurlConnections::quiet(curl_socket_t fd) noexcept { return quietConnection(fd); }

curl_socket_t CurlConnections::onOpen(void *self, curlsocktype, curl_sockaddr *address) noexcept {
  return static_cast<CurlConnections *>(self)->open(*address);
}

int CurlConnections::onClose(void *self, curl_socket_t fd) noexcept {
  return static_cast<CurlConnections *>(self)->close(fd);
}

} // namespace llm
