/*
 * Checks how configurations and their parts become JSON, compact and indented. Most parts have two
 * routes to compact text, a direct encoder and a JSON value passed to writeJson, and the tests
 * hold both to the same bytes. Compact objects have their keys in byte order, while the indented
 * forms rank keys by lists of their own. The indented configuration must also survive a trip
 * through parseConfig, which readConfig runs for the file tests.
 */
#include "Gateway/Config/Write.hpp"

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Config/Read.hpp"

#include "Values.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace gateway {
namespace {

using testing::anywhere;
using testing::json;
using testing::origin;
using testing::overrideOf;
using testing::rule;
using testing::smallModel;

using llm::Json;
using llm::JsonCursor;

// Turns a refused configuration into an exception that carries the reader's own error text, so a
// failed round trip says what the reader objected to. Bad JSON already throws inside json.
Config readConfig(std::string_view text) {
  const Json value = json(text);
  auto config = parseConfig(JsonCursor(value));
  if (!config)
    throw std::runtime_error(config.error().text());
  return *config;
}

// ---- Policies as JSON -------------------------------------------------------------------

TEST(ShapePolicyJson, WritesOnlyWhatIsThere) {
  struct Case {
    Policy policy;
    std::string text;
  };
  // An empty member leaves no key, so a default policy is just {}. What is present is kept as it
  // stands: the bases b, a are not sorted and the doubled override is written twice.
  const std::vector<Case> cases = {
      {Policy{}, "{}"},
      {Policy{{}, {rule("s", "c", 0.85, Action::Warn)}, {}},
       R"({"rules":[{"action":"warn","category":"c","screener":"s","threshold":0.85}]})"},
      {Policy{{"base"}, {}, {}}, R"({"extends":["base"]})"},
      {Policy{{"b", "a"}, {}, {overrideOf("s", "c"), overrideOf("s", "c")}},
       R"({"extends":["b","a"],"overrides":[{"category":"c","screener":"s"},)"
       R"({"category":"c","screener":"s"}]})"},
      // Texts are written as held: no trimming, no change of case.
      {Policy{{" Base "}, {}, {}}, R"({"extends":[" Base "]})"},
  };
  for (const auto &c : cases) {
    // The direct encoder and the value route are compared with the same literal, so a change to
    // one of them alone fails.
    EXPECT_EQ(policyToEncoding(c.policy), c.text);
    EXPECT_EQ(llm::writeJson(policyToJson(c.policy)), c.text);
  }
}

// The final key appears only for true, so its absence has to mean false. Whole thresholds are
// written without a fraction: 1 and 0, not 1.0 and 0.0.
TEST(ShapePolicyJson, RuleHasFinalOnlyWhenTrueAndEachActionItsWord) {
  EXPECT_EQ(policyRuleToEncoding(rule("s", "c", 1, Action::Block, true)),
            R"({"action":"block","category":"c","final":true,"screener":"s","threshold":1})");
  EXPECT_EQ(policyRuleToEncoding(rule("s", "c", 0, Action::Allow)),
            R"({"action":"allow","category":"c","screener":"s","threshold":0})");
  EXPECT_EQ(*policyRuleToJson(rule("s", "c", 0.7, Action::Ask)).find("action")->asString(),
            std::string("ask"));
  EXPECT_EQ(*policyRuleToJson(rule("s", "c", 0.7, Action::Ask)).find("threshold"),
            Json(*llm::JsonNumber::fromLiteral("0.7")));
}

TEST(ShapePolicyJson, ListTextsAgreeWithTheirValues) {
  const std::vector<PolicyRule> none;
  // Three entries give the list a first, a middle and a last one, and the repeated rule shows that
  // nothing is merged. With the empty and the single list, this covers each placing of the commas.
  const std::vector<PolicyRule> three = {rule("a", "x", 0.5, Action::Ask),
                                         rule("b", "y", 0.25, Action::Warn),
                                         rule("a", "x", 0.5, Action::Ask)};
  EXPECT_EQ(policyRulesToEncoding(none), "[]");
  EXPECT_EQ(policyRulesToEncoding({three[0]}), "[" + policyRuleToEncoding(three[0]) + "]");
  EXPECT_EQ(policyRulesToEncoding(three), llm::writeJson(policyRulesToJson(three)));
  EXPECT_EQ(overridesToEncoding({overrideOf("s", "c")}), R"([{"category":"c","screener":"s"}])");
  EXPECT_EQ(policiesToEncoding({Policy{}, Policy{}}), "[{},{}]");
  EXPECT_EQ(listToJsonArray({Json(1), Json(1)}), Json(llm::JsonArray{Json(1), Json(1)}));
}

// ---- Scopes, grants and sites as JSON ---------------------------------------------------

TEST(ShapeSiteJson, LeavesOutWhatIsAbsentFalseOrEmpty) {
  // The two grants are the extremes: bare has neither of the optional members and full has both.
  // The profile in full lists no powers, so its JSON has no power key.
  const Grant bare{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt};
  const Grant full{BackendLabel{"b"}, ScopeName{"s"}, llm::ProfileRef{"server", 1, {}}, "p"};
  struct Case {
    Site site;
    std::string text;
  };
  // For the note, presence counts and not content: an empty note is written as "note":"", while a
  // missing one leaves no key. The blocked key appears only for true, and grants only when there
  // is at least one.
  const std::vector<Case> cases = {
      {Site{origin("https://a.example"), {}, false, std::nullopt},
       R"({"origin":"https://a.example"})"},
      {Site{origin("https://a.example"), {bare}, false, std::nullopt},
       R"({"grants":[{"backend":"claude","scope":"strict"}],"origin":"https://a.example"})"},
      {Site{origin("http://localhost:3000"), {full}, true, ""},
       R"({"blocked":true,"grants":[{"accepts":{"profile":"server","version":1},"backend":"b",)"
       R"("policy":"p","scope":"s"}],"note":"","origin":"http://localhost:3000"})"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(siteToEncoding(c.site), c.text);
    EXPECT_EQ(llm::writeJson(siteToJson(c.site)), c.text);
  }
  EXPECT_EQ(grantsToEncoding({bare, full}), llm::writeJson(grantsToJson({bare, full})));
  // Swapping the grants must change the text, which shows that their order is kept and not
  // normalised.
  EXPECT_NE(grantsToEncoding({bare, full}), grantsToEncoding({full, bare}));
}

TEST(ShapeSiteJson, ListTexts) {
  const Site a{origin("https://a.example"), {}, false, std::nullopt};
  const Site b{origin("https://b.example"), {}, true, std::nullopt};
  EXPECT_EQ(sitesToEncoding({}), "[]");
  EXPECT_EQ(sitesToEncoding({a}), "[" + siteToEncoding(a) + "]");
  // Site a stands at both ends to show that a repeated origin is neither dropped nor moved.
  EXPECT_EQ(sitesToEncoding({a, b, a}),
            R"([{"origin":"https://a.example"},{"blocked":true,"origin":"https://b.example"},)"
            R"({"origin":"https://a.example"}])");
  EXPECT_EQ(sitesToEncoding({a, b, a}), llm::writeJson(sitesToJson({a, b, a})));
}

TEST(ShapeScopeJson, RightsAndPolicyOnlyWhenThere) {
  EXPECT_EQ(llm::writeJson(scopeToJson(Scope{})), "{}");
  // A power that holds anywhere is written as the tool alone, here Run for RunCommands; one
  // limited to places would add an "in" list.
  const Scope scope{{llm::Power{llm::CliTool::RunCommands, llm::Anywhere{}}}, "open"};
  EXPECT_EQ(llm::writeJson(scopeToJson(scope)), R"({"policy":"open","rights":[{"tool":"Run"}]})");
}

// ---- Backends as JSON -------------------------------------------------------------------

BackendSpec cli(std::string label, llm::LlmCli agent) {
  return BackendSpec{BackendLabel{std::move(label)}, llm::CliBackend{agent}};
}

BackendSpec server(std::string label, llm::ServerEndpoint endpoint) {
  return BackendSpec{BackendLabel{std::move(label)}, llm::ServerBackend{std::move(endpoint)}};
}

// Label and kind share one object without a kind key: a cli key marks a command-line backend, and
// protocol and url mark a server. Label and url are written even when empty, whereas credential,
// model and context appear only when set.
TEST(ShapeBackendJson, OneFlatObjectPerKind) {
  using llm::Protocol;
  struct Case {
    BackendSpec spec;
    std::string text;
  };
  const std::vector<Case> cases = {
      {cli("claude", llm::LlmCli::ClaudeCli), R"({"cli":"claude","label":"claude"})"},
      {cli("a", llm::LlmCli::AgyCli), R"({"cli":"agy","label":"a"})"},
      {cli("", llm::LlmCli::CodexCli), R"({"cli":"codex","label":""})"},
      {server("o", {Protocol::OllamaChat, "http://127.0.0.1:11434", {}, {}, {}}),
       R"({"label":"o","protocol":"ollama","url":"http://127.0.0.1:11434"})"},
      {server("v", {Protocol::OpenAIChat, "", llm::FromEnv{"KEY"}, "m", 8192}),
       R"({"context":8192,"credential":{"env":"KEY"},"label":"v","model":"m",)"
       R"("protocol":"openai","url":""})"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(backendSpecToEncoding(c.spec), c.text);
    EXPECT_EQ(llm::writeJson(backendSpecToJson(c.spec)), c.text);
    // The answer is no even for an empty label or url.
    EXPECT_FALSE(backendSpecMayBeOmitted(c.spec));
  }
}

// Both backends carry the label x but run different programs. The writer must keep them apart and
// in order, with the repeat, since it does not treat the label as a unique key.
TEST(ShapeBackendJson, ListsKeepEveryEntryInOrder) {
  const auto a = cli("x", llm::LlmCli::ClaudeCli);
  const auto b = cli("x", llm::LlmCli::CodexCli);
  EXPECT_EQ(backendsToEncoding({}), "[]");
  EXPECT_EQ(backendsToJson({}), Json(llm::JsonArray{}));
  EXPECT_EQ(backendsToEncoding({a}), "[" + backendSpecToEncoding(a) + "]");
  EXPECT_EQ(backendsToEncoding({a, b, a}),
            R"([{"cli":"claude","label":"x"},{"cli":"codex","label":"x"},)"
            R"({"cli":"claude","label":"x"}])");
  // The writer object bundles the value route, the text route and the question whether the member
  // may be left out. It says no even for an empty list, in line with the "backends":[] of the
  // empty configuration.
  const auto &writer = backendListWriter();
  EXPECT_EQ(writer.value({a, b}), backendsToJson({a, b}));
  EXPECT_EQ(writer.text({a, b}), llm::writeJson(backendsToJson({a, b})));
  EXPECT_FALSE(writer.mayBeOmitted({}));
}

// ---- The whole configuration as JSON ----------------------------------------------------

TEST(ShapeConfigJson, TheEmptyConfigurationKeepsItsFourMembers) {
  // Backends, scopes, sites and version are written whatever they hold.
  EXPECT_EQ(llm::writeJson(configToJson(Config{})),
            R"({"backends":[],"scopes":{},"sites":[],"version":1})");
}

TEST(ShapeConfigJson, EachOtherKeyOnlyWhenItHoldsSomething) {
  Config config;
  // The port is above 65535 on purpose of the check below: the writer passes the number on and
  // does no range check.
  config.cfgPort = 70000;
  config.cfgScreeners.emplace("p", PatternsSpec{});
  config.cfgPolicies.emplace("open", Policy{});
  config.cfgScopes.emplace(ScopeName{"strict"}, Scope{});
  config.cfgDiscovery.configDisable = {"vllm"};
  config.cfgUnlisted = Unlisted::AskUnlisted;
  config.cfgRetention.retentionRules.emplace(EventClass::Usage, After{30, Coarsening::Drop});
  config.cfgLimits.setWaiting = 5;
  config.cfgLocked = true;
  // This local value hides the json helper for the rest of the test.
  const Json json = configToJson(config);
  std::vector<std::string> keys;
  for (const auto &[key, value] : *json.asObject())
    keys.push_back(key);
  // The list is in byte order, which is the order in which the object yields its keys, so the
  // comparison covers order as well as presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"backends", "discovery", "limits", "locked", "policies",
                                            "port", "retention", "scopes", "screeners", "sites",
                                            "unlistedSites", "version"}));
  EXPECT_EQ(llm::writeJson(*json.find("discovery")), R"({"disable":["vllm"]})");
  // The key maxPending comes from setWaiting, not from the similarly named field setPending.
  EXPECT_EQ(llm::writeJson(*json.find("limits")), R"({"maxPending":5})");
  EXPECT_EQ(*json.find("port"), Json(70000));
  EXPECT_EQ(*json.find("unlistedSites"), Json("ask"));
  // An empty scope still needs its entry, because the name alone says that the scope exists.
  EXPECT_EQ(llm::writeJson(*json.find("scopes")), R"({"strict":{}})");
}

// ---- Indented JSON ----------------------------------------------------------------------

TEST(ShapePretty, TheConfigurationFileOrdersKeysByItsListAtEveryDepth) {
  // The ranking goes by the text of a key, not by its meaning at that place. So a policy that
  // happens to be named model comes before alpha, just as the member model leads in the screener.
  // Version, last in the compact form, comes first here.
  Config config;
  config.cfgLocked = true;
  config.cfgLimits.setWaiting = 3;
  config.cfgPort = 8765;
  config.cfgPolicies.emplace("alpha", Policy{});
  config.cfgPolicies.emplace("model", Policy{});
  config.cfgScreeners.emplace("m", smallModel());
  EXPECT_EQ(encodeConfigPretty(config), R"({
  "version": 1,
  "port": 8765,
  "backends": [],
  "screeners": {
    "m": {
      "model": "tiny",
      "kind": "model",
      "backend": "local",
      "categories": {
        "abuse": "insults"
      }
    }
  },
  "policies": {
    "model": {},
    "alpha": {}
  },
  "scopes": {},
  "sites": [],
  "limits": {
    "maxPending": 3
  },
  "locked": true
}
)");
}

// ---- Screeners and the choices as JSON --------------------------------------------------

TEST(ShapeScreenerJson, ModelScreenerFromSmallestToLargest) {
  EXPECT_EQ(llm::writeJson(screenerSpecToJson(smallModel())),
            R"({"backend":"local","categories":{"abuse":"insults"},"kind":"model",)"
            R"("model":"tiny"})");
  // Each setting is moved off its default, with values that look empty or odd. An empty model, a
  // timeout of 0 and a limit of -5 are all written, because only a missing value is left out. The
  // onError key appears for pass, as refuse is the default that goes unsaid.
  ModelSpec all = smallModel();
  all.specModel = "";
  all.specCategories = {};
  all.specRemote = true;
  all.specTimeout = 0;
  all.specLimit = -5;
  all.specOnError = OnError::PassOnError;
  EXPECT_EQ(llm::writeJson(screenerSpecToJson(all)),
            R"({"backend":"local","categories":{},"kind":"model","limit":-5,"model":"",)"
            R"("onError":"pass","remote":true,"timeout":0})");
}

TEST(ShapeScreenerJson, PatternsKeepTheirOrderAndRepeats) {
  // Categories come out by key, a before b, but the patterns inside one keep their order z, a, z
  // and the empty text at the end. A category without patterns stays as an empty array.
  const PatternsSpec spec{{{Category{"b"}, {"z", "a", "z", ""}}, {Category{"a"}, {}}}};
  EXPECT_EQ(llm::writeJson(screenerSpecToJson(spec)),
            R"({"categories":{"a":[],"b":["z","a","z",""]},"kind":"patterns"})");
  EXPECT_EQ(llm::writeJson(screenerSpecToJson(PatternsSpec{})),
            R"({"categories":{},"kind":"patterns"})");
}

TEST(ShapeChoices, WordsAndJson) {
  EXPECT_EQ(unlistedToJson(Unlisted::AskUnlisted), Json("ask"));
  EXPECT_EQ(unlistedToJson(Unlisted::RefuseUnlisted), Json("refuse"));
  EXPECT_EQ(onErrorToJson(OnError::RefuseOnError), Json("refuse"));
  EXPECT_EQ(onErrorToJson(OnError::PassOnError), Json("pass"));
  // These are pointers, so EXPECT_EQ compares addresses: both words must be the same stored
  // characters, not just equal text.
  EXPECT_EQ(unlistedWord(Unlisted::RefuseUnlisted).data(),
            onErrorWord(OnError::RefuseOnError).data());
}

// ---- Word sets --------------------------------------------------------------------------

TEST(ShapeWords, CompactTextsAreTheValuesWritten) {
  using U = Unlisted;
  using E = OnError;
  const std::vector<std::vector<U>> unlisted = {
      {}, {U::RefuseUnlisted}, {U::AskUnlisted, U::RefuseUnlisted}};
  for (const auto &list : unlisted)
    EXPECT_EQ(unlistedsToEncoding(list), llm::writeJson(unlistedsToJson(list)));
  EXPECT_EQ(unlistedsToEncoding({U::AskUnlisted, U::RefuseUnlisted}), R"(["ask","refuse"])");
  // The length adds up as 1 for the bracket, 5 for "ask" with quotes, 1 for the comma, 8 for
  // "refuse" with quotes and 1 for the closing bracket, 16 in all.
  EXPECT_EQ(unlistedsToEncoding({U::AskUnlisted, U::RefuseUnlisted}).size(), 16u);
  EXPECT_EQ(onErrorsToEncoding({E::RefuseOnError, E::PassOnError, E::RefuseOnError}),
            R"(["refuse","pass","refuse"])");
  EXPECT_EQ(onErrorsToEncoding({}), "[]");
  // As with the bare words, this compares addresses, now of the quoted JSON texts.
  EXPECT_EQ(unlistedToEncoding(U::RefuseUnlisted).data(),
            onErrorToEncoding(E::RefuseOnError).data());
  for (U u : {U::AskUnlisted, U::RefuseUnlisted})
    EXPECT_EQ(unlistedToEncoding(u), llm::writeJson(unlistedToJson(u)));
  for (E e : {E::RefuseOnError, E::PassOnError})
    EXPECT_EQ(onErrorToEncoding(e), llm::writeJson(onErrorToJson(e)));
  // Neither value of either choice may be left out on its own account; that a screener drops
  // refuse is decided where the screener is written.
  EXPECT_FALSE(omitUnlisted(U::AskUnlisted) || omitUnlisted(U::RefuseUnlisted) ||
               omitOnError(E::RefuseOnError) || omitOnError(E::PassOnError));
  EXPECT_TRUE(equalUnlisted(U::AskUnlisted, U::AskUnlisted));
  EXPECT_FALSE(equalUnlisted(U::AskUnlisted, U::RefuseUnlisted));
}

// ---- The configuration file ------------------------------------------------------------

// What the file writer writes, the reader reads back as the same configuration.
TEST(ShapeConfigFile, ReadsBackAsWritten) {
  // The text touches every top-level section and both kinds of backend, screener and probe, so a
  // member that the writer loses or misspells breaks the round trip. A new configuration key
  // should be added here too.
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
  // Configurations are compared, not texts, since key order and number forms may differ from the
  // input.
  EXPECT_EQ(readConfig(file), config) << file;
  // The threshold 0.05 appears in exponent form in the file, and the comparison above shows that
  // it still reads back as the same number.
  EXPECT_NE(file.find("\"threshold\": 5.0e-2,"), std::string::npos) << file;
  EXPECT_NE(file.find("\"threshold\": 1,"), std::string::npos) << file;
  // The brace in the search text picks out the policy named model; the members called model in the
  // backend and the screener hold strings.
  EXPECT_LT(file.find("\"model\": {"), file.find("\"alpha\": {}"));
  // Inside accepts this file puts version, profile, power, whereas encodeSitePretty gives power,
  // profile, version, so the two indented forms do not share one key order. Twelve spaces are six
  // levels of two.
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
  // Sorts the keys by where they stand in the file, since the parsed object yields them in byte
  // order. A line break, exactly two spaces and a quote match top-level members only; deeper ones
  // are indented further.
  std::ranges::sort(keys, {}, [&](const std::string &k) { return file.find("\n  \"" + k + "\""); });
  // The built-in configuration sets nothing else, so keys such as port, limits and locked must be
  // absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "backends", "policies", "scopes", "sites"}));
  EXPECT_NE(file.find("  \"scopes\": {\n"
                      "    \"everything\": {\n"
                      "      \"rights\": [\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("    \"strict\": {}\n  },\n"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("}\n"));
}

// ---- Compact texts ----------------------------------------------------------------------

TEST(ShapeEncodings, MembersInByteOrderAndOnlyWhatTheValueHas) {
  const ModelSpec small{BackendLabel{"b"},     "m", {}, false, std::nullopt, std::nullopt,
                        OnError::RefuseOnError};
  // The numbers stand in field order, timeout 30 and then limit 100, while the JSON has limit
  // before timeout because its keys are sorted.
  const ModelSpec full{BackendLabel{"b"},   "m", {{Category{"c"}, "d"}}, true, 30, 100,
                       OnError::PassOnError};
  // Capital B is byte 42 hex and small b is 62, so byte order puts B first although it is given
  // second.
  const PatternsSpec patterns{{{Category{"b"}, {"x"}}, {Category{"B"}, {}}}};
  EXPECT_EQ(screenerSpecToEncoding(small),
            R"({"backend":"b","categories":{},"kind":"model","model":"m"})");
  EXPECT_EQ(screenerSpecToEncoding(full),
            R"({"backend":"b","categories":{"c":"d"},"kind":"model","limit":100,"model":"m",)"
            R"("onError":"pass","remote":true,"timeout":30})");
  EXPECT_EQ(screenerSpecToEncoding(patterns),
            R"({"categories":{"B":[],"b":["x"]},"kind":"patterns"})");
  EXPECT_EQ(scopeToEncoding(Scope{}), "{}");
  EXPECT_EQ(scopeToEncoding(Scope{{}, "p"}), R"({"policy":"p"})");
  EXPECT_EQ(scopeToEncoding(Scope{{anywhere(llm::CliTool::ReadFiles)}, "p"}),
            R"({"policy":"p","rights":[{"tool":"Read"}]})");

  // One list mixes both kinds of screener, so the list encoder has to choose the form for each
  // entry.
  const std::vector<ScreenerSpec> specs = {small, patterns};
  EXPECT_EQ(screenerSpecsToEncoding(specs), llm::writeJson(screenerSpecsToJson(specs)));
  EXPECT_EQ(screenerSpecsToEncoding({}), "[]");
  const std::vector<Scope> scopes = {Scope{}, Scope{{}, "p"}};
  EXPECT_EQ(scopesToEncoding(scopes), R"([{},{"policy":"p"}])");
  EXPECT_EQ(scopesToEncoding({Scope{}}), "[{}]");
  EXPECT_EQ(scopesToEncoding(scopes), llm::writeJson(scopesToJson(scopes)));
  // Even an empty scope or policy must not be left out: in a list it holds its place as {}, and in
  // a map it keeps its name.
  EXPECT_FALSE(omitScope(Scope{}) || omitPolicy(Policy{}) || omitScreenerSpec(small) ||
               omitScreenerSpec(patterns));
}

TEST(ShapeEncodings, StringEscapes) {
  const Scope scope{{}, std::string("q\" s\\ n\n t\t f\f u\x01 d\x7f \xc3\xa9/")};
  EXPECT_EQ(scopeToEncoding(scope),
            "{\"policy\":\"q\\\" s\\\\ n\\n t\\t f\\u000c u\\u0001 d\x7f \xc3\xa9/\"}");
}

// ---- Indented JSON ----------------------------------------------------------------------

TEST(ShapePretty, BackendsLayout) {
  EXPECT_EQ(encodeBackendsPretty({}), "[]\n");
  // The first and last built-in backends are one of each kind, a command-line program and a
  // server.
  const std::vector<BackendSpec> two = {builtInBackends().front(), builtInBackends().back()};
  // Label leads here, unlike in the compact form, where cli sorts before it.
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
  // Every optional member of the endpoint is set, so the expected text fixes the full order:
  // label, protocol, url, credential, model, context.
  llm::ServerEndpoint endpoint;
  endpoint.endpointProtocol = llm::Protocol::OpenAIChat;
  endpoint.endpointUrl = "http://h:1";
  endpoint.endpointCredential = llm::FromEnv{"KEY"};
  endpoint.endpointDefaultModel = "m";
  endpoint.endpointContext = 8192;
  // The label checks that the indented writer escapes strings too, with the tab and byte 01
  // escaped and the UTF-8 bytes left alone.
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
  EXPECT_EQ(encodeSitePretty(Site{origin("http://a.test"), {}, false, std::nullopt}),
            "{\n  \"origin\": \"http://a.test\"\n}\n");
  // A power limited to places is used here to get the deepest nesting, a list inside a power
  // inside accepts.
  const llm::ProfileRef ref{
      "claude-restricted",
      1,
      {llm::Power{llm::CliTool::ReadFiles, llm::Within{{*llm::parsePlace("~/notes")}}}}};
  const Site site{origin("http://a.test"),
                  {Grant{BackendLabel{"claude"}, ScopeName{"s"}, ref, "p"}},
                  true,
                  "n"};
  // The members of the site and its grant follow the site ranking, with origin first and scope
  // before accepts. Those inside accepts and its power come out in byte order: power, profile,
  // version, and in before tool.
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

// Only the relative rank of two keys is checked. Cli and context rank as equal, which cannot
// unsettle a backend's layout, because cli belongs to programs and context to servers.
TEST(ShapePretty, KeyComparisons) {
  EXPECT_EQ(compareBackendKeys("label", "cli"), std::weak_ordering::less);
  EXPECT_EQ(compareBackendKeys("model", "url"), std::weak_ordering::greater);
  EXPECT_EQ(compareBackendKeys("context", "cli"), std::weak_ordering::equivalent);
  EXPECT_EQ(compareSiteKeys("scope", "accepts"), std::weak_ordering::less);
  EXPECT_EQ(compareSiteKeys("note", "origin"), std::weak_ordering::greater);
}

} // namespace
} // namespace gateway
