#include "Llm/Req.hpp"

#include "Llm/LoopHttp.hpp"

#include "../Fixtures/Compressed.hpp"
#include "../Fixtures/HttpCarrier.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace llm {
namespace {

using Received = testing::ServerRequest;
using Answer = testing::ServerAnswer;
using TestServer = testing::FakeModelServer;

using testing::compressed;
using testing::get;
using testing::quick;
using testing::redirect;
using testing::RefusingPort;
using testing::respond;

TEST(HttpLimits, StandardValuesAndTexts) {
  EXPECT_EQ(defaultHttpLimits, (Limits{600, std::nullopt, std::nullopt}));
  EXPECT_EQ(strictHttpLimits(3, 1048576), (Limits{3, 0, 1048576}));
  EXPECT_EQ(timeoutText(1), "No response within 1 seconds.");
  EXPECT_EQ(timeoutText(600), "No response within 600 seconds.");
  EXPECT_EQ(tooLargeText(0), "The response is larger than 0 bytes.");
  EXPECT_EQ(tooLargeText(1048576), "The response is larger than 1048576 bytes.");
}

TEST(PerformRequest, RefusesUnusableUrlsBeforeSendingAnything) {
  TestServer server([](const Received &) { return respond(200, "{}"); });
  const std::string port = std::to_string(server.port());
  for (std::string url :
       {"127.0.0.1:" + port + "/x", std::string("/x"), "ftp://127.0.0.1:" + port + "/",
        std::string("http:/x"), std::string("http://"), std::string("http:///x"),
        "http://user:pass@127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "/a b",
        "http://127.0.0.1:" + port + "/a\nb", "http://127.0.0.1:" + port + "/a\x7f",
        "http://127.0.0.1:" + port + "/%zz", std::string("http://[::1/"), std::string("")}) {
    auto got = performRequest(quick, get(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error(), (LlmError{InvalidUrl{}, std::string(invalidUrlText)})) << url;
  }
  // On a thread that has checked no URL yet as well.
  std::thread([] {
    EXPECT_EQ(performRequest(quick, get("")).error().errorMessage, invalidUrlText);
  }).join();
  EXPECT_TRUE(server.received().empty());
  // An upper-case scheme, a query and a fragment are part of a usable URL.
  EXPECT_TRUE(performRequest(quick, get("HTTP://127.0.0.1:" + port + "/p?q=1#f")));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].target, "/p?q=1");
}

TEST(PerformRequest, EveryStatusIsAResponse) {
  TestServer server([](const Received &r) {
    return r.target == "/missing" ? respond(404, R"({"error":"no"})") : respond(500, "oops");
  });
  EXPECT_EQ(performRequest(quick, get(server.url("/missing"))),
            (HttpResponse{404, R"({"error":"no"})"}));
  EXPECT_EQ(performRequest(quick, get(server.url("/fail"))), (HttpResponse{500, "oops"}));
}

TEST(PerformRequest, SendsGetAndPostWithHeadersInOrder) {
  TestServer server([](const Received &) { return respond(200, ""); });
  const HttpHeaders headers{{"X-One", Plain{"1"}},
                            {"Authorization", Concealed{"Bearer ", Secret("sk-abc")}},
                            {"X-Two", Plain{"2"}}};
  EXPECT_EQ(performRequest(quick, get(server.url("/g"), headers)), (HttpResponse{200, ""}));
  HttpRequest post{server.url("/p"), {}, R"({"a":"x","b":1})"};
  EXPECT_TRUE(performRequest(quick, post));

  const auto seen = server.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-abc");
  std::vector<std::string> order;
  for (const auto &[name, value] : seen[0].headers)
    if (name.starts_with("X-") || name == "Authorization")
      order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"X-One", "Authorization", "X-Two"}));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[1].body, R"({"a":"x","b":1})");
}

TEST(PerformRequest, RefusesHeadersThatWouldSplitTheRequest) {
  TestServer server([](const Received &) { return respond(200, ""); });
  for (const HttpHeaders &headers :
       {HttpHeaders{{"Authorization", Concealed{"Bearer ", Secret("sk-1\r\nX-Evil: 1")}}},
        HttpHeaders{{"X-A", Plain{"a\nb"}}}, HttpHeaders{{"Bad Name", Plain{"v"}}}}) {
    auto got = performRequest(quick, get(server.url("/"), headers));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().errorKind, LlmErrorKind{Transport{}});
    EXPECT_EQ(got.error().errorMessage.find("sk-1"), std::string::npos);
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(PerformRequest, RedirectsWithinTheLimitKeepingKeysOnTheOrigin) {
  TestServer other([](const Received &) { return respond(200, "elsewhere"); });
  TestServer server([&](const Received &r) {
    if (r.target == "/same")
      return redirect(302, "/end");
    if (r.target == "/away")
      return redirect(307, other.url("/there"));
    if (r.target.starts_with("/chain/")) {
      const int n = std::stoi(r.target.substr(7));
      return n == 0 ? respond(200, "done") : redirect(301, "/chain/" + std::to_string(n - 1));
    }
    return respond(200, "end:" + r.method + ":" + r.body);
  });
  const HttpHeaders headers{{"Authorization", Concealed{"Bearer ", Secret("sk-abc")}},
                            {"X-Plain", Plain{"p"}}};

  EXPECT_EQ(performRequest(quick, get(server.url("/same"), headers)),
            (HttpResponse{200, "end:GET:"}));
  EXPECT_EQ(server.received().back().header("Authorization"), "Bearer sk-abc");

  // Another port is another origin: the plain header follows, the key does not.
  HttpRequest post{server.url("/away"), headers, "true"};
  EXPECT_EQ(performRequest(quick, post), (HttpResponse{200, "elsewhere"}));
  ASSERT_EQ(other.received().size(), 1u);
  EXPECT_FALSE(other.received()[0].header("Authorization"));
  EXPECT_EQ(other.received()[0].header("X-Plain"), "p");
  EXPECT_EQ(other.received()[0].method, "POST"); // 307 repeats the request
  EXPECT_EQ(other.received()[0].body, "true");

  // 301 turns a POST into a GET.
  EXPECT_EQ(performRequest(quick, HttpRequest{server.url("/chain/1"), {}, "1"}),
            (HttpResponse{200, "done"}));
  EXPECT_EQ(server.received().back().method, "GET");

  // Ten are followed by default; the eleventh is a failure.
  EXPECT_EQ(performRequest(quick, get(server.url("/chain/10"))), (HttpResponse{200, "done"}));
  auto tooMany = performRequest(quick, get(server.url("/chain/11")));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error(), (LlmError{Transport{}, "Maximum (10) redirects followed"}));

  // With no redirects allowed the redirect itself is the answer.
  EXPECT_EQ(performRequest(strictHttpLimits(5, 100), get(server.url("/same"))),
            (HttpResponse{302, "moved"}));
}

TEST(CheckRedirect, OnlyHttpAndHttpsAndNeverDowngrades) {
  using Result = std::expected<bool, std::string>;
  const auto refused = [](const char *why) { return Result(std::unexpect, why); };
  const std::tuple<std::string, std::string, Result> cases[] = {
      {"http://a/x", "http://a/y", true},
      {"http://a/x", "http://A:80/y", true},
      {"http://a/x", "https://a/y", false},
      {"http://a/x", "http://a:8080/y", false},
      {"http://a/x", "http://b/x", false},
      {"https://a/x", "https://a:443/z", true},
      {"https://a/x", "http://a/x", refused("Redirect from https to http refused.")},
      {"http://a/x", "ftp://a/x", refused("Redirect to a URL other than http or https refused.")},
      {"http://a/x", "file:///etc/passwd",
       refused("Redirect to a URL other than http or https refused.")},
      {"http://a/x", "http://u:p@a/x", refused("Redirect to a URL with user information refused.")},
      // What the first request could not name, a redirect cannot either.
      {"http://a/x", "http://a/a{b}", refused("Redirect to an invalid URL refused.")},
      {"http://a/x", "http://a/%zz", refused("Redirect to an invalid URL refused.")},
      {"http://a/x", "http://a/?q=[1]", refused("Redirect to an invalid URL refused.")},
  };
  for (const auto &[from, to, want] : cases)
    EXPECT_EQ(checkRedirect(from, to), want) << to;
}

TEST(PerformRequest, BodyLimitCountsDecodedBytes) {
  const std::string exact(1048576, 'a');
  const std::string text = std::string(5000, 'z') + "end";
  TestServer server([&](const Received &r) {
    if (r.target == "/exact")
      return respond(200, exact);
    if (r.target == "/over")
      return respond(200, exact + "b");
    if (r.target == "/one")
      return respond(200, "x");
    if (r.target == "/empty")
      return respond(200, "");
    if (r.target == "/gzip")
      return respond(200, compressed(text, 31), "Content-Encoding: gzip\r\n");
    return respond(200, compressed(text, 15), "Content-Encoding: deflate\r\n");
  });
  const Limits strict = strictHttpLimits(5, 1048576);
  auto whole = performRequest(strict, get(server.url("/exact")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->resBody.size(), exact.size());
  EXPECT_EQ(performRequest(strict, get(server.url("/over"))).error(),
            (LlmError{Transport{}, "The response is larger than 1048576 bytes."}));
  EXPECT_EQ(performRequest(strictHttpLimits(5, 0), get(server.url("/empty"))),
            (HttpResponse{200, ""}));
  EXPECT_EQ(performRequest(strictHttpLimits(5, 0), get(server.url("/one"))).error(),
            (LlmError{Transport{}, "The response is larger than 0 bytes."}));
  // A negative limit is below every count: an empty body passes, a byte does not.
  EXPECT_EQ(performRequest(strictHttpLimits(5, -1), get(server.url("/empty"))),
            (HttpResponse{200, ""}));
  EXPECT_EQ(performRequest(strictHttpLimits(5, -1), get(server.url("/one"))).error(),
            (LlmError{Transport{}, "The response is larger than -1 bytes."}));
  EXPECT_EQ(performRequest(quick, get(server.url("/gzip"))), (HttpResponse{200, text}));
  EXPECT_EQ(performRequest(quick, get(server.url("/deflate"))), (HttpResponse{200, text}));
  // The compressed body is far below the limit; the decoded one is not.
  EXPECT_EQ(performRequest(strictHttpLimits(5, 5002), get(server.url("/gzip"))).error(),
            (LlmError{Transport{}, "The response is larger than 5002 bytes."}));
}

TEST(PerformRequest, TimeLimits) {
  TestServer server([](const Received &) { return Answer{.hang = true}; });
  EXPECT_EQ(performRequest(Limits{0, std::nullopt, std::nullopt}, get(server.url("/"))).error(),
            (LlmError{Transport{}, "No response within 0 seconds."}));
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(performRequest(Limits{1, std::nullopt, std::nullopt}, get(server.url("/"))).error(),
            (LlmError{Transport{}, "No response within 1 seconds."}));
}

TEST(PerformRequest, AStopOnTheThreadEndsARequestUnderWay) {
  TestServer server([](const Received &) { return Answer{.hang = true}; });
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  std::expected<HttpResponse, LlmError> stopped;
  {
    const StopOnThisThread scope(stop.get_token());
    stopped = performRequest(Limits{30, std::nullopt, std::nullopt}, get(server.url("/")));
  }
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (LlmError{Transport{}, std::string(stoppedText)}));
  // Asked before the request, it is not sent; and the scope ends with its block.
  {
    const StopOnThisThread scope(stop.get_token());
    EXPECT_EQ(performRequest(quick, get(server.url("/"))).error().errorMessage, stoppedText);
  }
  EXPECT_EQ(server.received().size(), 1u);
  TestServer answering([](const Received &) { return respond(200, "after"); });
  EXPECT_EQ(performRequest(quick, get(answering.url("/")))->resBody, "after");
}

TEST(PerformRequest, ConnectionFailuresAreTransportErrors) {
  const RefusingPort closed;
  auto refused = performRequest(quick, get(closed.url("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errorKind, LlmErrorKind{Transport{}});
  EXPECT_FALSE(refused.error().errorMessage.empty());

  // A port the client cannot use is the client's sentence, not the invalid-URL one.
  auto badPort = performRequest(quick, get("http://127.0.0.1:99999/"));
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().errorKind, LlmErrorKind{Transport{}});
}

TEST(PerformRequest, LoopbackHostsNeverGoThroughAProxy) {
  TestServer proxy([](const Received &) { return respond(200, "from proxy"); });
  TestServer server([](const Received &) { return respond(200, "direct"); });
  setenv("http_proxy", proxy.url("").c_str(), 1);
  setenv("no_proxy", "", 1);
  auto byAddress = performRequest(quick, get(server.url("/")));
  auto byName = performRequest(quick, get("http://LocalHost:" + std::to_string(server.port())));
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_EQ(byAddress, (HttpResponse{200, "direct"}));
  EXPECT_EQ(byName, (HttpResponse{200, "direct"}));
  EXPECT_TRUE(proxy.received().empty());
}

TEST(PerformRequest, KeptConnectionsAreClosedOnExec) {
  // No "Connection: close": the client keeps the connection for the next request.
  TestServer server([](const Received &) {
    return Answer{.raw = "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok"};
  });
  ASSERT_EQ(performRequest(quick, get(server.url("/"))), (HttpResponse{200, "ok"}));
  int connections = 0, inherited = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port())
      continue;
    ++connections;
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
      ++inherited;
  }
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(inherited, 0);
}

TEST(PerformRequest, ManyThreadsAtOnce) {
  TestServer server([](const Received &r) { return respond(200, r.target); });
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/";
        path += std::to_string(t);
        path += '/';
        path += std::to_string(i);
        if (performRequest(quick, get(server.url(path))) == HttpResponse{200, path})
          ++good;
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(good, 40);
}

TEST(PerformRequest, RefusesARedirectToAUrlTheRequestCouldNotName) {
  TestServer server([](const Received &r) {
    if (r.target == "/brace")
      return redirect(302, "/a{b}");
    if (r.target == "/escape")
      return redirect(307, "/%zz");
    return respond(200, "followed");
  });
  for (const char *path : {"/brace", "/escape"}) {
    EXPECT_EQ(performRequest(quick, get(server.url(path))),
              (std::expected<HttpResponse, LlmError>(
                  std::unexpect, LlmError{Transport{}, "Redirect to an invalid URL refused."})))
        << path;
  }
  EXPECT_EQ(server.received().size(), 2u); // neither target was asked for
}

TEST(PerformRequest, OverAUnixSocket) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("mv-req-" + std::to_string(getpid()))).string();
  TestServer server(
      [](const Received &r) {
        if (r.target == "/away")
          return redirect(302, "http://elsewhere/taken");
        if (r.target == "/port")
          return redirect(302, "http://localhost:8080/kept");
        if (r.target == "/here")
          return redirect(302, "/status");
        return respond(200, "local " + r.target + " " + r.header("Host").value_or(""));
      },
      path);
  EXPECT_EQ(performRequestOverSocket(path, quick, get("http://localhost/status")),
            (HttpResponse{200, "local /status localhost"}));
  EXPECT_EQ(performRequestOverSocket(path, quick, get("http://localhost/here")),
            (HttpResponse{200, "local /status localhost"}));
  // The socket leads to one server: another host named behind it is never asked for.
  const auto away = performRequestOverSocket(path, quick, get("http://localhost/away"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error(),
            (LlmError{Transport{}, "Redirect to another host over a local socket refused."}));
  EXPECT_EQ(server.received().back().target, "/away");
  // Another port of the same host is still the same host.
  EXPECT_EQ(performRequestOverSocket(path, quick, get("http://localhost/port")),
            (HttpResponse{200, "local /kept localhost:8080"}));
}

// curl 7.88 keeps a pointer to the last header of a handle's earlier answer and, on a line that
// folds onto a header, writes through it: a reply whose status line is followed by a folded line,
// after an earlier reply on the same handle, must give a failure and leave the memory whole
// (AddressSanitizer sees it otherwise), on the blocking client and on the loop's curl path.
TEST(PerformRequest, AFoldedLineAfterAnEarlierAnswerOnTheSameHandle) {
  const std::string folded = "HTTP/1.1 200 OK\r\n Folded: x\r\nContent-Length: 2\r\n\r\nno";
  TestServer server(
      [&](const Received &r) {
        if (r.target == "/folded")
          return Answer{.raw = folded};
        return Answer{.raw = "HTTP/1.1 200 OK\r\nX-Last: header\r\nContent-Length: 2\r\n\r\nok"};
      },
      {}, testing::ServerConnections::Keep);
  const LlmError refused{Transport{}, "A libcurl function was given a bad argument"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(performRequest(quick, get(server.url("/first"))), (HttpResponse{200, "ok"}));
    auto got = performRequest(quick, get(server.url("/folded")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), refused);
  }
  EXPECT_EQ(performRequest(quick, get(server.url("/after"))), (HttpResponse{200, "ok"}));

  // The loop's client takes curl for a request that names a header curl writes itself.
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  {
    LoopHttpClient client(context.get_executor(), LoopHttpClient::Threads::One);
    const auto ask = [&](const std::string &path) {
      std::promise<std::expected<HttpResponse, LlmError>> promise;
      auto outcome = promise.get_future();
      client.start(
          quick, get(server.url(path), {{"Accept", Plain{"*/*"}}}), {},
          [&](std::expected<HttpResponse, LlmError> o) { promise.set_value(std::move(o)); });
      return outcome.get();
    };
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ask("/first"), (HttpResponse{200, "ok"}));
      auto got = ask("/folded");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), refused);
    }
    EXPECT_EQ(ask("/after"), (HttpResponse{200, "ok"}));
    client.close();
  }
  work.reset();
  runner.join();
}

TEST(PerformRequest, VerifiesServerCertificates) {
  // A TLS server with a throw-away self-signed certificate must not be trusted.
  const auto dir = std::filesystem::temp_directory_path() / ("mv-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
                           "-days 1 -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0)
    GTEST_SKIP() << "no openssl to make a certificate";
  // The server is given a port found free a moment before; should another test's server take
  // it first, this one cannot listen and ends, and another port is tried. It may be slow to
  // start on a busy machine: it is waited for as long as it runs.
  std::expected<HttpResponse, LlmError> got;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port;
    {
      TestServer probe([](const Received &) { return respond(200, ""); });
      port = probe.port();
    }
    const pid_t child = fork();
    if (child == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-key",
             key.c_str(), "-cert", cert.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    bool ended = false;
    for (int i = 0; i < 600; ++i) {
      got = performRequest(quick, get("https://127.0.0.1:" + std::to_string(port) + "/"));
      if (got || got.error().errorMessage.find("onnect") == std::string::npos)
        break;
      if (waitpid(child, nullptr, WNOHANG) == child) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
      break;
    }
  }
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().errorKind, LlmErrorKind{Transport{}});
  EXPECT_NE(got.error().errorMessage.find("certificate"), std::string::npos)
      << got.error().errorMessage;
}

} // namespace
} // namespace llm
