/*
 * Checks the functions that take a Config and return an edited one: granting a backend to a site,
 * blocking a site and adding backends. Each test builds a Config by hand, passes it to an edit and
 * compares the result with the sites or backends expected. The helpers below only shorten the
 * building of those values.
 */
#include "Gateway/Config/Shape.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

// The parse result is dereferenced unchecked, so pass only text that parseOrigin accepts.
Origin origin(std::string_view text) { return *parseOrigin(text); }

Grant grant(std::string backend, std::string scope) {
  return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::nullopt,
               std::nullopt};
}

BackendSpec cli(std::string label, llm::LlmCli which) {
  return BackendSpec{BackendLabel{std::move(label)}, llm::CliBackend{which}};
}

TEST(ConfigEdits, GrantOnNoSitesAppendsOne) {
  const Config edited = withGrant(origin("https://a.example"), grant("claude", "read"), Config{});
  ASSERT_EQ(edited.cfgSites.size(), 1u);
  EXPECT_EQ(edited.cfgSites[0],
            (Site{origin("https://a.example"), {grant("claude", "read")}, false, std::nullopt}));
}

TEST(ConfigEdits, GrantReplacesSameBackendUnblocksAndKeepsNote) {
  Config config;
  config.cfgPort = 9000;
  config.cfgSites = {
      Site{origin("https://b.example"), {grant("codex", "x")}, false, std::nullopt},
      Site{origin("https://a.example"),
           {grant("claude", "old1"), grant("codex", "other"), grant("claude", "old2")},
           true,
           "my note"},
      Site{origin("https://a.example"), {}, false, std::nullopt},
  };
  // Both entries for a.example must change, not just the first. In the blocked one, the two claude
  // grants old1 and old2 collapse into a single new grant ahead of codex.
  const Config edited = withGrant(origin("https://a.example"), grant("claude", "new"), config);
  ASSERT_EQ(edited.cfgSites.size(), 3u);
  EXPECT_EQ(edited.cfgSites[0], config.cfgSites[0]);
  EXPECT_EQ(edited.cfgSites[1], (Site{origin("https://a.example"),
                                      {grant("claude", "new"), grant("codex", "other")},
                                      false,
                                      "my note"}));
  EXPECT_EQ(edited.cfgSites[2],
            (Site{origin("https://a.example"), {grant("claude", "new")}, false, std::nullopt}));
  // Fields outside the sites must be carried over.
  EXPECT_EQ(edited.cfgPort, config.cfgPort);
}

TEST(ConfigEdits, BlockDropsGrantsKeepsNoteAndIsIdempotent) {
  Config config;
  config.cfgSites = {Site{origin("https://a.example"), {grant("claude", "r")}, false, "n"}};
  const Config once = withSiteBlocked(origin("https://a.example"), config);
  EXPECT_EQ(once.cfgSites, (std::vector<Site>{Site{origin("https://a.example"), {}, true, "n"}}));
  // Blocking twice must equal blocking once over the whole Config, not just its sites.
  EXPECT_EQ(withSiteBlocked(origin("https://a.example"), once), once);
  const Config appended = withSiteBlocked(origin("https://c.example"), once);
  EXPECT_EQ(appended.cfgSites.back(), (Site{origin("https://c.example"), {}, true, std::nullopt}));

  // Starting from the blocked result shows that the dropped claude grant does not return: only
  // codex is granted, while the note "n" survives both edits.
  const Config regranted = withGrant(origin("https://a.example"), grant("codex", "s"), once);
  EXPECT_EQ(
      regranted.cfgSites,
      (std::vector<Site>{Site{origin("https://a.example"), {grant("codex", "s")}, false, "n"}}));
}

TEST(ConfigEdits, BackendsAddedKeepConfiguredAndFirstOfEachNewLabel) {
  Config config;
  config.cfgBackends = {cli("claude", llm::LlmCli::ClaudeCli)};
  EXPECT_EQ(withBackendsAdded({}, config), config);
  // The configured claude stays ClaudeCli although CodexCli is offered under its label. Of the two
  // agy entries the first, AgyCli, wins.
  const Config edited =
      withBackendsAdded({cli("claude", llm::LlmCli::CodexCli), cli("agy", llm::LlmCli::AgyCli),
                         cli("agy", llm::LlmCli::CodexCli)},
                        config);
  EXPECT_EQ(edited.cfgBackends, (std::vector<BackendSpec>{cli("claude", llm::LlmCli::ClaudeCli),
                                                          cli("agy", llm::LlmCli::AgyCli)}));
}

} // namespace
} // namespace gateway
