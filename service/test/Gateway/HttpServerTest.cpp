#include "Gateway/HttpServer.hpp"

#include "../Support/RawHttp.hpp"
#include "Gateway/HttpServer/Answer.hpp"
#include "Gateway/PeerCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace gateway::http {
namespace {

std::string exchange(std::uint16_t port, const std::string &bytes) {
  return testing::exchangeBytes(port, bytes, 5);
}

// A server on a loopback port, served on its own thread for the test's length.
struct Running {
  explicit Running(Application application, ServerOptions options = {}) {
    if (!options.report)
      options.report = [this](std::string_view text) {
        std::lock_guard lock(mutex);
        reports.emplace_back(text);
      };
    auto made = HttpServer::onTcp("127.0.0.1", 0, std::move(application), std::move(options));
    if (!made)
      throw std::runtime_error(made.error());
    server = std::move(*made);
    thread = std::thread([this] { server->run(); });
  }
  ~Running() {
    server->stop();
    thread.join();
  }
  std::uint16_t port() const { return server->port(); }
  std::vector<std::string> reported() {
    std::lock_guard lock(mutex);
    return reports;
  }

  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> reports;
};

Application echo() {
  return [](Request request, Respond respond) {
    std::string seen = request.method + " |";
    for (const auto &s : request.segments)
      seen += s + "|";
    seen += " ?";
    for (const auto &[name, value] : request.query)
      seen += name + (value ? "=" + *value : "") + "&";
    seen += " host=" + std::string(request.header("HOST").value_or("-"));
    seen += " body=" + request.body + (request.bodyTooLarge ? " (too large)" : "");
    Response response{200, std::nullopt, {{"Content-Type", "text/plain"}}, seen};
    if (request.segments == std::vector<std::string>{"bare"})
      response.reason = "";
    respond(std::move(response));
  };
}

TEST(HttpServerTest, AnswersOnTheWireWithTheDecodedRequest) {
  Running running(echo());
  const std::string reply = exchange(running.port(), "GET /a%20b/c+d/?x=1+2&y;z=%41 HTTP/1.1\r\n"
                                                     "Host: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 41\r\n"
                   "Connection: close\r\n\r\nGET |a b|c+d|| ?x=1 2&y&z=A& host=h body=");
  // An empty phrase leaves nothing after the status's blank; a POST body arrives whole, and
  // two requests share one connection.
  const std::string two = exchange(running.port(), "POST /bare HTTP/1.1\r\nHost: h\r\n"
                                                   "Content-Length: 3\r\n\r\nabc"
                                                   "GET /again HTTP/1.1\r\nHost: h\r\n"
                                                   "Connection: close\r\n\r\n");
  EXPECT_TRUE(two.starts_with("HTTP/1.1 200 \r\n")) << two;
  EXPECT_NE(two.find("POST |bare| ? host=h body=abc"), std::string::npos) << two;
  EXPECT_NE(two.find("GET |again|"), std::string::npos) << two;
}

TEST(HttpServerTest, LimitsBodiesAndHeaders) {
  ServerOptions options;
  options.bodyLimit = 10;
  options.headerLimit = 512;
  Running running(echo(), options);
  // Declared too large: the application is told, and the connection ends after the answer.
  std::string reply = exchange(running.port(), "POST /x HTTP/1.1\r\nHost: h\r\n"
                                               "Content-Length: 11\r\n\r\n01234567890");
  EXPECT_NE(reply.find("(too large)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  // Chunked past the limit: the same.
  reply = exchange(running.port(), "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                                   "\r\n8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n");
  EXPECT_NE(reply.find("(too large)"), std::string::npos) << reply;
  // A body larger than the parser's own default, under a larger limit, arrives whole.
  {
    ServerOptions wide;
    wide.bodyLimit = 4 * 1024 * 1024;
    Running large(
        [](Request request, Respond respond) {
          respond(Response{200,
                           std::nullopt,
                           {},
                           std::to_string(request.body.size()) +
                               (request.bodyTooLarge ? " too large" : "")});
        },
        wide);
    const std::string body(2 * 1024 * 1024, 'b');
    const std::string got =
        exchange(large.port(), "POST /x HTTP/1.1\r\nHost: h\r\n"
                               "Connection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(got.ends_with("\r\n\r\n2097152")) << got.substr(0, 200);
  }
  reply = exchange(running.port(),
                   "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply;
  reply = exchange(running.port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  // A chunked body whose chunk size does not parse is as malformed as a bad request line.
  for (const std::string size : {"zz", "-1", "8;\x01"}) {
    reply = exchange(running.port(), "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                                     "\r\n" +
                                         size + "\r\n01234567\r\n0\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << size << ": " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
}

std::string repeated(const std::string &piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// The status lines of the answers on the wire, in order.
std::vector<std::string> statusLines(const std::string &wire) {
  std::vector<std::string> out;
  for (std::size_t at = wire.find("HTTP/1.1 "); at != std::string::npos;
       at = wire.find("HTTP/1.1 ", at + 1))
    out.push_back(wire.substr(at, wire.find("\r\n", at) - at));
  return out;
}

// A body is framed by a length or by chunked as the last coding, never by a guess: whatever
// else the codings say, the request is refused and the connection closes, so that its body is
// never read as a request of its own. A length beside codings is refused as well.
TEST(HttpServerTest, FramesABodyOnlyByItsLengthOrByChunkedLast) {
  Running running(echo());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  const std::string chunk = size + ("\r\n" + smuggled) + "\r\n0\r\n\r\n";
  struct Case {
    std::string headers, body;
    std::vector<std::string> answers;
  };
  const std::string refused = "HTTP/1.1 400 Bad Request";
  const std::vector<Case> cases = {
      {"Transfer-Encoding: gzip\r\n", smuggled, {refused}},
      {"Transfer-Encoding: chunked, gzip\r\n", chunk, {refused}},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunk, {refused}},
      {"Transfer-Encoding: chunked, chunked\r\n", chunk, {refused}},
      {"Transfer-Encoding: chunked;x, gzip\r\n", chunk, {refused}},
      {"Transfer-Encoding: \r\n", smuggled, {refused}},
      {"Transfer-Encoding: identity\r\n" + length, smuggled, {refused}},
      {"Transfer-Encoding: gzip\r\n" + length, smuggled, {refused}},
      {length + "Transfer-Encoding: chunked\r\n", chunk, {refused}},
      {"Transfer-Encoding: chunked\r\n" + length, chunk, {refused}},
      {length + "Content-Length: 1\r\n", smuggled, {refused}},
      {length + "Content-Length: 1, " + length.substr(16), smuggled, {refused}},
      // A coding that this server cannot undo before the chunks.
      {"Transfer-Encoding: gzip, chunked\r\n", chunk, {"HTTP/1.1 501 Not Implemented"}},
      // Framed soundly: the body is the request's, and the next request is served after it.
      {"Transfer-Encoding: Chunked\r\n", chunk + smuggled, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {length, smuggled + smuggled, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {length + length, smuggled + smuggled, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
  };
  for (const auto &c : cases) {
    const int fd = testing::sendAndKeepOpen(running.port(), "POST /ask HTTP/1.1\r\nHost: h\r\n" +
                                                                c.headers + "\r\n" + c.body);
    ASSERT_GE(fd, 0);
    const auto got = testing::receiveUntilClosed(fd, 5);
    EXPECT_EQ(statusLines(got.bytes), c.answers) << c.headers << got.bytes;
    EXPECT_TRUE(got.closed) << c.headers;
    if (c.answers.size() == 1)
      EXPECT_TRUE(got.bytes.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n"))
          << c.headers << got.bytes;
    else
      EXPECT_NE(got.bytes.find("POST |ask| ? host=h body=" + smuggled), std::string::npos)
          << c.headers << got.bytes;
  }
}

// A target holds visible ASCII only, and a version of another major number is one this server
// does not speak; both end the connection. An absolute-form target is left to the application.
TEST(HttpServerTest, RefusesTargetsAndVersionsThatNoRequestOfItsMayHold) {
  Running running(echo());
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET /\xFF HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"GET /caf\xC3\xA9 HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"GET /a\x01z HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"GET /a\x7Fz HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/3.1", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/0.9", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/x.1", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTPS/1.1", "HTTP/1.1 400 Bad Request"},
      {"GET /caf%C3%A9?q=~!$&'()*+,;=:@ HTTP/1.1", "HTTP/1.1 200 OK"},
      {"GET http://h/x HTTP/1.1", "HTTP/1.1 200 OK"},
  };
  for (const auto &c : cases) {
    // Only a request served is asked to close the connection: a refusal closes it of itself.
    const bool served = c.answer.ends_with("OK");
    const int fd = testing::sendAndKeepOpen(running.port(),
                                            c.line + "\r\nHost: h\r\n" +
                                                (served ? "Connection: close\r\n" : "") + "\r\n");
    ASSERT_GE(fd, 0);
    const auto got = testing::receiveUntilClosed(fd, 5);
    EXPECT_EQ(statusLines(got.bytes), std::vector<std::string>{c.answer}) << c.line;
    EXPECT_TRUE(got.closed) << c.line;
    EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos) << c.line;
  }
}

// What a connection that offers a part of a request with no end took before its answer: the
// bytes sent until the server refused them (or the offer ran out), and the answer. With a pace,
// the offer comes in blocks of 64 KiB, one a pace.
struct Offer {
  std::string reply;
  bool closed = false;
  std::size_t sent = 0;
};

Offer offerWithoutEnd(std::uint16_t port, const std::string &start, const std::string &filler,
                      std::size_t offered,
                      std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096; // the client's own queue holds little of what the server refused
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Offer out;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return out;
  }
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::atomic<std::size_t> sent = 0;
  std::thread sender([&] {
    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size()))
      return;
    std::string block;
    while (block.size() < 64 * 1024)
      block += filler;
    while (sent < offered) {
      std::this_thread::sleep_for(pace);
      const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<std::size_t>(n);
    }
  });
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      out.closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    out.reply.append(chunk, static_cast<std::size_t>(got));
  }
  ::shutdown(fd, SHUT_RDWR); // ends a send still waiting
  sender.join();
  ::close(fd);
  out.sent = sent;
  return out;
}

// A chunk's size line, its extensions and the trailer section are held to the header limit like
// the headers, and so are all of a body's extensions together: a part that does not end is
// refused with a 400 once past it, and the connection closed, having taken little more than the
// limit (what the sockets' queues hold aside); an extension's quote left open is refused at its
// line's end.
TEST(HttpServerTest, RefusesAPartOfARequestThatDoesNotEndOncePastItsLimit) {
  ServerOptions options;
  options.readTimeout = std::chrono::seconds(30);
  Running running(echo(), options);
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string start, filler;
  };
  const std::vector<Case> cases = {
      {"1;a=", "b"},             // a size line that does not end
      {"1;a=\"", "b"},           // a quoted extension that does not close, nor its line end
      {"1;a=\"", "b\r\n"},       // ... with lines ended in it
      {"0\r\nX-T: ", "b"},       // a trailer line that does not end
      {"0\r\n", "X-T: b\r\n"},   // trailer lines without end
      {"3\r\nabc\r\n1;a=", "b"}, // the second chunk's size line
      // One-byte chunks whose size lines each keep within the limit, but not all together.
      {"", "1;a=" + std::string(16000, 'b') + "\r\nx\r\n"},
      {"", "1;a\r\nx\r\n"},
      {"", std::string(16000, '0') + "1\r\nx\r\n"},
  };
  const std::size_t offered = 64 * 1024 * 1024;
  for (const auto &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Offer got = offerWithoutEnd(running.port(), head + c.start, c.filler, offered);
    EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.start << got.reply;
    EXPECT_TRUE(got.reply.ends_with("Connection: close\r\n\r\n")) << c.start << got.reply;
    EXPECT_TRUE(got.closed) << c.start;
    EXPECT_LT(got.sent, offered / 8) << c.start;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.start;
  }
}

// A body that keeps coming, a block every 40 ms for six times its read time-out, is read for as
// long as it comes, and cut off at the read time-out after it stops: its reads never start past
// the deadline without one. The client is told so.
TEST(HttpServerTest, ABodyIsReadWhileItKeepsComingAndCutOffOnceItStops) {
  ServerOptions options;
  options.readTimeout = std::chrono::milliseconds(200);
  options.bodyLimit = std::uint64_t{1} << 40;
  Running running(echo(), options);
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "10000000000\r\n";
  const std::size_t offered = 30 * 64 * 1024;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const Offer got =
        offerWithoutEnd(running.port(), head, "b", offered, std::chrono::milliseconds(40));
    EXPECT_EQ(got.reply, wholeClosingAnswer(requestTimeoutResponse())) << round;
    EXPECT_TRUE(got.closed) << round;
    EXPECT_GE(got.sent, offered) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << round;
  }
}

// A body that keeps coming, but slower than the floor rate, is cut off with 408 at the end of
// its first read time-out, though its next bytes always come well within it; one at the floor
// rate is read to its end.
TEST(HttpServerTest, ABodySlowerThanTheFloorRateIsCutOffAtTheEndOfAReadTimeOut) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.readTimeout = 400ms;
  options.bodyFloorRate = 10'000; // 4,000 bytes in each read time-out
  options.bodyLimit = std::uint64_t{1} << 30;
  Running running(echo(), options);
  struct Case {
    std::size_t piece; // bytes every 50 ms
    bool cut;
  };
  for (const Case c : {Case{100, true}, Case{1000, false}}) {
    const std::size_t length = 20 * c.piece; // a second of it
    const int fd =
        testing::sendAndKeepOpen(running.port(), "POST /x HTTP/1.1\r\nHost: h\r\n"
                                                 "Connection: close\r\nContent-Length: " +
                                                     std::to_string(length) + "\r\n\r\n");
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
      const std::string piece(c.piece, 'b');
      for (std::size_t sent = 0; sent < length; sent += piece.size()) {
        std::this_thread::sleep_for(50ms);
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
          break;
      }
    });
    const auto got = testing::receiveUntilClosed(fd, 5);
    const auto took = std::chrono::steady_clock::now() - start;
    sender.join();
    if (c.cut) {
      EXPECT_EQ(got.bytes, wholeClosingAnswer(requestTimeoutResponse())) << c.piece;
      EXPECT_GE(took, 350ms) << c.piece;
      EXPECT_LT(took, 2s) << c.piece;
    } else {
      EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << c.piece << got.bytes;
    }
  }
}

// Under bounds of four connections and two of a peer: a peer's third connection is refused once
// its head is in, with the headers of its answers, while another peer's is served; past four,
// one that waits for its head is ended for a new one, and when none waits a new connection is
// answered at once, its head unread; and once some have closed, all is served again. Refusals are told in a line for each kind, not one for each.
TEST(HttpServerTest, ConnectionsOverTheirBoundsAreRefusedAtOnceWithTheirSentence) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.maxConnections = 4;
  options.maxPeerConnections = 2;
  options.ownAnswerHeaders = [](const Request &head) {
    return Headers{{"X-Site", std::string(head.header("Origin").value_or("-"))}};
  };
  Running running(echo(), options);
  const auto request = [](std::string_view origin, bool close) {
    return "GET /x HTTP/1.1\r\nHost: h\r\nOrigin: " + std::string(origin) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  };
  // A kept connection, its first answer read.
  const auto kept = [&](std::string_view origin) {
    const int fd = testing::sendAndKeepOpen(running.port(), request(origin, false));
    char chunk[4096];
    std::string got;
    while (got.find("body=") == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0)
        break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    return fd;
  };
  std::vector<int> open{kept("https://a.test"), kept("https://a.test")};
  const std::string overPeer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
                               "charset=utf-8\r\nX-Site: https://a.test\r\nContent-Length: ";
  for (int i = 0; i < 5; ++i) {
    const std::string got = exchange(running.port(), request("https://a.test", true));
    EXPECT_TRUE(got.starts_with(overPeer)) << got;
    EXPECT_NE(got.find("as many connections open from this site"), std::string::npos) << got;
  }
  open.push_back(kept("https://b.test"));
  // One that waits for its head is ended for a new one; one past its head is not.
  const int unended = testing::sendAndKeepOpen(running.port(), "GET /x HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  open.push_back(kept("https://b.test"));
  // Its head begun, it is told 408 as it goes.
  char told[64] = {};
  EXPECT_GT(::recv(unended, told, sizeof told - 1, 0), 0);
  EXPECT_TRUE(std::string_view(told).starts_with("HTTP/1.1 408 ")) << told;
  ::close(unended);
  const std::string overTotal = wholeClosingAnswer(ranOutResponse(llm::Exhausted::Descriptors));
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(running.port(), request("https://c.test", true)), overTotal);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  for (const int fd : open)
    ::close(fd);
  std::this_thread::sleep_for(200ms);
  for (const auto *origin : {"https://a.test", "https://c.test"}) {
    const std::string got = exchange(running.port(), request(origin, true));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << origin << got;
  }
  // A line for the first of each kind; a count of the rest at most, should a spell end.
  const auto reported = running.reported();
  EXPECT_EQ(std::ranges::count_if(reported,
                                  [](const std::string &line) {
                                    return line.starts_with("A connection was refused: ");
                                  }),
            2);
  EXPECT_LE(reported.size(), 4u);
}

// While more than an eighth of the bound of all wait for their first head, a new connection's
// head has a second to come whole, not the whole read time-out; once fewer wait, it has that
// again.
TEST(HttpServerTest, WhileManyHeadsAreAwaitedANewOneHasASecond) {
  using namespace std::chrono_literals;
  ServerOptions options;
  options.maxConnections = 16;
  options.readTimeout = 10s;
  Running running(echo(), options);
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(testing::sendAndKeepOpen(running.port(), "GET /x HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(running.port(), "GET /y HTTP/1.1\r\n"),
            wholeClosingAnswer(requestTimeoutResponse()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  for (const int fd : waiting)
    ::close(fd);
  std::this_thread::sleep_for(100ms);
  const int slow = testing::sendAndKeepOpen(running.port(), "GET /z HTTP/1.1\r\n");
  std::this_thread::sleep_for(1500ms);
  const std::string rest = "Host: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(slow, rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  EXPECT_TRUE(testing::readUntilClosed(slow, 5).starts_with("HTTP/1.1 200 OK\r\n"));
}

// However a request's bytes are cut, its parser is given each of them once and only more after
// it asked for more: a chunked body with an extension and a trailer, cut at every byte (right
// after the last chunk's size line too) and a byte at a time, and the request after it, are
// answered alike.
TEST(HttpServerTest, FramesARequestAlikeWhereverItsBytesAreCut) {
  Running running(echo());
  const std::string wire = "\r\nPOST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5;e=\"q\\\"\"\r\nhello\r\n2\r\n, \r\n0;f=g\r\nT: v\r\n\r\n"
                           "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                           "Connection: close\r\n\r\nabc";
  const std::string answers =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 30\r\n\r\n"
      "POST |a| ? host=h body=hello, "
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 26\r\n"
      "Connection: close\r\n\r\nPOST |b| ? host=h body=abc";
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    const int fd = testing::sendAndKeepOpen(running.port(), wire.substr(0, cut));
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // read apart from the rest
    const std::string rest = wire.substr(cut);
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    const auto got = testing::receiveUntilClosed(fd, 5);
    EXPECT_EQ(got.bytes, answers) << "cut at " << cut;
    EXPECT_TRUE(got.closed) << "cut at " << cut;
  }
  // And a byte at a time, each sent on its own.
  const int fd = testing::sendAndKeepOpen(running.port(), wire.substr(0, 1));
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (std::size_t at = 1; at < wire.size(); ++at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(::send(fd, wire.data() + at, 1, MSG_NOSIGNAL), 1) << "byte " << at;
  }
  const auto got = testing::receiveUntilClosed(fd, 5);
  EXPECT_EQ(got.bytes, answers) << "a byte at a time";
  EXPECT_TRUE(got.closed) << "a byte at a time";
}

// An HTTP/1.0 connection is kept only when it asks for it and sends no Transfer-Encoding; a
// request that cannot end as sent is refused at once, not left to its time-out; a later minor
// version is served as HTTP/1.1; one empty line before a request line is ignored.
TEST(HttpServerTest, AnswersAtOnceAndClosesWhatCannotBeKept) {
  ServerOptions options;
  options.readTimeout = std::chrono::seconds(30);
  options.idleTimeout = std::chrono::seconds(30);
  Running running(echo(), options);
  const std::string ok = "HTTP/1.1 200 OK", refused = "HTTP/1.1 400 Bad Request";
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string closing = "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string wire;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n", {ok}},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", {ok}},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n", {ok, ok}},
      // A field's lines are one list: a close in any of them closes.
      {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" +
           closing,
       {ok}},
      {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: x\r\nconnection: Upgrade , CLOSE\r\n\r\n" +
           closing,
       {ok}},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + closing, {ok}},
      {"GET /a HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n" + closing, {ok}},
      {"GET /a HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       {ok, ok}},
      // Sizes padded to 16 digits and short extensions, in many chunks, are no excess.
      {chunked + repeated("0000000000000001;e\r\nx\r\n", 4000) + "0\r\n\r\n" + closing, {ok, ok}},
      {"POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       {ok}},
      {chunked + "1;a=\"x\r\n", {refused}},
      {chunked + "0;a=\"x\r\n\r\n", {refused}},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\n", {refused}},
      {"GET /a HTTP/1.1\n", {refused}},
      {chunked + "0\r\nT: v\n", {refused}},
      {chunked + "0\r\nT: v\r\n\n", {refused}},
      {chunked + "0\r\n\n", {refused}},
      {chunked + "1\n", {refused}},
      {chunked + "1\r\nx\n", {refused}},
      {"GET /a HTTP/1.2\r\nHost: h\r\n\r\n" + closing, {ok, ok}},
      {"GET /a HTTP/1.9\r\nHost: h\r\nConnection: close\r\n\r\n", {ok}},
      {"\r\n" + closing, {ok}},
      {"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n" + closing, {ok, ok}},
      {"\r\n\r\n" + closing, {refused}},
      {"\n" + closing, {refused}},
  };
  for (const auto &c : cases) {
    const int fd = testing::sendAndKeepOpen(running.port(), c.wire);
    ASSERT_GE(fd, 0);
    const auto got = testing::receiveUntilClosed(fd, 5);
    EXPECT_EQ(statusLines(got.bytes), c.answers) << c.wire << got.bytes;
    EXPECT_TRUE(got.closed) << c.wire;
  }
}

// 100 Continue is sent only to a client that knows it: an HTTP/1.0 one's expectation is ignored.
TEST(HttpServerTest, SendsContinueOnlyToAnHttp11ClientThatExpectsIt) {
  Running running(echo());
  struct Case {
    std::string version, expect;
    bool goOn;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "Expect: 100-continue\r\n", true},
      {"HTTP/1.1", "Expect: 100-Continue\r\n", true},
      {"HTTP/1.1", "Expect: x-other\r\nExpect: 100-continue\r\n", true},
      {"HTTP/1.1", "Expect: x=\"a, b\", 100-continue\r\n", true},
      {"HTTP/1.1", "Expect: x-other\r\n", false},
      {"HTTP/1.1", "Expect: x=\"a, 100-continue\"\r\n", false},
      {"HTTP/1.0", "Expect: x-other\r\nExpect: 100-continue\r\n", false},
      {"HTTP/1.1", "", false},
      {"HTTP/1.0", "Expect: 100-continue\r\n", false},
  };
  for (const auto &c : cases) {
    const std::string reply =
        exchange(running.port(), "POST /x " + c.version + "\r\nHost: h\r\n" + c.expect +
                                     "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
    EXPECT_EQ(reply.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), c.goOn)
        << c.version << " " << c.expect << reply;
    EXPECT_EQ(statusLines(reply).size(), c.goOn ? 2u : 1u) << reply;
    EXPECT_TRUE(reply.ends_with("body=abc")) << reply;
  }
}

// The next request's rest comes while the application makes the answer, so the connection's
// read of it has ended, its completion not yet handled, when the connection recalls it: a
// recall that asked nothing. The connection still closes when it idles afterwards.
TEST(HttpServerTest, AConnectionWhoseNextRequestCameDuringItsAnswerClosesWhenIdle) {
  ServerOptions options;
  options.threads = 1;
  options.idleTimeout = std::chrono::milliseconds(300);
  options.readTimeout = std::chrono::milliseconds(300);
  std::promise<void> restSent;
  std::promise<void> firstCame;
  auto restSentFuture = restSent.get_future();
  Running running(
      [&](Request request, Respond respond) {
        if (request.segments == std::vector<std::string>{"first"}) {
          // Holds the connection's thread on purpose: the rest is in the socket before the
          // connection reads again, so that read ends as soon as it starts.
          firstCame.set_value();
          restSentFuture.wait();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        respond(Response{200, std::nullopt, {}, request.segments.at(0)});
      },
      options);
  const int fd = testing::sendAndKeepOpen(running.port(), "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
                                                          "GET /next HTTP/1.1\r\n");
  ASSERT_GE(fd, 0);
  firstCame.get_future().wait();
  const std::string rest = "Host: h\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  restSent.set_value();
  const auto start = std::chrono::steady_clock::now();
  const auto got = testing::receiveUntilClosed(fd, 5);
  EXPECT_EQ(got.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
                       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
  EXPECT_TRUE(got.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The head and the body go out as they are, the body from the response itself: a head or a body
// larger than the socket takes at once, read late, arrives whole and in order.
TEST(HttpServerTest, WritesTheHeadAndThenTheBodyWhateverTheirSizes) {
  const std::string large(16 * 1024 * 1024, 'z');
  const std::string wide(4 * 1024 * 1024, 'w');
  std::string body;
  for (int i = 0; body.size() < 8 * 1024 * 1024; ++i)
    body += std::to_string(i) + ",";
  Running running([&](Request request, Respond respond) {
    const std::string what = request.segments.at(0);
    if (what == "wide")
      respond(Response{200, std::nullopt, {{"X-Wide", wide}}, body});
    else if (what == "none")
      respond(Response{204, std::nullopt, {}, large});
    else
      respond(Response{200, std::nullopt, {{"Content-Length", "1"}}, large});
  });
  struct Case {
    std::string request, expected;
  };
  const std::vector<Case> cases = {
      {"GET /large", "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n" + large},
      {"HEAD /large", "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n"},
      {"GET /wide", "HTTP/1.1 200 OK\r\nX-Wide: " + wide +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"GET /none", "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  for (const auto &c : cases) {
    // Two of them on one connection: the second's bytes follow the first's whole.
    const std::string one = c.request + " HTTP/1.1\r\nHost: h\r\n\r\n";
    const int fd = testing::sendAndKeepOpen(running.port(), one + c.request +
                                                                " HTTP/1.1\r\nHost: h\r\n"
                                                                "Connection: close\r\n\r\n");
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the socket fills meanwhile
    const auto got = testing::receiveUntilClosed(fd, 10);
    std::string second = c.expected;
    second.insert(second.find("\r\n\r\n") + 2, "Connection: close\r\n");
    EXPECT_TRUE(got.closed) << c.request;
    EXPECT_EQ(got.bytes.size(), c.expected.size() + second.size()) << c.request;
    EXPECT_TRUE(got.bytes == c.expected + second) << c.request << ": " << got.bytes.substr(0, 100);
  }
}

// And the large answer's body, once written whole, is handed over to be let go off the loop.
TEST(HttpServerTest, HeadersInPiecesAndAnAnswerLargerThanTheSocketTakesArriveWhole) {
  const std::string large(16 * 1024 * 1024, 'z');
  std::mutex letGoMutex;
  std::vector<std::string> letGo;
  ServerOptions options;
  options.letGoOfLargeBody = [&](std::string body) {
    std::lock_guard lock(letGoMutex);
    letGo.push_back(std::move(body));
  };
  Running running(
      [&large](Request request, Respond respond) {
        respond(
            Response{200, std::nullopt, {}, request.segments.at(0) == "large" ? large : "small"});
      },
      std::move(options));
  // The first request's headers come in two writes: the first part is in the buffer when the
  // rest is read.
  const int fd = testing::sendAndKeepOpen(running.port(), "GET /small HTTP/1.1\r\nHo");
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string rest = "st: h\r\n\r\nGET /large HTTP/1.1\r\nHost: h\r\n"
                           "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  // Read only after a while: the large answer fills the socket and waits for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string reply = testing::readUntilClosed(fd); // and closed
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall"))
      << reply.substr(0, 200);
  const std::string second = reply.substr(reply.find("small") + 5);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n"))
      << second.substr(0, 200);
  EXPECT_TRUE(second.ends_with("\r\n\r\n" + large)) << second.size();
  std::lock_guard lock(letGoMutex);
  EXPECT_TRUE(letGo == std::vector<std::string>{large});
}

TEST(HttpServerTest, AClientThatGoesWhileItsRequestWorksIsToldAndItsConnectionClosed) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Respond> held;
  int gone = 0;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> watching;
  Running running([&](Request request, Respond respond) {
    std::lock_guard lock(mutex);
    if (request.segments == std::vector<std::string>{"now"}) {
      respond(Response{200, std::nullopt, {}, "now"});
      return;
    }
    watching.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        respond.clientGone(), std::function<void()>([&] {
          std::lock_guard inner(mutex);
          ++gone;
          changed.notify_all();
        })));
    held.push_back(std::move(respond));
    changed.notify_all();
  });
  // A pipelined second request waits in the buffer while the first works, and is served after.
  const int pipelined =
      testing::sendAndKeepOpen(running.port(), "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"
                                               "GET /now HTTP/1.1\r\nHost: h\r\n"
                                               "Connection: close\r\n\r\n");
  const int leaving =
      testing::sendAndKeepOpen(running.port(), "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() == 2; }));
    EXPECT_EQ(gone, 0);
  }
  ::close(leaving);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return gone == 1; }));
    held[0](Response{200, std::nullopt, {}, "first"});
  }
  const std::string out = testing::readUntilClosed(pipelined, 5);
  EXPECT_TRUE(out.ends_with("\r\n\r\nfirstHTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                            "Connection: close\r\n\r\nnow"))
      << out;
  std::lock_guard lock(mutex);
  EXPECT_EQ(gone, 1);
  watching.clear();
  held.clear();
}

// A server that ends once its requests are answered answers the one it holds, says that the
// connection closes, and starts no request that its kept-open connections bring meanwhile: a
// steady stream of them does not hold its end up.
TEST(HttpServerTest, AServerThatEndsAnswersWhatItHoldsAndStartsNoMore) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Respond> held;
  int started = 0;
  Running running([&](Request, Respond respond) {
    std::lock_guard lock(mutex);
    ++started;
    held.push_back(std::move(respond));
    changed.notify_all();
  });
  const int client =
      testing::sendAndKeepOpen(running.port(), "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
                                               "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_GE(client, 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() == 1; }));
  }
  std::thread ending([&] { running.server->stopWhenAnswered(std::chrono::seconds(30)); });
  // The end has begun once nothing more is accepted.
  for (int tries = 0; tries < 1000; ++tries) {
    const int probe = testing::sendAndKeepOpen(running.port(), "");
    if (probe < 0)
      break;
    ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mutex);
    held[0](Response{200, std::nullopt, {}, "first"});
  }
  const std::string out = testing::readUntilClosed(client);
  ending.join();
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfirst");
  std::lock_guard lock(mutex);
  EXPECT_EQ(started, 1);
  held.clear();
}

TEST(HttpServerTest, WhatEscapesAnApplicationIsAnsweredAndReported) {
  Running running([](Request request, Respond respond) {
    if (request.segments[0] == "throw")
      throw std::runtime_error("boom");
    if (request.segments[0] == "drop")
      return; // the Respond goes unanswered
    respond(Response{200, std::nullopt, {}, "fine"});
    respond(Response{201, std::nullopt, {}, "ignored"});
  });
  const std::string close = " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  for (const char *path : {"/throw", "/drop"}) {
    const std::string reply = exchange(running.port(), "GET " + std::string(path) + close);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nSomething went wrong")) << reply;
  }
  const std::string reply = exchange(running.port(), "GET /ok" + close);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("fine")) << reply;
  ASSERT_EQ(running.reported().size(), 1u);
  EXPECT_NE(running.reported()[0].find("boom"), std::string::npos);
}

TEST(HttpServerTest, BlockingApplicationsHoldNoServerThread) {
  // One I/O thread; the first request blocks until the second has been answered.
  std::promise<void> secondDone;
  auto secondDoneFuture = secondDone.get_future().share();
  ServerOptions options;
  options.threads = 1;
  Running running(blockingApplication(
                      [&](Request &request) {
                        if (request.segments[0] == "first") {
                          if (secondDoneFuture.wait_for(std::chrono::seconds(5)) !=
                              std::future_status::ready)
                            return Response{504, std::nullopt, {}, "stuck"};
                          return Response{200, std::nullopt, {}, "first"};
                        }
                        if (request.segments[0] == "throw")
                          throw std::runtime_error("blocked boom");
                        return Response{200, std::nullopt, {}, "second"};
                      },
                      [](std::string_view) {}),
                  options);
  const std::string close = " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  auto first = std::async(std::launch::async,
                          [&] { return exchange(running.port(), "GET /first" + close); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(exchange(running.port(), "GET /second" + close).ends_with("second"));
  secondDone.set_value();
  EXPECT_TRUE(first.get().ends_with("first"));
  EXPECT_TRUE(exchange(running.port(), "GET /throw" + close).starts_with("HTTP/1.1 500 "));
}

// Memory that runs out in a blocking application is answered with the answer given for it,
// whole, and the connection closes after it, though the client asked to keep it.
TEST(HttpServerTest, ABlockingApplicationOutOfMemoryGetsItsReadyAnswer) {
  const Response outOfMemory{
      503, std::nullopt, {{"Content-Type", "application/json"}}, R"({"error":"No room."})"};
  Running running(blockingApplication([](Request &) -> Response { throw std::bad_alloc(); },
                                      [](std::string_view) {}, outOfMemory));
  const std::string got = exchange(running.port(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                 "Content-Length: 20\r\nConnection: close\r\n\r\n{\"error\":\"No room.\"}");
}

// Another user's program is answered the refusal whatever it sends, a head that never ends
// included, and the application never hears of it; the server's own user is served.
TEST(HttpServerTest, ServesOnlyConnectionsOfItsOwnUser) {
  if (!testing::canBeAnotherUser())
    GTEST_SKIP() << "needs root to run a client as another user";
  std::atomic<int> called = 0;
  ServerOptions options;
  options.readTimeout = std::chrono::milliseconds(500);
  options.peerPolicy = pagePeerPolicy(runsOwnLook());
  Running running(
      [&](Request request, Respond respond) {
        ++called;
        echo()(std::move(request), std::move(respond));
      },
      options);
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 63\r\nConnection: close\r\n\r\n"
      "This gateway serves only the programs of the user who runs it.\n";
  for (const std::string request :
       {"GET /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "GET /x HTTP/1.1\r\n"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::exchangeBytesAsAnotherUser(running.port(), request), refusal) << request;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(called.load(), 0);
  EXPECT_EQ(testing::statusOf(exchange(running.port(),
                                       "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            200);
  EXPECT_EQ(called.load(), 1);
  EXPECT_TRUE(running.reported().empty());
}

// A connection that sends nothing is closed at its time-out with nothing said; one whose head
// has begun and does not end is told so.
TEST(HttpServerTest, AnIdleConnectionIsClosed) {
  ServerOptions options;
  options.idleTimeout = std::chrono::milliseconds(200);
  options.readTimeout = std::chrono::milliseconds(200);
  Running running(echo(), options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(running.port(), ""), "");
  const std::string reply =
      exchange(running.port(), "GET /x HTTP/1.1\r\nHost: h\r\n"); // unfinished
  EXPECT_EQ(reply, wholeClosingAnswer(requestTimeoutResponse()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Each wait of a kept-open connection has its own time-out, whichever came before it: the idle
// one after an answer until the next request's first byte, the read one for a head that keeps
// coming a line at a time (sent ahead of the answer or after it) and for a body that stops.
TEST(HttpServerTest, AKeptOpenConnectionIsClosedOnTheTimeOutOfWhatItWaitsFor) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds idle, read;
    std::string then;     // sent with the first request
    std::string trickled; // once its answer is in; then a header line every 40 ms until closed
    std::chrono::milliseconds atLeast, atMost;
    bool timedOut = false; // told so with a 408 after the first answer
  };
  const std::vector<Case> cases = {
      {600ms, 200ms, "", "", 500ms, 2500ms},
      {200ms, 5000ms, "", "", 100ms, 2500ms},
      {5000ms, 200ms, "POST /y HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", "", 100ms,
       2500ms, true},
      {5000ms, 300ms, "GET /y HTTP/1.1\r\n", "Host: h\r\n", 250ms, 2500ms, true},
      {5000ms, 300ms, "", "GET /y HTTP/1.1\r\n", 250ms, 2500ms, true},
  };
  const std::string answer = "GET |x| ? host=h body=";
  const std::string timedOut = wholeClosingAnswer(requestTimeoutResponse());
  for (std::size_t row = 0; row < cases.size(); ++row) {
    const Case &c = cases[row];
    ServerOptions options;
    options.idleTimeout = c.idle;
    options.readTimeout = c.read;
    Running running(echo(), options);
    const auto start = std::chrono::steady_clock::now();
    const int fd =
        testing::sendAndKeepOpen(running.port(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n" + c.then);
    ASSERT_GE(fd, 0);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    char chunk[4096];
    while (!reply.ends_with(answer)) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0)
        break;
      reply.append(chunk, static_cast<std::size_t>(got));
    }
    std::atomic<bool> done = false;
    std::thread trickle;
    if (!c.trickled.empty())
      trickle = std::thread([&c, &done, out = ::dup(fd)] {
        std::string line = c.trickled;
        while (!done && ::send(out, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
          std::this_thread::sleep_for(40ms);
          line = "X-Line: a\r\n";
        }
        ::close(out);
      });
    const auto rest = testing::receiveUntilClosed(fd, 5);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    if (trickle.joinable())
      trickle.join();
    reply += rest.bytes;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n") &&
                reply.ends_with(c.timedOut ? answer + timedOut : answer))
        << row << " " << reply;
    EXPECT_TRUE(rest.closed) << row;
    EXPECT_GE(took, c.atLeast) << row;
    EXPECT_LE(took, c.atMost) << row;
  }
}

TEST(HttpServerTest, DecodesTargets) {
  struct Case {
    std::string target;
    Target expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"/", {}},
      {"/control/status", {{"control", "status"}, {}}},
      {"/control/status/", {{"control", "status", ""}, {}}},
      {"/a%2Fb/%zz/%4", {{"a/b", "%zz", "%4"}, {}}},
      {"/%FF", {{"\xEF\xBF\xBD"}, {}}},
      {"/x?", {{"x"}, {}}},
      {"/x?ref", {{"x"}, {{"ref", std::nullopt}}}},
      {"/x?ref=", {{"x"}, {{"ref", ""}}}},
      {"/x?a=1&a=2;b=%2B+c", {{"x"}, {{"a", "1"}, {"a", "2"}, {"b", "+ c"}}}},
      {"/x?v=%C3%A9&w==", {{"x"}, {{"v", "\xC3\xA9"}, {"w", "="}}}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(decodeTarget(c.target), c.expected) << c.target;
}

} // namespace
} // namespace gateway::http
