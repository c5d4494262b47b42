/*
 * The constructor binds a listening socket and starts an acceptor thread, which starts a thread
 * for each connection. Such a thread reads one request head, records it, answers and closes. The
 * page map is filled before any thread starts and only read afterwards, so the lock guards just
 * the list of requests. The destructor raises the stop flag, joins the acceptor, then the
 * connection threads, and closes the listening socket last.
 */
#pragma once

// A page server on 127.0.0.1 for browser tests: it answers GET of each path it was given
// with that page's headers and body, 404 for anything else, and records what it was asked.
// One thread per connection; every wait is bounded, so a browser's idle extra connection
// holds nothing for long.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gateway::testing {

// The headers are sent in the order given. Content-Length and Connection are added by serve(), so
// a page does not list them.
struct ServedPage {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The method and target stay empty when the request line lacks two separate spaces; such a request
// is still recorded, and answered with 404.
struct PageRequest {
  std::string method, target, host;
};

class PageServer {
public:
  explicit PageServer(std::map<std::string, ServedPage> pages) : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname()
    // below reads back which it chose, for url() to use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(fd_, 16), 0);
    // Started last, when the socket is already listening: a browser that connects at once waits in
    // the queue.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  PageServer(const PageServer &) = delete;
  PageServer &operator=(const PageServer &) = delete;

  ~PageServer() {
    stop_ = true;
    // Once the acceptor is joined nothing adds to connections_, so the loop below can walk it
    // without a lock.
    acceptor_.join();
    for (auto &t : connections_)
      t.join();
    close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Gives a copy made under the lock, so the caller can go through it while other requests still
  // come in.
  std::vector<PageRequest> received() {
    std::lock_guard guard(lock_);
    return received_;
  }

private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms at a time, so that stop_ is seen soon; a blocking accept could hold up
      // the destructor's join.
      if (poll(&p, 1, 50) <= 0)
        continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0)
        connections_.emplace_back([this, conn] { serve(conn); });
    }
  }

  // Reads until the end of the request head, the peer closes, the server stops or 10 s pass.
  bool readHead(int conn, std::string &head) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // A head still without its blank line after more than 65536 bytes is given up as well.
      if (stop_ || std::chrono::steady_clock::now() > deadline || head.size() > 65536)
        return false;
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      // Zero means that the peer closed its side. On false, serve() closes the connection with
      // nothing recorded and nothing sent.
      if (n <= 0)
        return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int conn) {
    std::string head;
    if (readHead(conn, head)) {
      PageRequest request;
      const auto lineEnd = head.find("\r\n");
      const std::string line = head.substr(0, lineEnd);
      // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
      // and 6, which leaves the two characters "/a".
      const auto s1 = line.find(' '), s2 = line.rfind(' ');
      if (s1 != std::string::npos && s2 > s1) {
        request.method = line.substr(0, s1);
        request.target = line.substr(s1 + 1, s2 - s1 - 1);
      }
      for (std::size_t at = lineEnd + 2; at < head.size();) {
        const auto end = head.find("\r\n", at);
        const std::string field = head.substr(at, end - at);
        at = end + 2;
        // Header names are compared without regard to case, as HTTP requires.
        if (field.size() > 5 && strncasecmp(field.c_str(), "host:", 5) == 0) {
          request.host = field.substr(5);
          request.host.erase(0, request.host.find_first_not_of(' '));
        }
      }
      {
        // Recorded before the answer goes out, so a test that has seen the answer also finds the
        // request in received().
        std::lock_guard guard(lock_);
        received_.push_back(request);
      }
      std::string answer;
      // The target is matched exactly, with any query string, so a page asked for with a query
      // needs a key that holds it.
      const auto page = pages_.find(request.target);
      if (request.method == "GET" && page != pages_.end()) {
        answer = "HTTP/1.1 200 OK\r\n";
        for (const auto &[name, value] : page->second.headers)
          answer += name + ": " + value + "\r\n";
        answer += "Content-Length: " + std::to_string(page->second.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + page->second.body;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      // send() may take only part of the answer, so the rest is offered again. MSG_NOSIGNAL turns
      // a browser that has gone away into an error here instead of a SIGPIPE that would end the
      // test program.
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        sent += static_cast<std::size_t>(n);
      }
    }
    close(conn);
  }

  std::map<std::string, ServedPage> pages_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the acceptor and connection threads without the lock,
  // hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<PageRequest> received_;
  std::thread acceptor_;
  std::vector<std::thread> connections_; // touched only by the acceptor until it is joined
};

} // namespace gateway::testing
