/*
 * Tests the gateway's configuration from end to end: the built-in value, the JSON reader and its
 * failure texts, equality, edits and lookups, and the compact, indented and printed forms. Most
 * reader cases turn text into a Json value, put a cursor on it and call a parse function;
 * readConfigText keeps the failure text for comparison, while readConfig throws, for tests that
 * need a valid configuration. Indented output is fed back through the same reader to show that
 * nothing is lost. builtInConfig() hands out one shared constant object, so a test that wants a
 * changed one copies it first.
 */
#include "Gateway/Config/Shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace gateway {
namespace {

using llm::Json;
using llm::JsonCursor;

// Throws on bad JSON, so that a slip in a test's own text ends that test with the text in the
// message and is not mistaken for a refusal by the reader under test.
Json json(std::string_view text) {
  auto value = llm::parseJson(text);
  if (!value)
    throw std::runtime_error("bad test JSON: " + std::string(text));
  return *value;
}

// What a reader gives for a JSON text: the value's text form, or "Error in $...: reason".
template <class F> std::string readText(F &&reader, std::string_view text) {
  const Json value = json(text);
  auto result = reader(JsonCursor(value));
  if (!result)
    return result.error().text();
  return llm::show(*result);
}

// The result is dereferenced without a test, so the text must be one that parseOrigin accepts.
Origin origin(std::string_view text) { return *parseOrigin(text); }

// A right to use the tool with no limit on place. SiteLayout below builds the other kind, a tool
// held to listed places through llm::Within.
llm::Power anywhere(llm::CliTool tool) { return llm::Power{tool, llm::Anywhere{}}; }

// ---- Built-in configuration -------------------------------------------------------------

TEST(ShapeBuiltIn, BackendsScopesAndPolicy) {
  const Config &config = builtInConfig();
  // Comparing the printed form covers each field at once, including the unset ones, which show as
  // Nothing. The order of the list counts too: the three command line tools come first and the
  // local server last.
  EXPECT_EQ(llm::show(config.cfgBackends),
            "[BackendSpec {specLabel = \"claude\", specKind = CliBackend ClaudeCli},"
            "BackendSpec {specLabel = \"codex\", specKind = CliBackend CodexCli},"
            "BackendSpec {specLabel = \"agy\", specKind = CliBackend AgyCli},"
            "BackendSpec {specLabel = \"ollama\", specKind = ServerBackend (ServerEndpoint "
            "{endpointProtocol = OllamaChat, endpointUrl = \"http://127.0.0.1:11434\", "
            "endpointCredential = Nothing, endpointDefaultModel = Nothing, endpointContext = "
            "Nothing})}]");
  // The same list is what the reader fills in when a document has no backends of its own.
  EXPECT_EQ(config.cfgBackends, builtInBackends());
  EXPECT_TRUE(config.cfgScreeners.empty());
  EXPECT_EQ(config.cfgPolicies, (PolicyMap{{"open", Policy{}}}));
  using llm::CliTool;
  const std::vector<llm::Power> all = {anywhere(CliTool::ReadFiles), anywhere(CliTool::WriteFiles),
                                       anywhere(CliTool::RunCommands), anywhere(CliTool::UseWeb)};
  EXPECT_EQ(everythingRights(), all);
  // The "everything" scope has all four rights and names the "open" policy. The "strict" scope is
  // an empty Scope, with no rights and no policy.
  EXPECT_EQ(config.cfgScopes, (ScopeMap{{ScopeName{"everything"}, Scope{all, "open"}},
                                        {ScopeName{"strict"}, Scope{}}}));
  EXPECT_EQ(config.cfgScopes.begin()->first.text, "everything");
  // Settings that the built-in configuration does not decide stay unset or equal to an empty
  // value. The file writer leaves such sections out, which is why TheBuiltInConfiguration below
  // finds only five members.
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
  // An ASSERT, because front() on an empty list is undefined and the test must stop here if the
  // site is missing.
  ASSERT_EQ(config.cfgSites.size(), 1u);
  const Site &site = config.cfgSites.front();
  EXPECT_EQ(site.siteOrigin, origin(productWebOrigin));
  EXPECT_FALSE(site.siteBlocked);
  EXPECT_EQ(site.siteNote, "built-in default");
  // The two trailing fields are the accepted profile and the grant's own policy. Both are empty in
  // a built-in grant.
  const auto grant = [](std::string backend, std::string scope) {
    return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::nullopt,
                 std::nullopt};
  };
  EXPECT_EQ(site.siteGrants,
            (std::vector<Grant>{grant("claude", "everything"), grant("codex", "everything"),
                                grant("agy", "everything"), grant("ollama", "strict")}));
  // The scope follows from the kind of backend and not from its label or address. A server at
  // another address, under the label x, still gets "strict", just as ollama does above.
  llm::ServerEndpoint other;
  other.endpointUrl = "http://10.0.0.2:8000";
  EXPECT_EQ(builtInGrant(BackendLabel{"x"}, llm::ServerBackend{other}), grant("x", "strict"));
}

TEST(ShapeBuiltIn, ProductOriginIsAPlainHttpsOrigin) {
  const auto parsed = parseOrigin(productWebOrigin);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->text(), productWebOrigin);
  EXPECT_TRUE(productWebOrigin.starts_with("https://"));
  // The colon of "https:" is at position 5, so a search from 6 starts just past it. Finding no
  // other colon means that the origin names no port.
  EXPECT_EQ(productWebOrigin.find(':', 6), std::string_view::npos);
}

TEST(ShapeBuiltIn, FirstUseFromTwoThreadsSeesOneValue) {
  // Each thread writes its own slot and the slots are read after both joins, so the test itself
  // has no data race.
  const Config *seen[2] = {};
  std::thread a([&] { seen[0] = &builtInConfig(); });
  std::thread b([&] { seen[1] = &builtInConfig(); });
  a.join();
  b.join();
  // Addresses are compared, not contents: both threads must have been given the same object, even
  // if they asked for it at the same moment. The next line shows that later calls do not rebuild
  // or copy its lists.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(&builtInConfig().cfgBackends.front(), &builtInConfig().cfgBackends.front());
}

// ---- Word sets --------------------------------------------------------------------------

TEST(ShapeWords, CompactTextsAreTheValuesWritten) {
  using U = Unlisted;
  using E = OnError;
  const std::vector<std::vector<U>> unlisted = {
      {}, {U::RefuseUnlisted}, {U::AskUnlisted, U::RefuseUnlisted}};
  // The compact encoders must agree, byte for byte, with building a Json value and writing that.
  for (const auto &list : unlisted)
    EXPECT_EQ(unlistedsToEncoding(list), llm::writeJson(unlistedsToJson(list)));
  EXPECT_EQ(unlistedsToEncoding({U::AskUnlisted, U::RefuseUnlisted}), R"(["ask","refuse"])");
  // The length adds up as two brackets, one comma, five characters for "ask" with its quotes and
  // eight for "refuse": 2 + 1 + 5 + 8 = 16.
  EXPECT_EQ(unlistedsToEncoding({U::AskUnlisted, U::RefuseUnlisted}).size(), 16u);
  // The list is written as given. The repeated "refuse" is neither merged nor moved.
  EXPECT_EQ(onErrorsToEncoding({E::RefuseOnError, E::PassOnError, E::RefuseOnError}),
            R"(["refuse","pass","refuse"])");
  EXPECT_EQ(onErrorsToEncoding({}), "[]");
  // This compares addresses, not letters: both encoders must hand out a view of the same stored
  // text for the word they share. Returning a freshly built string from either one would break it.
  EXPECT_EQ(unlistedToEncoding(U::RefuseUnlisted).data(),
            onErrorToEncoding(E::RefuseOnError).data());
  for (U u : {U::AskUnlisted, U::RefuseUnlisted})
    EXPECT_EQ(unlistedToEncoding(u), llm::writeJson(unlistedToJson(u)));
  for (E e : {E::RefuseOnError, E::PassOnError})
    EXPECT_EQ(onErrorToEncoding(e), llm::writeJson(onErrorToJson(e)));
  // None of these values may be left out when written, not even the first of each enumeration.
  EXPECT_FALSE(omitUnlisted(U::AskUnlisted) || omitUnlisted(U::RefuseUnlisted) ||
               omitOnError(E::RefuseOnError) || omitOnError(E::PassOnError));
  EXPECT_TRUE(equalUnlisted(U::AskUnlisted, U::AskUnlisted));
  EXPECT_FALSE(equalUnlisted(U::AskUnlisted, U::RefuseUnlisted));
}

// ---- The configuration document --------------------------------------------------------

std::string readConfigText(std::string_view text) {
  // Success becomes the fixed word "read". If a document that should be refused is accepted, the
  // comparison fails with that word in place of a reason.
  const Json value = json(text);
  auto config = parseConfig(JsonCursor(value));
  return config ? "read" : config.error().text();
}

Config readConfig(std::string_view text) {
  const Json value = json(text);
  auto config = parseConfig(JsonCursor(value));
  // A document meant to be valid but refused ends the test with the reader's own reason as the
  // message.
  if (!config)
    throw std::runtime_error(config.error().text());
  return *config;
}

TEST(ShapeConfigReader, OnlyVersionGivesTheEmptySectionsAndBuiltInBackends) {
  // A missing backends section is the one that gets filled in, with the built-in list. Missing
  // scopes, policies and sites stay empty and are not taken from builtInConfig().
  Config expected;
  expected.cfgBackends = builtInBackends();
  EXPECT_EQ(readConfig(R"({"version": 1})"), expected);
  // null counts as absent for these members, an empty discovery object equals none, and the
  // version is judged by value, so 1.0 is 1.
  EXPECT_EQ(readConfig(R"({"version": 1.0, "backends": null, "locked": null, "port": null,
                           "sites": null, "discovery": {}, "limits": null})"),
            expected);
  // An empty array is an answer and not an absence: it means no backends, while null or no member
  // at all brings in the built-in ones.
  EXPECT_TRUE(readConfig(R"({"version": 1e0, "backends": []})").cfgBackends.empty());
  EXPECT_TRUE(readConfig(R"({"version": 1, "scopes": {}})").cfgScopes.empty());
}

TEST(ShapeConfigReader, ReadsEverySection) {
  // One document with all twelve members, so that a section dropped or stored in the wrong field
  // shows up in the checks below.
  const Config config = readConfig(R"({
    "version": 1, "port": 70000, "locked": true, "unlistedSites": "refuse",
    "backends": [{"label": "claude", "cli": "claude"}],
    "screeners": {"p": {"kind": "patterns", "categories": {}}},
    "policies": {"open": {}},
    "scopes": {"strict": {}, "a b": {"policy": "open"}},
    "sites": [{"origin": "HTTP://Example.test", "grants": [{"backend": "claude", "scope": "strict"}]}],
    "discovery": {"disable": ["codex", "codex"], "checks": {}, "probes": null},
    "retention": {"usage": {"after": 30, "then": "drop"}},
    "limits": {"maxPending": 4}
  })");
  // 70000 is above the highest TCP port, 65535, and is still read. The reader asks only that the
  // port be an integer that fits.
  EXPECT_EQ(config.cfgPort, 70000);
  EXPECT_TRUE(config.cfgLocked);
  EXPECT_EQ(config.cfgUnlisted, Unlisted::RefuseUnlisted);
  // The entry written by hand with label and cli is the same value as the first built-in backend.
  EXPECT_EQ(config.cfgBackends, std::vector<BackendSpec>{builtInBackends().front()});
  EXPECT_EQ(config.cfgScreeners, (ScreenerMap{{"p", PatternsSpec{}}}));
  EXPECT_EQ(config.cfgPolicies, (PolicyMap{{"open", Policy{}}}));
  EXPECT_EQ(config.cfgScopes,
            (ScopeMap{{ScopeName{"a b"}, Scope{{}, "open"}}, {ScopeName{"strict"}, Scope{}}}));
  ASSERT_EQ(config.cfgSites.size(), 1u);
  // The scheme and host were written with capitals and are stored in lower case, so origins that
  // differ only in that compare as equal.
  EXPECT_EQ(config.cfgSites[0].siteOrigin, origin("http://example.test"));
  // A name listed twice stays twice; the reader does not tidy the list.
  EXPECT_EQ(config.cfgDiscovery.configDisable, (std::vector<std::string>{"codex", "codex"}));
  EXPECT_EQ(config.cfgRetention.retentionRules.size(), 1u);
  // The member called maxPending fills setWaiting. Keep this pairing in mind, since PartialLimits
  // also has a field called setPending.
  EXPECT_EQ(config.cfgLimits.setWaiting, 4);
}

// Several documents here hold two faults, to fix which one is reported. The document must be an
// object, then unknown members are named, then the version is judged, and only then are the
// sections read, in the order that the unknown-member sentence lists them. So version 2 with a bad
// port fails on the version, and bad limits hide a bad locked.
TEST(ShapeConfigReader, FirstFaultInStepOrder) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // Names come out in byte order: "A" stands before "b", and the fault in screener b is reported
  // though z, also faulty, is written first. List entries are placed by position, so the second
  // site is $.sites[1].
  const std::vector<Case> cases = {
      {"[]", "Error in $: parsing configuration failed, expected Object, but encountered Array"},
      {"{}", R"(Error in $: key "version" not found)"},
      {R"({"version": 2, "b": 1, "A": 2})",
       R"(Error in $: the configuration has no "A" "b"; it has version port backends screeners )"
       "policies scopes sites discovery unlistedSites retention limits locked"},
      {R"({"version": 2, "port": "x"})", "Error in $: version 2 is not one this gateway reads"},
      {R"({"version": -1})", "Error in $: version -1 is not one this gateway reads"},
      {R"({"version": "1"})",
       "Error in $.version: parsing Int failed, expected Number, but encountered String"},
      {R"({"version": null})",
       "Error in $.version: parsing Int failed, expected Number, but encountered Null"},
      {R"({"version": 1, "port": 8080.5})",
       "Error in $.port: parsing Int failed, value is either floating or will cause over or "
       "underflow 8080.5"},
      {R"({"version": 1, "port": 1e20})",
       "Error in $.port: parsing Int failed, value is either floating or will cause over or "
       "underflow 1.0e20"},
      {R"({"version": 1, "backends": {}})",
       "Error in $.backends: parsing [] failed, expected Array, but encountered Object"},
      {R"({"version": 1, "screeners": [], "sites": {}})",
       "Error in $.screeners: parsing Map ~Text failed, expected Object, but encountered Array"},
      {R"({"version": 1, "screeners": {"z": [], "b": {"kind": "x"}}})",
       R"(Error in $.screeners.b: a screener of kind "x" is not one this gateway has; it has )"
       "patterns and model"},
      {R"({"version": 1, "policies": {"a": []}})",
       "Error in $.policies.a: parsing policy failed, expected Object, but encountered Array"},
      {R"({"version": 1, "scopes": []})",
       "Error in $.scopes: parsing Map ~Text failed, expected Object, but encountered Array"},
      {R"({"version": 1, "scopes": {"a b": 1}})",
       "Error in $.scopes['a b']: parsing scope failed, expected Object, but encountered Number"},
      {R"({"version": 1, "sites": {}})",
       "Error in $.sites: parsing [] failed, expected Array, but encountered Object"},
      {R"({"version": 1, "sites": [{"origin": "http://a.test"}, {"origin": 3}]})",
       "Error in $.sites[1].origin: parsing origin failed, expected String, but encountered "
       "Number"},
      {R"({"version": 1, "discovery": [], "unlistedSites": 1})",
       "Error in $.discovery: parsing discovery failed, expected Object, but encountered Array"},
      {R"({"version": 1, "discovery": {"checks": {"mine": {}}}})",
       "Error in $.discovery.checks.mine: a check names one thing, and this one is empty"},
      {R"({"version": 1, "unlistedSites": "Ask"})",
       R"(Error in $.unlistedSites: what is done with an unlisted site is ask or refuse, not "Ask")"},
      {R"({"version": 1, "retention": []})",
       "Error in $.retention: parsing Map failed, expected Object, but encountered Array"},
      {R"({"version": 1, "limits": [], "locked": 1})",
       "Error in $.limits: parsing limits failed, expected Object, but encountered Array"},
      {R"({"version": 1, "locked": "yes"})",
       "Error in $.locked: expected Bool, but encountered String"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readConfigText(c.text), c.failure) << c.text;
}

TEST(ShapeConfigReader, PlacesBelowTheDocumentsOwnPlace) {
  // The configuration sits inside a larger document here. Its cursor already stands at $.config,
  // and the reader must extend that path and not start again from $.
  const Json event = json(R"({"config": {"version": 1, "sites": [{"origin": 3}]}})");
  const JsonCursor root(event);
  const auto config = parseConfig(root.at("config", *event.find("config")));
  // Stops the test if the document was accepted, because error() on a successful result is
  // undefined.
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(),
            "Error in $.config.sites[0].origin: parsing origin failed, expected String, but "
            "encountered Number");
}

// Equality is structural: no default stands in for a missing setting.
TEST(ShapeConfigEquality, SameValueHoweverWrittenNothingDefaulted) {
  const std::string_view base = R"({"version": 1,
    "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}},
    "scopes": {"a": {}, "b": {"policy": "p"}}})";
  const Config config = readConfig(base);
  EXPECT_TRUE(equalConfig(config, config));
  // The same configuration with its members in another order and the threshold written as 0.50.
  // Neither may matter, since values are compared and not texts.
  EXPECT_EQ(config, readConfig(R"({"scopes": {"b": {"policy": "p"}, "a": {}},
    "policies": {"p": {"rules": [{"action": "warn", "threshold": 0.50, "category": "c", "screener": "s"}]}},
    "version": 1})"));
  // Each text departs from the base in one point: an added port, the category C for c, the scope B
  // for b, an explicit unlistedSites, and an added limit.
  const std::vector<std::string_view> different = {
      R"({"version": 1, "port": 8080, "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
      R"({"version": 1, "policies": {"p": {"rules": [{"screener": "s", "category": "C", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
      R"({"version": 1, "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "B": {"policy": "p"}}})",
      R"({"version": 1, "unlistedSites": "ask", "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
      R"({"version": 1, "limits": {"maxPending": 8}, "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
  };
  for (const auto text : different)
    EXPECT_FALSE(equalConfig(config, readConfig(text))) << text;
  // A copy, since the shared built-in value is constant. Swapping two backends must make it
  // unequal: their order is part of the value.
  Config reordered = builtInConfig();
  std::swap(reordered.cfgBackends[0], reordered.cfgBackends[1]);
  EXPECT_NE(reordered, builtInConfig());
}

// ---- The configuration file ------------------------------------------------------------

// What the file writer writes, the reader reads back as the same configuration.
TEST(ShapeConfigFile, ReadsBackAsWritten) {
  // The document uses many optional members and awkward values on purpose: an empty model name, a
  // limit of -1, an empty pattern and a repeated one, a policy named like a member, and both kinds
  // of probe. A member that the writer drops or the reader misplaces makes the comparison below
  // fail.
  const Config config = readConfig(R"({
    "version": 1, "port": 8765, "locked": true, "unlistedSites": "ask",
    "backends": [{"label": "o", "protocol": "openai", "url": "http://h:1/v1",
                  "credential": {"file": "~/key"}, "model": "m"},
                 {"label": "c", "cli": "codex"}],
    "screeners": {"m": {"kind": "model", "backend": "o", "model": "", "categories": {"a": "x"},
                        "remote": true, "timeout": 30, "limit": -1, "onError": "pass"},
                  "p": {"kind": "patterns", "categories": {"b": ["x", "", "x"], "a": []}}},
    "policies": {"model": {"extends": ["alpha"], "overrides": [{"screener": "p", "category": "a"}],
                           "rules": [{"screener": "p", "category": "b", "threshold": 0.05,
                                      "action": "block", "final": true},
                                     {"screener": "m", "category": "a", "threshold": 1,
                                      "action": "ask"}]},
                 "alpha": {}},
    "scopes": {"strict": {}, "web": {"rights": [{"tool": "Web"},
                                               {"tool": "Read", "in": ["~/notes"]}],
                                     "policy": "model"}},
    "sites": [{"origin": "http://a.test", "blocked": true, "note": "n",
               "grants": [{"backend": "c", "scope": "web", "policy": "alpha",
                           "accepts": {"profile": "codex-headless", "version": 1,
                                       "power": [{"tool": "Read"}]}}]},
              {"origin": "http://b.test"}],
    "discovery": {"disable": ["vllm"], "checks": {"up": {"all": [{"status": 200}, "lists-models"]}},
                  "probes": {"lan": {"kind": "server", "protocol": "openai", "host": "box",
                                     "ports": [8000], "path": "/v1", "remote": true,
                                     "insecure": true, "check": {"check": "up"},
                                     "offer": {"label": "lan", "model": "m"}},
                             "mine": {"kind": "program", "program": "mine", "cli": "codex",
                                      "check": {"not": {"exit-is": 1}},
                                      "offer": {"label": "mine"}}}},
    "retention": {"usage": {"after": 30, "then": "drop"}},
    "limits": {"askSeconds": 2.5, "maxPending": 4}
  })");
  const std::string file = encodeConfigPretty(config);
  // The writer needs no separate description of what it must keep: whatever the reader can tell
  // apart has to survive this trip. The file is printed when it does not.
  EXPECT_EQ(readConfig(file), config) << file;
  // Thresholds have their own number form: 0.05 is written as 5.0e-2, while a whole value such as
  // 1 has neither fraction nor exponent.
  EXPECT_NE(file.find("\"threshold\": 5.0e-2,"), std::string::npos) << file;
  EXPECT_NE(file.find("\"threshold\": 1,"), std::string::npos) << file;
  // The policy called "model" stands before "alpha", although it sorts after it by bytes. Names
  // inside a map are therefore not laid out in plain byte order.
  EXPECT_LT(file.find("\"model\": {"), file.find("\"alpha\": {}"));
  // Inside accepts, the whole file puts version first, then profile, then power. The single-site
  // writer uses another order for the same object, as SiteLayout below shows.
  EXPECT_NE(file.find("\"version\": 1,\n            \"profile\": \"codex-headless\",\n"
                      "            \"power\": ["),
            std::string::npos)
      << file;
  EXPECT_EQ(readConfig(encodeConfigPretty(builtInConfig())), builtInConfig());
}

TEST(ShapeConfigFile, TheBuiltInConfiguration) {
  const std::string file = encodeConfigPretty(builtInConfig());
  const Json document = json(file);
  std::vector<std::string> keys;
  for (const auto &[key, value] : *document.asObject())
    keys.push_back(key);
  // Sorts the member names by where they stand in the file, which the parsed object need not
  // preserve. The search text is a line break, exactly two spaces and the quoted name, so it finds
  // top-level members and passes over a nested "version", which is indented further.
  std::ranges::sort(keys, {}, [&](const std::string &k) { return file.find("\n  \"" + k + "\""); });
  // Unset sections do not appear at all; they are not written as null or as empty objects.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "backends", "policies", "scopes", "sites"}));
  EXPECT_NE(file.find("  \"scopes\": {\n"
                      "    \"everything\": {\n"
                      "      \"rights\": [\n"),
            std::string::npos)
      << file;
  // An empty scope stays on one line as {}. It comes last in the section because scopes are in
  // name order here.
  EXPECT_NE(file.find("    \"strict\": {}\n  },\n"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("}\n"));
}

// ---- Lookups and edits ------------------------------------------------------------------

Site siteAt(std::string_view at, std::string note) {
  // The note tells apart entries that share an origin, so a test can see which of them were kept.
  return Site{origin(at),
              {Grant{BackendLabel{"b"}, ScopeName{"s"}, std::nullopt, std::nullopt}},
              false,
              std::move(note)};
}

TEST(ShapeEdits, WithoutSiteDropsEveryEntryOfTheOrigin) {
  Config config;
  // The origin to remove is listed twice, with another site between. Both entries must go, and the
  // remaining two keep their order.
  config.cfgSites = {siteAt("http://a.test", "1"), siteAt("http://b.test", "2"),
                     siteAt("http://a.test", "3"), siteAt("http://c.test", "4")};
  const Config before = config;
  const Config out = withoutSite(origin("http://a.test"), config);
  EXPECT_EQ(out.cfgSites,
            (std::vector<Site>{siteAt("http://b.test", "2"), siteAt("http://c.test", "4")}));
  // The edit works on a copy and leaves its argument alone. Removing an origin that is not listed
  // gives back an equal configuration.
  EXPECT_EQ(config, before);
  EXPECT_EQ(withoutSite(origin("http://d.test"), config), config);
}

TEST(ShapeEdits, WithScopeSetsReplacesOrRemoves) {
  Config config;
  config.cfgScopes = {{ScopeName{"a"}, Scope{}}};
  const Scope reading{{anywhere(llm::CliTool::ReadFiles)}, std::nullopt};
  // The middle argument decides what happens: a scope sets or replaces the entry, and nullopt
  // removes it. Removing a name that is not there, z below, changes nothing.
  EXPECT_EQ(withScope(ScopeName{"a"}, reading, config).cfgScopes,
            (ScopeMap{{ScopeName{"a"}, reading}}));
  EXPECT_EQ(withScope(ScopeName{"b"}, reading, config).cfgScopes.size(), 2u);
  EXPECT_TRUE(withScope(ScopeName{"a"}, std::nullopt, config).cfgScopes.empty());
  EXPECT_EQ(withScope(ScopeName{"z"}, std::nullopt, config), config);
  // Still one scope after all the calls above, so none of them changed the configuration passed
  // in.
  EXPECT_EQ(config.cfgScopes.size(), 1u);
}

TEST(ShapeLookups, ScopesWithoutRightsInNameOrder) {
  const Scope some{{anywhere(llm::CliTool::UseWeb)}, std::nullopt};
  const ScopeMap scopes = namedMapFrom<ScopeName, Scope>({{ScopeName{"strict"}, Scope{}},
                                                          {ScopeName{"web"}, some},
                                                          {ScopeName{"none"}, Scope{{}, "open"}}});
  // Rights alone decide. The scope "none" names a policy but grants nothing, so it is listed
  // beside "strict". The result is in name order, whatever order the scopes were given in.
  EXPECT_EQ(scopesWithoutRights(scopes), (std::vector<ScopeName>{{"none"}, {"strict"}}));
  EXPECT_EQ(firstScopeWithoutRights(scopes), ScopeName{"none"});
  EXPECT_TRUE(scopesWithoutRights({}).empty());
  Config config;
  config.cfgScopes = {{ScopeName{"web"}, some}};
  // The same question put to a whole configuration. Its one scope has a right, so there is nothing
  // to report.
  EXPECT_EQ(firstScopeWithoutRights(config), std::nullopt);
}

TEST(ShapeLookups, BackendsCategoriesAndServers) {
  const std::vector<BackendSpec> &backends = builtInBackends();
  // nullopt means that the label is known. Labels match by exact case, so Codex is not codex, and
  // the sentence repeats the label as given, without quotes even when it holds a space.
  EXPECT_EQ(backendProblem(backends, BackendLabel{"codex"}), std::nullopt);
  EXPECT_EQ(backendProblem(backends, BackendLabel{"Codex"}), "there is no backend called Codex");
  EXPECT_EQ(backendProblem({}, BackendLabel{"x y"}), "there is no backend called x y");

  const Json model = json(R"({"kind": "model", "backend": "b", "model": "m",
                              "categories": {"z": "", "B": "", "a": ""}})");
  const Json patterns = json(R"({"kind": "patterns", "categories": {"b": [], "a": []}})");
  // Byte order puts capitals before small letters, so z, B, a come out as B, a, z. The parse
  // results are dereferenced without a test, which holds as long as both screener texts above are
  // valid.
  EXPECT_EQ(screenerCategories(*parseScreenerSpec(JsonCursor(model))),
            (std::vector<Category>{{"B"}, {"a"}, {"z"}}));
  EXPECT_EQ(screenerCategories(*parseScreenerSpec(JsonCursor(patterns))),
            (std::vector<Category>{{"a"}, {"b"}}));

  llm::ServerEndpoint endpoint;
  endpoint.endpointProtocol = llm::Protocol::OpenAIChat;
  endpoint.endpointUrl = "http://127.0.0.1:8000/v1";
  endpoint.endpointContext = 4096;
  // The label keeps its capitals and the endpoint is carried over whole, including its context
  // size.
  EXPECT_EQ(serverBackendSpec(llm::ConnectionSpec{"My-Server", endpoint}),
            (BackendSpec{BackendLabel{"My-Server"}, llm::ServerBackend{endpoint}}));
}

TEST(ShapeLookups, IsoTimeInWholeSeconds) {
  using namespace std::chrono;
  // Adds a time of day to a calendar day. The time is a sum of chrono units whose type varies with
  // its finest unit, hence auto.
  const auto at = [](sys_days day, auto time) { return system_clock::time_point(day + time); };
  EXPECT_EQ(isoTimeText(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // Parts of a second are cut off and not rounded: 5.999 seconds is still written as 05.
  EXPECT_EQ(isoTimeText(at(2026y / 12 / 18, 23h + 4min + 5s + 999ms)), "2026-12-18T23:04:05Z");
  // This moment is half a second before 1970, or -0.5 seconds on the clock. Rounding has to go
  // down to -1, which is 23:59:59; cutting towards zero would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(isoTimeText(at(1969y / 12 / 31, 23h + 59min + 59s + 500ms)), "1969-12-31T23:59:59Z");
  // A clock that counts nanoseconds in 64 bits reaches back to 1677, so a date in 1700 still fits.
  EXPECT_EQ(isoTimeText(at(1700y / 3 / 4, 7s)), "1700-03-04T00:00:07Z");
}

// ---- Compact texts ----------------------------------------------------------------------

TEST(ShapeEncodings, MembersInByteOrderAndOnlyWhatTheValueHas) {
  const ModelSpec small{BackendLabel{"b"},     "m", {}, false, std::nullopt, std::nullopt,
                        OnError::RefuseOnError};
  const ModelSpec full{BackendLabel{"b"},   "m", {{Category{"c"}, "d"}}, true, 30, 100,
                       OnError::PassOnError};
  const PatternsSpec patterns{{{Category{"b"}, {"x"}}, {Category{"B"}, {}}}};
  // Settings at their resting value are left out: remote when false, the empty timeout and limit,
  // and onError when it is refuse. The categories stay even when there are none.
  EXPECT_EQ(screenerSpecToEncoding(small),
            R"({"backend":"b","categories":{},"kind":"model","model":"m"})");
  // Now all four optional settings appear, each in its place by name and not in the order of the
  // struct's fields.
  EXPECT_EQ(screenerSpecToEncoding(full),
            R"({"backend":"b","categories":{"c":"d"},"kind":"model","limit":100,"model":"m",)"
            R"("onError":"pass","remote":true,"timeout":30})");
  // Byte order applies to the category names as well, so B stands before b. A category without
  // patterns is written as an empty list.
  EXPECT_EQ(screenerSpecToEncoding(patterns),
            R"({"categories":{"B":[],"b":["x"]},"kind":"patterns"})");
  EXPECT_EQ(scopeToEncoding(Scope{}), "{}");
  EXPECT_EQ(scopeToEncoding(Scope{{}, "p"}), R"({"policy":"p"})");
  // policy stands before rights by name, and a right that holds anywhere is written with its tool
  // alone, without an "in" list.
  EXPECT_EQ(scopeToEncoding(Scope{{anywhere(llm::CliTool::ReadFiles)}, "p"}),
            R"({"policy":"p","rights":[{"tool":"Read"}]})");

  const std::vector<ScreenerSpec> specs = {small, patterns};
  EXPECT_EQ(screenerSpecsToEncoding(specs), llm::writeJson(screenerSpecsToJson(specs)));
  EXPECT_EQ(screenerSpecsToEncoding({}), "[]");
  const std::vector<Scope> scopes = {Scope{}, Scope{{}, "p"}};
  EXPECT_EQ(scopesToEncoding(scopes), R"([{},{"policy":"p"}])");
  EXPECT_EQ(scopesToEncoding({Scope{}}), "[{}]");
  EXPECT_EQ(scopesToEncoding(scopes), llm::writeJson(scopesToJson(scopes)));
  // An empty scope, policy or screener is still written, as {} in the case of the scope above, and
  // does not vanish from what holds it.
  EXPECT_FALSE(omitScope(Scope{}) || omitPolicy(Policy{}) || omitScreenerSpec(small) ||
               omitScreenerSpec(patterns));
}

TEST(ShapeEncodings, StringEscapes) {
  // The spaces between the pieces also end the hex escapes, which in C++ would otherwise take in
  // any hex digit that follows.
  const Scope scope{{}, std::string("q\" s\\ n\n t\t f\f u\x01 d\x7f \xc3\xa9/")};
  EXPECT_EQ(scopeToEncoding(scope),
            "{\"policy\":\"q\\\" s\\\\ n\\n t\\t f\\u000c u\\u0001 d\x7f \xc3\xa9/\"}");
}

// ---- Indented JSON ----------------------------------------------------------------------

TEST(ShapePretty, BackendsLayout) {
  EXPECT_EQ(encodeBackendsPretty({}), "[]\n");
  // The first and last built-in backends are one of each kind, a command line tool and a server.
  // The server has no credential, model or context, and those members must be missing and not
  // null.
  const std::vector<BackendSpec> two = {builtInBackends().front(), builtInBackends().back()};
  EXPECT_EQ(encodeBackendsPretty(two), "[\n"
                                       "  {\n"
                                       "    \"label\": \"claude\",\n"
                                       "    \"cli\": \"claude\"\n"
                                       "  },\n"
                                       "  {\n"
                                       "    \"label\": \"ollama\",\n"
                                       "    \"protocol\": \"ollama\",\n"
                                       "    \"url\": \"http://127.0.0.1:11434\"\n"
                                       "  }\n"
                                       "]\n");
  // All three optional fields are set this time, which fixes their order after the url:
  // credential, model, context.
  llm::ServerEndpoint endpoint;
  endpoint.endpointProtocol = llm::Protocol::OpenAIChat;
  endpoint.endpointUrl = "http://h:1";
  endpoint.endpointCredential = llm::FromEnv{"KEY"};
  endpoint.endpointDefaultModel = "m";
  endpoint.endpointContext = 8192;
  // The label mixes a quote, a backslash, a tab, a control byte and é, to show that indented text
  // escapes strings the way the compact form does.
  EXPECT_EQ(encodeBackendsPretty(
                {BackendSpec{BackendLabel{"a\"\\\t\x01\xc3\xa9"}, llm::ServerBackend{endpoint}}}),
            "[\n"
            "  {\n"
            "    \"label\": \"a\\\"\\\\\\t\\u0001\xc3\xa9\",\n"
            "    \"protocol\": \"openai\",\n"
            "    \"url\": \"http://h:1\",\n"
            "    \"credential\": {\n"
            "      \"env\": \"KEY\"\n"
            "    },\n"
            "    \"model\": \"m\",\n"
            "    \"context\": 8192\n"
            "  }\n"
            "]\n");
}

TEST(ShapePretty, SiteLayout) {
  // A site with no grants, not blocked and without a note comes down to its origin.
  EXPECT_EQ(encodeSitePretty(Site{origin("http://a.test"), {}, false, std::nullopt}),
            "{\n  \"origin\": \"http://a.test\"\n}\n");
  // A profile reference with its name, its version and the power it was accepted with. Here that
  // power is reading within one folder, which gives the layout below its deepest nesting.
  const llm::ProfileRef ref{
      "claude-restricted",
      1,
      {llm::Power{llm::CliTool::ReadFiles, llm::Within{{*llm::parsePlace("~/notes")}}}}};
  const Site site{origin("http://a.test"),
                  {Grant{BackendLabel{"claude"}, ScopeName{"s"}, ref, "p"}},
                  true,
                  "n"};
  // Members of the site and of the grant follow a chosen order: origin, grants, blocked, note, and
  // backend, scope, accepts, policy. Inside accepts they come out in name order, "in" before
  // "tool" and power, profile, version, unlike in the whole configuration file.
  EXPECT_EQ(encodeSitePretty(site), "{\n"
                                    "  \"origin\": \"http://a.test\",\n"
                                    "  \"grants\": [\n"
                                    "    {\n"
                                    "      \"backend\": \"claude\",\n"
                                    "      \"scope\": \"s\",\n"
                                    "      \"accepts\": {\n"
                                    "        \"power\": [\n"
                                    "          {\n"
                                    "            \"in\": [\n"
                                    "              \"~/notes\"\n"
                                    "            ],\n"
                                    "            \"tool\": \"Read\"\n"
                                    "          }\n"
                                    "        ],\n"
                                    "        \"profile\": \"claude-restricted\",\n"
                                    "        \"version\": 1\n"
                                    "      },\n"
                                    "      \"policy\": \"p\"\n"
                                    "    }\n"
                                    "  ],\n"
                                    "  \"blocked\": true,\n"
                                    "  \"note\": \"n\"\n"
                                    "}\n");
}

TEST(ShapePretty, KeyComparisons) {
  EXPECT_EQ(compareBackendKeys("label", "cli"), std::weak_ordering::less);
  EXPECT_EQ(compareBackendKeys("model", "url"), std::weak_ordering::greater);
  // Two different names can rank the same, which is why the result is a weak ordering. Equivalent
  // here does not mean that the names are equal.
  EXPECT_EQ(compareBackendKeys("context", "cli"), std::weak_ordering::equivalent);
  EXPECT_EQ(compareSiteKeys("scope", "accepts"), std::weak_ordering::less);
  EXPECT_EQ(compareSiteKeys("note", "origin"), std::weak_ordering::greater);
}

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
  // The first argument is the precedence of the surroundings: up to 10 the record stands bare, and
  // from 11 it is wrapped in parentheses. The last argument is text to append, and it lands
  // outside them.
  EXPECT_EQ(showConfig(10, Config{}, "!"), empty + "!");
  EXPECT_EQ(showConfig(11, Config{}, "!"), "(" + empty + ")!");
  EXPECT_EQ(showConfigList({Config{}, Config{}}, "."), "[" + empty + "," + empty + "].");
}

TEST(ShapeTextForms, ConfigurationFields) {
  Config config;
  // A negative number inside Just needs its own parentheses, Just (-1), whereas one standing
  // directly as a record field does not.
  config.cfgPort = -1;
  // The scopes are given with z first and printed with a first, since the map keeps them by name.
  config.cfgScopes = {{ScopeName{"z"}, Scope{}}, {ScopeName{"a"}, Scope{{}, "p"}}};
  config.cfgUnlisted = Unlisted::RefuseUnlisted;
  config.cfgLimits.setAsk = Duration::fromSeconds(30);
  // Five halves of a second print as 2.5s, while a whole number of seconds prints without a
  // fraction, as the 30s above.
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

TEST(ShapeTextForms, SitesAndBackends) {
  // The note's literal is split before the 1 because C++ would otherwise read that digit as part
  // of the hex escape \xa9.
  const Site site{origin("http://a.test"),
                  {},
                  false,
                  std::string("say \"\xc3\xa9"
                              "1\"\n")};
  // é prints as \233, its code point in decimal. The \& after it keeps the digit 1 that follows
  // from being read as part of the number, as in \2331.
  const std::string form = "Site {siteOrigin = Origin \"http://a.test\", siteGrants = [], "
                           "siteBlocked = False, siteNote = Just \"say \\\"\\233\\&1\\\"\\n\"}";
  EXPECT_EQ(showSiteText(site), form);
  EXPECT_EQ(showSite(11, site, "-"), "(" + form + ")-");
  // showsSite takes no precedence, so it adds no parentheses, only the text to append.
  EXPECT_EQ(showsSite(site, "-"), form + "-");
  EXPECT_EQ(showSiteList({}, "-"), "[]-");
  const BackendSpec claude = builtInBackends().front();
  const std::string backend =
      "BackendSpec {specLabel = \"claude\", specKind = CliBackend ClaudeCli}";
  EXPECT_EQ(showBackendSpec(10, claude), backend);
  EXPECT_EQ(showBackendSpec(11, claude), "(" + backend + ")");
  // Inside a list the elements stand bare, as at precedence 10, because the brackets and commas
  // already separate them.
  EXPECT_EQ(showBackendSpecList({claude, claude}, ""), "[" + backend + "," + backend + "]");
}

} // namespace
} // namespace gateway
