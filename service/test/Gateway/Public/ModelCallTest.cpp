// The calls to model servers: on the loop's own client and on curl's path, with a key or
// without, none of them holding up another site's, each stopped when its page goes.

#include "../PublicAppFixture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace gateway::testing_public {
namespace {

// A model server that curl's path reaches (127.0.0.1 written as an IPv6 address, which the
// loop's own client does not speak to) answers the first call on each connection chunked, with a
// stray byte after the answer, and then takes the connection's next call for one it answered
// ahead: "smuggled". Questions and listings in a row on one page connection get their own
// answers, each call on a connection of its own.
TEST_F(PublicAppTest, NoCallOnCurlsPathGetsAnAnswerThatCameAfterAnother) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0)
    GTEST_SKIP() << "no IPv6 here, to reach 127.0.0.1 as ::ffff:127.0.0.1";
  ::close(probe);
  const auto chunked = [](const std::string &body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
           "\r\n" +
           std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  const auto sized = [](const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto chat = [](std::string_view content) {
    return R"({"model":"m1","message":{"role":"assistant","content":")" + std::string(content) +
           R"("},"done":true,"done_reason":"stop"})";
  };
  const auto tags = [](std::string_view name) {
    return R"({"models":[{"name":")" + std::string(name) + R"("}]})";
  };
  std::atomic<int> connections = 0, calls = 0;
  llm::testing::RawServer model([&](int conn) {
    ++connections;
    std::string data;
    bool ahead = false;
    while (auto target = model.request(conn, data)) {
      ++calls;
      const bool listing = *target == "/api/tags";
      if (ahead) {
        if (!llm::testing::RawServer::send(
                conn, sized(listing ? tags("smuggled") : chat(R"({\"smuggled\":1})"))))
          return;
        continue;
      }
      if (!llm::testing::RawServer::send(
              conn, chunked(listing ? tags("m1") : chat(R"({\"a\":1})")) + "X"))
        return;
      ahead = true;
    }
  });
  Config c = config();
  std::get<llm::ServerBackend>(c.cfgBackends[0].specKind).endpoint.endpointUrl =
      "http://[::ffff:127.0.0.1]:" + std::to_string(model.port());
  serveWith(c);
  const std::string ask = "POST /v1/ask HTTP/1.1\r\n" + hostLine() + "Origin: " + siteA +
                          "\r\nContent-Length: " + std::to_string(question.size()) + "\r\n";
  const std::string list =
      "GET /v1/models/ollama HTTP/1.1\r\n" + hostLine() + "Origin: " + siteA + "\r\n";
  const std::string raw =
      testing::exchangeBytes(port,
                             ask + "\r\n" + question + list + "\r\n" + ask + "\r\n" + question +
                                 list + "\r\n" + ask + "Connection: close\r\n\r\n" + question,
                             20);
  const auto count = [&raw](std::string_view text) {
    int n = 0;
    for (auto at = raw.find(text); at != std::string::npos; at = raw.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("HTTP/1.1 200 "), 5) << raw;
  EXPECT_EQ(count(R"({"content":"{\"a\":1}"})"), 3) << raw;
  EXPECT_EQ(count(R"({"models":[{"details":[],"name":"m1"}]})"), 2) << raw;
  EXPECT_EQ(count("smuggled"), 0) << raw;
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(connections, 5);
}

TEST_F(PublicAppTest, ABackendThatHangsHoldsUpNoOtherRouteAndAGonePageStopsItsCall) {
  serve();
  backendHangs = true;
  const std::size_t before = history().size();
  // Many more questions than the machine has threads: none of them holds one.
  std::vector<int> pages;
  const std::string ask = "POST /v1/ask HTTP/1.1\r\n" + hostLine() + "Origin: " + siteA +
                          "\r\nContent-Length: " + std::to_string(question.size()) + "\r\n\r\n" +
                          question;
  for (int i = 0; i < 40; ++i)
    pages.push_back(testing::sendAndKeepOpen(port, ask));
  const auto recorded = [&](std::string_view kind) {
    std::size_t n = 0;
    for (const std::string &each : kindsAfter(before))
      n += each == kind;
    return n;
  };
  // Every question taken in before the pages go: one whose request was never read is no
  // question of the gateway's, and nothing of it is recorded.
  for (int i = 0; i < 1000 && recorded("request-admitted") < pages.size(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(recorded("request-admitted"), pages.size());
  // The routes that do not ask a backend answer meanwhile.
  EXPECT_EQ(call("GET", "/v1/backends", siteA).status, 200);
  EXPECT_EQ(call("GET", "/v1/models/ollama", siteA).status, 200);
  EXPECT_EQ(call("GET", "/v1/access", "https://new.test").status, 200);

  // Pages that go stop their backend calls, running or waiting: each is finished once.
  for (const int fd : pages)
    ::close(fd);
  for (int i = 0; i < 1000 && recorded("request-finished") < pages.size(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorded("request-finished"), pages.size());
  const auto events = history();
  for (std::size_t i = before; i < events.size(); ++i) {
    if (const auto *done = std::get_if<RequestFinished>(&events[i])) {
      EXPECT_EQ(done->outcome, Outcome{Failed{"transport"}});
    }
  }
}

TEST_F(SlowSiteTest, AnotherSitesQuestionsAndListingsAreAnsweredWhileOneSiteHangs) {
  serveWith(slowSiteConfig());
  const std::size_t before = history().size();
  std::vector<int> pages;
  for (int i = 0; i < 16; ++i)
    pages.push_back(testing::sendAndKeepOpen(
        port, pageRequest("POST", "/v1/ask", siteA, questionAbout("Wait.", "slow"))));
  for (int i = 0; i < 8; ++i)
    pages.push_back(testing::sendAndKeepOpen(port, pageRequest("GET", "/v1/models/slow", siteA)));
  ASSERT_TRUE(slowAsked(pages.size()));

  const auto answered = [&](const std::string &request) {
    return sendTo(port, request.substr(0, request.find("\r\n\r\n")) + "\r\nConnection: close" +
                            request.substr(request.find("\r\n\r\n")));
  };
  // A credentialed question: its key reaches the server.
  Reply reply = answered(pageRequest("POST", "/v1/ask", siteB, questionAbout("Hi.", "keyed")));
  EXPECT_EQ(reply.status, 200);
  {
    std::lock_guard lock(asksMutex);
    ASSERT_FALSE(asks.empty());
    EXPECT_EQ(asks.back().target, "/v1/chat/completions");
    EXPECT_EQ(asks.back().header("Authorization"), "Bearer sk-public-test");
  }
  // Screened by the patterns screener first, then asked on the keyless server.
  reply = answered(pageRequest("POST", "/v1/ask", siteB, questionAbout("Hi.", "ollama")));
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  reply = answered(pageRequest("POST", "/v1/ask", siteB, questionAbout("Hi.", "claude")));
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":3}"})");
  reply = answered(pageRequest("GET", "/v1/models/keyed", siteB));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("name":"m1")"), std::string::npos) << reply.body;

  for (const int fd : pages)
    ::close(fd);
  const auto slowFinished = [&] {
    return finishedWhere([](const RequestFinished &done) {
      if (done.backend != BackendLabel{"slow"})
        return false;
      EXPECT_EQ(done.outcome, Outcome{Failed{"transport"}});
      return true;
    });
  };
  for (int i = 0; i < 1000 && slowFinished() < 16; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slowFinished(), 16u);
  EXPECT_GT(history().size(), before);
}

} // namespace
} // namespace gateway::testing_public
