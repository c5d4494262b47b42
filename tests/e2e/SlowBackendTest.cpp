// One site's credentialed model server that never answers, asked many questions and listings
// through serve by pages that keep their connections open, and that site's agent that never ends,
// hold up no other site; serve's end stops them all.

#include "../../service/test/Support/RawHttp.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string key = "sk-e2e-slow";

// The label is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string questionTo(const std::string &backend) {
  return R"({"backend":")" + backend +
         R"(","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
         R"("messages":[{"role":"user","content":"Say a."}]})";
}

class SlowBackendThroughServe : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    // Handed to serve as TMPDIR, so the checks for staged and run folders look only at what this
    // test's process left.
    tmp = home / "tmp";
    fs::create_directories(tmp);
  }

  // A page's request; the connection stays open unless `close`.
  static std::string request(std::uint16_t port, const std::string &site, const std::string &method,
                             const std::string &target, const std::string &body, bool close) {
    // Origin is what tells one site's request from the other's. Content-Length is sent for an
    // empty body too, as 0.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: " + site + "\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
  }

  bool stagedFolderLeft() const { return stagedFolderIn(tmp); }

  fs::path tmp;
};

TEST_F(SlowBackendThroughServe, AnotherSiteIsAnsweredWhileOneSiteHangsAndTheEndStopsItAll) {
  // Atomic because the server's handler counts while the test thread polls. Declared before the
  // server, so it is destroyed after the server that refers to it.
  std::atomic<int> slowAsks = 0;
  llm::testing::FakeModelServer slow([&](const llm::testing::ServerRequest &) {
    ++slowAsks;
    llm::testing::ServerAnswer silent;
    silent.hang = true;
    return silent;
  });
  llm::testing::FakeModelServer keyed(openAIAnswering(R"({"a":2})"));
  llm::testing::FakeModelServer plain(openAIAnswering(R"({"b":3})"));
  const fs::path started = marks / "agent-started";
  // exec keeps the shell's process id, so the number written by echo is that of the sleep, which
  // the end of the test looks for.
  addProgram("codex", "echo $$ > " + started.string() + "\nexec sleep 600\n");
  // The slow and keyed backends take their credential from the environment and plain has none.
  // Site B's grant of plain names the careful policy, while its scope names open.
  writeFile(config, R"({"version": 1,
  "backends": [
    {"label": "slow", "protocol": "openai", "url": ")" +
                        slow.url("/v1") + R"(", "credential": {"env": "MV_E2E_KEY"}},
    {"label": "keyed", "protocol": "openai", "url": ")" +
                        keyed.url("/v1") + R"(", "credential": {"env": "MV_E2E_KEY"}},
    {"label": "plain", "protocol": "openai", "url": ")" +
                        plain.url("/v1") + R"("},
    {"label": "agent", "cli": "codex"}],
  "screeners": {"p": {"kind": "patterns", "categories": {"secret": ["password"]}}},
  "policies": {"open": {},
               "careful": {"rules": [{"screener": "p", "category": "secret", "threshold": 0.5,
                                      "action": "block"}]}},
  "scopes": {"strict": {"policy": "open"},
             "agents": {"rights": [{"tool": "Read"}, {"tool": "Write", "in": ["~/marks"]},
                                   {"tool": "Run"}], "policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "slow", "scope": "strict"}]},
            {"origin": "https://b.test", "grants": [{"backend": "keyed", "scope": "strict"},
                      {"backend": "plain", "scope": "strict", "policy": "careful"}]}]}
)");
  // The file grants site A the slow backend alone; this command is to add the agent, so the test
  // cannot go on if it fails.
  const Outcome allowed =
      run({"allow", "https://a.test", "--backend", "agent", "--with", marksPower, "--yes"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  std::vector<std::string> env = environment();
  env.push_back("MV_E2E_KEY=" + key);
  env.push_back("TMPDIR=" + tmp.string());
  Serving gateway(env);
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const std::uint16_t port = gateway.port;

  std::vector<int> pages;
  // Returns without reading an answer, and keeps the descriptor so that the connection is still
  // open when serve is stopped.
  const auto keepOpen = [&](const std::string &method, const std::string &target,
                            const std::string &body) {
    pages.push_back(gateway::testing::sendAndKeepOpen(
        port, request(port, "https://a.test", method, target, body, false)));
  };
  for (int i = 0; i < 16; ++i)
    keepOpen("POST", "/v1/ask", questionTo("slow"));
  for (int i = 0; i < 8; ++i)
    keepOpen("GET", "/v1/models/slow", "");
  keepOpen("POST", "/v1/ask", questionTo("agent"));
  // Waits at most 1000 × 10 ms, about 10 s, for both signs that site A's calls are in flight.
  for (int i = 0; i < 1000 && (slowAsks < 24 || !fs::exists(started)); ++i)
    std::this_thread::sleep_for(10ms);
  // 16 questions and 8 listings: each one has to reach the server, none held back behind the
  // others.
  EXPECT_EQ(slowAsks, 24);
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(stagedFolderLeft()); // the agent's schema, while it runs

  // Site B meanwhile; a few seconds each, so that a stalled answer fails the test.
  const auto siteB = [&](const std::string &method, const std::string &target,
                         const std::string &body) {
    return gateway::testing::exchangeBytes(
        port, request(port, "https://b.test", method, target, body, true), 5);
  };
  std::string got = siteB("POST", "/v1/ask", questionTo("keyed"));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // The model's answer is carried as a JSON string inside JSON, hence the escaped quotes.
  EXPECT_TRUE(got.ends_with(R"({"content":"{\"a\":2}"})")) << got;
  const auto asked = keyed.received();
  // back() on an empty list is undefined, so no request at all is compared as nullopt, which fails
  // against the expected header.
  EXPECT_EQ(asked.empty() ? std::nullopt : asked.back().header("Authorization"), "Bearer " + key);
  // Keyless, screened by the patterns screener first.
  got = siteB("POST", "/v1/ask", questionTo("plain"));
  EXPECT_TRUE(got.ends_with(R"({"content":"{\"b\":3}"})")) << got;
  got = siteB("GET", "/v1/models/keyed", "");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find(R"("name":"m1")"), std::string::npos) << got;

  // The end with all of site A's calls in flight: a bound on liveness, not a speed figure.
  const std::string agentPid = fs::exists(started) ? readFile(started) : "";
  // -1 marks an agent that never started. The check for its end is then passed over, as the
  // earlier expectation has already reported it.
  const pid_t agent = agentPid.empty() ? -1 : std::stoi(agentPid);
  const auto stopping = Clock::now();
  // SIGTERM is 15, so the status expected is 143.
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  EXPECT_LT(Clock::now() - stopping, 10s);
  EXPECT_EQ(runFoldersIn(tmp), std::vector<std::string>{});
  EXPECT_TRUE(agent <= 0 || runProcessEnds(agent));
  // Closed only now, so that serve could not end these calls because their pages had gone away.
  for (const int fd : pages)
    ::close(fd);
}

} // namespace
