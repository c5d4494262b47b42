/*
 * Pins the exact text forms of configurations, sites and backends, and the ISO form of a time. The
 * show functions use the notation of Haskell records, in which a field is written even when it is
 * empty. Those that take a number first treat it as the precedence of the surroundings, and the
 * last text they take is appended after the value. Expected texts are literals, so a renamed
 * field, a changed order or a moved space fails here.
 */
#include "Gateway/Config/Text.hpp"

#include "Gateway/Config/Builtin.hpp"

#include "Values.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace gateway {
namespace {

using testing::origin;

// ---- Text forms -------------------------------------------------------------------------

TEST(ShapeTextForms, EmptyConfiguration) {
  const std::string empty =
      "Config {cfgPort = Nothing, cfgBackends = [], cfgScreeners = fromList [], cfgPolicies = "
      "fromList [], cfgScopes = fromList [], cfgSites = [], cfgDiscovery = DiscoveryConfig "
      "{configChecks = fromList [], configProbes = fromList [], configDisable = []}, "
      "cfgUnlisted = Nothing, cfgRetention = Retention {retentionRules = fromList []}, "
      "cfgLimits = PartialLimits {setAsk = Nothing, setPending = Nothing, setWaiting = Nothing, "
      "setBody = Nothing, setScreenCharacters = Nothing, setScreenSeconds = Nothing, "
      "setDiscovery = Nothing, setLogLines = Nothing}, cfgLocked = False}";
  EXPECT_EQ(showConfigText(Config{}), empty);
  // Precedence 10 leaves the record bare and 11 puts it in parentheses; the trailing text lands
  // outside them, as in "(Config {...})!".
  EXPECT_EQ(showConfig(10, Config{}, "!"), empty + "!");
  EXPECT_EQ(showConfig(11, Config{}, "!"), "(" + empty + ")!");
  EXPECT_EQ(showConfigList({Config{}, Config{}}, "."), "[" + empty + "," + empty + "].");
}

// The scopes go in as z, then a, and must come out as a, then z, since the map is shown in key
// order. A negative port needs its own parentheses after Just, and a duration shows as seconds
// with an s: 30 gives 30s and the fraction 5/2 gives 2.5s.
TEST(ShapeTextForms, ConfigurationFields) {
  Config config;
  config.cfgPort = -1;
  config.cfgScopes = {{ScopeName{"z"}, Scope{}}, {ScopeName{"a"}, Scope{{}, "p"}}};
  config.cfgUnlisted = Unlisted::RefuseUnlisted;
  config.cfgLimits.setAsk = Duration::fromSeconds(30);
  config.cfgLimits.setScreenSeconds = Duration::fromFraction(5, 2);
  config.cfgLimits.setBody = 1000;
  config.cfgLocked = true;
  const std::string text = showConfigText(config);
  EXPECT_TRUE(text.starts_with("Config {cfgPort = Just (-1), cfgBackends = []")) << text;
  EXPECT_NE(text.find(", cfgScopes = fromList [(\"a\",Scope {scopeRights = [], scopePolicy = "
                      "Just \"p\"}),(\"z\",Scope {scopeRights = [], scopePolicy = Nothing})], "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", cfgUnlisted = Just RefuseUnlisted, "), std::string::npos) << text;
  EXPECT_NE(text.find("PartialLimits {setAsk = Just 30s, setPending = Nothing, setWaiting = "
                      "Nothing, setBody = Just 1000, setScreenCharacters = Nothing, "
                      "setScreenSeconds = Just 2.5s, "),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(", cfgLocked = True}")) << text;
}

// A record that is the argument of a constructor gets parentheses, as ProgramProbe does inside
// ProbeProgram, while ExitIs 0 stands bare because it is a member of a pair.
TEST(ShapeTextForms, DiscoverySectionShowsItsChecksAndProbes) {
  Config config;
  config.cfgDiscovery.configChecks = {{"mine", llm::Check{llm::ExitIs{0}}}};
  config.cfgDiscovery.configProbes = {
      {"tool", llm::Probe{llm::ProbeProgram{llm::ProgramProbe{"tool",
                                                              {"-v"},
                                                              llm::LlmCli::CodexCli,
                                                              llm::Check{llm::Named{"mine"}},
                                                              llm::Offer{"tool", std::nullopt}}}}}};
  const std::string text = showConfigText(config);
  EXPECT_NE(text.find(", cfgDiscovery = DiscoveryConfig {configChecks = fromList "
                      "[(\"mine\",ExitIs 0)], configProbes = fromList [(\"tool\",ProbeProgram "
                      "(ProgramProbe {programName = \"tool\", "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", configDisable = []}, cfgUnlisted = "), std::string::npos) << text;
}

TEST(ShapeTextForms, SitesAndBackends) {
  // The note is split into two literals because a hex escape takes as many hex digits as follow,
  // so \xa9 would swallow the 1.
  const Site site{origin("http://a.test"),
                  {},
                  false,
                  std::string("say \"\xc3\xa9"
                              "1\"\n")};
  // The two bytes c3 a9 are the one character U+00E9, shown as decimal 233. The \& after it keeps
  // the next digit apart; without it the escape would read as 2331.
  const std::string form = "Site {siteOrigin = Origin \"http://a.test\", siteGrants = [], "
                           "siteBlocked = False, siteNote = Just \"say \\\"\\233\\&1\\\"\\n\"}";
  EXPECT_EQ(showSiteText(site), form);
  EXPECT_EQ(showSite(11, site, "-"), "(" + form + ")-");
  EXPECT_EQ(showsSite(site, "-"), form + "-");
  EXPECT_EQ(showSiteList({}, "-"), "[]-");
  const BackendSpec claude = builtInBackends().front();
  const std::string backend =
      "BackendSpec {specLabel = \"claude\", specKind = CliBackend ClaudeCli}";
  EXPECT_EQ(showBackendSpec(10, claude), backend);
  EXPECT_EQ(showBackendSpec(11, claude), "(" + backend + ")");
  EXPECT_EQ(showBackendSpecList({claude, claude}, ""), "[" + backend + "," + backend + "]");
}

TEST(ShapeTextForms, IsoTimeInWholeSeconds) {
  using namespace std::chrono;
  // Adds a time of day to a date; the time is auto so that whole seconds and milliseconds both
  // fit.
  const auto at = [](sys_days day, auto time) { return system_clock::time_point(day + time); };
  EXPECT_EQ(isoTimeText(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(isoTimeText(at(2026y / 12 / 18, 23h + 4min + 5s + 999ms)), "2026-12-18T23:04:05Z");
  // This moment is half a second before the epoch. Rounding towards zero would give
  // 1970-01-01T00:00:00Z, so the fraction must be dropped by rounding down, to second -1.
  EXPECT_EQ(isoTimeText(at(1969y / 12 / 31, 23h + 59min + 59s + 500ms)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(isoTimeText(at(1700y / 3 / 4, 7s)), "1700-03-04T00:00:07Z");
}

} // namespace
} // namespace gateway
