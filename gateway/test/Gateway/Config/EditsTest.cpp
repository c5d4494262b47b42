/*
 * Checks the functions that edit a configuration and those that look something up in it. An edit
 * takes a Config and returns a changed one, leaving its argument as it was, so results can be
 * compared with the input or fed into the next edit. The tests dwell on duplicates: several site
 * entries for one origin, several grants for one backend, and repeated backend labels. The lookups
 * are checked for exact label comparison and for the order of their results.
 */
#include "Gateway/Config/Edits.hpp"

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Config/Read.hpp"

#include "Values.hpp"

#include <gtest/gtest.h>


namespace gateway {
namespace {

using testing::anywhere;
using testing::json;
using testing::origin;

using llm::Json;
using llm::JsonCursor;

// The grant names no accepted profile and no policy, so two of these differ only by backend label
// and scope name.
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

// One edit on three entries. The other origin stays as it is. In the blocked entry the new claude
// grant takes the place of "old1", "old2" goes, and codex keeps its scope. The second entry of the
// same origin is changed too: it had no grants, so the new one is added.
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
  const Config edited = withGrant(origin("https://a.example"), grant("claude", "new"), config);
  ASSERT_EQ(edited.cfgSites.size(), 3u);
  EXPECT_EQ(edited.cfgSites[0], config.cfgSites[0]);
  EXPECT_EQ(edited.cfgSites[1], (Site{origin("https://a.example"),
                                      {grant("claude", "new"), grant("codex", "other")},
                                      false,
                                      "my note"}));
  EXPECT_EQ(edited.cfgSites[2],
            (Site{origin("https://a.example"), {grant("claude", "new")}, false, std::nullopt}));
  // Fields that have nothing to do with sites must come through the edit unchanged.
  EXPECT_EQ(edited.cfgPort, config.cfgPort);
}

TEST(ConfigEdits, BlockDropsGrantsKeepsNoteAndIsIdempotent) {
  Config config;
  config.cfgSites = {Site{origin("https://a.example"), {grant("claude", "r")}, false, "n"}};
  // Blocking removes the grants instead of only setting the flag, so a later unblock has nothing
  // old to bring back.
  const Config once = withSiteBlocked(origin("https://a.example"), config);
  EXPECT_EQ(once.cfgSites, (std::vector<Site>{Site{origin("https://a.example"), {}, true, "n"}}));
  EXPECT_EQ(withSiteBlocked(origin("https://a.example"), once), once);
  // An origin without an entry gets a new one at the end, blocked and without a note.
  const Config appended = withSiteBlocked(origin("https://c.example"), once);
  EXPECT_EQ(appended.cfgSites.back(), (Site{origin("https://c.example"), {}, true, std::nullopt}));

  // Granting lifts the block and keeps the note, but only the codex grant is there afterwards: the
  // claude grant was lost when the site was blocked.
  const Config regranted = withGrant(origin("https://a.example"), grant("codex", "s"), once);
  EXPECT_EQ(
      regranted.cfgSites,
      (std::vector<Site>{Site{origin("https://a.example"), {grant("codex", "s")}, false, "n"}}));
}

TEST(ConfigEdits, BackendsAddedKeepConfiguredAndFirstOfEachNewLabel) {
  Config config;
  config.cfgBackends = {cli("claude", llm::LlmCli::ClaudeCli)};
  EXPECT_EQ(withBackendsAdded({}, config), config);
  // The configured "claude" stays a ClaudeCli although the added one says CodexCli. Of the two new
  // "agy" entries the first wins, so three candidates add a single backend.
  const Config edited =
      withBackendsAdded({cli("claude", llm::LlmCli::CodexCli), cli("agy", llm::LlmCli::AgyCli),
                         cli("agy", llm::LlmCli::CodexCli)},
                        config);
  EXPECT_EQ(edited.cfgBackends, (std::vector<BackendSpec>{cli("claude", llm::LlmCli::ClaudeCli),
                                                          cli("agy", llm::LlmCli::AgyCli)}));
}

// ---- Lookups and edits ------------------------------------------------------------------

Site siteAt(std::string_view at, std::string note) {
  // The grant is the same for every site made here, so the note is what tells two entries of one
  // origin apart.
  return Site{origin(at),
              {Grant{BackendLabel{"b"}, ScopeName{"s"}, std::nullopt, std::nullopt}},
              false,
              std::move(note)};
}

TEST(ShapeEdits, WithoutSiteDropsEveryEntryOfTheOrigin) {
  Config config;
  config.cfgSites = {siteAt("http://a.test", "1"), siteAt("http://b.test", "2"),
                     siteAt("http://a.test", "3"), siteAt("http://c.test", "4")};
  const Config before = config;
  // Entries "1" and "3" share the origin and both go; "2" and "4" stay in their order.
  const Config out = withoutSite(origin("http://a.test"), config);
  EXPECT_EQ(out.cfgSites,
            (std::vector<Site>{siteAt("http://b.test", "2"), siteAt("http://c.test", "4")}));
  EXPECT_EQ(config, before);
  // Removing an origin that has no entry gives back an equal configuration and is no error.
  EXPECT_EQ(withoutSite(origin("http://d.test"), config), config);
}

TEST(ShapeEdits, WithScopeSetsReplacesOrRemoves) {
  Config config;
  config.cfgScopes = {{ScopeName{"a"}, Scope{}}};
  const Scope reading{{anywhere(llm::CliTool::ReadFiles)}, std::nullopt};
  // A scope value adds or replaces the entry, and an empty optional removes it. Each call starts
  // again from the same config, so the results do not build on each other.
  EXPECT_EQ(withScope(ScopeName{"a"}, reading, config).cfgScopes,
            (ScopeMap{{ScopeName{"a"}, reading}}));
  EXPECT_EQ(withScope(ScopeName{"b"}, reading, config).cfgScopes.size(), 2u);
  EXPECT_TRUE(withScope(ScopeName{"a"}, std::nullopt, config).cfgScopes.empty());
  // Removing a name that is not there changes nothing.
  EXPECT_EQ(withScope(ScopeName{"z"}, std::nullopt, config), config);
  EXPECT_EQ(config.cfgScopes.size(), 1u);
}

TEST(ShapeLookups, ScopesWithoutRightsInNameOrder) {
  const Scope some{{anywhere(llm::CliTool::UseWeb)}, std::nullopt};
  // Only the list of rights counts: "none" names a policy and is still reported. The results come
  // in name order, "none" before "strict", although they are listed here the other way round.
  const ScopeMap scopes = namedMapFrom<ScopeName, Scope>({{ScopeName{"strict"}, Scope{}},
                                                          {ScopeName{"web"}, some},
                                                          {ScopeName{"none"}, Scope{{}, "open"}}});
  EXPECT_EQ(scopesWithoutRights(scopes), (std::vector<ScopeName>{{"none"}, {"strict"}}));
  EXPECT_EQ(firstScopeWithoutRights(scopes), ScopeName{"none"});
  EXPECT_TRUE(scopesWithoutRights({}).empty());
  Config config;
  config.cfgScopes = {{ScopeName{"web"}, some}};
  EXPECT_EQ(firstScopeWithoutRights(config), std::nullopt);
}

TEST(ShapeLookups, BackendsCategoriesAndServers) {
  const std::vector<BackendSpec> &backends = builtInBackends();
  EXPECT_EQ(backendProblem(backends, BackendLabel{"codex"}), std::nullopt);
  // Labels are compared exactly, so "Codex" does not find "codex". The message repeats the label
  // as it was asked for, blanks included.
  EXPECT_EQ(backendProblem(backends, BackendLabel{"Codex"}), "there is no backend called Codex");
  EXPECT_EQ(backendProblem({}, BackendLabel{"x y"}), "there is no backend called x y");

  const Json model = json(R"({"kind": "model", "backend": "b", "model": "m",
                              "categories": {"z": "", "B": "", "a": ""}})");
  const Json patterns = json(R"({"kind": "patterns", "categories": {"b": [], "a": []}})");
  // The order is by character code and not as written: "B" comes before "a" because capitals sort
  // before small letters in ASCII.
  EXPECT_EQ(screenerCategories(*parseScreenerSpec(JsonCursor(model))),
            (std::vector<Category>{{"B"}, {"a"}, {"z"}}));
  EXPECT_EQ(screenerCategories(*parseScreenerSpec(JsonCursor(patterns))),
            (std::vector<Category>{{"a"}, {"b"}}));

  llm::ServerEndpoint endpoint;
  endpoint.endpointProtocol = llm::Protocol::OpenAIChat;
  endpoint.endpointUrl = "http://127.0.0.1:8000/v1";
  endpoint.endpointContext = 4096;
  // The connection's name becomes the label with its case kept, and the endpoint is carried over
  // whole, context size included.
  EXPECT_EQ(serverBackendSpec(llm::ConnectionSpec{"My-Server", endpoint}),
            (BackendSpec{BackendLabel{"My-Server"}, llm::ServerBackend{endpoint}}));
}
} // namespace
} // namespace gateway
