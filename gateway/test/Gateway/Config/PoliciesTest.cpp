/*
 * Exercises how named policies are flattened into an ordered rule list and how a scope, alone or
 * with a grant's policy, turns that list into the rules and screeners in force. Small builder
 * functions and four shared rules make the inputs, and table tests feed them to `effectiveRules`,
 * `rulesMatching`, `resolvePolicy` and the scope helpers. Results are compared as whole vectors,
 * so order and repetition count as much as content. Failures are compared as full sentences, which
 * also fixes which of several problems is told first. Two larger graphs, a stack of diamonds and a
 * very long chain, check that resolution holds up when policies are met along many paths or lie
 * very deep.
 */
#include "Gateway/Config/Policies.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>

#include <string>
#include <string_view>
#include <vector>

namespace gateway {
namespace {

// A name and a number: "c" and 3 give "c3".
std::string numbered(std::string_view name, int number) {
  std::string out(name);
  out += std::to_string(number);
  return out;
}

using Rules = std::vector<PolicyRule>;

// The defaults make a blocking, non-final rule at 0.5, so a case spells out only the part it is
// about. The flag sits outside the inner `Rule`, which is why results stripped to `ruleOf` no
// longer show whether a rule was final.
PolicyRule rule(std::string screener, std::string category, double at = 0.5,
                Action action = Action::Block, bool final = false) {
  return PolicyRule{Rule{std::move(screener), Category{std::move(category)}, Score{at}, action},
                    final};
}

// With equal arguments this differs from `rule` in the final flag alone. The case that expects a
// final and an otherwise equal rule to stay two rules depends on that.
PolicyRule finalRule(std::string screener, std::string category, double at = 0.5) {
  return rule(std::move(screener), std::move(category), at, Action::Block, true);
}

// An override names a screener and a category but no threshold or action, so it addresses a pair
// and not one particular rule.
Override over(std::string screener, std::string category) {
  return Override{std::move(screener), Category{std::move(category)}};
}

// An empty first argument means a policy without parents: `extending({}, {a1})` holds just its own
// rule, while `extending({"q"})` holds nothing but what it inherits.
Policy extending(std::vector<std::string> parents, Rules own = {},
                 std::vector<Override> overrides = {}) {
  return Policy{std::move(parents), std::move(own), std::move(overrides)};
}

// `a1` and `a2` share the pair model/abuse but differ in threshold and action. Duplicate removal
// therefore keeps both, while one override of the pair takes both away. `b1` and `c1` have other
// pairs and must survive such an override.
const PolicyRule a1 = rule("model", "abuse", 0.5);
const PolicyRule a2 = rule("model", "abuse", 0.9, Action::Warn);
const PolicyRule b1 = rule("patterns", "secrets", 1);
const PolicyRule c1 = rule("model", "self-harm", 0.3, Action::Ask);

TEST(EffectiveRules, ResolvesInheritanceOverridesAndOwnRules) {
  struct Case {
    const char *what;
    PolicyMap policies;
    std::string asked;
    Rules rules;
  };
  // Two cases traced. Diamond: `a` takes `b` first, which brings `a1` from `d` and then its own
  // `b1`; `c` then brings `a1` again, dropped, `c1`, kept, and `b1`, dropped, leaving a1, b1, c1.
  // Override: `q` yields a1, c1, a2; removing model/abuse leaves c1; the own `a2` is appended
  // afterwards, so the override does not touch it and the result is c1, a2.
  const std::vector<Case> cases = {
      {"own rules as written, duplicates kept",
       {{"p", extending({}, {a1, b1, a1})}},
       "p",
       Rules{a1, b1, a1}},
      {"an empty policy", {{"p", Policy{}}}, "p", Rules{}},
      {"a parent's duplicates are inherited once",
       {{"p", extending({"q"})}, {"q", extending({}, {a1, b1, a1})}},
       "p",
       Rules{a1, b1}},
      {"inherited rules before own rules, which are not compared with them",
       {{"p", extending({"q"}, {c1, a1})}, {"q", extending({}, {a1})}},
       "p",
       Rules{a1, c1, a1}},
      {"a diamond: the shared rules once, where they first occur",
       {{"a", extending({"b", "c"})},
        {"b", extending({"d"}, {b1})},
        {"c", extending({"d"}, {c1, b1})},
        {"d", extending({}, {a1})}},
       "a",
       Rules{a1, b1, c1}},
      {"one parent written twice",
       {{"p", extending({"q", "q"})}, {"q", extending({}, {a1})}},
       "p",
       Rules{a1}},
      {"an override takes every inherited rule of its pair away; the own rule stands last",
       {{"p", extending({"q"}, {a2}, {over("model", "abuse")})},
        {"q", extending({}, {a1, c1, a2})}},
       "p",
       Rules{c1, a2}},
      {"the same override twice removes the same rules",
       {{"p", extending({"q"}, {}, {over("model", "abuse"), over("model", "abuse")})},
        {"q", extending({}, {a1, b1})}},
       "p",
       Rules{b1}},
      {"a final and an otherwise equal rule are two rules",
       {{"p", extending({"q", "r"})},
        {"q", extending({}, {finalRule("model", "abuse")})},
        {"r", extending({}, {rule("model", "abuse")})}},
       "p",
       Rules{finalRule("model", "abuse"), rule("model", "abuse")}},
      {"rules differing only in threshold are two rules",
       {{"p", extending({"q", "r"})},
        {"q", extending({}, {rule("m", "c", 0.5)})},
        {"r", extending({}, {rule("m", "c", 0.50000001)})}},
       "p",
       Rules{rule("m", "c", 0.5), rule("m", "c", 0.50000001)}},
      {"zero and negative zero are one threshold",
       {{"p", extending({"q", "r"})},
        {"q", extending({}, {rule("m", "c", 0.0)})},
        {"r", extending({}, {rule("m", "c", -0.0)})}},
       "p",
       Rules{rule("m", "c", 0.0)}},
      {"a final rule may still get own rules for its pair below",
       {{"p", extending({"q"}, {a2})}, {"q", extending({}, {finalRule("model", "abuse")})}},
       "p",
       Rules{finalRule("model", "abuse"), a2}},
  };
  for (const auto &c : cases) {
    const auto got = effectiveRules(c.policies, c.asked);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a result that holds a value. A failure also leaves the test here, before `*got` is read.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.rules) << c.what;
  }
}

// Parents are searched depth first in the order written. A parent is finished, its overrides
// included, before the next parent and before the child's own overrides are looked at. Several
// cases hold two problems on purpose, so a change in that order shows up as a different sentence.
TEST(EffectiveRules, TellsTheFirstProblemInSearchOrder) {
  struct Case {
    const char *what;
    PolicyMap policies;
    std::string asked;
    std::string sentence;
  };
  // In the loop case the path grows A, B, C and then meets B again: the sentence names B, the
  // repeated policy, but the path still starts at A, the one asked for. In the case with parents
  // `q` and `r`, the pair matches the plain `a1` and a final rule, and one final match is enough
  // to refuse the override.
  const std::vector<Case> cases = {
      {"missing, compared exactly",
       {{"strict", Policy{}}},
       "Strict",
       "there is no policy called Strict"},
      {"missing parent", {{"p", extending({"gone "})}}, "p", "there is no policy called gone "},
      {"a loop names the policy met again, with the whole path",
       {{"A", extending({"B"})}, {"B", extending({"C"})}, {"C", extending({"B"})}},
       "A",
       "the policy B extends itself, through A, B, C, B"},
      {"a policy extending itself",
       {{"self", extending({"self"})}},
       "self",
       "the policy self extends itself, through self, self"},
      {"parents in the order written: the missing one before the loop",
       {{"A", extending({"X", "Y"})}, {"Y", extending({"Y"})}},
       "A",
       "there is no policy called X"},
      {"a parent is resolved whole, overrides included, before the next",
       {{"A", extending({"B", "C"})},
        {"B", extending({}, {}, {over("m", "c")})},
        {"C", extending({"gone"})}},
       "A",
       "B overrides m c, which it does not inherit"},
      {"the parent's bad override before the child's",
       {{"child", extending({"parent"}, {}, {over("x", "y")})},
        {"parent", extending({}, {}, {over("m", "c")})}},
       "child",
       "parent overrides m c, which it does not inherit"},
      {"an override where nothing is extended",
       {{"p", extending({}, {a1}, {over("model", "abuse")})}},
       "p",
       "p overrides model abuse, which it does not inherit"},
      {"an override of the right screener with another category",
       {{"p", extending({"q"}, {}, {over("model", "Abuse")})}, {"q", extending({}, {a1})}},
       "p",
       "p overrides model Abuse, which it does not inherit"},
      {"a final rule inherited through one parent",
       {{"p", extending({"q", "r"}, {}, {over("model", "abuse")})},
        {"q", extending({}, {a1})},
        {"r", extending({}, {finalRule("model", "abuse")})}},
       "p",
       "p overrides a final rule for model abuse"},
      {"a final rule is final at any depth",
       {{"p", extending({"q"}, {}, {over("model", "abuse")})},
        {"q", extending({"r"})},
        {"r", extending({}, {finalRule("model", "abuse")})}},
       "p",
       "p overrides a final rule for model abuse"},
      {"overrides in the order written",
       {{"p", extending({"q"}, {}, {over("none", "here"), over("model", "abuse")})},
        {"q", extending({}, {finalRule("model", "abuse")})}},
       "p",
       "p overrides none here, which it does not inherit"},
  };
  for (const auto &c : cases) {
    const auto got = effectiveRules(c.policies, c.asked);
    // Reading `error()` from a result that holds a value is undefined, so this has to stop the
    // test and not merely record a failure.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.sentence) << c.what;
  }
}

// Policies met along many paths: their rules once, where they first occur, and a loop through
// them still found, with the path along which it was met.
TEST(EffectiveRules, DiamondChainsStayCorrect) {
  // Each layer `L`i extends `M`i and `R`i, and both extend the next `L`. The number of paths
  // doubles per layer, so the bottom policy is reachable from `L0` along 2^12 = 4096 paths.
  PolicyMap policies;
  const int depth = 12;
  for (int i = 0; i < depth; ++i) {
    const std::string n = std::to_string(i);
    // The layer number is used as the category so that rules of different layers are unequal; with
    // one shared category they would be dropped as duplicates and the count below would not hold.
    policies[numbered("L", i)] = extending({numbered("M", i), numbered("R", i)}, {rule("left", n)});
    policies[numbered("M", i)] = extending({numbered("L", i + 1)});
    policies[numbered("R", i)] = extending({numbered("L", i + 1)}, {rule("right", n)});
  }
  policies[numbered("L", depth)] = extending({}, {a1});
  const auto got = effectiveRules(policies, "L0");
  ASSERT_TRUE(got.has_value()) << got.error();
  // Twelve "left" rules, twelve "right" rules and the single `a1` at the bottom make 25.
  ASSERT_EQ(got->size(), 2u * depth + 1);
  // Inherited rules precede own rules, so the deepest policy's `a1` comes first and the own rule
  // of `L0`, the policy asked for, comes last.
  EXPECT_EQ(got->front(), a1);
  EXPECT_EQ(got->back(), rule("left", "0"));

  // Replacing the bottom policy closes the loop. From `L5` the search goes down to `L12`, on to
  // `L0` and through `M4` back to `L5`, always by `M`, the parent written first. The full path has
  // 26 names, so only its beginning is compared.
  policies[numbered("L", depth)] = extending({"L0"});
  const auto loop = effectiveRules(policies, "L5");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().starts_with("the policy L5 extends itself, through L5, M5, L6, M6"))
      << loop.error();
}

TEST(EffectiveRules, LongChainOfExtends) {
  // A chain of 50,001 policies where only the last has a rule. Resolving it with one nested call
  // per level would need 50,000 frames, so this guards against a recursive search exhausting the
  // stack.
  PolicyMap policies;
  const int length = 50000;
  for (int i = 0; i < length; ++i)
    policies[numbered("p", i)] = extending({numbered("p", i + 1)});
  policies[numbered("p", length)] = extending({}, {a1});
  const auto got = effectiveRules(policies, "p0");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Rules{a1});
}

TEST(RulesMatching, ScreenerAndCategoryExactly) {
  // The last two rules differ from model/abuse by a capital letter and by a trailing space;
  // neither may match. Matches keep their order, and `a1` and `a2` are both returned.
  const Rules rules = {a1, b1, a2, rule("Model", "abuse"), rule("model", "abuse ")};
  EXPECT_EQ(rulesMatching(rules, "model", Category{"abuse"}), (Rules{a1, a2}));
  // `b1` has this screener and `a1` this category, but no rule has both, so nothing matches.
  EXPECT_EQ(rulesMatching(rules, "patterns", Category{"abuse"}), Rules{});
}

// ---- Policies in force ------------------------------------------------------------------

Config policiesConfig() {
  // Built directly, so it can hold references that lead nowhere. Scope `dangling` names a policy
  // that is not in the map; scope `bad` names one that is, but whose parent `gone` is not. Policy
  // `extra` has screeners whose written order differs from their sorted order.
  Config cfg;
  cfg.cfgPolicies = {
      {"strict", extending({}, {a1, b1})},
      {"extra", extending({}, {c1, rule("Zed", "x"), rule("ab", "x")})},
      {"broken", extending({"gone"})},
  };
  cfg.cfgScopes = {
      {ScopeName{"strict"}, Scope{{}, "strict"}},
      {ScopeName{"open"}, Scope{{}, std::nullopt}},
      {ScopeName{"dangling"}, Scope{{}, "nowhere"}},
      {ScopeName{"bad"}, Scope{{}, "broken"}},
  };
  return cfg;
}

TEST(PoliciesInForce, ScopeThenGrantPolicy) {
  const Config cfg = policiesConfig();
  const std::optional<std::string> none;
  using RuleList = std::vector<Rule>;
  struct Case {
    std::string scope;
    std::optional<std::string> grant;
    // Holds either the rules or the failure sentence, so one comparison below serves both kinds of
    // case.
    std::expected<RuleList, std::string> rules;
    std::vector<std::string> screeners;
  };
  // The scope's policy comes first and the grant's is appended without removing repeats. The scope
  // is looked up before any policy, so gone/gone complains about the scope; a scope with a missing
  // policy fails even when the grant's policy resolves.
  const std::vector<Case> cases = {
      {"strict", none, RuleList{a1.ruleOf, b1.ruleOf}, {"model", "patterns"}},
      {"open", none, RuleList{}, {}},
      {"open",
       "extra",
       RuleList{c1.ruleOf, rule("Zed", "x").ruleOf, rule("ab", "x").ruleOf},
       {"Zed", "ab", "model"}},
      // Named by both: the rules stand twice; the screeners once.
      {"strict",
       "strict",
       RuleList{a1.ruleOf, b1.ruleOf, a1.ruleOf, b1.ruleOf},
       {"model", "patterns"}},
      {"Strict", none, std::unexpected("there is no scope called Strict"), {}},
      {"strict ", none, std::unexpected("there is no scope called strict "), {}},
      {"gone", "gone", std::unexpected("there is no scope called gone"), {}},
      {"strict", "gone", std::unexpected("there is no policy called gone"), {}},
      {"dangling", none, std::unexpected("there is no policy called nowhere"), {}},
      {"dangling", "extra", std::unexpected("there is no policy called nowhere"), {}},
      {"bad", none, std::unexpected("there is no policy called gone"), {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(resolvePolicy(cfg, ScopeName{c.scope}, c.grant), c.rules) << c.scope;
    // Where the rules fail to resolve, the screeners come back as an empty list and carry no
    // error. A caller that needs the reason has to ask `resolvePolicy`.
    EXPECT_EQ(screenersInForce(cfg, ScopeName{c.scope}, c.grant), c.screeners) << c.scope;
  }
}

// The same lookups without a grant. An unknown scope is an error, whereas a known scope without a
// policy gives an empty rule list.
TEST(PoliciesInForce, ScopeRulesAreTheScopesOwnPolicy) {
  const Config cfg = policiesConfig();
  EXPECT_EQ(scopeRules(cfg, ScopeName{"strict"}), (std::vector<Rule>{a1.ruleOf, b1.ruleOf}));
  EXPECT_EQ(scopeRules(cfg, ScopeName{"open"}), std::vector<Rule>{});
  EXPECT_EQ(scopeRules(cfg, ScopeName{""}), std::unexpected("there is no scope called "));
  EXPECT_EQ(scopeScreeners(cfg, ScopeName{"strict"}),
            (std::vector<std::string>{"model", "patterns"}));
  EXPECT_EQ(scopeScreeners(cfg, ScopeName{"bad"}), std::vector<std::string>{});
}

TEST(PoliciesInForce, ScreenersInCodePointOrderEachOnce) {
  Config cfg;
  // Written out of order and with "b" twice. The rule for "a" merely allows, yet its screener is
  // still listed. "é" (U+00E9) must come after "z" (U+007A), which an alphabetical, language-aware
  // sort would not give.
  cfg.cfgPolicies = {
      {"p", extending({}, {rule("b", "x"), rule("a", "x", 0.1, Action::Allow), rule("ab", "y"),
                           rule("b", "z"), rule("é", "x"), rule("z", "x")})}};
  cfg.cfgScopes = {{ScopeName{"s"}, Scope{{}, "p"}}};
  EXPECT_EQ(scopeScreeners(cfg, ScopeName{"s"}),
            (std::vector<std::string>{"a", "ab", "b", "z", "é"}));
}

} // namespace
} // namespace gateway
