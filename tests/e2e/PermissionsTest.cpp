// The built program's `permissions` view of a home where one site was used through the public
// API, one was allowed from the command line, and one waits after a page asked for access:
// against the running gateway, and in-process once it has stopped.

#include "Home.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace e2e;

// A configuration with the stand-in server as the backend "local" and a.test allowed to use it.
std::string localConfig(const std::string &url, const std::string &more = {}) {
  return R"({"version": 1,
  "backends": [{"label": "local", "protocol": "openai", "url": ")" +
         url + R"(/v1"}],
  "scopes": {"strict": {}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "local", "scope": "strict"}]}])" +
         more + "}\n";
}

const std::string question =
    R"({"backend":"local","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
    R"("messages":[{"role":"user","content":"Say a."}]})";

using PermissionsView = Home;

TEST_F(PermissionsView, ShowsUseGrantsAndAWaitingSiteRunningAndInProcess) {
  llm::testing::FakeModelServer local(openAIAnswering(R"({"a":2})"));
  writeFile(config, localConfig(local.url()));

  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  EXPECT_TRUE(pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", question)
                  .starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", question)
                  .starts_with("HTTP/1.1 200"));
  const Outcome allow = run({"allow", "https://c.test", "--backend", "local"});
  EXPECT_EQ(allow.status, 0) << allow.err;
  const std::string access =
      pageAsks(gateway.port, "https://w.test", "POST", "/v1/access", R"({"backends":["local"]})");
  EXPECT_TRUE(access.starts_with("HTTP/1.1 200")) << access;

  const Outcome running = run({"permissions"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.err, "");
  EXPECT_EQ(timesAsT(running.out), "Configuration: " + config.string() +
                                       "\n"
                                       "WAITING https://w.test asks for local, since T  (allow "
                                       "it, or block it for this run)\n"
                                       "https://a.test\n"
                                       "  local (strict) (saved)\n"
                                       "  used 2 times, last T\n"
                                       "https://c.test\n"
                                       "  local (strict) (saved)\n");

  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  // In-process the same, read from the history the gateway left.
  const Outcome alone = run({"permissions"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.err, "");
  EXPECT_EQ(alone.out, running.out);
}

// A locked configuration says why nothing can be saved; a grant for this run only says so.
TEST_F(PermissionsView, ALockedConfigurationAndAGrantForThisRunOnly) {
  llm::testing::FakeModelServer local(openAIAnswering(R"({"a":2})"));
  writeFile(config, localConfig(local.url(), R"(, "locked": true)"));

  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const Outcome allow = run({"allow", "https://c.test", "--backend", "local", "--run"});
  EXPECT_EQ(allow.status, 0) << allow.err;
  const Outcome running = run({"permissions"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, "Configuration: " + config.string() +
                             "\n"
                             "The configuration cannot be written: it is locked. Changes cannot "
                             "be saved.\n"
                             "https://a.test\n"
                             "  local (strict) (saved)\n"
                             "https://c.test\n"
                             "  local (strict) (this run only)\n");
}

} // namespace
