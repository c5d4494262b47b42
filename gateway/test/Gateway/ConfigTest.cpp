#include "Gateway/Config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace gateway {
namespace {

using llm::CliTool;
using llm::LlmCli;

Origin origin(std::string_view text) { return parseOrigin(text).value(); }

Grant grant(std::string backend, std::string scope,
            std::optional<std::string> policy = std::nullopt) {
  return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::nullopt,
               std::move(policy)};
}

Site site(std::string_view at, std::vector<Grant> grants = {}, bool blocked = false,
          std::optional<std::string> note = std::nullopt) {
  return Site{origin(at), std::move(grants), blocked, std::move(note)};
}

Rule rule(std::string screener, std::string category, double at, Action action) {
  return Rule{std::move(screener), Category{std::move(category)}, Score{at}, action};
}

PolicyRule policyRule(Rule r, bool final = false) { return PolicyRule{std::move(r), final}; }

Override override(std::string screener, std::string category) {
  return Override{std::move(screener), Category{std::move(category)}};
}

const llm::Power readAnywhere{CliTool::ReadFiles, llm::Anywhere{}};

PatternsSpec patterns(std::map<std::string, std::vector<std::string>> byCategory) {
  PatternsSpec spec;
  for (auto &[category, strings] : byCategory)
    spec.patterns.emplace(Category{category}, std::move(strings));
  return spec;
}

ModelSpec modelScreener(std::string backend, std::string model = "guard-1") {
  ModelSpec spec;
  spec.specBackend = BackendLabel{std::move(backend)};
  spec.specModel = std::move(model);
  spec.specCategories = {{Category{"harm"}, "harmful content"}};
  return spec;
}

TEST(ConfigCheck, RepeatedEntries) {
  using List = std::vector<std::string>;
  EXPECT_EQ(repeatedEntries({}), List{});
  EXPECT_EQ(repeatedEntries({"a", "b", "c"}), List{});
  EXPECT_EQ(repeatedEntries({"a", "b", "b", "a"}), (List{"b", "a"}));
  EXPECT_EQ(repeatedEntries({"a", "b", "a", "b", "a"}), (List{"a", "b", "a"}));
  EXPECT_EQ(repeatedEntries({"A", "a", "a "}), List{});
}

TEST(PolicyCheck, ReferencesThenResolution) {
  const ScreenerMap screeners = {{"guard", modelScreener("local")},
                                 {"words", patterns({{"harm", {"x"}}, {"spam", {"y"}}})}};
  auto ruleOn = [](std::string screener, std::string category) {
    return policyRule(rule(std::move(screener), std::move(category), 0.5, Action::Block));
  };
  struct Case {
    const char *what;
    PolicyMap policies;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"empty policy", {{"", Policy{}}}, std::nullopt},
      {"rules and overrides that resolve",
       {{"base", Policy{{}, {ruleOn("words", "harm")}, {}}},
        {"child", Policy{{"base"}, {ruleOn("guard", "harm")}, {override("words", "harm")}}}},
       std::nullopt},
      {"undefined screener",
       {{"careful", Policy{{}, {ruleOn("guard ", "harm")}, {}}}},
       "the policy careful names the screener guard , which is not defined"},
      {"screener differing in case",
       {{"careful", Policy{{}, {ruleOn("Guard", "harm")}, {}}}},
       "the policy careful names the screener Guard, which is not defined"},
      {"category a patterns screener does not score",
       {{"careful", Policy{{}, {ruleOn("words", "hate")}, {}}}},
       "the policy careful names hate for the screener words, which does not score it"},
      {"category a model screener does not score, by case",
       {{"careful", Policy{{}, {ruleOn("guard", "Harm")}, {}}}},
       "the policy careful names Harm for the screener guard, which does not score it"},
      {"second rule before first override",
       {{"p",
         Policy{{}, {ruleOn("words", "harm"), ruleOn("words", "x")}, {override("gone", "harm")}}}},
       "the policy p names x for the screener words, which does not score it"},
      {"override checked before resolution",
       {{"p", Policy{{"missing"}, {}, {override("gone", "harm")}}}},
       "the policy p names the screener gone, which is not defined"},
      {"first policy in code-point order",
       {{"a", Policy{{}, {ruleOn("gone", "harm")}, {}}},
        {"B", Policy{{}, {ruleOn("words", "nope")}, {}}}},
       "the policy B names nope for the screener words, which does not score it"},
      {"resolution sentence unchanged",
       {{"p", Policy{{"missing"}, {}, {}}}},
       "there is no policy called missing"},
      {"a parent's resolution problem at the child's turn",
       {{"a", Policy{{"b"}, {}, {}}}, {"b", Policy{{"missing"}, {ruleOn("gone", "harm")}, {}}}},
       "there is no policy called missing"},
      {"a loop of extends",
       {{"a", Policy{{"b"}, {}, {}}}, {"b", Policy{{"a"}, {}, {}}}},
       "the policy a extends itself, through a, b, a"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkPolicies(screeners, c.policies), c.sentence) << c.what;
}

TEST(ScopeCheck, BlankNames) {
  struct Case {
    std::string name;
    bool blank;
  };
  const Case cases[] = {
      {"", true},         {" \t", true},     {"\u00A0", true},  {"\u3000", true},
      {"\n\r\v\f", true}, {"\u200B", false}, {"\u2028", false}, {"\u0085", false},
      {"\uFEFF", false},  {" web ", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hasBlankScopeName({{ScopeName{"ok"}, Scope{}}, {ScopeName{c.name}, Scope{}}}),
              c.blank)
        << c.name;
  EXPECT_FALSE(hasBlankScopeName({}));
}

TEST(ScopeCheck, PoliciesNamedAndNeeded) {
  const PolicyMap policies = {{"open", Policy{}}};
  const Scope rightsOnly{{readAnywhere}, std::nullopt};
  struct Case {
    const char *what;
    ScopeMap scopes;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"no rights, no policy; rights with a rule-less policy",
       {{ScopeName{"a"}, Scope{}}, {ScopeName{"b"}, Scope{{readAnywhere}, "open"}}},
       std::nullopt},
      {"undefined policy reported before a missing one of an earlier scope",
       {{ScopeName{"a"}, rightsOnly}, {ScopeName{"b"}, Scope{{}, "careful"}}},
       "the scope b has the policy careful, which is not defined"},
      {"first undefined policy by scope name",
       {{ScopeName{"x"}, Scope{{}, "aaa"}}, {ScopeName{"m"}, Scope{{}, "zzz"}}},
       "the scope m has the policy zzz, which is not defined"},
      {"policy name by exact text",
       {{ScopeName{"s"}, Scope{{}, "Open"}}},
       "the scope s has the policy Open, which is not defined"},
      {"policy name with a trailing space",
       {{ScopeName{"s"}, Scope{{}, "open "}}},
       "the scope s has the policy open , which is not defined"},
      {"upper case first",
       {{ScopeName{"a"}, rightsOnly}, {ScopeName{"B"}, rightsOnly}},
       "the scope B gives rights and names no policy; name one, even one with no rules, to say "
       "what screens it"},
      {"spaces kept in the sentence",
       {{ScopeName{" web "}, rightsOnly}},
       "the scope  web  gives rights and names no policy; name one, even one with no rules, to "
       "say what screens it"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkScopes(policies, c.scopes), c.sentence) << c.what;

  // The policies' own problems come first.
  const PolicyMap bad = {{"open", Policy{{"gone"}, {}, {}}}};
  EXPECT_EQ(checkPoliciesAndScopes({}, bad, {{ScopeName{"s"}, Scope{{}, "missing"}}}),
            "there is no policy called gone");
}

// ---- Loading -----------------------------------------------------------------------------

// ---- The change list --------------------------------------------------------------------

TEST(ConfigChanges, SettingsLines) {
  using Port = std::optional<std::int64_t>;
  EXPECT_EQ(portChange(Port{}, Port{}), std::nullopt);
  EXPECT_EQ(portChange(8080, 8080), std::nullopt);
  EXPECT_EQ(portChange(Port{}, 8080), "~ port 8080 (was default)");
  EXPECT_EQ(portChange(8080, Port{}), "~ port default (was 8080)");
  EXPECT_EQ(portChange(8080, -1), "~ port -1 (was 8080)");

  using Choice = std::optional<Unlisted>;
  const Choice unset, ask = Unlisted::AskUnlisted, refuse = Unlisted::RefuseUnlisted;
  EXPECT_EQ(unlistedChange(unset, unset), std::nullopt);
  EXPECT_EQ(unlistedChange(ask, ask), std::nullopt);
  EXPECT_EQ(unlistedChange(unset, refuse), "~ unlistedSites refuse (was ask)");
  EXPECT_EQ(unlistedChange(unset, ask), "~ unlistedSites ask (was ask)");
  EXPECT_EQ(unlistedChange(ask, unset), "~ unlistedSites ask (was ask)");
  EXPECT_EQ(unlistedChange(refuse, ask), "~ unlistedSites ask (was refuse)");

  EXPECT_EQ(lockedChange(false, true), "~ locked true");
  EXPECT_EQ(lockedChange(true, false), "~ locked false");
  EXPECT_EQ(lockedChange(true, true), std::nullopt);

  Retention month;
  month.retentionRules[EventClass::Usage] = After{30, Coarsening::Drop};
  Retention longer = month;
  longer.retentionRules[EventClass::Usage].afterDays = 31;
  EXPECT_EQ(retentionChange(month, month), std::nullopt);
  EXPECT_EQ(retentionChange(month, longer), "~ retention");
  EXPECT_EQ(retentionChange(Retention{}, month), "~ retention");

  // A limit written with its default value where it was absent is a change.
  PartialLimits written;
  written.setWaiting = defaultLimits.maxPending;
  EXPECT_EQ(limitsChange(PartialLimits{}, PartialLimits{}), std::nullopt);
  EXPECT_EQ(limitsChange(PartialLimits{}, written), "~ limits");
}

TEST(ConfigChanges, DisableLines) {
  using List = std::vector<std::string>;
  EXPECT_EQ(disableChanges({"a", "b"}, {"b", "a"}), List{});
  EXPECT_EQ(disableChanges({"a"}, {"a", "a"}), List{});
  EXPECT_EQ(disableChanges({"z", "x", "keep"}, {"keep", "n", "m", "n"}),
            (List{"+ disable n", "+ disable m", "+ disable n", "- disable z", "- disable x"}));
}

TEST(ConfigChanges, SiteLines) {
  const Grant claude = grant("claude", "everything");
  const Grant ollama = grant("ollama", "strict", "open");
  EXPECT_EQ(grantSummary(claude), "claude (everything)");
  EXPECT_EQ(grantSummary(ollama), "ollama (strict, policy open)");
  EXPECT_EQ(siteSummary({claude, ollama}, false),
            "claude (everything), ollama (strict, policy open)");
  EXPECT_EQ(siteSummary({claude, ollama}, true), "blocked");
  EXPECT_EQ(siteSummary({}, false), "no grants");
  EXPECT_EQ(siteLine(site("https://a.example", {claude}, false, "a note")),
            "https://a.example: claude (everything)");

  Grant accepted = claude;
  accepted.grantAccepted = llm::ProfileRef{"claude-restricted", 1, {}};
  const std::vector<Site> old = {
      site("https://z.example", {claude}),
      site("https://same.example", {claude, ollama}),
      site("https://gone.example"),
      site("https://note.example", {claude}),
      site("https://accepted.example", {claude}),
      site("https://reordered.example", {claude, ollama}),
      site("https://blocks.example", {grant("codex", "everything")}),
      site("https://twice.example", {claude}),
  };
  const std::vector<Site> now = {
      site("https://twice.example", {ollama}),
      site("https://blocks.example", {grant("codex", "everything")}, true),
      site("https://reordered.example", {ollama, claude}),
      site("https://accepted.example", {accepted}),
      site("https://note.example", {claude}, false, "new note"),
      site("https://same.example", {claude, ollama}),
      site("https://new.example", {}, true),
      site("https://b.example"),
      site("https://z.example", {claude}),
      site("https://twice.example", {claude}), // the later one counts
  };
  EXPECT_EQ(siteChanges(old, now),
            (std::vector<std::string>{
                "+ https://b.example: no grants",
                "+ https://new.example: blocked",
                "- https://gone.example: no grants",
                "~ https://accepted.example: claude (everything) (was claude (everything))",
                "~ https://blocks.example: blocked (was codex (everything))",
                "~ https://note.example: claude (everything) (was claude (everything))",
                "~ https://reordered.example: ollama (strict, policy open), claude (everything) "
                "(was claude (everything), ollama (strict, policy open))",
            }));
  EXPECT_EQ(siteChanges(now, now), std::vector<std::string>{});
  EXPECT_EQ(siteChanges({site("https://a.example")}, {site("https://b.example")}),
            (std::vector<std::string>{"+ https://b.example: no grants",
                                      "- https://a.example: no grants"}));
}

} // namespace
} // namespace gateway
