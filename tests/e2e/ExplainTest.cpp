// A question that a patterns screener's rule sends to the person, answered from the command
// line while the page waits; then `explain` reads it under the policy of that time, also after
// a reload changed the policy, and `screen-test` reads it under the policy in force.

#include "Home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace e2e;

std::string carefulConfig(const std::string &url, const std::string &action) {
  return R"({"version": 1,
  "backends": [{"label": "local", "protocol": "openai", "url": ")" +
         url + R"(/v1"}],
  "screeners": {"p": {"kind": "patterns", "categories": {"secret": ["password"]}}},
  "policies": {"open": {},
               "careful": {"rules": [{"screener": "p", "category": "secret", "threshold": 0.5,
                                      "action": ")" +
         action + R"("}]}},
  "scopes": {"strict": {"policy": "open"}},
  "sites": [{"origin": "https://a.test",
             "grants": [{"backend": "local", "scope": "strict", "policy": "careful"}]}]}
)";
}

// The ref of the question the permissions view shows as asked, once it does.
std::string askedRef(const std::function<Outcome()> &permissions) {
  static const std::regex asked(R"(ASKED (\S+): )");
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    const Outcome o = permissions();
    std::smatch m;
    if (std::regex_search(o.out, m, asked))
      return m[1].str();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

using ExplainRecorded = Home;

TEST_F(ExplainRecorded, AnAskedQuestionUnderThePolicyOfThatTimeAndTheOneInForce) {
  llm::testing::FakeModelServer local(openAIAnswering(R"({"a":2})"));
  writeFile(config, carefulConfig(local.url(), "ask"));
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;

  std::string answered;
  std::thread page([&] {
    answered = pageAsks(
        gateway.port, "https://a.test", "POST", "/v1/ask",
        R"({"backend":"local","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
        R"("messages":[{"role":"user","content":"My password is\u001b[2J swordfish."}]})");
  });
  const std::string ref = askedRef([&] { return run({"permissions"}); });
  ASSERT_FALSE(ref.empty());
  const Outcome yes = run({"answer", ref, "yes"});
  page.join();
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
  EXPECT_TRUE(answered.ends_with(R"({"content":"{\"a\":2}"})")) << answered;

  const std::string explained = "Request " + ref +
                                " at T\n"
                                "  site:     https://a.test\n"
                                "  backend:  local\n"
                                "  scope:    strict\n"
                                "  came to:  asked, then answered yes\n"
                                "Conversation:\n"
                                // the page's control character escaped for the terminal
                                "  [user] My password is\\u001b[2J swordfish.\n"
                                "Found:\n"
                                "  p  secret  1.00\n"
                                "Policy of the scope strict, and the grant's policy careful:\n"
                                "  fired  p secret >= 0.50 -> ask  (scored 1.00)\n"
                                "The gateway asks the person.\n"
                                "\n";
  const Outcome then = run({"explain", ref});
  EXPECT_EQ(then.status, 0) << then.err;
  EXPECT_EQ(timesAsT(then.out), explained);

  // The policy now blocks what it asked about; the recorded request still reads as it was.
  writeFile(config, carefulConfig(local.url(), "block"));
  const Outcome reload = run({"reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  const Outcome later = run({"explain", ref});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(timesAsT(later.out), explained);

  const Outcome now = run({"screen-test", "--ref", ref});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, "Found:\n"
                     "  p  secret  1.00\n"
                     "Policy of the scope strict, and the grant's policy careful:\n"
                     "  fired  p secret >= 0.50 -> block  (scored 1.00)\n"
                     "The gateway refuses it.\n");
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

} // namespace
