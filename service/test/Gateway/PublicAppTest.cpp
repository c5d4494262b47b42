#include "Gateway/PublicApp.hpp"

#include "../../../carriers/test/Fixtures/FakeModelServer.hpp"
#include "../../../carriers/test/Fixtures/RawServer.hpp"
#include "../Support/RawHttp.hpp"
#include "Gateway/Event/Time.hpp"
#include "Llm/Codex.hpp"
#include "MachineFixture.hpp"
#include "Program/Process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace gateway {
namespace {

using namespace testing_machine;
using namespace std::chrono_literals;
using llm::testing::FakeModelServer;
using llm::testing::ServerAnswer;
using llm::testing::ServerRequest;

struct Reply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto &[n, v] : headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0)
        return v;
    return std::nullopt;
  }
};

// One request on a fresh connection; the reply read until the server closes it.
Reply sendTo(std::uint16_t port, const std::string &bytes) {
  const std::string raw = testing::exchangeBytes(port, bytes, 20);
  Reply reply;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos)
    return reply;
  std::string_view head(raw.data(), headEnd);
  auto lineEnd = head.find("\r\n");
  reply.statusLine = std::string(head.substr(0, lineEnd));
  reply.status = std::stoi(reply.statusLine.substr(9, 3));
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto colon = line.find(": ");
    reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

const std::string siteA = "https://a.test";
const std::string question =
    R"({"backend":"ollama","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
    R"("messages":[{"role":"user","content":"Say a. é"}]})";

std::string questionAbout(std::string_view text, std::string_view backend = "ollama") {
  return R"({"backend":")" + std::string(backend) +
         R"(","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
         R"("messages":[{"role":"user","content":")" +
         std::string(text) + R"("}]})";
}

class PublicAppTest : public MachineFolder {
protected:
  void TearDown() override {
    if (server) {
      server->stop();
      serving.join();
      server.reset();
    }
    MachineFolder::TearDown();
  }

  // The sample configuration with its model server at the fake one, a patterns screener that
  // asks the person about passwords for the site "https://ask.test", and the limits given.
  Config config(PartialLimits limits = {}) {
    Config c = sampleConfig();
    std::get<llm::ServerBackend>(c.cfgBackends[0].specKind).endpoint.endpointUrl =
        "http://127.0.0.1:" + std::to_string(backend.port());
    c.cfgScreeners["words"] = PatternsSpec{{{Category{"secret"}, {"password"}}}};
    c.cfgPolicies["careful"] =
        Policy{{}, {PolicyRule{Rule{"words", Category{"secret"}, Score{0.5}, Action::Ask}}}, {}};
    c.cfgScopes[ScopeName{"careful"}] = Scope{{}, std::string("careful")};
    c.cfgSites.push_back(
        Site{origin("https://ask.test"),
             {Grant{BackendLabel{"ollama"}, ScopeName{"careful"}, std::nullopt, std::nullopt}},
             false,
             std::nullopt});
    c.cfgLimits = limits;
    return c;
  }

  void serve(PartialLimits limits = {}) { serveWith(config(limits)); }

  void serveWith(const Config &configured) {
    startConfigured(configured);
    ASSERT_TRUE(machine);
    PublicServices services = publicServices(root + "/cache", root + "/home");
    services.referenceBytes = [] { return ReferenceBytes{0xde, 0xad, 0xbe, 0xef}; };
    services.agentRuns = agentRuns;
    stopWaits = services.stopWaits;
    // A site's backend that cannot even be made, when the test asks for one.
    services.provider = [this, real = services.provider](const Workplace &place,
                                                         const ServedBackend &served) {
      if (providerThrows && std::holds_alternative<SitePlace>(place))
        throw std::runtime_error("no backend today");
      // A command-line agent's stand-in: it answers at once, unless the test runs its own.
      if (std::holds_alternative<llm::CliBackend>(served.servedSpec.specKind))
        return std::function<llm::Model(const std::string &)>([this, place](const std::string &) {
          return llm::Model{[this, place](const llm::Schema &, const std::vector<llm::Message> &) {
            if (agent)
              if (auto ran = agent(place))
                return *ran;
            return llm::AskOutcome{llm::Decoded{R"({"a":3})", std::nullopt, std::nullopt}};
          }};
        });
      return real(place, served);
    };
    services.loopAsk = [this, real = services.loopAsk](
                           const llm::ServerEndpoint &endpoint,
                           const std::optional<llm::Secret> &key, std::string_view model,
                           const llm::Schema &schema, const std::vector<llm::Message> &messages) {
      if (providerThrows)
        throw std::runtime_error("no backend today");
      return real(endpoint, key, model, schema, messages);
    };
    auto opened = openPublicServer(std::move(services), *machine, 0);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    server = std::move(*opened);
    port = server->port();
    serving = std::thread([this] { server->run(); });
  }

  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  Reply call(std::string_view method, std::string_view target, const std::string &site,
             const std::string &body = {}) {
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" +
                        hostLine() + "Origin: " + site + "\r\n";
    if (!body.empty())
      bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return sendTo(port, bytes + "Connection: close\r\n\r\n" + body);
  }

  // The kind words of the history's events after the first `skip`.
  std::vector<std::string> kindsAfter(std::size_t skip) {
    std::vector<std::string> out;
    const auto events = history();
    for (std::size_t i = skip; i < events.size(); ++i)
      out.emplace_back(kindWord(eventKind(events[i])));
    return out;
  }

  // Runs in place of an agent when set; nothing: the stand-in's answer.
  std::function<std::optional<llm::AskOutcome>(const Workplace &)> agent;
  std::size_t agentRuns = 0; // the server's bound on agent runs; 0: the machine's
  std::atomic<bool> backendFails = false;
  std::atomic<bool> backendHangs = false;
  std::atomic<bool> providerThrows = false;
  std::atomic<bool> memoryGoesWhenAsked = false; // sets `memoryGone` as the model is asked
  std::atomic<bool> memoryGone = false;
  std::string ollamaContent; // the model server's answer when set
  std::mutex asksMutex;
  std::vector<ServerRequest> asks;
  FakeModelServer backend{[this](const ServerRequest &r) -> ServerAnswer {
    {
      std::lock_guard lock(asksMutex);
      asks.push_back(r);
    }
    if (memoryGoesWhenAsked && r.target == "/api/chat")
      memoryGone = true;
    if (backendFails)
      return {500, R"({"error":"busy"})"};
    if (backendHangs && r.target == "/api/chat") {
      ServerAnswer silent;
      silent.hang = true; // until the gateway closes the connection
      return silent;
    }
    if (!ollamaContent.empty() && r.target == "/api/chat") {
      std::string body = R"({"model":"m1","message":{"role":"assistant","content":)";
      llm::writeJsonString(body, ollamaContent);
      return {200, body + R"(},"done":true,"done_reason":"stop"})"};
    }
    if (r.target == "/api/tags")
      return {200, R"({"models":[{"name":"m1"}]})"};
    if (r.target == "/v1/models")
      return {200, R"({"object":"list","data":[{"id":"m1"}]})"};
    if (r.target == "/v1/chat/completions" &&
        r.body.find("You are a screening classifier.") != std::string::npos)
      return {200, R"({"choices":[{"message":{"role":"assistant","content":"{\"secret\":0.25}"},)"
                   R"("finish_reason":"stop"}]})"};
    if (r.target == "/v1/chat/completions")
      return {200, R"({"choices":[{"message":{"role":"assistant","content":"{\"a\":1}"},)"
                   R"("finish_reason":"stop"}]})"};
    return {200, R"({"model":"m1","message":{"role":"assistant","content":"{\"a\":2}"},)"
                 R"("done":true,"done_reason":"stop"})"};
  }};
  std::unique_ptr<http::HttpServer> server;
  std::stop_source stopWaits;
  std::thread serving;
  std::uint16_t port = 0;
};

TEST_F(PublicAppTest, AQuestionFromAnAllowedSiteReachesItsBackendAndIsFinishedOnce) {
  serve();
  const std::size_t before = history().size();
  const Reply reply = call("POST", "/v1/ask", siteA, question);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), siteA);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].target, "/api/chat");

  EXPECT_EQ(kindsAfter(before),
            (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));
  const auto finished = std::get<RequestFinished>(history().back());
  EXPECT_EQ(finished.outcome, Outcome{Answered{}});
  EXPECT_EQ(finished.asked, 8);    // "Say a. é": the accent is one character
  EXPECT_EQ(finished.answered, 7); // {"a":2}
  EXPECT_EQ(finished.backend, BackendLabel{"ollama"});
}

// A question and an answer of a few characters or of megabytes (read, counted and written off
// the loop, and judged there after its screener when the site has one): the page gets the same
// bytes of the model's answer, and the history the same counts.
TEST_F(PublicAppTest, LargeQuestionsAndAnswersAreAnsweredAndCountedAsSmallOnes) {
  serve();
  for (const std::size_t pieces : {std::size_t{1}, std::size_t{1} << 17})
    for (const std::string &site : {siteA, std::string("https://ask.test")}) {
      SCOPED_TRACE(std::to_string(pieces) + " from " + site);
      std::string asked, content = R"({"t":")";
      for (std::size_t i = 0; i < pieces; ++i) {
        asked += "ab \\u00e9\\n\\u4e2d "; // "ab é", a line feed, "中 ": 7 characters
        content += "xy\u00e9\\n\u4e2d";   // 6 characters in 9 bytes
      }
      content += R"("})";
      ollamaContent = content;
      const std::size_t before = history().size();
      const Reply reply = call("POST", "/v1/ask", site, questionAbout(asked));
      ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
      std::string expected = R"({"content":)";
      llm::writeJsonString(expected, content);
      EXPECT_TRUE(reply.body == expected + "}") << reply.body.substr(0, 200);
      EXPECT_EQ(
          kindsAfter(before),
          (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));
      const auto finished = std::get<RequestFinished>(history().back());
      EXPECT_EQ(finished.asked, static_cast<std::int64_t>(7 * pieces));
      EXPECT_EQ(finished.answered, static_cast<std::int64_t>(6 * pieces + 8));
    }
}

// The bytes of a question's answer as a page receives them: the status line, the headers in
// their order, the length and the body, the same on a connection kept open and on the one that
// asks to close; a body sent in pieces, and a chunked one, are read whole.
TEST_F(PublicAppTest, AQuestionsAnswerHasTheSameBytesEveryTime) {
  serve();
  const std::string head = "POST /v1/ask HTTP/1.1\r\n" + hostLine() + "Origin: " + siteA +
                           "\r\nContent-Type: application/json\r\n";
  const std::string sized = head + "Content-Length: " + std::to_string(question.size()) + "\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < question.size(); at += 40) {
    const std::string piece = question.substr(at, 40);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string raw = testing::exchangeBytes(
      port, sized + "\r\n" + question + sized + "\r\n" + question + chunked, 20);
  const std::string headers =
      "HTTP/1.1 200 \r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: "
      "https://a.test\r\nVary: Origin\r\nAccess-Control-Allow-Headers: content-type\r\n"
      "Access-Control-Allow-Methods: GET, POST\r\nAccess-Control-Allow-Private-Network: true\r\n"
      "Content-Length: 23\r\n";
  const std::string body = R"({"content":"{\"a\":2}"})";
  const std::string answer = headers + "\r\n" + body;
  const std::string closing = headers + "Connection: close\r\n\r\n" + body;
  EXPECT_EQ(raw, answer + answer + closing);
}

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

TEST_F(PublicAppTest, AQuestionWhoseBackendFailsIsFinishedOnceWithTheFailure) {
  serve();
  backendFails = true;
  Reply reply = call("POST", "/v1/ask", siteA, question);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("kind":"http-status")"), std::string::npos) << reply.body;
  auto finished = std::get<RequestFinished>(history().back());
  EXPECT_EQ(finished.outcome, Outcome{Failed{"http-status"}});
  EXPECT_EQ(finished.answered, 0);

  providerThrows = true;
  const std::size_t before = history().size();
  reply = call("POST", "/v1/ask", siteA, question);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(kindsAfter(before),
            (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));
  finished = std::get<RequestFinished>(history().back());
  EXPECT_EQ(finished.outcome, Outcome{Failed{"exception"}});
  EXPECT_EQ(finished.asked, 8);
}

// Memory runs out for a question's finish once its model has answered: the finish is tried again
// until memory comes back, the page is told only after its one line is written, and a server that
// stops meanwhile ends without waiting for it.
TEST_F(PublicAppTest, AFinishThatMemoryRunsOutForIsRecordedOnceItComesBack) {
  serve();
  std::atomic<int> refused = 0;
  (void)machine->submitJob<int>([&](const Log &log, const Machine::StatePtr &state) {
    setStagingHook(log, [&] {
      if (memoryGone) {
        ++refused;
        throw std::bad_alloc();
      }
    });
    return Machine::Done<int>{0, state, {}};
  });
  memoryGoesWhenAsked = true;
  const auto askUntilRefused = [&](int times) {
    refused = 0;
    auto page =
        std::async(std::launch::async, [&] { return call("POST", "/v1/ask", siteA, question); });
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         refused < times && std::chrono::steady_clock::now() < end &&
         page.wait_for(0s) != std::future_status::ready;)
      std::this_thread::sleep_for(5ms);
    return page;
  };
  const auto finishes = [&] {
    return std::ranges::count_if(
        history(), [](const Event &e) { return std::holds_alternative<RequestFinished>(e); });
  };

  const std::size_t before = history().size();
  auto page = askUntilRefused(4);
  ASSERT_GE(refused, 4);
  EXPECT_NE(page.wait_for(0s), std::future_status::ready) << "answered before its finish";
  EXPECT_EQ(finishes(), 0);
  memoryGone = false;
  const Reply reply = page.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"error":{"kind":"transport","message":"The answer did not fit in memory."}})");
  EXPECT_EQ(kindsAfter(before),
            (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));

  auto left = askUntilRefused(2);
  ASSERT_GE(refused, 2);
  server->stop();
  auto ended = std::async(std::launch::async, [this] { serving.join(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the server waits for a finish";
  ended.wait();
  server.reset();
  (void)left.get();
  EXPECT_EQ(finishes(), 1);
}

TEST_F(PublicAppTest, ListsTheSitesBackendsAndTheirModels) {
  serve();
  const Reply backends = call("GET", "/v1/backends?x=1", siteA);
  EXPECT_EQ(backends.status, 200);
  EXPECT_EQ(backends.body, R"({"backends":[{"keepsConversation":false,"label":"ollama"}],)"
                           R"("protocol":1})");
  const Reply models = call("GET", "/v1/models/ollama", siteA);
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.body, R"({"models":[{"details":[],"name":"m1"}]})");
  const Reply preflight = call("OPTIONS", "/v1/ask", siteA);
  EXPECT_EQ(preflight.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(preflight.header("Content-Type"), std::nullopt);
}

struct Refused {
  std::string name;
  std::string request; // without the Host line when it starts with "!"
  int status;
  std::string body;
  std::optional<std::string> recorded; // the kind of the one event it leaves
};

TEST_F(PublicAppTest, EachRefusalHasItsStatusSentenceAndRecord) {
  PartialLimits limits;
  limits.setBody = 300;
  serve(limits);
  const std::string host = hostLine();
  const auto post = [&](std::string_view site, const std::string &body) {
    return "POST /v1/ask HTTP/1.1\r\n" + host + "Origin: " + std::string(site) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<Refused> cases{
      {"bad host",
       "GET /v1/backends HTTP/1.1\r\nHost: localhost.:" + std::to_string(port) +
           "\r\nOrigin: https://a.test\r\n\r\n",
       403, "Not a loopback name.", "attempt-refused"},
      {"no host and no origin", "GET /v1/backends HTTP/1.0\r\n\r\n", 403, "Not a loopback name.",
       "attempt-refused"},
      {"no origin", "GET /nowhere HTTP/1.1\r\n" + host + "\r\n", 403,
       "A request from a page carries its origin.", "attempt-refused"},
      {"origin with a path",
       "GET /v1/backends HTTP/1.1\r\n" + host + "Origin: https://a.test/x\r\n\r\n", 403,
       "That is not an origin.", "attempt-refused"},
      {"origin not UTF-8",
       "GET /v1/backends HTTP/1.1\r\n" + host + "Origin: https://\xc0\xaf.test\r\n\r\n", 403,
       "That is not an origin.", "attempt-refused"},
      {"unknown site",
       "OPTIONS /v1/backends HTTP/1.1\r\n" + host + "Origin: https://other.test\r\n\r\n", 403,
       "This gateway does not know this site.", "attempt-refused"},
      {"no such path", "GET /v1/backends/ HTTP/1.1\r\n" + host + "Origin: https://a.test\r\n\r\n",
       404, "No such path.", std::nullopt},
      {"model list of an unknown backend",
       "GET /v1/models/nope HTTP/1.1\r\n" + host + "Origin: https://a.test\r\n\r\n", 404,
       "No such backend.", std::nullopt},
      {"model list of a backend not granted",
       "GET /v1/models/claude HTTP/1.1\r\n" + host + "Origin: https://a.test\r\n\r\n", 403,
       "This site may not use that backend.", std::nullopt},
      {"unknown backend", post(siteA, questionAbout("hi", "nope")), 404,
       R"({"error":{"message":"No backend called nope."}})", std::nullopt},
      {"not granted", post(siteA, questionAbout("hi", "claude")), 403,
       R"({"error":{"message":"This site may not use that backend."}})", "request-refused"},
      {"too large", post(siteA, questionAbout(std::string(300, 'x'))), 413,
       "The question is too large.", std::nullopt},
  };
  for (const Refused &c : cases) {
    const std::size_t before = history().size();
    // Every case asks the server to close the connection after its answer.
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    const Reply reply = sendTo(port, request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    const bool fromIntake = c.recorded && c.status == 403 && c.body.front() != '{';
    // Only the known site's answers carry the cross-origin headers.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").has_value(), !fromIntake) << c.name;
    EXPECT_EQ(kindsAfter(before),
              c.recorded ? std::vector<std::string>{*c.recorded} : std::vector<std::string>{})
        << c.name;
  }
  EXPECT_TRUE(asks.empty());
}

TEST_F(PublicAppTest, AHistoryThatCannotBeWrittenGetsThe503Only) {
  serve();
  std::filesystem::remove(historyPath);
  std::filesystem::create_directory(historyPath);
  for (const std::string &site : {std::string("https://a.test/x"), siteA}) {
    const Reply reply = call("POST", "/v1/ask", site, question);
    EXPECT_EQ(reply.status, 503) << site;
    EXPECT_EQ(reply.body, "This gateway cannot record what it does just now, so it does nothing.");
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin").has_value());
  }
  EXPECT_TRUE(asks.empty());
}

TEST_F(PublicAppTest, AQuestionThePolicyAsksAboutRunsOnceThePersonAllowsIt) {
  serve();
  Subscription events = machine->subscribeEvents();
  auto person = std::async(std::launch::async, [&] {
    for (;;) {
      SharedEvent event = events.nextUntil(std::chrono::steady_clock::now() + 10s);
      if (!event)
        return false;
      if (const auto *judged = std::get_if<RequestJudged>(event.get())) {
        EXPECT_EQ(judged->ruling, Ruling::Asked);
        runOnMachine(*machine, cmd::Answer{utcFromClock(std::chrono::system_clock::now()),
                                           Ref{"r-deadbeef"}, AskAnswer::AskAllowed});
        return true;
      }
    }
  });
  const std::size_t before = history().size();
  const Reply reply = call("POST", "/v1/ask", "https://ask.test", questionAbout("my password"));
  EXPECT_TRUE(person.get());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"request-admitted", "request-asked",
                                                          "ask-answered", "request-finished"}));
}

TEST_F(PublicAppTest, AQuestionNobodyAnswersLapsesAndIsDeclined) {
  PartialLimits limits;
  limits.setAsk = Duration::fromPicoseconds(50'000'000'000); // 50 ms
  serve(limits);
  const std::size_t before = history().size();
  const Reply reply = call("POST", "/v1/ask", "https://ask.test", questionAbout("my password"));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"error":{"message":"This gateway's policy declined the request )"
                        R"((reference r-deadbeef)."}})");
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"request-admitted", "request-asked",
                                                          "ask-answered", "request-finished"}));
  const auto events = history();
  EXPECT_EQ(std::get<AskAnswered>(events[events.size() - 2]).answer, AskAnswer::AskLapsed);
  const auto finished = std::get<RequestFinished>(events.back());
  EXPECT_EQ(finished.outcome, Outcome{Failed{"declined"}});
  EXPECT_EQ(finished.asked, 0);
  EXPECT_TRUE(asks.empty());
}

TEST_F(PublicAppTest, AnUnlistedSiteAsksForAccessAndAWaitingLookEndsWithTheLapse) {
  PartialLimits limits;
  limits.setPending = Duration::fromPicoseconds(200'000'000'000); // 200 ms
  serve(limits);
  const std::string site = "https://new.test";
  const std::size_t before = history().size();
  const Reply asked = call("POST", "/v1/access", site, R"({"backends":["ollama","nope"]})");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.header("Access-Control-Allow-Origin"), site);
  EXPECT_EQ(asked.body, R"({"gateway":{"condition":"serving","name":"marrowvane-gateway",)"
                        R"("protocol":1,"version":")" +
                            std::string(programVersion) +
                            R"("},"offered":[{"label":"ollama","standing":"waiting"},)"
                            R"({"label":"claude","standing":"unasked"}]})");
  EXPECT_EQ(kindsAfter(before), std::vector<std::string>{"access-requested"});

  const Reply waited = call("GET", "/v1/access?wait", site);
  EXPECT_EQ(waited.status, 200);
  EXPECT_NE(waited.body.find(R"({"label":"ollama","standing":"unasked"})"), std::string::npos)
      << waited.body;
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"access-requested", "access-lapsed"}));

  const Reply none = call("POST", "/v1/access", site, R"({"backends":["nope"]})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "None of those backends is on offer.");
  const Reply badPower = call("GET", "/v1/access?wait&power=", site);
  EXPECT_EQ(badPower.status, 400);
  EXPECT_EQ(badPower.body, "That is not a power: ");
}

TEST_F(PublicAppTest, StoppingTheWaitsDeclinesAWaitingQuestion) {
  serve();
  auto waiting = std::async(std::launch::async, [&] {
    return call("POST", "/v1/ask", "https://ask.test", questionAbout("my password"));
  });
  Subscription events = machine->subscribeEvents();
  while (kindsAfter(0).back() != "request-asked")
    (void)events.nextUntil(std::chrono::steady_clock::now() + 100ms);
  stopWaits.request_stop();
  EXPECT_EQ(waiting.get().status, 403);
  EXPECT_EQ(kindsAfter(0).back(), "request-finished");
  EXPECT_EQ(std::get<RequestFinished>(history().back()).outcome, Outcome{Failed{"declined"}});
}

// Entries of a folder of /proc/self: the process's threads or its descriptors.
std::size_t countOf(const char *folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator{}));
}

// Waits (a while at most) until the count is back at most at the mark.
bool settlesAt(const char *folder, std::size_t mark) {
  for (int i = 0; i < 200 && countOf(folder) > mark; ++i)
    std::this_thread::sleep_for(10ms);
  return countOf(folder) <= mark;
}

TEST_F(PublicAppTest, AbortedAccessWaitsHoldNothingAndStopNothing) {
  serve();
  const std::string waiting = "https://new.test";
  ASSERT_EQ(call("POST", "/v1/access", waiting, R"({"backends":["ollama"]})").status, 200);
  // The workers are up, and each of the server's loops (at most 16; connections go to them in
  // turn) has its kept connection to the backend.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(call("POST", "/v1/ask", siteA, question).status, 200);
  const std::size_t threads = countOf("/proc/self/task");
  const std::size_t descriptors = countOf("/proc/self/fd");

  const std::string look =
      "GET /v1/access?wait HTTP/1.1\r\n" + hostLine() + "Origin: " + waiting + "\r\n\r\n";
  for (int round = 0; round < 5; ++round) {
    std::vector<int> open;
    for (int i = 0; i < 6; ++i)
      open.push_back(testing::sendAndKeepOpen(port, look));
    std::this_thread::sleep_for(20ms);
    // An allowed site's questions are answered meanwhile.
    EXPECT_EQ(call("POST", "/v1/ask", siteA, question).status, 200);
    for (const int fd : open)
      ::close(fd);
  }
  EXPECT_TRUE(settlesAt("/proc/self/task", threads)) << countOf("/proc/self/task") << " threads";
  EXPECT_TRUE(settlesAt("/proc/self/fd", descriptors)) << countOf("/proc/self/fd") << " fds";

  // A wait still open when the server stops ends with it, and the stop does not linger.
  const int last = testing::sendAndKeepOpen(port, look);
  std::this_thread::sleep_for(20ms);
  const auto stopping = std::chrono::steady_clock::now();
  server->stop();
  serving.join();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  ::close(last);
}

TEST_F(PublicAppTest, AQuestionWhosePageGoesWhileThePersonIsAskedLapsesAndIsDeclined) {
  serve(); // the person would be given two minutes
  Subscription events = machine->subscribeEvents();
  const std::size_t before = history().size();
  const std::string body = questionAbout("my password");
  const int page = testing::sendAndKeepOpen(
      port, "POST /v1/ask HTTP/1.1\r\n" + hostLine() +
                "Origin: https://ask.test\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  const auto seen = [&](std::string_view kind) {
    for (;;) {
      SharedEvent event = events.nextUntil(std::chrono::steady_clock::now() + 20s);
      if (!event)
        return false;
      if (kindWord(eventKind(*event)) == kind)
        return true;
    }
  };
  ASSERT_TRUE(seen("request-asked"));
  ::close(page);
  ASSERT_TRUE(seen("request-finished"));
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"request-admitted", "request-asked",
                                                          "ask-answered", "request-finished"}));
  const auto recorded = history();
  EXPECT_EQ(std::get<AskAnswered>(recorded[recorded.size() - 2]).answer, AskAnswer::AskLapsed);
  EXPECT_EQ(std::get<RequestFinished>(recorded.back()).outcome, Outcome{Failed{"declined"}});
  EXPECT_TRUE(asks.empty());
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
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(asksMutex);
      if (!asks.empty())
        break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The routes that do not ask a backend answer meanwhile.
  EXPECT_EQ(call("GET", "/v1/backends", siteA).status, 200);
  EXPECT_EQ(call("GET", "/v1/models/ollama", siteA).status, 200);
  EXPECT_EQ(call("GET", "/v1/access", "https://new.test").status, 200);

  // Pages that go stop their backend calls, running or waiting: each is finished once.
  for (const int fd : pages)
    ::close(fd);
  const auto finished = [&] {
    std::size_t n = 0;
    for (const std::string &kind : kindsAfter(before))
      n += kind == "request-finished";
    return n;
  };
  for (int i = 0; i < 1000 && finished() < pages.size(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished(), pages.size());
  const auto events = history();
  for (std::size_t i = before; i < events.size(); ++i) {
    if (const auto *done = std::get_if<RequestFinished>(&events[i])) {
      EXPECT_EQ(done->outcome, Outcome{Failed{"transport"}});
    }
  }
}

// A site whose credentialed model server never answers, asked many questions and listings at
// once by pages that keep their connections open, holds up no other site: a credentialed
// question, a screened one, an agent's and a listing of another site are answered meanwhile,
// however many workers the machine gives the pool. The pages that go stop their calls.
class SlowSiteTest : public PublicAppTest {
protected:
  void SetUp() override {
    PublicAppTest::SetUp();
    ::setenv("MV_PUBLIC_TEST_KEY", "sk-public-test", 1);
  }

  // Site A may use "slow" only; site B "keyed", the screened "ollama" and "claude".
  Config slowSiteConfig() {
    Config c = config();
    const auto keyed = [](std::string label, std::uint16_t at) {
      return BackendSpec{
          BackendLabel{std::move(label)},
          llm::ServerBackend{llm::ServerEndpoint{
              llm::Protocol::OpenAIChat, "http://127.0.0.1:" + std::to_string(at) + "/v1",
              llm::CredentialRef{llm::FromEnv{"MV_PUBLIC_TEST_KEY"}}, std::nullopt, std::nullopt}}};
    };
    c.cfgBackends.push_back(keyed("slow", slow.port()));
    c.cfgBackends.push_back(keyed("keyed", backend.port()));
    const auto grant = [](std::string label, std::string scope) {
      return Grant{BackendLabel{std::move(label)}, ScopeName{std::move(scope)}, std::nullopt,
                   std::nullopt};
    };
    c.cfgSites[0].siteGrants = {grant("slow", "strict")};
    c.cfgSites.push_back(
        Site{origin(siteB),
             {grant("keyed", "strict"), grant("ollama", "careful"), grant("claude", "strict")},
             false,
             std::nullopt});
    return c;
  }

  std::string pageRequest(const std::string &method, const std::string &target,
                          const std::string &site, const std::string &body = {}) const {
    return method + " " + target + " HTTP/1.1\r\n" + hostLine() + "Origin: " + site +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Waits until the slow server has been asked `n` times.
  bool slowAsked(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (slowAsks.load() >= n)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  const std::string siteB = "https://b.test";
  std::atomic<std::size_t> slowAsks = 0;
  FakeModelServer slow{[this](const ServerRequest &) {
    ++slowAsks;
    ServerAnswer silent;
    silent.hang = true; // until the gateway closes the connection
    return silent;
  }};
};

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
    std::size_t n = 0;
    for (const auto &event : history())
      if (const auto *done = std::get_if<RequestFinished>(&event);
          done && done->backend == BackendLabel{"slow"}) {
        EXPECT_EQ(done->outcome, Outcome{Failed{"transport"}});
        ++n;
      }
    return n;
  };
  for (int i = 0; i < 1000 && slowFinished() < 16; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slowFinished(), 16u);
  EXPECT_GT(history().size(), before);
}

// Serve's orderly end does not wait for a listing that its backend never answers, nor for a
// question: both are stopped.
TEST_F(SlowSiteTest, StoppingTheServerStopsAListingAndAQuestionInFlight) {
  serveWith(slowSiteConfig());
  const int listing = testing::sendAndKeepOpen(port, pageRequest("GET", "/v1/models/slow", siteA));
  const int asking = testing::sendAndKeepOpen(
      port, pageRequest("POST", "/v1/ask", siteA, questionAbout("Wait.", "slow")));
  ASSERT_TRUE(slowAsked(2));
  server->stop();
  auto ended = std::async(std::launch::async, [this] { serving.join(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  ended.wait();
  server.reset();
  ::close(listing);
  ::close(asking);
}

// Model screeners ask their servers on the loop too: one that answers gives its scores, one whose
// server never answers is stopped at its own time limit and found timed out, and the question
// goes on to its backend.
TEST_F(SlowSiteTest, ModelScreenersAskOnTheLoopAndOneThatHangsTimesOut) {
  Config c = slowSiteConfig();
  const CategoryTexts secrets{{Category{"secret"}, "Secrets."}};
  c.cfgScreeners["classifier"] =
      ModelSpec{BackendLabel{"keyed"}, "m1", secrets, false, 5, std::nullopt, OnError::PassOnError};
  c.cfgScreeners["stuck"] =
      ModelSpec{BackendLabel{"slow"}, "m1", secrets, false, 1, std::nullopt, OnError::PassOnError};
  c.cfgPolicies["models"] =
      Policy{{},
             {PolicyRule{Rule{"classifier", Category{"secret"}, Score{0.9}, Action::Block}},
              PolicyRule{Rule{"stuck", Category{"secret"}, Score{0.9}, Action::Block}}},
             {}};
  c.cfgScopes[ScopeName{"models"}] = Scope{{}, std::string("models")};
  c.cfgSites.push_back(
      Site{origin("https://c.test"),
           {Grant{BackendLabel{"ollama"}, ScopeName{"models"}, std::nullopt, std::nullopt}},
           false,
           std::nullopt});
  serveWith(c);
  const Reply reply = call("POST", "/v1/ask", "https://c.test", questionAbout("Hi."));
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  std::optional<Findings> found;
  for (const auto &event : history())
    if (const auto *judged = std::get_if<RequestJudged>(&event))
      found = judged->screening.screeningFindings;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->foundScores,
            (Scores{{ScoreKey{"classifier", Category{"secret"}}, Score{0.25}}}));
  EXPECT_EQ(found->foundFailed, (std::vector<Failure>{{"stuck", "timed-out"}}));
}

// A model server that reads what it is sent and never answers; it counts the connections that
// brought a request, and those of them that the gateway has closed.
class SilentServer {
public:
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
  std::size_t asked() const { return asked_; }
  std::size_t closed() const { return closed_; }

private:
  void hold(int connection) {
    bool asking = false;
    char bytes[4096];
    while (server_.readable(connection)) {
      if (::recv(connection, bytes, sizeof bytes, 0) > 0) {
        if (!asking)
          ++asked_;
        asking = true;
        continue;
      }
      if (asking)
        ++closed_;
      return;
    }
  }

  std::atomic<std::size_t> asked_ = 0, closed_ = 0;
  llm::testing::RawServer server_{[this](int connection) { hold(connection); }}; // last
};

// An agent's run that leaves its process number in the folder and waits until it is stopped
// (`RunStopped`, its child ended); killed from outside, it answers.
llm::AskOutcome sleepingAgent(const std::string &folder) {
  const llm::Invocation sleeper{
      "sh", llm::textArguments({"-c", "echo $$ > " + folder + "/$$; exec sleep 600"}), "", folder};
  (void)llm::runInvocation(600, sleeper);
  return llm::AskOutcome{llm::Decoded{R"({"a":4})", std::nullopt, std::nullopt}};
}

// The agents' process numbers that the folder holds.
std::vector<pid_t> agentsIn(const std::string &folder) {
  std::vector<pid_t> pids;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    pids.push_back(std::stoi(entry.path().filename().string()));
  return pids;
}

// Whether the process has ended (gone, or a zombie not yet reaped) within 10 s.
bool processEnds(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (::kill(pid, 0) != 0 || !std::getline(stat, line) || line.find(") Z") != std::string::npos)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits up to 10 s for the condition; whether it held.
template <class F> bool soon(F holds) {
  for (int i = 0; i < 1000; ++i) {
    if (holds())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

class ScreenersAndRunsTest : public SlowSiteTest {
protected:
  void SetUp() override {
    SlowSiteTest::SetUp();
    runs = root + "/runs";
    std::filesystem::create_directories(runs);
  }

  // The configuration with a site "https://c.test" asking "ollama" under a policy that blocks on
  // each of the model screeners given (named after their backends).
  Config screenedBy(Config c, const std::vector<std::string> &backends, std::int64_t wait) {
    Policy policy;
    for (const std::string &backend : backends) {
      c.cfgScreeners[backend + "-screener"] =
          ModelSpec{BackendLabel{backend},
                    "m1",
                    {{Category{"secret"}, "Secrets."}},
                    true, // an agent's run may send text off this machine
                    wait,
                    std::nullopt,
                    OnError::PassOnError};
      policy.policyRules.push_back(
          PolicyRule{Rule{backend + "-screener", Category{"secret"}, Score{0.9}, Action::Block}});
    }
    c.cfgPolicies["screened"] = policy;
    c.cfgScopes[ScopeName{"screened"}] = Scope{{}, std::string("screened")};
    c.cfgSites.push_back(
        Site{origin(siteC),
             {Grant{BackendLabel{"ollama"}, ScopeName{"screened"}, std::nullopt, std::nullopt}},
             false,
             std::nullopt});
    return c;
  }

  static BackendSpec server(std::string label, std::uint16_t at,
                            std::optional<llm::CredentialRef> key) {
    return BackendSpec{
        BackendLabel{std::move(label)},
        llm::ServerBackend{llm::ServerEndpoint{llm::Protocol::OpenAIChat,
                                               "http://127.0.0.1:" + std::to_string(at) + "/v1",
                                               std::move(key), std::nullopt, std::nullopt}}};
  }

  std::optional<Findings> lastFindings() {
    std::optional<Findings> found;
    for (const auto &event : history())
      if (const auto *judged = std::get_if<RequestJudged>(&event))
        found = judged->screening.screeningFindings;
    return found;
  }

  const std::string siteC = "https://c.test";
  std::string runs;
};

// A model screener whose backend's key comes from a command and whose server never answers is
// stopped at its own time limit, the command having given its key: found timed out, and the
// question and serve go on.
TEST_F(ScreenersAndRunsTest, AScreenerWhoseKeyComesFromACommandTimesOutAndServeGoesOn) {
  Config c = slowSiteConfig();
  c.cfgBackends.push_back(
      server("commanded", slow.port(), llm::CredentialRef{llm::FromCommand{"echo sk-command"}}));
  serveWith(screenedBy(c, {"commanded"}, 1));
  const auto asking = std::chrono::steady_clock::now();
  Reply reply = call("POST", "/v1/ask", siteC, questionAbout("Hi."));
  EXPECT_LT(std::chrono::steady_clock::now() - asking, 5s); // its wait is 1 s
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  EXPECT_EQ(slowAsks.load(), 1u); // with the command's key
  const std::optional<Findings> found = lastFindings();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->foundFailed, (std::vector<Failure>{{"commanded-screener", "timed-out"}}));
  reply = call("POST", "/v1/ask", siteC, questionAbout("Again."));
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
}

// A page that goes stops its screeners as it stops its question's call: a model screener's
// server sees its connection closed, and an agent screener's run ends, long before their waits.
TEST_F(ScreenersAndRunsTest, APageThatGoesStopsItsScreeners) {
  SilentServer silent;
  Config c = slowSiteConfig();
  c.cfgBackends.push_back(server("silent", silent.port(), std::nullopt));
  agent = [this](const Workplace &place) -> std::optional<llm::AskOutcome> {
    if (!std::holds_alternative<ScreeningPlace>(place))
      return std::nullopt;
    return sleepingAgent(runs);
  };
  serveWith(screenedBy(c, {"silent", "claude"}, 60));
  const int page =
      testing::sendAndKeepOpen(port, pageRequest("POST", "/v1/ask", siteC, questionAbout("Hi.")));
  ASSERT_TRUE(soon([&] { return silent.asked() == 1 && agentsIn(runs).size() == 1; }));
  std::this_thread::sleep_for(100ms); // the agent's number is written
  const pid_t screening = agentsIn(runs).front();
  const auto going = std::chrono::steady_clock::now();
  ::close(page);
  EXPECT_TRUE(soon([&] { return silent.closed() == 1; }));
  EXPECT_TRUE(processEnds(screening));
  EXPECT_LT(std::chrono::steady_clock::now() - going, 10s); // their waits are 60 s
}

// Agent runs are bounded, yet one site whose runs fill the pool holds up no other site's: while
// site A's agents hold every run (three times the bound asked, the rest waiting), site B's agent
// question starts beyond the bound and is answered, as are its listing of an agent's models, its
// question to a model server whose key comes from a command (a lane of its own), and site C's
// question screened by an agent. When the pages go, every agent ends and every question is
// finished once, those still waiting at once.
TEST_F(ScreenersAndRunsTest, OneSitesLongRunsHoldUpNoOtherSitesAndEndWithTheirPages) {
  Config c = slowSiteConfig();
  const auto grant = [](std::string label) {
    return Grant{BackendLabel{std::move(label)}, ScopeName{"strict"}, std::nullopt, std::nullopt};
  };
  c.cfgSites[0].siteGrants.push_back(grant("claude"));
  c.cfgBackends.push_back(
      server("commanded", backend.port(), llm::CredentialRef{llm::FromCommand{"echo sk-command"}}));
  c.cfgSites.back().siteGrants.push_back(grant("commanded")); // site B's
  agentRuns = 2;
  std::mutex startsMutex;
  std::vector<std::string> starts; // the sites of the agents' runs, as they started
  agent = [&](const Workplace &place) -> std::optional<llm::AskOutcome> {
    const auto *site = std::get_if<SitePlace>(&place);
    const bool fromA = site && site->origin == origin(siteA);
    {
      const std::lock_guard lock(startsMutex);
      starts.push_back(fromA ? "A" : site ? "B" : "screener");
    }
    if (!site)
      return llm::AskOutcome{llm::Decoded{R"({"secret":0.25})", std::nullopt, std::nullopt}};
    if (!fromA)
      return std::nullopt; // answers at once
    return sleepingAgent(runs);
  };
  serveWith(screenedBy(c, {"claude"}, 60));
  std::vector<int> pages;
  for (int i = 0; i < 6; ++i)
    pages.push_back(testing::sendAndKeepOpen(
        port, pageRequest("POST", "/v1/ask", siteA, questionAbout("Wait.", "claude"))));
  ASSERT_TRUE(soon([&] { return agentsIn(runs).size() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agentsIn(runs).size(), 2u);

  EXPECT_EQ(call("POST", "/v1/ask", siteB, questionAbout("Hi.", "claude")).body,
            R"({"content":"{\"a\":3}"})");
  EXPECT_EQ(call("GET", "/v1/models/claude", siteB).status, 200);
  EXPECT_EQ(call("POST", "/v1/ask", siteB, questionAbout("Hi.", "commanded")).body,
            R"({"content":"{\"a\":1}"})");
  EXPECT_EQ(call("POST", "/v1/ask", siteC, questionAbout("Hi.")).body,
            R"({"content":"{\"a\":2}"})");
  const std::optional<Findings> found = lastFindings();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->foundFailed.empty());
  EXPECT_EQ(agentsIn(runs).size(), 2u); // A's others still wait their turn
  {
    const std::lock_guard lock(startsMutex);
    EXPECT_EQ(starts, (std::vector<std::string>{"A", "A", "B", "screener"}));
  }

  for (const int fd : pages)
    ::close(fd);
  const auto finishedOfA = [&] {
    std::size_t n = 0;
    for (const auto &event : history())
      if (const auto *done = std::get_if<RequestFinished>(&event);
          done && done->origin == origin(siteA))
        ++n;
    return n;
  };
  EXPECT_TRUE(soon([&] { return finishedOfA() == pages.size(); }));
  EXPECT_EQ(finishedOfA(), pages.size());
  for (const pid_t pid : agentsIn(runs))
    EXPECT_TRUE(processEnds(pid)) << pid;
}

// A listing that runs no program (claude's fixed list) is answered at once while every run thread
// and all the room beyond the bound are held; one that runs a program (codex's) waits its turn.
TEST_F(ScreenersAndRunsTest, AListingThatRunsNoProgramIsAnsweredWhileEveryRunIsHeld) {
  Config c = slowSiteConfig();
  c.cfgBackends.push_back(
      BackendSpec{BackendLabel{"codex"}, llm::CliBackend{llm::LlmCli::CodexCli}});
  const std::vector<llm::Power> running{readAnywhere,
                                        llm::Power{llm::CliTool::RunCommands, llm::Anywhere{}}};
  c.cfgScopes[ScopeName{"running"}] = Scope{running, "open"};
  const llm::Profile codex = llm::codexProfile(running);
  c.cfgSites.back().siteGrants.push_back( // site B's
      Grant{BackendLabel{"codex"}, ScopeName{"running"},
            llm::ProfileRef{codex.profileId, codex.profileVersion, codex.profilePower},
            std::nullopt});
  std::vector<std::string> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back("https://hold" + std::to_string(i) + ".test");
    c.cfgSites.push_back(
        Site{origin(holders.back()),
             {Grant{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt}},
             false,
             std::nullopt});
  }
  agentRuns = 1; // and a site's first beyond it, up to 4 in all
  agent = [&](const Workplace &) -> std::optional<llm::AskOutcome> { return sleepingAgent(runs); };
  serveWith(c);
  std::vector<int> pages;
  for (const std::string &site : holders)
    pages.push_back(testing::sendAndKeepOpen(
        port, pageRequest("POST", "/v1/ask", site, questionAbout("Wait.", "claude"))));
  ASSERT_TRUE(soon([&] { return agentsIn(runs).size() == holders.size(); }));

  const Reply claude = call("GET", "/v1/models/claude", siteB);
  EXPECT_EQ(claude.status, 200);
  EXPECT_NE(claude.body.find(R"("models":[)"), std::string::npos) << claude.body;
  const int listing =
      testing::sendAndKeepOpen(port, "GET /v1/models/codex HTTP/1.1\r\n" + hostLine() +
                                         "Origin: " + siteB + "\r\nConnection: close\r\n\r\n");
  pollfd answer{listing, POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 500), 0); // no answer while every run is held

  for (const int fd : pages)
    ::close(fd);
  EXPECT_EQ(testing::readUntilClosed(listing).rfind("HTTP/1.1 200 ", 0), 0u);
  for (const pid_t pid : agentsIn(runs))
    EXPECT_TRUE(processEnds(pid)) << pid;
}

// A screener's wait counts from when the screening began, its turn in the queue included: a site
// that holds a run already, while another's runs fill the pool, has its agent screener's run wait
// its turn, and the screener is timed out at its wait, not once a run frees.
TEST_F(ScreenersAndRunsTest, AnAgentScreenersWaitCountsItsTurnInTheQueue) {
  Config c = slowSiteConfig();
  c.cfgSites[0].siteGrants.push_back(
      Grant{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt});
  c = screenedBy(c, {"claude"}, 1);
  c.cfgSites.back().siteGrants.push_back(
      Grant{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt});
  agentRuns = 2;
  agent = [&](const Workplace &place) -> std::optional<llm::AskOutcome> {
    if (!std::holds_alternative<SitePlace>(place))
      return std::nullopt; // a screener that ran too late would answer at once
    return sleepingAgent(runs);
  };
  serveWith(c);
  std::vector<int> pages;
  const auto holdRun = [&](const std::string &site, std::size_t agents) {
    pages.push_back(testing::sendAndKeepOpen(
        port, pageRequest("POST", "/v1/ask", site, questionAbout("Wait.", "claude"))));
    return soon([&] { return agentsIn(runs).size() == agents; });
  };
  ASSERT_TRUE(holdRun(siteA, 1));
  ASSERT_TRUE(holdRun(siteA, 2));
  ASSERT_TRUE(holdRun(siteC, 3)); // beyond the bound, as C had none running

  const auto asking = std::chrono::steady_clock::now();
  EXPECT_EQ(call("POST", "/v1/ask", siteC, questionAbout("Hi.")).body,
            R"({"content":"{\"a\":2}"})");
  EXPECT_LT(std::chrono::steady_clock::now() - asking, 5s); // its wait is 1 s
  const std::optional<Findings> found = lastFindings();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->foundFailed, (std::vector<Failure>{{"claude-screener", "timed-out"}}));
  for (const int fd : pages)
    ::close(fd);
  for (const pid_t pid : agentsIn(runs))
    EXPECT_TRUE(processEnds(pid)) << pid;
}

} // namespace
} // namespace gateway
