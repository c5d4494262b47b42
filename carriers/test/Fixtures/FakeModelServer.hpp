#pragma once

// A stand-in HTTP/1.1 server on 127.0.0.1 (or a Unix-domain socket): it records every request
// and answers each with what the test's handler gives, so a test can play an OpenAI-compatible
// or an Ollama server, or send bytes of its own (redirects, encodings, kept connections).
// One request per connection unless connections are kept; one thread per connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace llm::testing {

struct ServerRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto &[n, v] : headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0)
        return v;
    return std::nullopt;
  }
};

// A status, body and content type; or, when `raw` is set, those bytes exactly as the whole
// response; or, with `hang`, no answer: the connection stays open until the server stops.
struct ServerAnswer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  std::optional<std::string> raw{};
  bool hang = false;
};

// Whether a connection ends after its answer, or serves the client's next requests.
enum class ServerConnections { CloseEach, Keep };

class FakeModelServer {
public:
  using Handler = std::function<ServerAnswer(const ServerRequest &)>;

  // On a free port of 127.0.0.1, or on the Unix-domain socket `unixPath` when one is given
  // (removed again when the server stops).
  explicit FakeModelServer(Handler handler, std::string unixPath = {},
                           ServerConnections connections = ServerConnections::CloseEach)
      : handler_(std::move(handler)), unixPath_(std::move(unixPath)),
        keep_(connections == ServerConnections::Keep) {
    if (unixPath_.empty()) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unixPath_.c_str());
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    listen(fd_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  FakeModelServer(const FakeModelServer &) = delete;
  FakeModelServer &operator=(const FakeModelServer &) = delete;

  ~FakeModelServer() {
    stop_ = true;
    acceptor_.join();
    for (auto &t : connections_)
      t.join();
    close(fd_);
    if (!unixPath_.empty())
      unlink(unixPath_.c_str());
  }

  int port() const { return port_; }

  // The base url with `path` after it, e.g. url("/v1").
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Connections accepted so far.
  int accepted() const { return accepted_; }

  std::vector<ServerRequest> received() {
    std::lock_guard guard(lock_);
    return received_;
  }

private:
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0)
        return true;
    }
    return false;
  }

  void acceptLoop() {
    while (waitReadable(fd_)) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ++accepted_;
        connections_.emplace_back([this, conn] {
          std::string data;
          while (serve(conn, data) && keep_) {
          }
          close(conn);
        });
      }
    }
  }

  // Reads until `done` holds for the data; false when the peer went away or the server stops.
  bool readUntil(int conn, std::string &data, const std::function<bool()> &done) {
    char buf[65536];
    while (!done()) {
      if (!waitReadable(conn))
        return false;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Answers one request of the connection, `data` holding what was read beyond the last one;
  // false when the connection is done with.
  bool serve(int conn, std::string &data) {
    if (!readUntil(conn, data, [&] { return data.find("\r\n\r\n") != std::string::npos; }))
      return false;
    const std::size_t headerEnd = data.find("\r\n\r\n");
    ServerRequest r;
    const std::string head = data.substr(0, headerEnd) + "\r\n";
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    r.method = line.substr(0, line.find(' '));
    r.target = line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1);
    for (pos += 2; pos < head.size();) {
      const std::size_t end = head.find("\r\n", pos);
      const std::string h = head.substr(pos, end - pos);
      const std::size_t colon = h.find(':');
      const std::size_t start = h.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(h.substr(0, colon), start == std::string::npos ? "" : h.substr(start));
      pos = end + 2;
    }
    const std::size_t length = std::stoul(r.header("Content-Length").value_or("0"));
    if (!readUntil(conn, data, [&] { return data.size() >= headerEnd + 4 + length; }))
      return false;
    r.body = data.substr(headerEnd + 4, length);
    data.erase(0, headerEnd + 4 + length);
    const ServerAnswer answer = handler_(r);
    {
      std::lock_guard guard(lock_);
      received_.push_back(std::move(r));
    }
    if (answer.hang) {
      std::string ignored;
      readUntil(conn, ignored, [] { return false; });
      return false;
    }
    const std::string bytes =
        answer.raw ? *answer.raw
                   : "HTTP/1.1 " + std::to_string(answer.status) +
                         " X\r\nContent-Type: " + answer.contentType +
                         "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                         (keep_ ? "" : "\r\nConnection: close") + "\r\n\r\n" + answer.body;
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Handler handler_;
  std::string unixPath_;
  int fd_ = -1;
  int port_ = 0;
  bool keep_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_; // touched only by the acceptor until it is joined
  std::mutex lock_;
  std::vector<ServerRequest> received_;
};

} // namespace llm::testing
