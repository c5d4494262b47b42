#include "Gateway/Config/Shape.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace gateway {
namespace {

using llm::Json;

PolicyRule rule(std::string screener, std::string category, double at, Action action,
                bool final = false) {
  return PolicyRule{Rule{std::move(screener), Category{std::move(category)}, Score{at}, action},
                    final};
}

Override overrideOf(std::string screener, std::string category) {
  return Override{std::move(screener), Category{std::move(category)}};
}

ModelSpec smallModel() {
  return ModelSpec{BackendLabel{"local"},
                   "tiny",
                   {{Category{"abuse"}, "insults"}},
                   false,
                   std::nullopt,
                   std::nullopt,
                   OnError::RefuseOnError};
}

// ---- Policies as JSON -------------------------------------------------------------------

TEST(ShapePolicyJson, WritesOnlyWhatIsThere) {
  struct Case {
    Policy policy;
    std::string text;
  };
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
    EXPECT_EQ(policyToEncoding(c.policy), c.text);
    EXPECT_EQ(llm::writeJson(policyToJson(c.policy)), c.text);
  }
}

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

Origin origin(std::string_view text) { return *parseOrigin(text); }

TEST(ShapeSiteJson, LeavesOutWhatIsAbsentFalseOrEmpty) {
  const Grant bare{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt};
  const Grant full{BackendLabel{"b"}, ScopeName{"s"}, llm::ProfileRef{"server", 1, {}}, "p"};
  struct Case {
    Site site;
    std::string text;
  };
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
  EXPECT_NE(grantsToEncoding({bare, full}), grantsToEncoding({full, bare}));
}

TEST(ShapeSiteJson, ListTexts) {
  const Site a{origin("https://a.example"), {}, false, std::nullopt};
  const Site b{origin("https://b.example"), {}, true, std::nullopt};
  EXPECT_EQ(sitesToEncoding({}), "[]");
  EXPECT_EQ(sitesToEncoding({a}), "[" + siteToEncoding(a) + "]");
  EXPECT_EQ(sitesToEncoding({a, b, a}),
            R"([{"origin":"https://a.example"},{"blocked":true,"origin":"https://b.example"},)"
            R"({"origin":"https://a.example"}])");
  EXPECT_EQ(sitesToEncoding({a, b, a}), llm::writeJson(sitesToJson({a, b, a})));
}

TEST(ShapeScopeJson, RightsAndPolicyOnlyWhenThere) {
  EXPECT_EQ(llm::writeJson(scopeToJson(Scope{})), "{}");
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
    EXPECT_FALSE(backendSpecMayBeOmitted(c.spec));
  }
}

TEST(ShapeBackendJson, ListsKeepEveryEntryInOrder) {
  const auto a = cli("x", llm::LlmCli::ClaudeCli);
  const auto b = cli("x", llm::LlmCli::CodexCli);
  EXPECT_EQ(backendsToEncoding({}), "[]");
  EXPECT_EQ(backendsToJson({}), Json(llm::JsonArray{}));
  EXPECT_EQ(backendsToEncoding({a}), "[" + backendSpecToEncoding(a) + "]");
  EXPECT_EQ(backendsToEncoding({a, b, a}),
            R"([{"cli":"claude","label":"x"},{"cli":"codex","label":"x"},)"
            R"({"cli":"claude","label":"x"}])");
  const auto &writer = backendListWriter();
  EXPECT_EQ(writer.value({a, b}), backendsToJson({a, b}));
  EXPECT_EQ(writer.text({a, b}), llm::writeJson(backendsToJson({a, b})));
  EXPECT_FALSE(writer.mayBeOmitted({}));
}

// ---- The whole configuration as JSON ----------------------------------------------------

TEST(ShapeConfigJson, TheEmptyConfigurationKeepsItsFourMembers) {
  EXPECT_EQ(llm::writeJson(configToJson(Config{})),
            R"({"backends":[],"scopes":{},"sites":[],"version":1})");
}

TEST(ShapeConfigJson, EachOtherKeyOnlyWhenItHoldsSomething) {
  Config config;
  config.cfgPort = 70000;
  config.cfgScreeners.emplace("p", PatternsSpec{});
  config.cfgPolicies.emplace("open", Policy{});
  config.cfgScopes.emplace(ScopeName{"strict"}, Scope{});
  config.cfgDiscovery.configDisable = {"vllm"};
  config.cfgUnlisted = Unlisted::AskUnlisted;
  config.cfgRetention.retentionRules.emplace(EventClass::Usage, After{30, Coarsening::Drop});
  config.cfgLimits.setWaiting = 5;
  config.cfgLocked = true;
  const Json json = configToJson(config);
  std::vector<std::string> keys;
  for (const auto &[key, value] : *json.asObject())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backends", "discovery", "limits", "locked", "policies",
                                            "port", "retention", "scopes", "screeners", "sites",
                                            "unlistedSites", "version"}));
  EXPECT_EQ(llm::writeJson(*json.find("discovery")), R"({"disable":["vllm"]})");
  EXPECT_EQ(llm::writeJson(*json.find("limits")), R"({"maxPending":5})");
  EXPECT_EQ(*json.find("port"), Json(70000));
  EXPECT_EQ(*json.find("unlistedSites"), Json("ask"));
  EXPECT_EQ(llm::writeJson(*json.find("scopes")), R"({"strict":{}})");
}

// ---- Indented JSON ----------------------------------------------------------------------

TEST(ShapePretty, TheConfigurationFileOrdersKeysByItsListAtEveryDepth) {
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
  EXPECT_EQ(unlistedWord(Unlisted::RefuseUnlisted).data(),
            onErrorWord(OnError::RefuseOnError).data());
}

// ---- The choices in order ---------------------------------------------------------------

TEST(ShapeChoiceOrder, Listings) {
  using enum Unlisted;
  using V = std::vector<Unlisted>;
  EXPECT_EQ(valuesFromTo(firstValue<Unlisted>(), lastValue<Unlisted>()),
            V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFromTo(firstValue<OnError>(), lastValue<OnError>()),
            std::vector<OnError>({OnError::RefuseOnError, OnError::PassOnError}));
  EXPECT_EQ(valuesFromTo(RefuseUnlisted, AskUnlisted), V{});
  EXPECT_EQ(valuesFromTo(AskUnlisted, AskUnlisted), V{AskUnlisted});
  EXPECT_EQ(valuesFrom(AskUnlisted), V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFrom(OnError::PassOnError), std::vector<OnError>{OnError::PassOnError});
  EXPECT_EQ(valuesFromThen(AskUnlisted, RefuseUnlisted), V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFromThen(RefuseUnlisted, AskUnlisted), V({RefuseUnlisted, AskUnlisted}));
  EXPECT_EQ(valuesFromThenTo(AskUnlisted, RefuseUnlisted, AskUnlisted), V{AskUnlisted});
  EXPECT_EQ(valuesFromThenTo(AskUnlisted, RefuseUnlisted, RefuseUnlisted),
            V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFromThenTo(RefuseUnlisted, AskUnlisted, AskUnlisted),
            V({RefuseUnlisted, AskUnlisted}));
  EXPECT_EQ(valuesFromThenTo(RefuseUnlisted, AskUnlisted, RefuseUnlisted), V{RefuseUnlisted});
  EXPECT_EQ(valuesFromThenTo(RefuseUnlisted, RefuseUnlisted, AskUnlisted), V{});
  for (auto v : {AskUnlisted, RefuseUnlisted})
    EXPECT_EQ(valueAt<Unlisted>(positionOf(v)), v);
  EXPECT_EQ(nextValue(AskUnlisted), RefuseUnlisted);
  EXPECT_EQ(previousValue(OnError::PassOnError), OnError::RefuseOnError);
}

TEST(ShapeChoiceOrder, ProgramErrorsCarryTheirTexts) {
  const auto message = [](auto &&f) {
    try {
      f();
    } catch (const std::logic_error &e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message([] { valueAt<Unlisted>(2); }),
            "Enum.toEnum{Unlisted}: tag (2) is outside of enumeration's range (0,1)");
  EXPECT_EQ(message([] { valueAt<OnError>(-1); }),
            "Enum.toEnum{OnError}: tag (-1) is outside of enumeration's range (0,1)");
  EXPECT_EQ(message([] { nextValue(OnError::PassOnError); }),
            "Enum.succ{OnError}: tried to take `succ' of last tag in enumeration");
  EXPECT_EQ(message([] { previousValue(Unlisted::AskUnlisted); }),
            "Enum.pred{Unlisted}: tried to take `pred' of first tag in enumeration");
}

TEST(ShapeChoiceOrder, AStepOfZeroEndsInsteadOfRepeating) {
  EXPECT_THROW(valuesFromThen(Unlisted::AskUnlisted, Unlisted::AskUnlisted), std::logic_error);
  EXPECT_THROW(valuesFromThen(OnError::PassOnError, OnError::PassOnError), std::logic_error);
  EXPECT_THROW(
      valuesFromThenTo(OnError::RefuseOnError, OnError::RefuseOnError, OnError::PassOnError),
      std::logic_error);
  // Below the start nothing is listed, so nothing repeats.
  EXPECT_EQ(valuesFromThenTo(OnError::PassOnError, OnError::PassOnError, OnError::RefuseOnError),
            std::vector<OnError>{});
}

// ---- Key words --------------------------------------------------------------------------

TEST(ShapeKeys, ConfigKeysAndVersionRefusal) {
  const std::vector<std::string_view> keys(configKeys.begin(), configKeys.end());
  EXPECT_EQ(keys, (std::vector<std::string_view>{
                      "version", "port", "backends", "screeners", "policies", "scopes", "sites",
                      "discovery", "unlistedSites", "retention", "limits", "locked"}));
  EXPECT_EQ(versionRefusal(2), "version 2 is not one this gateway reads");
  EXPECT_EQ(versionRefusal(-1), "version -1 is not one this gateway reads");
}

// ---- Equality ---------------------------------------------------------------------------

TEST(ShapeEquality, StructuralAndExact) {
  EXPECT_NE(Policy({{"a", "b"}, {}, {}}), Policy({{"b", "a"}, {}, {}}));
  EXPECT_NE(Policy({{"a", "a"}, {}, {}}), Policy({{"a"}, {}, {}}));
  EXPECT_NE(rule("s", "c", 0.5, Action::Ask), rule("s", "C", 0.5, Action::Ask));
  EXPECT_NE(rule("s", "c", 0.5, Action::Ask), rule("s", "c ", 0.5, Action::Ask));
  EXPECT_NE(rule("s", "c", 0.5, Action::Ask), rule("s", "c", 0.5, Action::Ask, true));
  EXPECT_EQ(rule("s", "c", 0.5, Action::Ask), rule("s", "c", 0.50, Action::Ask));
  ModelSpec timed = smallModel();
  timed.specTimeout = 30;
  EXPECT_FALSE(equalScreenerSpec(smallModel(), timed));
  EXPECT_FALSE(equalScreenerSpec(PatternsSpec{}, ModelSpec{}));
  const Grant bare{BackendLabel{"b"}, ScopeName{"s"}, std::nullopt, std::nullopt};
  Grant accepted = bare;
  accepted.grantAccepted = llm::ProfileRef{"server", 1, {}};
  EXPECT_FALSE(equalGrant(bare, accepted));
  Grant emptyPolicy = bare;
  emptyPolicy.grantPolicy = "";
  EXPECT_FALSE(equalGrant(bare, emptyPolicy));
  const Site site{*parseOrigin("https://a.example"), {bare, accepted}, false, std::nullopt};
  Site noted = site;
  noted.siteNote = "";
  EXPECT_FALSE(equalSite(site, noted));
  Site reordered = site;
  std::swap(reordered.siteGrants[0], reordered.siteGrants[1]);
  EXPECT_FALSE(equalSite(site, reordered));
  EXPECT_FALSE(equalScopeMap({{ScopeName{"a"}, Scope{}}}, {{ScopeName{"A"}, Scope{}}}));
  ScreenerMap one, other;
  one.emplace("a", PatternsSpec{});
  one.emplace("b", smallModel());
  other.emplace("b", smallModel());
  other.emplace("a", PatternsSpec{});
  EXPECT_TRUE(equalScreenerMap(one, other));
  other.emplace("c", PatternsSpec{});
  EXPECT_FALSE(equalScreenerMap(one, other));
}

// ---- Changing one named entry -----------------------------------------------------------

TEST(ShapeNamedMap, AlterCallsTheChangeOnceAndLeavesTheGivenMap) {
  const PolicyMap before = {{"a", Policy{{"x"}, {}, {}}}, {"b", Policy{}}};
  int calls = 0;
  std::optional<Policy> seen = Policy{};
  const auto remove = [&](std::optional<Policy> old) {
    ++calls;
    seen = old;
    return std::optional<Policy>();
  };
  EXPECT_EQ(alterByName(remove, std::string("zz"), before), before);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, std::nullopt);

  const PolicyMap removed = alterByName(remove, std::string("a"), before);
  EXPECT_EQ(removed, (PolicyMap{{"b", Policy{}}}));
  EXPECT_EQ(seen, before.at("a"));

  const auto set = [](std::optional<Policy>) {
    return std::optional<Policy>(Policy{{"y"}, {}, {}});
  };
  EXPECT_EQ(alterByName(set, std::string("c"), before).size(), 3u);
  const PolicyMap replaced = alterByName(set, std::string("a"), before);
  EXPECT_EQ(replaced.at("a"), (Policy{{"y"}, {}, {}}));
  EXPECT_EQ(replaced.at("b"), before.at("b"));
  const auto keep = [](std::optional<Policy> old) { return old; };
  EXPECT_EQ(alterByName(keep, std::string("a"), before), before);
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(before.at("a"), (Policy{{"x"}, {}, {}}));
}

TEST(ShapeNamedMap, NamesInByteOrderAndTheLaterPairWins) {
  const auto map = namedMapFrom<std::string, int>(
      {{"b", 1}, {"\xc3\xa9", 2}, {"B", 3}, {"ab", 4}, {"a", 5}, {"b", 6}});
  std::vector<std::string> names;
  for (const auto &[name, value] : map)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(map.at("b"), 6);
  EXPECT_EQ(insertByName(std::string("a"), 9, map).at("a"), 9);
  EXPECT_EQ(map.at("a"), 5);
}

// ---- Debugging text forms ---------------------------------------------------------------

TEST(ShapeShow, RecordsAndPositionalForms) {
  EXPECT_EQ(llm::show(Policy{}),
            "Policy {policyExtends = [], policyRules = [], policyOverrides = []}");
  EXPECT_EQ(llm::show(Policy{{"a", "b"},
                             {rule("s", "c", 0.05, Action::Block, true)},
                             {overrideOf("s", "c"), overrideOf("t", "d")}}),
            "Policy {policyExtends = [\"a\",\"b\"], policyRules = [PolicyRule {ruleOf = Rule "
            "{ruleScreener = \"s\", ruleCategory = Category \"c\", ruleAt = Score 5.0e-2, ruleDo "
            "= Block}, ruleFinal = True}], policyOverrides = [Override \"s\" (Category \"c\"),"
            "Override \"t\" (Category \"d\")]}");
  EXPECT_EQ(llm::show(ScreenerSpec{PatternsSpec{}}), "PatternsSpec (fromList [])");
  EXPECT_EQ(llm::showArg(ScreenerSpec{PatternsSpec{}}), "(PatternsSpec (fromList []))");
  EXPECT_EQ(llm::show(PatternsSpec{{{Category{"b"}, {"x"}}, {Category{"a"}, {}}}}),
            "PatternsSpec (fromList [(Category \"a\",[]),(Category \"b\",[\"x\"])])");
  ModelSpec m = smallModel();
  m.specLimit = -5;
  m.specTimeout = 30;
  EXPECT_EQ(llm::showArg(ScreenerSpec{m}),
            "(ModelSpec {specBackend = \"local\", specModel = \"tiny\", specCategories "
            "= fromList [(Category \"abuse\",\"insults\")], specRemote = False, "
            "specTimeout = Just 30, specLimit = Just (-5), specOnError = RefuseOnError})");
  EXPECT_EQ(llm::showArg(Unlisted::RefuseUnlisted), "RefuseUnlisted");
  EXPECT_EQ(llm::show(std::optional<Unlisted>(Unlisted::AskUnlisted)), "Just AskUnlisted");
  EXPECT_EQ(llm::show(std::vector<Unlisted>{Unlisted::AskUnlisted, Unlisted::RefuseUnlisted}),
            "[AskUnlisted,RefuseUnlisted]");
}

TEST(ShapeShow, Scopes) {
  EXPECT_EQ(llm::show(Scope{}), "Scope {scopeRights = [], scopePolicy = Nothing}");
  EXPECT_EQ(llm::showArg(Scope{}), "(Scope {scopeRights = [], scopePolicy = Nothing})");
  const Scope scope{{llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}, "open"};
  EXPECT_EQ(llm::show(scope),
            "Scope {scopeRights = [Power ReadFiles Anywhere], scopePolicy = Just \"open\"}");
}

TEST(ShapeShow, TextsAreEscaped) {
  EXPECT_EQ(llm::show(overrideOf("a\"b\\c\nd", "\xc3\xa9"
                                               "1\x0eH\x7f")),
            "Override \"a\\\"b\\\\c\\nd\" (Category \"\\233\\&1\\SO\\&H\\DEL\")");
}

} // namespace
} // namespace gateway
