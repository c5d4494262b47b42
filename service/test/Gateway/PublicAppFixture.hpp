#pragma once

// A public API server over a machine in a temporary folder, with a fake model server as its
// backend, and the pages' requests to it: for the tests of the public API's routes and of each
// stage of a question.

#include "Gateway/PublicApp.hpp"

#include "../../../carriers/test/Fixtures/FakeModelServer.hpp"
#include "../../../carriers/test/Fixtures/RawServer.hpp"
#include "../Support/RawHttp.hpp"
#include "Gateway/Event/Time.hpp"
#include "Llm/Codex.hpp"
#include "MachineFixture.hpp"
#include "Posix/MemoryBudget.hpp"
#include "Program/Process.hpp"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gateway::testing_public {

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

// A reply as it came, read until the server closed the connection.
inline Reply replyOf(const std::string &raw) {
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

// One request on a fresh connection; the reply read until the server closes it.
inline Reply sendTo(std::uint16_t port, const std::string &bytes) {
  return replyOf(testing::exchangeBytes(port, bytes, 20));
}

inline const std::string siteA = "https://a.test";
inline const std::string question =
    R"({"backend":"ollama","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
    R"("messages":[{"role":"user","content":"Say a. é"}]})";

inline std::string questionAbout(std::string_view text, std::string_view backend = "ollama") {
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

  // A site that may ask the backend under the scope, and nothing else.
  static void grantOnly(Config &c, const std::string &site, const std::string &backend,
                        const std::string &scope) {
    c.cfgSites.push_back(
        Site{origin(site),
             {Grant{BackendLabel{backend}, ScopeName{scope}, std::nullopt, std::nullopt}},
             false,
             std::nullopt});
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
    grantOnly(c, "https://ask.test", "ollama", "careful");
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
    services.readTimeout = readTimeout;
    services.memory = &memory;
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

  // The questions finished in the history that `pick` picks.
  template <class Pick> std::size_t finishedWhere(Pick pick) {
    std::size_t n = 0;
    for (const auto &event : history())
      if (const auto *done = std::get_if<RequestFinished>(&event); done && pick(*done))
        ++n;
    return n;
  }

  // Runs in place of an agent when set; nothing: the stand-in's answer.
  std::function<std::optional<llm::AskOutcome>(const Workplace &)> agent;
  std::size_t agentRuns = 0; // the server's bound on agent runs; 0: the machine's
  std::optional<std::chrono::milliseconds> readTimeout; // the server's own when unset
  // The memory budget that the questions' bodies hold leases of, and the room it reads (none:
  // every body is let in).
  std::mutex roomMutex;
  std::optional<llm::MemoryRoom> memoryRoom;
  llm::MemoryBudget memory{[this] {
    std::lock_guard lock(roomMutex);
    return memoryRoom;
  }};
  // Holds all the room that bodies may take while it stands, and leaves none beside it: every
  // body after it is refused for want of memory, as the room is read then. Its end gives the
  // room back.
  struct RoomTakenUp {
    PublicAppTest *owner;
    llm::MemoryLease lease;
    ~RoomTakenUp() {
      lease.letGo();
      std::lock_guard lock(owner->roomMutex);
      owner->memoryRoom.reset();
    }
  };
  RoomTakenUp takeUpTheRoom() {
    constexpr std::uint64_t bytes = std::uint64_t{1} << 50;
    {
      std::lock_guard lock(roomMutex);
      memoryRoom = llm::MemoryRoom{llm::MemoryLimit::System, bytes + llm::memoryMarginBytes, 0};
    }
    llm::MemoryLease lease(memory, llm::MemoryCost{});
    EXPECT_TRUE(lease.reach(bytes));
    {
      std::lock_guard lock(roomMutex);
      memoryRoom = llm::MemoryRoom{llm::MemoryLimit::System, bytes + llm::memoryMarginBytes,
                                   bytes + llm::memoryMarginBytes};
    }
    return RoomTakenUp{this, std::move(lease)};
  }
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

// An agent's run that leaves its process number in the folder and waits until it is stopped
// (`RunStopped`, its child ended); killed from outside, it answers.
inline llm::AskOutcome sleepingAgent(const std::string &folder) {
  const llm::Invocation sleeper{
      "sh", llm::textArguments({"-c", "echo $$ > " + folder + "/$$; exec sleep 600"}), "", folder};
  (void)llm::runInvocation(600, sleeper);
  return llm::AskOutcome{llm::Decoded{R"({"a":4})", std::nullopt, std::nullopt}};
}

// The agents' process numbers that the folder holds.
inline std::vector<pid_t> agentsIn(const std::string &folder) {
  std::vector<pid_t> pids;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    pids.push_back(std::stoi(entry.path().filename().string()));
  return pids;
}

// Whether the process has ended (gone, or a zombie not yet reaped) within 10 s.
inline bool processEnds(pid_t pid) {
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
    grantOnly(c, siteC, "ollama", "screened");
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

} // namespace gateway::testing_public
