/*
 * Pins the configuration built into the program, so that a change to a default compared here makes
 * a test fail. The tests read the shared value that builtInConfig() hands out by reference and
 * compare its parts with values written out in full: the backends, scopes, policy and limits, then
 * the single site with its grants. The last test calls it from two threads and expects both to get
 * the same object.
 */
#include "Gateway/Config/Builtin.hpp"

#include "Values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace gateway {
namespace {

using testing::anywhere;
using testing::origin;

// ---- Built-in configuration -------------------------------------------------------------

TEST(ShapeBuiltIn, BackendsScopesAndPolicy) {
  const Config &config = builtInConfig();
  EXPECT_EQ(llm::show(config.cfgBackends),
            "[BackendSpec {specLabel = \"claude\", specKind = CliBackend ClaudeCli},"
            "BackendSpec {specLabel = \"codex\", specKind = CliBackend CodexCli},"
            "BackendSpec {specLabel = \"agy\", specKind = CliBackend AgyCli},"
            "BackendSpec {specLabel = \"ollama\", specKind = ServerBackend (ServerEndpoint "
            "{endpointProtocol = OllamaChat, endpointUrl = \"http://127.0.0.1:11434\", "
            "endpointCredential = Nothing, endpointDefaultModel = Nothing, endpointContext = "
            "Nothing})}]");
  EXPECT_EQ(config.cfgBackends, builtInBackends());
  EXPECT_TRUE(config.cfgScreeners.empty());
  EXPECT_EQ(config.cfgPolicies, (PolicyMap{{"open", Policy{}}}));
  using llm::CliTool;
  const std::vector<llm::Power> all = {anywhere(CliTool::ReadFiles), anywhere(CliTool::WriteFiles),
                                       anywhere(CliTool::RunCommands), anywhere(CliTool::UseWeb)};
  EXPECT_EQ(everythingRights(), all);
  EXPECT_EQ(config.cfgScopes, (ScopeMap{{ScopeName{"everything"}, Scope{all, "open"}},
                                        {ScopeName{"strict"}, Scope{}}}));
  // The map is ordered by scope name, so its first entry is "everything", whatever order the
  // entries were added in.
  EXPECT_EQ(config.cfgScopes.begin()->first.text, "everything");
  EXPECT_FALSE(config.cfgPort);
  EXPECT_FALSE(config.cfgUnlisted);
  EXPECT_FALSE(config.cfgLocked);
  EXPECT_EQ(config.cfgLimits, PartialLimits{});
  EXPECT_EQ(config.cfgRetention, Retention{});
  EXPECT_EQ(config.cfgDiscovery, llm::DiscoveryConfig{});
}

// The site's grants accept no profile: the first request goes to the person.
TEST(ShapeBuiltIn, SiteGrantsEveryBackendWithNothingAccepted) {
  const Config &config = builtInConfig();
  ASSERT_EQ(config.cfgSites.size(), 1u);
  const Site &site = config.cfgSites.front();
  EXPECT_EQ(site.siteOrigin, origin(productWebOrigin));
  EXPECT_FALSE(site.siteBlocked);
  EXPECT_EQ(site.siteNote, "built-in default");
  // Both optionals stay empty: no accepted profile, and no policy named by the grant itself.
  const auto grant = [](std::string backend, std::string scope) {
    return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::nullopt,
                 std::nullopt};
  };
  EXPECT_EQ(site.siteGrants,
            (std::vector<Grant>{grant("claude", "everything"), grant("codex", "everything"),
                                grant("agy", "everything"), grant("ollama", "strict")}));
  // This server is not one of the built-in backends, yet its grant gets "strict" as ollama's does:
  // the scope follows from the kind of backend and not from a known label.
  llm::ServerEndpoint other;
  other.endpointUrl = "http://10.0.0.2:8000";
  EXPECT_EQ(builtInGrant(BackendLabel{"x"}, llm::ServerBackend{other}), grant("x", "strict"));
}

TEST(ShapeBuiltIn, ProductOriginIsAPlainHttpsOrigin) {
  const auto parsed = parseOrigin(productWebOrigin);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->text(), productWebOrigin);
  EXPECT_TRUE(productWebOrigin.starts_with("https://"));
  EXPECT_EQ(productWebOrigin.find(':', 6), std::string_view::npos);
}

TEST(ShapeBuiltIn, FirstUseFromTwoThreadsSeesOneValue) {
  const Config *seen[2] = {};
  // Each thread writes its own slot, and both joins come before the slots are read. Without them
  // the test itself would race.
  std::thread a([&] { seen[0] = &builtInConfig(); });
  std::thread b([&] { seen[1] = &builtInConfig(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(&builtInConfig().cfgBackends.front(), &builtInConfig().cfgBackends.front());
}

} // namespace
} // namespace gateway
