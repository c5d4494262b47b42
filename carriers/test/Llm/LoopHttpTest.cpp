#include "Llm/LoopHttp.hpp"

#include "../Fixtures/Compressed.hpp"
#include "../Fixtures/HttpCarrier.hpp"
#include "../Fixtures/LargeBody.hpp"
#include "../Fixtures/OtherUsersServer.hpp"
#include "../Fixtures/RawServer.hpp"
#include "Llm/HttpAnswer.hpp"
#include "Llm/KeptConnections.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define MV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MV_ASAN 1
#endif
#endif
#ifdef MV_ASAN
// The sanitizer's own count of the heap in use (its header does not come with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace llm {
namespace {

namespace asio = boost::asio;
using testing::get;
using testing::quick;
using testing::redirect;
using testing::RefusingPort;
using testing::respond;
using Received = testing::ServerRequest;
using Answer = testing::ServerAnswer;
using TestServer = testing::FakeModelServer;
using testing::RawServer;
using Outcome = std::expected<HttpResponse, LlmError>;

// An io_context run by two threads, as the servers run theirs.
struct Loop {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  explicit Loop(int count = 2) {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this] { context.run(); });
  }
  ~Loop() {
    work.reset();
    for (auto &t : threads)
      t.join();
  }
};

thread_local bool starting = false;

// The client speaks HTTP to this machine's servers itself; a request that names a header curl
// writes itself goes through curl. Both ways are tested.
enum class Way { Own, Curl };
constexpr Way ways[] = {Way::Own, Way::Curl};
const char *nameOf(Way way) { return way == Way::Own ? "own" : "curl"; }
HttpRequest by(Way way, HttpRequest request) {
  if (way == Way::Curl)
    request.reqHeaders.emplace_back("Accept", Plain{"*/*"});
  return request;
}

std::string describe(const std::expected<HttpResponse, LlmError> &o) {
  return o ? "status " + std::to_string(o->resStatus) + " body [" + o->resBody + "]"
           : "failure [" + o.error().errorMessage + "]";
}

// The outcome that the client gives; a second call of `done` breaks the promise and the test.
std::future<Outcome> begin(LoopHttpClient &client, const Limits &limits, HttpRequest request,
                           std::stop_token stop = {}) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto outcome = promise->get_future();
  starting = true;
  client.start(limits, std::move(request), std::move(stop), [promise](Outcome o) {
    EXPECT_FALSE(starting) << "done called inside start()";
    promise->set_value(std::move(o));
  });
  starting = false;
  return outcome;
}

Outcome await(std::future<Outcome> &outcome) {
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    ADD_FAILURE() << "no outcome";
  return outcome.get();
}

// The three paths of a plain GET: the blocking call, and the loop's client's own way and curl's.
enum class Path { Blocking, Own, Curl };
const char *nameOf(Path path) {
  return path == Path::Blocking ? "blocking" : path == Path::Own ? "own" : "curl";
}
Outcome askOn(Path path, LoopHttpClient &client, const std::string &url) {
  if (path == Path::Blocking)
    return performRequest(quick, get(url));
  auto outcome = begin(client, quick, by(path == Path::Own ? Way::Own : Way::Curl, get(url)));
  return await(outcome);
}

// curl's sentence of a failed connection says how long it took.
Outcome withoutTimes(Outcome o) {
  if (!o)
    o.error().errorMessage =
        std::regex_replace(o.error().errorMessage, std::regex("after [0-9]+ ms"), "after ms");
  return o;
}

// The client's open connections to the port (one socket may have several descriptors), and
// how many of their descriptors a child would inherit.
std::pair<int, int> connectionsTo(int port) {
  std::set<std::string> sockets;
  int inherited = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    std::error_code ec;
    sockets.insert(std::filesystem::read_symlink(entry.path(), ec).string());
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
      ++inherited;
  }
  return {static_cast<int>(sockets.size()), inherited};
}

// The process's descriptors that name a connection to the port, by number.
std::set<int> descriptorsTo(int port) {
  std::set<int> out;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      out.insert(fd);
  }
  return out;
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

void waitForRequests(TestServer &server, std::size_t count) {
  for (int i = 0; i < 1000 && server.received().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.received().size(), count);
}

// Performs `total` requests with `inFlight` of them under way at once, each outcome starting the
// next from the loop's own strand; the number answered 200 with their own path as the body.
int manyInFlight(LoopHttpClient &client, int total, int inFlight,
                 const std::function<std::string(int)> &urlOf, Way way = Way::Own) {
  std::atomic<int> next = 0, good = 0, finished = 0;
  std::promise<void> allDone;
  std::function<void()> launch = [&] {
    const int i = next++;
    if (i >= total)
      return;
    const std::string path = "/" + std::to_string(i);
    client.start(quick, by(way, get(urlOf(i))), {}, [&, path](Outcome o) {
      if (o == HttpResponse{200, path})
        ++good;
      launch();
      if (++finished == total)
        allDone.set_value();
    });
  };
  for (int i = 0; i < inFlight; ++i)
    launch();
  EXPECT_EQ(allDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return good;
}

void givesWhatTheBlockingCallGives(Way way) {
  TestServer other([](const Received &r) { return respond(200, "elsewhere " + r.target); });
  TestServer server([&](const Received &r) {
    if (r.target == "/missing")
      return respond(404, R"({"error":"no"})");
    if (r.target == "/same")
      return redirect(302, "/end");
    if (r.target == "/away")
      return redirect(307, other.url("/there"));
    if (r.target == "/brace")
      return redirect(302, "/a{b}");
    if (r.target.starts_with("/chain/")) {
      const int n = std::stoi(r.target.substr(7));
      return n == 0 ? respond(200, "done") : redirect(301, "/chain/" + std::to_string(n - 1));
    }
    if (r.target == "/big")
      return respond(200, std::string(2000, 'b'));
    if (r.target == "/large")
      return respond(200, std::to_string(r.body.size()));
    if (r.target == "/hang")
      return Answer{.hang = true};
    return respond(200, r.method + " " + r.target + " " + r.body);
  });
  const RefusingPort closed;
  const HttpHeaders headers{{"X-One", Plain{"1"}},
                            {"Authorization", Concealed{"Bearer ", Secret("sk-abc")}},
                            {"X-Two", Plain{"2"}}};
  std::tuple<const char *, Limits, HttpRequest> cases[] = {
      {"body", quick, get(server.url("/ok"))},
      {"by name", quick, get("http://localhost:" + std::to_string(server.port()) + "/name")},
      {"404", quick, get(server.url("/missing"))},
      {"headers", quick, get(server.url("/headers"), headers)},
      {"post", quick, HttpRequest{server.url("/post"), headers, R"({"a":1})"}},
      // More than the socket takes at once: the rest goes as it takes it.
      {"large post", quick, HttpRequest{server.url("/large"), {}, std::string(16 << 20, 'p')}},
      {"redirect", quick, get(server.url("/same"), headers)},
      {"other origin", quick, HttpRequest{server.url("/away"), headers, "true"}},
      {"redirect kept", strictHttpLimits(5, 100), get(server.url("/same"))},
      {"refused redirect", quick, get(server.url("/brace"))},
      {"too many redirects", quick, get(server.url("/chain/11"))},
      {"too large", strictHttpLimits(5, 1000), get(server.url("/big"))},
      {"timeout", Limits{1, std::nullopt, std::nullopt}, get(server.url("/hang"))},
      {"no time", Limits{0, std::nullopt, std::nullopt}, get(server.url("/ok"))},
      {"invalid url", quick, get(server.url("/a b"))},
      {"bad header", quick, get(server.url("/"), {{"Bad Name", Plain{"v"}}})},
      {"refused", quick, get(closed.url("/"))},
  };

  for (auto &c : cases)
    std::get<2>(c) = by(way, std::get<2>(c));
  std::vector<Outcome> blocking;
  for (const auto &[name, limits, request] : cases)
    blocking.push_back(withoutTimes(performRequest(limits, request)));
  const auto firstPass = server.received();
  const auto firstElsewhere = other.received();

  // All at once through the loop.
  Loop loop;
  LoopHttpClient forwards(loop.context.get_executor());
  std::vector<std::future<Outcome>> outcomes;
  for (const auto &[name, limits, request] : cases)
    outcomes.push_back(begin(forwards, limits, request));
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_EQ(withoutTimes(await(outcomes[i])), blocking[i]) << std::get<0>(cases[i]);

  // The same requests went out, byte for byte as the server reads them.
  const auto wire = [](const std::vector<Received> &seen, std::size_t from) {
    std::vector<std::tuple<std::string, std::string, std::string,
                           std::vector<std::pair<std::string, std::string>>>>
        out;
    for (std::size_t i = from; i < seen.size(); ++i)
      out.emplace_back(seen[i].target, seen[i].method, seen[i].body, seen[i].headers);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(wire(server.received(), firstPass.size()), wire(firstPass, 0));
  EXPECT_EQ(wire(other.received(), firstElsewhere.size()), wire(firstElsewhere, 0));
  EXPECT_EQ(blocking[0], (HttpResponse{200, "GET /ok "}));
  SCOPED_TRACE(nameOf(way));

  // One at a time, forwards and backwards: each request goes on the handle that the one before
  // it used, and nothing of that one's (method, body, headers, limits) stays with it. Backwards
  // on a loop of one thread, whose client needs no strand.
  Loop single(1);
  LoopHttpClient one(single.context.get_executor(), LoopHttpClient::Threads::One);
  for (const bool backwards : {false, true}) {
    LoopHttpClient &client = backwards ? one : forwards;
    const std::size_t seenBefore = server.received().size();
    const std::size_t elsewhereBefore = other.received().size();
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      const std::size_t i = backwards ? std::size(cases) - 1 - n : n;
      const auto &[name, limits, request] = cases[i];
      auto outcome = begin(client, limits, request);
      EXPECT_EQ(withoutTimes(await(outcome)), blocking[i]) << name << (backwards ? " (back)" : "");
    }
    EXPECT_EQ(wire(server.received(), seenBefore), wire(firstPass, 0)) << backwards;
    EXPECT_EQ(wire(other.received(), elsewhereBefore), wire(firstElsewhere, 0)) << backwards;
  }
}

// Answers of every shape that a server may give, each on a connection that it closes after:
// the loop's client reads them as the blocking call does, down to the failures' sentences.
TEST(LoopHttpClient, ReadsEveryShapeOfAnswerAsTheBlockingCallDoes) {
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51"
                            "\x48\xaf\xca\x2c\x00\x00\x4a\x9b\xb1\x5c\x0b\x00\x00\x00",
                            31);
  const std::string deflated("\x78\x9c\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\x49\x4d\xcb\x49\x2c\x49\x05"
                             "\x00\x26\xad\x05\x36",
                             22);
  const auto coded = [](const std::string &coding, const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // A head of `total` bytes, line breaks and the empty line included, in lines under 100 KiB.
  const auto headOf = [](std::size_t total) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    const std::string end = "Connection: close\r\nContent-Length: 2\r\n\r\n";
    while (head.size() + end.size() < total) {
      const std::size_t line = std::min<std::size_t>(100000, total - head.size() - end.size());
      head += "X: " + std::string(line - 5, 'a') + "\r\n";
    }
    return head + end + "ok";
  };
  const auto lineOf = [](std::size_t bytes) {
    return "HTTP/1.1 200 OK\r\nX-Long: " + std::string(bytes - 10, 'x') +
           "\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
  };
  std::string interim;
  for (int i = 0; i < 12500; ++i)
    interim += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::map<std::string, std::string> raw{
      {"/length", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"/chunked", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"/chunk-cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"/bad-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"/to-the-end", "HTTP/1.1 200 OK\r\n\r\nuntil the end"},
      {"/nothing", ""},
      {"/cut-header", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"/nonsense", "nonsense\r\n\r\n"},
      {"/bad-status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"/early-hints", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"
                       "Connection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/http-1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/no-content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"/odd-status", "HTTP/1.1 999 X\r\nConnection: close\r\nContent-Length: 1\r\n\r\n9"},
      {"/moved", "HTTP/1.1 301 Moved\r\nLocation:  /length \r\nConnection: "
                 "close\r\nContent-Length: 0\r\n\r\n"},
      {"/moved-nowhere", "HTTP/1.1 302 Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      // Whole once its last chunk has come: followed, or the answer when no redirect is.
      {"/moved-chunked", "HTTP/1.1 302 Found\r\nLocation: /length\r\nTransfer-Encoding: "
                         "chunked\r\n\r\n5\r\nhello\r\n0\r\n"},
      {"/see-other", "HTTP/1.1 303 See Other\r\nLocation: ../length?q=1#f\r\nConnection: "
                     "close\r\nContent-Length: 0\r\n\r\n"},
      {"/gzip", coded("gzip", gzipped)},
      {"/deflate", coded("deflate", deflated)},
      {"/bad-gzip", coded("gzip", "not gzip at all")},
      {"/identity", coded("identity", "plain")},
      {"/unknown-coding", coded("compress", "xyz")},
      // What curl alone took, or read otherwise, and both now read alike, as strictly as HTTP/1.1
      // asks.
      {"/two-spaces", "HTTP/1.1  200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/http-2", "HTTP/2 200\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/lower-case", "http/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/status-099", "HTTP/1.1 099 X\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/chunked-parameter", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: "
                             "chunked;q=1\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"/gzip-then-more", coded("gzip", gzipped + "more")},
      // The head's bounds, line breaks counted: a line under 100 KiB, 300 KiB in all.
      {"/long-line", lineOf(100 * 1024 - 1)},
      {"/too-long-line", lineOf(100 * 1024)},
      {"/too-long-status-line", "HTTP/1.1 200 " + std::string(100 * 1024, 'x') + "\r\n\r\n"},
      {"/full-head", headOf(300 * 1024)},
      {"/too-full-head", headOf(300 * 1024 + 1)},
      {"/interim-heads", interim + headOf(100)},
  };
  TestServer server([&](const Received &r) {
    const auto found = raw.find(r.target);
    if (found != raw.end())
      return Answer{.raw = found->second};
    if (r.target.starts_with("/length?"))
      return respond(200, "query " + r.target);
    return respond(404, "");
  });
  std::vector<std::pair<std::string, Limits>> cases;
  for (const auto &[path, bytes] : raw)
    cases.emplace_back(path, quick);
  cases.emplace_back("/gzip", strictHttpLimits(5, 5)); // counted decoded
  cases.emplace_back("/chunked", strictHttpLimits(5, 4));
  cases.emplace_back("/to-the-end", strictHttpLimits(5, 100));
  cases.emplace_back("/moved", strictHttpLimits(5, 100)); // not followed
  cases.emplace_back("/moved-chunked", strictHttpLimits(5, 100));
  // The server closes each connection after its answer; the answers that a client could keep
  // say so, or curl would at times try its next request on one that is closing.
  const auto urlOf = [&](const std::string &path) { return server.url(path); };
  std::vector<Outcome> blocking;
  for (const auto &[path, limits] : cases)
    blocking.push_back(withoutTimes(performRequest(limits, get(urlOf(path)))));
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto outcome = begin(client, cases[i].second, get(urlOf(cases[i].first)));
    const Outcome got = withoutTimes(await(outcome));
    EXPECT_EQ(got, blocking[i]) << cases[i].first << ": " << describe(got) << " where curl gives "
                                << describe(blocking[i]);
  }
  // A few of them, as they read.
  EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find("/gzip"))],
            (HttpResponse{200, "hello, gzip"}));
  EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find("/short"))].error().errorMessage,
            "transfer closed with 7 bytes remaining to read");
  EXPECT_EQ(describe(blocking[std::distance(raw.begin(), raw.find("/cut-header"))]),
            "failure [" + std::string(cutAnswerText) + "]");
  const std::pair<const char *, std::string_view> strict[] = {
      {"/two-spaces", "Unsupported response code in HTTP response"},
      {"/http-2", "Unsupported HTTP version in response"},
      {"/lower-case", "Received HTTP/0.9 when not allowed"},
      {"/status-099", "Unsupported response code in HTTP response"},
      {"/chunked-parameter", "Unrecognized content encoding type. libcurl understands deflate, "
                             "gzip, br, zstd content encodings."},
      {"/gzip-then-more", bytesAfterCodedBodyText},
      {"/too-long-line", tooLargeHeadersText},
      {"/too-long-status-line", tooLargeStatusLineText},
      {"/too-full-head", tooLargeHeadersText},
      {"/interim-heads", tooLargeHeadersText},
  };
  for (const auto &[path, sentence] : strict)
    EXPECT_EQ(describe(blocking[std::distance(raw.begin(), raw.find(path))]),
              "failure [" + std::string(sentence) + "]")
        << path;
  EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find("/moved-chunked"))],
            (HttpResponse{200, "ok"}));
  EXPECT_EQ(blocking.back(), (HttpResponse{302, "hello"}));
  for (const char *path : {"/long-line", "/full-head"})
    EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find(path))], (HttpResponse{200, "ok"}))
        << path;
}

// A server that sends more than its answer: what follows is not taken for the answer to the next
// request on that connection.
TEST(LoopHttpClient, BytesBeyondAnAnswerAreNotTakenForTheNext) {
  TestServer server(
      [](const Received &r) {
        if (r.target == "/first")
          return Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong"};
        return Answer{.body = "right"};
      },
      {}, testing::ServerConnections::Keep);
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Way way : ways) {
    auto first = begin(client, quick, by(way, get(server.url("/first"))));
    EXPECT_EQ(await(first), (HttpResponse{200, "ok"})) << nameOf(way);
    auto second = begin(client, quick, by(way, get(server.url("/second"))));
    EXPECT_EQ(await(second), (HttpResponse{200, "right"})) << nameOf(way);
  }
}

// A large body of no known length is handed on as it was held, on either way, and joined by
// its reader on a thread of its own: it comes out whole and in order. A redirect's own large
// body is let go of, not carried into the next hop's.
TEST(LoopHttpClient, ALargeBodyOfNoKnownLengthIsHandedOnToBeJoinedElsewhere) {
  const std::string body = llm::testing::largeBody();
  const std::string chunks = llm::testing::inMebibyteChunks(body);
  TestServer server([&](const Received &r) {
    if (r.target == "/chunked")
      return Answer{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" +
                           chunks};
    if (r.target == "/moved")
      return Answer{.raw = "HTTP/1.1 302 Found\r\nLocation: /to-the-end\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" +
                           chunks};
    return Answer{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body};
  });
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Way way : ways)
    for (const char *path : {"/chunked", "/to-the-end", "/moved"}) {
      SCOPED_TRACE(std::string(nameOf(way)) + " " + path);
      auto promise = std::make_shared<std::promise<std::expected<HeldResponse, LlmError>>>();
      auto future = promise->get_future();
      client.startHeld(quick, by(way, get(server.url(path))), {},
                       [promise](auto held) { promise->set_value(std::move(held)); });
      ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto held = future.get();
      ASSERT_TRUE(held) << held.error().errorMessage;
      EXPECT_EQ(held->body.size(), body.size());
      const Outcome joined = joinAnswer(std::move(held));
      ASSERT_TRUE(joined);
      EXPECT_EQ(joined->resStatus, 200);
      EXPECT_TRUE(joined->resBody == body);
    }
}

TEST(LoopHttpClient, GivesWhatTheBlockingCallGives) {
  for (const Way way : ways)
    givesWhatTheBlockingCallGives(way);
}

TEST(LoopHttpClient, ManyRequestsAtOnceReuseTheirConnections) {
  TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                    testing::ServerConnections::Keep);
  constexpr int total = 200, inFlight = 64;
  Loop loop;
  auto client = std::make_unique<LoopHttpClient>(loop.context.get_executor());
  const int good = manyInFlight(*client, total, inFlight,
                                [&](int i) { return server.url("/" + std::to_string(i)); });
  EXPECT_EQ(good, total);
  EXPECT_LE(server.accepted(), inFlight);
  const auto [kept, inherited] = connectionsTo(server.port());
  EXPECT_GT(kept, 0);
  EXPECT_EQ(inherited, 0);

  client->close();
  EXPECT_EQ(connectionsTo(server.port()).first, 0);
  client.reset();
}

void aStopEndsATransferAtOnce(Way way) {
  TestServer server([](const Received &r) {
    return r.target == "/hang" ? Answer{.hang = true} : respond(200, "ok");
  });
  Loop loop;
  LoopHttpClient client(loop.context.get_executor());
  const Limits patient{30, std::nullopt, std::nullopt};

  std::stop_source stop;
  auto hanging = begin(client, patient, by(way, get(server.url("/hang"))), stop.get_token());
  waitForRequests(server, 1);
  stop.request_stop();
  EXPECT_EQ(await(hanging), (Outcome(std::unexpect, Transport{}, std::string(stoppedText))));

  // Asked before: nothing is sent.
  auto early = begin(client, patient, by(way, get(server.url("/hang"))), stop.get_token());
  EXPECT_EQ(await(early).error().errorMessage, stoppedText);
  EXPECT_EQ(server.received().size(), 1u);

  // A stop that races the answer ends the request once, one way or the other, and never
  // another request that took the transfer's place.
  for (int i = 0; i < 50; ++i) {
    std::stop_source racing;
    auto raced = begin(client, patient, by(way, get(server.url("/ok"))), racing.get_token());
    auto after = begin(client, patient, by(way, get(server.url("/ok"))));
    std::this_thread::sleep_for(std::chrono::microseconds(i * 40));
    racing.request_stop();
    const Outcome got = await(raced);
    EXPECT_TRUE(got == (HttpResponse{200, "ok"}) || got.error().errorMessage == stoppedText);
    EXPECT_EQ(await(after), (HttpResponse{200, "ok"}));
  }
  // Every connection ended, the stopped ones too: none is held open behind curl's back.
  EXPECT_EQ(connectionsTo(server.port()).first, 0);
}

// Started on the client's own thread, a transfer begins there and then, and what finishes at
// once (a request that cannot be made) is still delivered after start() has returned; a
// `done` may start the next transfer, on either kind of client.
TEST(LoopHttpClient, StartedOnItsOwnThreadATransferBeginsAtOnceAndIsDeliveredAfter) {
  TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                    testing::ServerConnections::Keep);
  Loop loop(1);
  LoopHttpClient one(loop.context.get_executor(), LoopHttpClient::Threads::One);
  LoopHttpClient many(loop.context.get_executor());
  struct Started {
    std::future<Outcome> ok, bad, chained;
  };
  for (LoopHttpClient *client : {&one, &many}) {
    auto started = std::make_shared<std::promise<Started>>();
    auto first = std::make_shared<std::promise<Outcome>>();
    // A `done` of the client runs on its own thread: what it starts begins there too.
    client->start(quick, get(server.url("/first")), {},
                  [client, started, first, &server](Outcome o) {
                    first->set_value(std::move(o));
                    Started s;
                    s.ok = begin(*client, quick, get(server.url("/ok")));
                    s.bad = begin(*client, quick, get(server.url("/a b")));
                    s.chained = begin(*client, quick, get(server.url("/chained")));
                    started->set_value(std::move(s));
                  });
    auto firstOutcome = first->get_future();
    EXPECT_EQ(await(firstOutcome), (HttpResponse{200, "/first"}));
    Started s = started->get_future().get();
    EXPECT_EQ(await(s.ok), (HttpResponse{200, "/ok"}));
    EXPECT_FALSE(await(s.bad).has_value());
    EXPECT_EQ(await(s.chained), (HttpResponse{200, "/chained"}));
  }
  // Posted to the loop of a client of one thread: the same.
  auto started = std::make_shared<std::promise<Started>>();
  asio::post(loop.context, [&one, &server, started] {
    Started s;
    s.ok = begin(one, quick, get(server.url("/posted")));
    s.bad = begin(one, quick, get(server.url("/a b")));
    started->set_value(std::move(s));
  });
  Started s = started->get_future().get();
  EXPECT_EQ(await(s.ok), (HttpResponse{200, "/posted"}));
  EXPECT_FALSE(await(s.bad).has_value());
}

TEST(LoopHttpClient, AStopEndsATransferAtOnce) {
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    aStopEndsATransferAtOnce(way);
  }
}

TEST(LoopHttpClient, CloseEndsEveryRequestInFlight) {
  TestServer server([](const Received &) { return Answer{.hang = true}; });
  Loop loop;
  const Limits patient{30, std::nullopt, std::nullopt};
  const Outcome stopped(std::unexpect, Transport{}, std::string(stoppedText));
  {
    LoopHttpClient client(loop.context.get_executor());
    std::vector<std::future<Outcome>> outcomes;
    for (int i = 0; i < 5; ++i)
      outcomes.push_back(begin(client, patient, get(server.url("/" + std::to_string(i)))));
    waitForRequests(server, 5);
    EXPECT_EQ(connectionsTo(server.port()).first, 5);
    client.close();
    EXPECT_EQ(connectionsTo(server.port()).first, 0);
    for (auto &o : outcomes)
      EXPECT_EQ(await(o), stopped);
    // Closed, it refuses the next request the same way, and a second close changes nothing.
    auto late = begin(client, quick, get(server.url("/late")));
    client.close();
    EXPECT_EQ(await(late), stopped);
  }
  // Going away closes too.
  std::future<Outcome> orphan;
  {
    LoopHttpClient client(loop.context.get_executor());
    orphan = begin(client, patient, get(server.url("/orphan")));
    waitForRequests(server, 6);
  }
  EXPECT_EQ(await(orphan), stopped);
  EXPECT_EQ(connectionsTo(server.port()).first, 0);
  EXPECT_EQ(server.received().size(), 6u);
}

// The loop's watch of a kept connection outlives each request on it: the same descriptors serve
// every request, none is made or closed for one.
TEST(LoopHttpClient, AKeptConnectionKeepsItsWatch) {
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                      testing::ServerConnections::Keep);
    Loop loop;
    LoopHttpClient client(loop.context.get_executor());
    auto first = begin(client, quick, by(way, get(server.url("/0"))));
    ASSERT_EQ(await(first), (HttpResponse{200, "/0"}));
    const std::set<int> watched = descriptorsTo(server.port());
    // The client's own socket; or curl's and the loop's own descriptor for it.
    EXPECT_EQ(watched.size(), way == Way::Own ? 1u : 2u);
    for (int i = 1; i <= 20; ++i) {
      const std::string path = "/" + std::to_string(i);
      auto next = begin(client, quick, by(way, get(server.url(path))));
      ASSERT_EQ(await(next), (HttpResponse{200, path}));
      EXPECT_EQ(descriptorsTo(server.port()), watched) << path;
    }
    EXPECT_EQ(server.accepted(), 1);
    client.close();
    EXPECT_EQ(connectionsTo(server.port()).first, 0);
  }
}

// Connections that end under the kept watches, closed by the client after "Connection: close"
// or by the server without a word (found dead when they come to be reused), leave no
// descriptor behind.
void connectionsThatEndLeaveNoDescriptorBehind(Way way) {
  const auto answer = [](const std::string &body, bool closing) {
    return Answer{.raw = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) +
                         (closing ? "\r\nConnection: close" : "") + "\r\n\r\n" + body};
  };
  // Keeps its connections, but ends every fifth with "Connection: close".
  TestServer keeping(
      [&](const Received &r) { return answer(r.target, std::stoi(r.target.substr(1)) % 5 == 0); },
      {}, testing::ServerConnections::Keep);
  // Closes each connection after its answer, which does not say so.
  TestServer dropping([&](const Received &r) { return answer(r.target, false); });

  Loop loop;
  // The loop's reactor opens its own descriptors at its first use.
  {
    LoopHttpClient first(loop.context.get_executor());
    auto warm = begin(first, quick, by(way, get(keeping.url("/1"))));
    ASSERT_TRUE(await(warm));
  }
  const std::size_t before = openDescriptors();
  auto client = std::make_unique<LoopHttpClient>(loop.context.get_executor());
  constexpr int total = 1000, inFlight = 8;
  const int good = manyInFlight(
      *client, total, inFlight,
      [&](int i) { return (i % 3 == 0 ? dropping : keeping).url("/" + std::to_string(i)); }, way);
  EXPECT_EQ(good, total);
  // Two descriptors (curl's and the loop's) at most for each connection that curl may keep.
  EXPECT_LE(descriptorsTo(keeping.port()).size() + descriptorsTo(dropping.port()).size(),
            2u * 2 * inFlight);
  client->close();
  EXPECT_EQ(connectionsTo(keeping.port()).first + connectionsTo(dropping.port()).first, 0);
  // The servers' ends close when they see the client's go (the warm-up's may go only now).
  for (int i = 0; i < 200 && openDescriptors() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(openDescriptors(), before);
  client.reset();
}

TEST(LoopHttpClient, ConnectionsThatEndLeaveNoDescriptorBehind) {
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    connectionsThatEndLeaveNoDescriptorBehind(way);
  }
}

std::string okAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Model servers that misbehave in two parts a moment apart: bytes on a kept connection after
// its answer (a second answer nobody asked for, the rest of a body that its length cut short, a
// time-out's answer, an end), or a reply that the reader refuses or must read with care. Each
// first question gets its answer or a clear sentence, the same on every path (the blocking call,
// the loop's own client and its curl path, each as the first hop or after a redirect), and the
// next questions to that server are sent and get their own answers, never what the connection
// held.
TEST(LoopHttpClient, AMisbehavingServerLeavesTheNextRequestsTheirOwnAnswers) {
  const std::string text = "the answer, coded";
  const std::string raw = testing::compressed(text, -15);
  // A gzip member of about 480 bytes, and its first half.
  std::string noise, gzip;
  for (std::uint32_t x = 1; gzip.size() < 480; gzip = testing::compressed(noise, 31))
    for (int i = 0; i < 8; ++i)
      noise += static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
  const std::string half = gzip.substr(0, gzip.size() / 2);
  const std::string deflated = testing::compressed(noise, 15);
  const auto refused = [](std::string_view sentence) -> Outcome {
    return std::unexpected(LlmError{Transport{}, std::string(sentence)});
  };
  const auto chunked = [](std::string_view head, std::string_view body) {
    std::ostringstream out;
    out << "HTTP/1.1 200 OK\r\n"
        << head << "Transfer-Encoding: chunked\r\n\r\n"
        << std::hex << body.size() << "\r\n"
        << body << "\r\n0\r\n\r\n";
    return out.str();
  };
  const auto trailer = [](std::size_t bytes) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: " +
           std::string(bytes - 7, 't') + "\r\n\r\n";
  };
  const auto withLength = [](std::string_view head, std::string_view body) {
    return "HTTP/1.1 200 OK\r\n" + std::string(head) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const std::string badChunk = "Illegal or missing hexadecimal sequence in chunked-encoding";
  struct Case {
    const char *name;
    std::string answer, later;
    bool closes;
    Outcome first;
    bool unkept = false; // the connection carries no other request: one that came is misread
    std::optional<std::int64_t> bodyLimit{};
  };
  const Case cases[] = {
      {"an unasked second answer", okAnswer("first"), okAnswer("stale"), false,
       HttpResponse{200, "first"}},
      {"a short Content-Length, then the rest", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfir",
       "st and the rest of it", false, HttpResponse{200, "fir"}},
      {"an idle 408 and a close", okAnswer("first"),
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true,
       HttpResponse{200, "first"}},
      {"a close without a word", okAnswer("first"), "", true, HttpResponse{200, "first"}},
      {"a trailer that does not end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: ",
       std::string(400 * 1024, 't'), false, refused(tooLargeHeadersText)},
      {"raw deflate whose first part is one byte",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
           std::to_string(raw.size()) + "\r\n\r\n" + raw.substr(0, 1),
       raw.substr(1), false, HttpResponse{200, text}},
      // A coded body cut short, however it is framed: what came of it is not the answer.
      {"half a gzip member in a length", withLength("Content-Encoding: gzip\r\n", half), "", false,
       refused(cutCodedBodyText), true},
      {"half a gzip member in chunks", chunked("Content-Encoding: gzip\r\n", half), "", false,
       refused(cutCodedBodyText), true},
      {"half a gzip member, then the end",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + half, "", true,
       refused(cutCodedBodyText)},
      {"a gzip member without its size",
       withLength("Content-Encoding: gzip\r\n", gzip.substr(0, gzip.size() - 4)), "", false,
       refused(cutCodedBodyText), true},
      {"half a deflate stream in a length",
       withLength("Content-Encoding: deflate\r\n", deflated.substr(0, deflated.size() / 2)), "",
       false, refused(cutCodedBodyText), true},
      {"a whole gzip member", withLength("Content-Encoding: gzip\r\n", gzip), "", false,
       HttpResponse{200, noise}},
      {"an empty body said to be gzip", withLength("Content-Encoding: gzip\r\n", ""), "", false,
       HttpResponse{200, ""}},
      // Where the clients read alike only as strictly as HTTP/1.1 asks.
      {"a NUL in a header's value", withLength("X-A: a" + std::string(1, '\0') + "b\r\n", "first"),
       "", false, refused(nulInHeaderText), true},
      {"a NUL in the reason phrase",
       "HTTP/1.1 200 O" + std::string(1, '\0') + "K\r\nContent-Length: 5\r\n\r\nfirst", "", false,
       refused(nulInHeaderText), true},
      {"a NUL in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a" +
           std::string(1, '\0') + "\r\n\r\n",
       "", false, refused(nulInHeaderText), true},
      {"a trailer line under 4 KiB", trailer(4095), "", false, HttpResponse{200, "first"}},
      {"a trailer line of 4 KiB", trailer(4096), "", false, refused(tooLargeHeadersText), true},
      {"a chunk line of 1 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(1022, 'e') +
           "\r\nfirst\r\n0\r\n\r\n",
       "", false, HttpResponse{200, "first"}},
      {"a chunk extension past 1 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(1023, 'e') +
           "\r\nfirst\r\n0\r\n\r\n",
       "", false, refused(badChunk), true},
      {"the end after the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n", "", true,
       HttpResponse{200, "first"}},
      {"the end inside a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: 1", "", true,
       HttpResponse{200, "first"}},
      {"raw deflate, then more bytes", withLength("Content-Encoding: deflate\r\n", raw + "more"),
       "", false, refused(bytesAfterCodedBodyText), true},
      {"gzip, then identity", withLength("Content-Encoding: gzip, identity\r\n", gzip), "", false,
       HttpResponse{200, noise}},
      {"a CR in a Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\r\n\r\nfirst", "", false,
       refused(invalidLengthText), true},
      {"a letter after a chunk's size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nfirst\r\n0\r\n\r\n", "", false,
       refused(badChunk), true},
      {"two sizes on a chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 5\r\nfirst\r\n0\r\n\r\n", "", false,
       refused(badChunk), true},
      {"a CR after a chunk's data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\r\n0\r\n\r\n", "", false,
       refused("Malformed encoding found in chunked-encoding"), true},
      {"chunked beside a Content-Length", chunked("Content-Length: 5\r\n", "first"), "", false,
       HttpResponse{200, "first"}, true},
      {"a Content-Length that is not UTF-8",
       "HTTP/1.1 200 OK\r\nContent-Length: \xb1"
       "48\r\n\r\n",
       "", false, refused("Invalid Content-Length: value")},
      {"a folded line after the status line", "HTTP/1.1 200 OK\r\n Folded: x\r\n",
       "Content-Length: 2\r\n\r\nno", false,
       refused("A libcurl function was given a bad argument")},
      {"Content-Length values that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nfir", "st", false,
       refused(std::string(differentLengthsText)), true},
      {"HTTP/1.0 kept alive, chunked",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nfirst\r\n0\r\n\r\n",
       "", false, HttpResponse{200, "first"}, true},
      // Lengths that curl alone reads as numbers, taking the last of two.
      {"a signed Content-Length after another",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: +5\r\n\r\nfir", "st", false,
       refused(std::string(invalidLengthText)), true},
      {"a Content-Length with a letter after another",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4x\r\n\r\nfir", "st", false,
       refused(std::string(invalidLengthText)), true},
      {"a Content-Length with a semicolon", "HTTP/1.1 200 OK\r\nContent-Length: 5;\r\n\r\nfir",
       "st", false, refused(std::string(invalidLengthText)), true},
      {"a list of the same Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nfir",
       "st", false, HttpResponse{200, "first"}},
      {"a list of Content-Length values that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 3\r\n\r\nfir", "st", false,
       refused(std::string(differentLengthsText)), true},
      // An interim answer's fields are not the answer's.
      {"an interim answer with lengths that differ",
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", okAnswer("first"),
       false, HttpResponse{200, "first"}},
      {"an interim answer with lengths that differ, then chunked",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", false,
       HttpResponse{200, "first"}},
      // A head cut short, which curl alone gives as the answer or as body bytes missing.
      {"a head cut after a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "X-Other: 1\r\n",
       true, refused(std::string(cutAnswerText))},
      {"a chunked head cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "X-Other: 1\r\n",
       true, refused(std::string(cutAnswerText))},
      {"a head cut with no framing", "HTTP/1.1 200 OK\r\n", "X-Other: 1\r\n", true,
       refused(std::string(cutAnswerText))},
      // A redirect whose body is whole once its last chunk has come is followed, however its
      // connection ends.
      {"a chunked redirect that ends after its last chunk",
       "HTTP/1.1 302 Found\r\nLocation: /moved\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n",
       "", true, HttpResponse{200, "/moved"}},
      // A chunk that no answer could hold is refused as its size line comes, though the server
      // holds the connection open.
      {"a chunk past any length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nfirst", "", false,
       refused(badChunk), true},
      {"a chunk past the body limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\nfirst", "", false,
       refused(tooLargeText(100)), true, 100},
      // So is a size line or a chunk's end at its first byte that cannot continue it, and a
      // body whose length is past the limit at the head.
      {"a byte after a chunk's data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirstX", "", false,
       refused("Malformed encoding found in chunked-encoding"), true},
      {"17 hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000",
       "", false, refused(badChunk), true},
      {"letters for a chunk's size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nhello",
       "", false, refused(badChunk), true},
      {"a Content-Length past the body limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\nfirst", "", false, refused(tooLargeText(100)),
       true, 100},
      // A head without a body that frames one: what the server says next on that connection
      // is no answer to the next request.
      {"a 204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "", false,
       HttpResponse{204, ""}, true},
      {"a 304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "", false,
       HttpResponse{304, ""}, true},
      {"an interim answer with a length",
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n" + okAnswer("first"), "", false,
       HttpResponse{200, "first"}, true},
      {"a 101 that nobody asked for",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nhello", "",
       false, refused(unaskedUpgradeText), true},
      {"a NUL in a trailer line that does not end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a" +
           std::string(1, '\0'),
       "", false, refused(nulInHeaderText), true},
      // A CR in a trailer line that no line feed follows makes it no line.
      {"a bare CR in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a\rb\r\n\r\n",
       "", false, refused("Malformed encoding found in chunked-encoding"), true},
      {"a bare CR in a trailer that the end cuts",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a\rb", "",
       true, refused("Malformed encoding found in chunked-encoding")},
  };
  // Each path on a thread of its own, all at once.
  const auto run = [&](bool blocking, Way way, bool hop) {
    Loop loop(1);
    LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
    for (const Case &c : cases) {
      const Limits limits{quick.limitSeconds, quick.limitRedirects, c.bodyLimit};
      const auto ask = [&](const std::string &url) {
        if (blocking)
          return performRequest(limits, get(url));
        auto outcome = begin(client, limits, by(way, get(url)));
        return await(outcome);
      };
      SCOPED_TRACE(std::string(blocking ? "blocking" : nameOf(way)) +
                   (hop ? " after a redirect" : "") + ": " + c.name);
      std::atomic<int> late = 0;
      RawServer server([&](int conn) {
        std::string data;
        bool after = false; // the first answer went on this connection
        while (auto target = server.request(conn, data)) {
          if (*target == "/hop") {
            if (!RawServer::send(conn, "HTTP/1.1 302 Found\r\nLocation: /first\r\n"
                                       "Content-Length: 0\r\n\r\n"))
              return;
            continue;
          }
          if (*target != "/first") {
            if (!RawServer::send(conn, okAnswer(after && c.unkept ? "misread" : *target)))
              return;
            continue;
          }
          after = true;
          RawServer::send(conn, c.answer);
          if (!c.later.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RawServer::send(conn, c.later);
          }
          ++late;
          if (c.closes)
            return;
        }
      });
      const Outcome got = ask(server.url(hop ? "/hop" : "/first"));
      EXPECT_EQ(got, c.first) << describe(got);
      for (int i = 0; i < 200 && late == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(20)); // on the client's side by now
      for (const std::string path : {"/second", "/third"}) {
        const Outcome answered = ask(server.url(path));
        EXPECT_EQ(answered, (HttpResponse{200, path})) << describe(answered);
      }
    }
  };
  std::vector<std::thread> paths;
  paths.emplace_back(run, true, Way::Curl, false);
  paths.emplace_back(run, true, Way::Curl, true);
  for (const Way way : ways)
    for (const bool hop : {false, true})
      paths.emplace_back(run, false, way, hop);
  for (std::thread &path : paths)
    path.join();
}

// A model server on a loopback port that another user runs (one that has not even accepted the
// connection yet) is sent nothing, neither the key nor the question, on every path, reached
// at once or through a redirect from a server of ours; the call says why.
TEST(LoopHttpClient, AServerThatAnotherUserRunsIsSentNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as another user";
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  const bool ipv6 = ::bind(probe, reinterpret_cast<sockaddr *>(&six), sizeof six) == 0;
  ::close(probe);
  struct Case {
    const char *listen, *host;
    std::set<std::string> named; // the address that the sentence names
  };
  std::vector<Case> cases{{"127.0.0.1", "127.0.0.1", {"127.0.0.1"}}};
  if (ipv6) {
    cases.push_back({"::1", "[::1]", {"[::1]"}});
    // Both families: whichever of the name's addresses is tried first.
    cases.push_back({"::", "localhost", {"127.0.0.1", "[::1]"}});
  }
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Case &c : cases)
    for (const Path path : {Path::Blocking, Path::Own, Path::Curl})
      for (const bool hop : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(path)) + (hop ? " after a redirect" : "") + ", " +
                     c.listen + " as " + c.host);
        testing::OtherUsersServer other(c.listen);
        ASSERT_NE(other.port(), 0);
        const std::string target = other.url("/v1/chat/completions", c.host);
        RawServer ours([&](int conn) {
          std::string data;
          while (ours.request(conn, data))
            if (!RawServer::send(conn, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
                                           "\r\nContent-Length: 0\r\n\r\n"))
              return;
        });
        HttpRequest request = get(hop ? ours.url("/v1/chat/completions") : target,
                                  {{"Authorization", Concealed{"Bearer ", Secret("the-key")}}});
        request.reqBody = R"({"messages":[]})";
        Outcome got;
        if (path == Path::Blocking) {
          got = performRequest(quick, request);
        } else {
          auto outcome =
              begin(client, quick, by(path == Path::Own ? Way::Own : Way::Curl, request));
          got = await(outcome);
        }
        const std::string said =
            " is run by another user of this computer; nothing was sent to it.";
        ASSERT_FALSE(got) << describe(got);
        EXPECT_TRUE(std::holds_alternative<Transport>(got.error().errorKind));
        const std::string &message = got.error().errorMessage;
        const std::string prefix = "The model server at ";
        const std::string suffix = ":" + std::to_string(other.port()) + said;
        EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(suffix) &&
                    c.named.contains(message.substr(prefix.size(), message.size() - prefix.size() -
                                                                       suffix.size())))
            << message;
        EXPECT_EQ(other.received(), 0);
      }
}

// A server that sends a whole second answer right after an answer's body, on a connection that
// it keeps: with the head in one write, or a moment after it with the body. On every path, after
// a 200 and after a redirect (whose own hop must not take the connection either), the next
// requests get their own answers.
TEST(LoopHttpClient, BytesPastAnAnswerReachNoLaterRequestOnAnyPath) {
  struct Case {
    const char *name;
    std::string head, body;
    HttpResponse first;
  };
  const Case cases[] = {
      {"after a 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello",
       HttpResponse{200, "hello"}},
      {"after a 302", "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 5\r\n\r\n",
       "moved", HttpResponse{200, "/target"}},
      {"after a chunked 200", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", HttpResponse{200, "hello"}},
  };
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Path path : {Path::Blocking, Path::Own, Path::Curl}) {
    const auto ask = [&](const std::string &url) { return askOn(path, client, url); };
    for (const Case &c : cases)
      for (const bool split : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(path)) + ", " + c.name + (split ? ", split" : ", whole"));
        RawServer server([&](int conn) {
          std::string data;
          while (auto target = server.request(conn, data)) {
            if (*target != "/first") {
              if (!RawServer::send(conn, okAnswer(*target)))
                return;
              continue;
            }
            const std::string rest = c.body + okAnswer("smuggled");
            if (split) {
              RawServer::send(conn, c.head);
              std::this_thread::sleep_for(std::chrono::milliseconds(4));
              RawServer::send(conn, rest);
            } else {
              RawServer::send(conn, c.head + rest);
            }
          }
        });
        const Outcome got = ask(server.url("/first"));
        EXPECT_EQ(got, c.first) << describe(got);
        for (const std::string next : {"/second", "/third"}) {
          const Outcome answered = ask(server.url(next));
          EXPECT_EQ(answered, (HttpResponse{200, next})) << describe(answered);
        }
      }
  }
}

// An answer whose end curl finds among bytes it has read already (chunked, no body,
// `Content-Length: 0`) with a stray byte after it in the same write: curl drops the byte, and
// the socket shows nothing. The server then answers the connection's next request with the
// answer it holds ahead, "smuggled": when that request comes, or at once; or the answer's head
// goes first and its body with the stray byte a moment later. On every path, after a 200 and on
// a redirect's hop, the next requests get their own answers on a new connection; an answer that
// a Content-Length frames, and nothing follows, keeps its connection.
TEST(LoopHttpClient, NoConnectionIsKeptThatCameAfterAnAnswersEnd) {
  struct Case {
    const char *name;
    std::string answer;
    HttpResponse first;
    bool stray = true; // a byte after the answer, and the connection then gives "smuggled"
  };
  const Case cases[] = {
      {"a chunked 200",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       HttpResponse{200, "hello"}},
      {"a chunked 200 with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       HttpResponse{200, "hello"}},
      {"a 204", "HTTP/1.1 204 No Content\r\n\r\n", HttpResponse{204, ""}},
      {"a 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", HttpResponse{304, ""}},
      {"a Content-Length: 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       HttpResponse{200, ""}},
      {"a Content-Length of 5", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       HttpResponse{200, "hello"}},
      {"a 302 with no body", "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n",
       HttpResponse{200, "/target"}},
      {"a chunked 302",
       "HTTP/1.1 302 Found\r\nLocation: /target\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HttpResponse{200, "/target"}},
      {"a 302 with a Content-Length",
       "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 5\r\n\r\nmoved",
       HttpResponse{200, "/target"}},
      {"a Content-Length of 5, nothing after", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       HttpResponse{200, "hello"}, false},
      {"a redirect with a Content-Length, nothing after",
       "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 5\r\n\r\nmoved",
       HttpResponse{200, "/target"}, false},
  };
  enum class Mode { WhenAsked, AtOnce, Split };
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Path path : {Path::Blocking, Path::Own, Path::Curl}) {
    const auto ask = [&](const std::string &url) { return askOn(path, client, url); };
    for (const Case &c : cases)
      for (const Mode mode : {Mode::WhenAsked, Mode::AtOnce, Mode::Split}) {
        // A byte that comes after a bodiless answer's head, on its own, may come after the next
        // request has gone: no client can tell it from the next answer's first.
        const std::size_t head = c.answer.find("\r\n\r\n") + 4;
        if ((mode != Mode::WhenAsked && !c.stray) ||
            (mode == Mode::Split && head == c.answer.size()))
          continue;
        SCOPED_TRACE(std::string(nameOf(path)) + ", " + c.name +
                     (mode == Mode::WhenAsked ? ", the next answer when asked"
                      : mode == Mode::AtOnce  ? ", the next answer at once"
                                              : ", the head first"));
        std::atomic<int> connections = 0;
        RawServer server([&](int conn) {
          ++connections;
          std::string data;
          bool ahead = false; // an answer is held for the next request
          while (auto target = server.request(conn, data)) {
            if (*target != "/first") {
              if (!RawServer::send(conn, okAnswer(ahead ? "smuggled" : *target)))
                return;
              continue;
            }
            if (!c.stray) {
              RawServer::send(conn, c.answer);
              continue;
            }
            if (mode == Mode::Split) {
              RawServer::send(conn, c.answer.substr(0, head));
              std::this_thread::sleep_for(std::chrono::milliseconds(4));
              RawServer::send(conn, c.answer.substr(head) + "X");
            } else {
              RawServer::send(conn, c.answer + "X");
            }
            if (mode == Mode::AtOnce)
              RawServer::send(conn, okAnswer("smuggled"));
            else
              ahead = true;
          }
        });
        const Outcome got = ask(server.url("/first"));
        EXPECT_EQ(got, c.first) << describe(got);
        for (const std::string next : {"/second", "/third"}) {
          const Outcome answered = ask(server.url(next));
          EXPECT_EQ(answered, (HttpResponse{200, next})) << describe(answered);
        }
        // The first connection, or none, is left; the second carries the rest.
        EXPECT_EQ(connections, c.stray ? 2 : 1);
      }
  }
}

// A burst's connections close at the end of their idle life on an idle client, with no later
// request to find them old, curl's as well as the client's own; the client still serves after.
TEST(LoopHttpClient, IdleConnectionsCloseAtTheEndOfTheirIdleLife) {
  TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                    testing::ServerConnections::Keep);
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    Loop loop;
    LoopHttpClient client(loop.context.get_executor());
    client.setIdleLife(std::chrono::milliseconds(300));
    EXPECT_EQ(manyInFlight(
                  client, 120, 40, [&](int i) { return server.url("/" + std::to_string(i)); }, way),
              120);
    EXPECT_GT(connectionsTo(server.port()).first, 1);
    for (int i = 0; i < 500 && connectionsTo(server.port()).first > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connectionsTo(server.port()).first, 0);
    auto after = begin(client, quick, by(way, get(server.url("/after"))));
    EXPECT_EQ(await(after), (HttpResponse{200, "/after"}));
  }
}

// What all the clients of the process keep together stays within a quarter of the descriptor
// limit, half of it for their own connections, however many each would keep.
TEST(LoopHttpClient, TheClientsOfTheProcessKeepABoundedNumberOfConnections) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 512)
    GTEST_SKIP() << "the hard descriptor limit is below 512";
  rlimit low = was;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                      testing::ServerConnections::Keep);
    Loop loop;
    LoopHttpClient a(loop.context.get_executor()), b(loop.context.get_executor());
    EXPECT_EQ(KeptConnections::mostInProcess(), 64u);
    const auto urlOf = [&](int i) { return server.url("/" + std::to_string(i)); };
    EXPECT_EQ(manyInFlight(a, 96, 48, urlOf), 96);
    const int keptByOne = connectionsTo(server.port()).first;
    EXPECT_GT(keptByOne, 8);
    EXPECT_EQ(manyInFlight(b, 96, 48, urlOf), 96);
    EXPECT_GT(connectionsTo(server.port()).first, keptByOne);
    EXPECT_LE(connectionsTo(server.port()).first, 64);
    EXPECT_LE(KeptConnections::keptInProcess(), 64u);
  }
  EXPECT_EQ(KeptConnections::keptInProcess(), 0u);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
}

// The heap that the process uses now.
std::size_t heapInUse() {
#ifdef MV_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // Large blocks are mapped on their own and counted in hblkhd whichever thread made them.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A transfer stopped while it read an endless stream gives back what it read when it returns
// to the pool: the memory stays with no page that left.
TEST(LoopHttpClient, AStoppedTransferGivesItsMemoryBack) {
  std::atomic<std::size_t> streamed = 0;
  RawServer server([&](int conn) {
    std::string data;
    while (auto target = server.request(conn, data)) {
      if (*target != "/endless") {
        if (!RawServer::send(conn, okAnswer(*target)))
          return;
        continue;
      }
      if (!RawServer::send(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"))
        return;
      const std::string piece(64 << 10, 'x');
      while (!server.stopping() && RawServer::send(conn, piece))
        streamed += piece.size();
      return;
    }
  });
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    Loop loop(1);
    LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
    auto warm = begin(client, quick, by(way, get(server.url("/warm"))));
    ASSERT_EQ(await(warm), (HttpResponse{200, "/warm"}));
    const std::size_t before = heapInUse();
    streamed = 0;
    std::stop_source stop;
    auto endless = begin(client, Limits{30, std::nullopt, std::nullopt},
                         by(way, get(server.url("/endless"))), stop.get_token());
    for (int i = 0; i < 2000 && streamed < (48u << 20); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(streamed, 48u << 20);
    stop.request_stop();
    EXPECT_EQ(await(endless).error().errorMessage, stoppedText);
    const std::size_t after = heapInUse();
    EXPECT_LT(after, before + (8u << 20)) << (after - before) << " bytes more";
    auto next = begin(client, quick, by(way, get(server.url("/next"))));
    EXPECT_EQ(await(next), (HttpResponse{200, "/next"}));
  }
}

// A transfer that was answered keeps nothing of its request's body once it is back in the pool:
// a large question's copy does not stay with the loop's client until its next request.
TEST(LoopHttpClient, AnAnsweredTransferKeepsNoCopyOfItsRequest) {
  RawServer server([&](int conn) {
    std::string head;
    char buf[65536];
    for (;;) {
      const std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = head.find("Content-Length: ");
        std::size_t left = at < end ? std::stoul(head.substr(at + 16)) : 0;
        left -= std::min(left, head.size() - end - 4);
        for (ssize_t n = 1; left > 0 && n > 0; left -= static_cast<std::size_t>(n))
          if (!server.readable(conn) || (n = ::recv(conn, buf, std::min(left, sizeof buf), 0)) <= 0)
            return;
        RawServer::send(conn, okAnswer("read"));
        head.clear();
        continue;
      }
      if (!server.readable(conn))
        return;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      head.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    Loop loop(1);
    LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
    const HttpRequest large =
        by(way, HttpRequest{server.url("/large"), {}, std::string(32 << 20, 'q')});
    auto warm = begin(client, quick, by(way, get(server.url("/warm"))));
    ASSERT_EQ(await(warm), (HttpResponse{200, "read"}));
    const std::size_t before = heapInUse();
    auto asked = begin(client, quick, large);
    ASSERT_EQ(await(asked), (HttpResponse{200, "read"}));
    const std::size_t after = heapInUse();
    EXPECT_LT(after, before + (8u << 20)) << (after - before) << " bytes more";
  }
}

// A large request is being written, in parts as the server reads it, when its stop or the
// client's close comes: at whichever turn of the loop the end comes, the write does not touch
// the connection that the end let go of, and the request ends as stopped (or answered, when its
// write was done before the end). The loop is run here one handler at a time, the end asked
// after one more handler each time, so that it comes in every order with the write's parts.
TEST(LoopHttpClient, AnEndWhileARequestIsWrittenLeavesNothingOfTheWriteBehind) {
  RawServer server([&](int conn) {
    std::string data;
    while (auto target = server.request(conn, data))
      if (!RawServer::send(conn, okAnswer(*target)))
        return;
  });
  const Limits patient{30, std::nullopt, std::nullopt};
  const std::string body(8 << 20, 'q');
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "close" : "stop");
    asio::io_context context(1);
    const auto work = asio::make_work_guard(context);
    std::optional<LoopHttpClient> client;
    // The loop run until the outcome is there (a minute at most, for a client that hangs).
    const auto until = [&](std::future<Outcome> &outcome) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < end)
        if (context.poll() == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    int stopped = 0;
    for (int turns = 0; turns < 120; ++turns) {
      if (!client || closing)
        client.emplace(context.get_executor(), LoopHttpClient::Threads::One);
      std::stop_source stop;
      auto written =
          begin(*client, patient, HttpRequest{server.url("/large"), {}, body}, stop.get_token());
      for (int i = 0; i < turns; ++i)
        context.poll_one();
      if (closing)
        asio::post(context, [&client] { client->close(); });
      else
        stop.request_stop();
      until(written);
      const Outcome got = await(written);
      EXPECT_TRUE(got == (HttpResponse{200, "/large"}) || got.error().errorMessage == stoppedText)
          << "after " << turns << " turns: " << describe(got);
      stopped += !got;
    }
    EXPECT_GT(stopped, 0);
    // The client that stopped its transfers answers the next request as usual.
    if (!closing) {
      auto next = begin(*client, quick, get(server.url("/next")));
      until(next);
      EXPECT_EQ(await(next), (HttpResponse{200, "/next"}));
    }
  }
}

// A server that answers 413 right after the head of a large question, and reads none of its
// body, is heard while the body is written: on every path the answer is the 413, though the
// server holds the connection open or closes it a second later; that connection carries nothing
// more, and the next question goes on a new one and is answered.
TEST(LoopHttpClient, AnAnswerThatComesWhileTheRequestIsWrittenEndsTheWriting) {
  const std::string tooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large";
  const Limits patient{30, std::nullopt, std::nullopt};
  const std::string body(8 << 20, 'q');
  for (const bool closes : {false, true})
    for (const Path path : {Path::Blocking, Path::Own, Path::Curl}) {
      SCOPED_TRACE(std::string(nameOf(path)) + (closes ? ", closed after a second" : ", held"));
      std::atomic<int> connections = 0;
      RawServer server([&](int conn) {
        if (connections++ == 0) {
          std::string head;
          char buf[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
              return;
            head.append(buf, static_cast<std::size_t>(n));
          }
          RawServer::send(conn, tooLarge);
          // Held until the test ends, or closed after a second.
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(closes ? 1 : 60);
          while (!server.stopping() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        }
        std::string data;
        while (auto target = server.request(conn, data))
          if (!RawServer::send(conn, okAnswer(*target)))
            return;
      });
      Loop loop(1);
      LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
      const HttpRequest question = by(path == Path::Curl ? Way::Curl : Way::Own,
                                      HttpRequest{server.url("/large"), {}, body});
      const auto from = std::chrono::steady_clock::now();
      Outcome got;
      if (path == Path::Blocking) {
        got = performRequest(patient, question);
      } else {
        auto outcome = begin(client, patient, question);
        got = await(outcome);
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - from);
      EXPECT_EQ(got, (HttpResponse{413, "too large"})) << describe(got);
      EXPECT_EQ(connectionsTo(server.port()).first, 0) << "the connection is kept";
      std::cout << "early 413, " << nameOf(path) << (closes ? ", closing" : ", holding") << ": "
                << took.count() << " ms\n";
      const Outcome next = askOn(path, client, server.url("/next"));
      EXPECT_EQ(next, (HttpResponse{200, "/next"})) << describe(next);
      EXPECT_EQ(connections, 2);
    }
}

} // namespace
} // namespace llm
