#pragma once

// Bytes sent to a loopback port on a fresh connection, and everything read back until the
// server closes it (or the seconds pass): the wire as a page's browser would see it.

#include <cerrno>
#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gateway::testing {

// The status of an answer read whole, 0 when it has no HTTP/1.1 status line.
inline int statusOf(const std::string &answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3))
                                                                : 0;
}

// The body of an answer read whole: what follows its head.
inline std::string bodyOf(const std::string &answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A connection that has sent the bytes and stays open until the caller closes it; -1 when
// nothing listens. It comes from the loopback address `from` (host order) where one is given.
inline int sendAndKeepOpen(std::uint16_t port, const std::string &bytes,
                           std::uint32_t from = INADDR_ANY) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(from);
  if (from != INADDR_ANY && ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// What a connection brought, and whether the server closed it within the seconds (a reset
// counts as closed); the connection is closed then.
struct Received {
  std::string bytes;
  bool closed = false;
};

inline Received receiveUntilClosed(int fd, long seconds = 10) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Received out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // A wait that a signal cut short (a child of the process ending under load) reads on.
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      out.closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    out.bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Everything read from the connection until the server closes it (or the seconds pass); the
// connection is closed then.
inline std::string readUntilClosed(int fd, long seconds = 10) {
  return receiveUntilClosed(fd, seconds).bytes;
}

// "connect failed" when nothing listens.
inline std::string exchangeBytes(std::uint16_t port, const std::string &bytes, long seconds = 10) {
  const int fd = sendAndKeepOpen(port, bytes);
  if (fd < 0)
    return "connect failed";
  return readUntilClosed(fd, seconds);
}

// The user that tests run a client as when they need another user than the server's.
inline constexpr uid_t otherUser = 65534;

// Whether a client can be run as `otherUser`: the tests run as root.
inline bool canBeAnotherUser() { return ::geteuid() == 0; }

// `exchangeBytes` from a child process that runs as `otherUser`: "connect failed" when nothing
// listens, "no other user" when it cannot become one. Only system calls in the child: the
// parent has threads.
inline std::string exchangeBytesAsAnotherUser(std::uint16_t port, const std::string &bytes,
                                              long seconds = 10) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgid(otherUser) != 0 || ::setuid(otherUser) != 0)
      ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      ::_exit(2);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0 || ::write(out[1], chunk, static_cast<std::size_t>(got)) != got)
        break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(out[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0)
      answer.append(chunk, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3)
    return "no other user";
  if (WEXITSTATUS(status) == 2)
    return "connect failed";
  return answer;
}

} // namespace gateway::testing
