#pragma once

// A server on a loopback port that another user runs: a child process that has become that user
// (by default uid 1000, a person's account in the usual range of /etc/login.defs) listens there
// and counts the bytes that its connections bring. It accepts nothing until it is asked what
// came, so a client finds it as a server that has not yet taken its connection. Needs root to
// become another user.

#include <cstdint>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm::testing {

inline constexpr uid_t otherLoginUid = 1000;
inline constexpr uid_t nobodyUid = 65534;

class OtherUsersServer {
public:
  // On `address` (127.0.0.1 or ::1), or on every address of both families with "::".
  explicit OtherUsersServer(const char *address = "127.0.0.1", uid_t user = otherLoginUid) {
    int ports[2], hold[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      serve(address, user, ports[1], hold[0]);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    result_ = ports[0];
    std::uint16_t port = 0;
    if (pid_ > 0 && ::read(result_, &port, sizeof port) == sizeof port)
      port_ = port;
  }
  ~OtherUsersServer() { (void)received(); }
  OtherUsersServer(const OtherUsersServer &) = delete;
  OtherUsersServer &operator=(const OtherUsersServer &) = delete;

  // 0 when the server could not be started.
  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // Ends the server: the bytes that every connection made to it brought, or -1 when that is not
  // known.
  long received() {
    if (pid_ <= 0)
      return total_;
    ::close(hold_);
    long total = -1;
    if (::read(result_, &total, sizeof total) != sizeof total)
      total = -1;
    ::close(result_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return -1;
    total_ = total;
    return total_;
  }

private:
  // In the child: only calls that a forked child of a threaded process may make.
  [[noreturn]] static void serve(const char *address, uid_t user, int ports, int hold) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
      ::_exit(3);
    sockaddr_in6 six{};
    sockaddr_in four{};
    int fd;
    if (::inet_pton(AF_INET6, address, &six.sin6_addr) == 1) {
      six.sin6_family = AF_INET6;
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      const int both = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&six), sizeof six) != 0)
        ::_exit(4);
    } else {
      four.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &four.sin_addr);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&four), sizeof four) != 0)
        ::_exit(4);
    }
    if (::listen(fd, 64) != 0)
      ::_exit(5);
    sockaddr_storage self{};
    socklen_t size = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &size);
    const std::uint16_t port =
        ntohs(self.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(self).sin6_port
                                         : reinterpret_cast<sockaddr_in &>(self).sin_port);
    if (::write(ports, &port, sizeof port) != sizeof port)
      ::_exit(6);
    char byte;
    while (::read(hold, &byte, 1) > 0) {
    }
    // What every connection that came brought, as far as it has come.
    long total = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0)
        break;
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0)
        break;
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(conn, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        total += got;
      ::close(conn);
    }
    if (::write(ports, &total, sizeof total) != sizeof total)
      ::_exit(7);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int hold_ = -1, result_ = -1, port_ = 0;
  long total_ = -1;
};

} // namespace llm::testing
