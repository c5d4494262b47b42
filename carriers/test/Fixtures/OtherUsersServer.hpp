#pragma once

// A server on a loopback port that another user runs: a child process that has become that user
// (by default uid 1000, a person's account in the usual range of /etc/login.defs) listens there
// and counts the bytes that its connections bring. It accepts nothing until it is asked what
// came, so a client finds it as a server that has not yet taken its connection; or, as a server
// that root starts, it listens as root's and that user's worker takes each connection a moment
// after it comes. Needs root to become another user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace llm::testing {

inline constexpr uid_t otherLoginUid = 1000;
inline constexpr uid_t nobodyUid = 65534;

class OtherUsersServer {
public:
  // As a server whose master root starts: the socket listens as root's, and `user`'s worker takes
  // each connection `after` it comes, reads the request's head and answers it with "ok".
  struct RootsListener {
    int afterMilliseconds = 0;
  };

  // On `address` (127.0.0.1 or ::1), or on every address of both families with "::".
  explicit OtherUsersServer(const char *address = "127.0.0.1", uid_t user = otherLoginUid,
                            std::optional<RootsListener> roots = std::nullopt) {
    int ports[2], hold[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      serve(address, user, roots, ports[1], hold[0]);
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
  [[noreturn]] static void serve(const char *address, uid_t user,
                                 std::optional<RootsListener> roots, int ports, int hold) {
    if (!roots && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0))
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
    if (roots && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0))
      ::_exit(3);
    sockaddr_storage self{};
    socklen_t size = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &size);
    const std::uint16_t port =
        ntohs(self.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(self).sin6_port
                                         : reinterpret_cast<sockaddr_in &>(self).sin_port);
    if (::write(ports, &port, sizeof port) != sizeof port)
      ::_exit(6);
    long total = 0;
    if (roots)
      total = work(fd, hold, roots->afterMilliseconds);
    char byte;
    while (::read(hold, &byte, 1) > 0) {
    }
    // What every connection that came brought, as far as it has come.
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

  // The worker: each connection taken `after` it comes, until the server is ended; what they
  // brought.
  static long work(int listener, int hold, int after) {
    long total = 0;
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {hold, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents != 0)
        return total;
      const timespec wait{after / 1000, (after % 1000) * 1000000L};
      ::nanosleep(&wait, nullptr);
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0)
        return total;
      // The head, up to its empty line, or what comes within a second.
      char buffer[4096];
      std::size_t held = 0;
      for (;;) {
        pollfd in{conn, POLLIN, 0};
        if (held == sizeof buffer || ::poll(&in, 1, 1000) <= 0)
          break;
        const ssize_t got = ::recv(conn, buffer + held, sizeof buffer - held, 0);
        if (got <= 0)
          break;
        held += static_cast<std::size_t>(got);
        total += got;
        if (std::string_view(buffer, held).find("\r\n\r\n") != std::string_view::npos) {
          constexpr std::string_view ok =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          (void)::send(conn, ok.data(), ok.size(), MSG_NOSIGNAL);
          break;
        }
      }
      ::close(conn);
    }
  }

  pid_t pid_ = -1;
  int hold_ = -1, result_ = -1, port_ = 0;
  long total_ = -1;
};

} // namespace llm::testing
