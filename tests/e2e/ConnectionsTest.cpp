// serve with few descriptors (ulimit -n 1024) while one site's senders never stop: more
// connections than the limit, each sending a byte now and then, of its body or of its head, and
// coming back once it is closed. Another site's questions are answered all along, and a body
// that comes slowly but steadily is read to its end; the senders are told why they are refused
// or cut off, and standard error tells it in a few lines, not one a connection.

#include "../../service/test/Support/RawHttp.hpp"
#include "Home.hpp"
#include "Questions.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace e2e::questions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string modelAnswer = R"({"content":"{\"b\":3}"})";

// Senders of one site that never stop, on one thread: each connects, sends its head whole and
// then a byte of its body every few seconds, or its head a byte at a time, and, once the
// gateway has answered or closed, connects again a few seconds later.
class Flood {
public:
  struct Told {
    int overBound = 0;   // 503 with the site's headers
    int overTotal = 0;   // 503 without
    int timedOut = 0;    // 408
    int unanswered = 0;  // closed with nothing said
    std::string example; // of anything else
  };

  Flood(std::uint16_t port, int count, const std::string &site) : port_(port) {
    head_ = "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nOrigin: " + site + "\r\nContent-Length: 1000000\r\n\r\n";
    senders_.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < senders_.size(); ++i)
      senders_[i].dribblesHead = i % 4 == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto &s : senders_)
      if (s.fd >= 0)
        ::close(s.fd);
  }
  Told told() {
    const std::lock_guard hold(lock_);
    return told_;
  }
  // Connections open now.
  int open() const { return open_.load(); }

private:
  struct Sender {
    int fd = -1;
    bool dribblesHead = false;
    std::size_t sent = 0; // of the head
    Clock::time_point next;
    std::string got;
  };

  void run() {
    while (!stop_) {
      const auto now = Clock::now();
      int open = 0;
      for (auto &s : senders_) {
        if (s.fd < 0 && now >= s.next)
          connect(s, now);
        if (s.fd < 0)
          continue;
        if (!read(s, now))
          continue;
        if (now >= s.next)
          send(s, now);
        open += s.fd >= 0;
      }
      open_ = open;
      std::this_thread::sleep_for(20ms);
    }
  }

  void connect(Sender &s, Clock::time_point now) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(s.fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    s.sent = 0;
    s.got.clear();
    s.next = now;
  }

  // Sends what is due: the head, or its next byte, or a byte of the body.
  void send(Sender &s, Clock::time_point now) {
    const std::size_t size = s.sent < head_.size() ? (s.dribblesHead ? 1 : head_.size() - s.sent)
                                                   : 1; // a byte of the body
    const char *bytes = s.sent < head_.size() ? head_.data() + s.sent : "x";
    const ssize_t n = ::send(s.fd, bytes, size, MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<std::size_t>(n);
      s.next = s.sent < head_.size() && !s.dribblesHead ? now : now + 5s;
    } else if (errno != EAGAIN && errno != ENOTCONN) {
      s.next = now; // the read after tells what the gateway did
    }
  }

  // Reads what the gateway said; once it has said it or closed, the connection is closed and
  // counted. False then.
  bool read(Sender &s, Clock::time_point now) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(s.fd, chunk, sizeof chunk, 0)) > 0)
      s.got.append(chunk, static_cast<std::size_t>(n));
    const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN);
    if (!closed && s.got.find("\r\n\r\n") == std::string::npos)
      return true;
    {
      const std::lock_guard hold(lock_);
      if (s.got.empty())
        ++told_.unanswered;
      else if (s.got.starts_with("HTTP/1.1 408 "))
        ++told_.timedOut;
      else if (s.got.starts_with("HTTP/1.1 503 ") &&
               s.got.find("\r\nAccess-Control-Allow-Origin: ") != std::string::npos)
        ++told_.overBound;
      else if (s.got.starts_with("HTTP/1.1 503 "))
        ++told_.overTotal;
      else if (told_.example.empty())
        told_.example = s.got.substr(0, 400);
    }
    ::close(s.fd);
    s.fd = -1;
    s.next = now + 5s;
    return false;
  }

  const std::uint16_t port_;
  std::string head_;
  std::vector<Sender> senders_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> open_ = 0;
  std::mutex lock_;
  Told told_;
  std::thread thread_;
};

// A page of `site` sends its question's body at `bytesPerSecond`, with its length or chunked;
// the answer, whole.
std::string sendsSlowly(std::uint16_t port, const std::string &site, const std::string &question,
                        bool chunked, std::size_t bytesPerSecond) {
  const int fd = gateway::testing::sendAndKeepOpen(port, "");
  if (fd < 0)
    return "connect failed";
  const auto sendAll = [fd](const std::string &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  bool sent = sendAll("POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nOrigin: " + site +
                      (chunked ? std::string("\r\nTransfer-Encoding: chunked")
                               : "\r\nContent-Length: " + std::to_string(question.size())) +
                      "\r\nConnection: close\r\n\r\n");
  constexpr std::size_t piece = 4096;
  const auto pace = std::chrono::microseconds(1'000'000 * piece / bytesPerSecond);
  const auto start = Clock::now();
  for (std::size_t at = 0; sent && at < question.size(); at += piece) {
    std::this_thread::sleep_until(start + pace * (at / piece + 1));
    const std::string part = question.substr(at, piece);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    sent = sendAll(chunked ? size + part + "\r\n" : part);
  }
  if (sent && chunked)
    sent = sendAll("0\r\n\r\n");
  const std::string got = gateway::testing::readUntilClosed(fd, 30);
  ::close(fd);
  return got;
}

class ServeUnderAFlood : public Home {};

// 1,100 senders of https://a.test under ulimit -n 1024, for longer than a read time-out: another
// site's questions are each answered within a second all along, and its two 2 MB questions that
// come at 40 KiB/s, one with its length and one chunked, are answered. The senders are refused
// with their site's headers once it holds its share, and those let in are cut off with 408 once
// a read time-out has brought less than the floor rate; none is closed unanswered. Standard
// error has a few lines, however many were refused.
TEST_F(ServeUnderAFlood, AnotherSitesQuestionsAreAnsweredWhileOneSiteNeverStopsSending) {
  llm::testing::FakeModelServer model(openAIAnswering(R"({"b":3})"));
  writeFile(config, twoOpenSites(model.url("/v1"), 8388608));
  Serving gateway(environment(), std::nullopt, "ulimit -n 1024");
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  const std::string slow = questionTo("plain", std::string(2'000'000, 'x'));
  Flood flood(gateway.port, 1100, "https://a.test");
  std::this_thread::sleep_for(3s); // the senders have all come once
  auto sized = std::async(std::launch::async, sendsSlowly, gateway.port, "https://b.test", slow,
                          false, 40 * 1024);
  auto chunked = std::async(std::launch::async, sendsSlowly, gateway.port, "https://b.test", slow,
                            true, 40 * 1024);
  int asked = 0;
  Clock::duration longest{};
  std::vector<std::string> wrong;
  const auto until = Clock::now() + 35s;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    const std::string got = pageAsks(gateway.port, "https://b.test", questionTo("plain"), 10);
    longest = std::max(longest, Clock::now() - start);
    ++asked;
    if (!got.starts_with("HTTP/1.1 200 ") || bodyOf(got) != modelAnswer)
      wrong.push_back(got.substr(0, 400));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << asked << ": " << wrong.front();
  EXPECT_LT(longest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                         << " ms";
  for (auto *page : {&sized, &chunked}) {
    const std::string got = page->get();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 400);
    EXPECT_EQ(bodyOf(got), modelAnswer);
  }
  const Flood::Told told = flood.told();
  EXPECT_GT(told.overBound, 0);
  EXPECT_GT(told.timedOut, 0);
  EXPECT_EQ(told.unanswered, 0);
  EXPECT_EQ(told.example, "");
  EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  const std::string &err = gateway.program().err;
  EXPECT_LE(std::ranges::count(err, '\n'), 8) << err.substr(0, 3000);
  RecordProperty("overBound", told.overBound);
  RecordProperty("overTotal", told.overTotal);
  RecordProperty("timedOut", told.timedOut);
  RecordProperty("asked", asked);
  RecordProperty(
      "longestMs",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

} // namespace
