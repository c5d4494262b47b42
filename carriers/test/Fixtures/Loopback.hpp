#pragma once

// A TCP listener of the test's own on 127.0.0.1, on a port the kernel picks, and connections to
// it: the two ends of a loopback connection whose owners the tests look up.

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm::test {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
  sockaddr_in address{}; // 127.0.0.1 and the port

  explicit LoopbackListener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      ::close(fd);
      fd = -1;
    }
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (fd >= 0)
      ::close(fd);
  }
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  // A client's socket connected to it, -1 when it cannot connect.
  int connectToIt() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }
  // The next connection taken from it.
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

} // namespace llm::test
