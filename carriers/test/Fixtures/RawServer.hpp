#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace llm::testing {

// A server on a loopback port that does with each connection what the test says, on a thread
// of its own.
class RawServer {
public:
  using Serve = std::function<void(int connection)>;

  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 64);
    acceptor_ = std::thread([this] {
      while (readable(fd_)) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0)
          connections_.emplace_back([this, conn] {
            serve_(conn);
            ::close(conn);
          });
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    for (auto &t : connections_)
      t.join();
    ::close(fd_);
  }
  RawServer(const RawServer &) = delete;
  RawServer &operator=(const RawServer &) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Reads into `data` until it holds the next request's head, and gives the length of its body
  // (none of which need have come), or nothing once the connection ends.
  std::optional<std::size_t> head(int conn, std::string &data) {
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
      if (!more(conn, data))
        return std::nullopt;
    const std::size_t at = data.find("Content-Length: ");
    return at < end ? std::stoul(data.substr(at + 16)) : 0;
  }

  // The next request's target, its body (of the length its headers give) read past, or nothing
  // once the connection ends. `data` keeps what came after it.
  std::optional<std::string> request(int conn, std::string &data) {
    const auto body = head(conn, data);
    if (!body)
      return std::nullopt;
    const std::size_t end = data.find("\r\n\r\n");
    while (data.size() < end + 4 + *body)
      if (!more(conn, data))
        return std::nullopt;
    const std::string line = data.substr(0, data.find("\r\n"));
    data.erase(0, end + 4 + *body);
    const std::size_t from = line.find(' ') + 1;
    return line.substr(from, line.find(' ', from) - from);
  }
  // What comes next on the connection, added to `data`; false once it ends.
  bool more(int conn, std::string &data) {
    char buf[65536];
    if (!readable(conn))
      return false;
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  static bool send(int conn, std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool stopping() const { return stop_; }
  // Whether the descriptor has bytes, or its end, to read before the server stops.
  bool readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0)
        return true;
    }
    return false;
  }

private:
  Serve serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

} // namespace llm::testing
