/*
 * Pins down the value behaviour of the configuration types: listing and stepping through the
 * enumerations, the list of key words, equality, edits of name-keyed maps and the debugging text
 * forms. Expected results are written out in full, so a change in order, spelling or spacing fails
 * a test. The listing functions and text forms follow the conventions of Haskell's Enum and Show,
 * which explains the error wording and the placing of parentheses.
 */
#include "Gateway/Config/Shape.hpp"

#include "../DeathText.hpp"
#include "Values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace gateway {
namespace {

using testing::overrideOf;
using testing::rule;
using testing::smallModel;

using llm::Json;

// ---- The choices in order ---------------------------------------------------------------

TEST(ShapeChoiceOrder, Listings) {
  using enum Unlisted;
  using V = std::vector<Unlisted>;
  // Listings follow the order of the enumeration, with AskUnlisted at position 0 and
  // RefuseUnlisted at 1. An end that lies before the start gives an empty list, not a reversed
  // one.
  EXPECT_EQ(valuesFromTo(firstValue<Unlisted>(), lastValue<Unlisted>()),
            V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFromTo(firstValue<OnError>(), lastValue<OnError>()),
            std::vector<OnError>({OnError::RefuseOnError, OnError::PassOnError}));
  EXPECT_EQ(valuesFromTo(RefuseUnlisted, AskUnlisted), V{});
  EXPECT_EQ(valuesFromTo(AskUnlisted, AskUnlisted), V{AskUnlisted});
  EXPECT_EQ(valuesFrom(AskUnlisted), V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFrom(OnError::PassOnError), std::vector<OnError>{OnError::PassOnError});
  // The second argument sets the step: from 0 then 1 is a step of +1, from 1 then 0 a step of -1.
  // Without a limit the listing runs to the last value in that direction.
  EXPECT_EQ(valuesFromThen(AskUnlisted, RefuseUnlisted), V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFromThen(RefuseUnlisted, AskUnlisted), V({RefuseUnlisted, AskUnlisted}));
  // The limit can cut the list before the second value. Start 0 with step +1 and limit 0 yields
  // position 0 alone.
  EXPECT_EQ(valuesFromThenTo(AskUnlisted, RefuseUnlisted, AskUnlisted), V{AskUnlisted});
  EXPECT_EQ(valuesFromThenTo(AskUnlisted, RefuseUnlisted, RefuseUnlisted),
            V({AskUnlisted, RefuseUnlisted}));
  EXPECT_EQ(valuesFromThenTo(RefuseUnlisted, AskUnlisted, AskUnlisted),
            V({RefuseUnlisted, AskUnlisted}));
  EXPECT_EQ(valuesFromThenTo(RefuseUnlisted, AskUnlisted, RefuseUnlisted), V{RefuseUnlisted});
  // A zero step is allowed here because the limit, position 0, lies below the start, position 1,
  // so the list is empty before any step is taken.
  EXPECT_EQ(valuesFromThenTo(RefuseUnlisted, RefuseUnlisted, AskUnlisted), V{});
  for (auto v : {AskUnlisted, RefuseUnlisted})
    EXPECT_EQ(valueAt<Unlisted>(positionOf(v)), v);
  EXPECT_EQ(nextValue(AskUnlisted), RefuseUnlisted);
  EXPECT_EQ(previousValue(OnError::PassOnError), OnError::RefuseOnError);
}

using gateway::testing::literal;

TEST(ShapeChoiceOrder, ProgramErrorsCarryTheirTexts) {
  // Two values give valid positions 0 and 1, so 2 and -1 are the nearest ones outside.
  // EXPECT_DEATH matches its second argument as a pattern, and these texts hold parentheses and
  // braces, hence the call to literal.
  EXPECT_DEATH(valueAt<Unlisted>(2),
               literal("Enum.toEnum{Unlisted}: tag (2) is outside of enumeration's range (0,1)"));
  EXPECT_DEATH(valueAt<OnError>(-1),
               literal("Enum.toEnum{OnError}: tag (-1) is outside of enumeration's range (0,1)"));
  EXPECT_DEATH(nextValue(OnError::PassOnError),
               literal("Enum.succ{OnError}: tried to take `succ' of last tag in enumeration"));
  EXPECT_DEATH(previousValue(Unlisted::AskUnlisted),
               literal("Enum.pred{Unlisted}: tried to take `pred' of first tag in enumeration"));
}

TEST(ShapeChoiceOrder, AStepOfZeroEndsInsteadOfRepeating) {
  // With equal first and second values the position never moves, so a listing that includes the
  // start would go on for ever. The program must end with a message instead.
  EXPECT_DEATH(valuesFromThen(Unlisted::AskUnlisted, Unlisted::AskUnlisted),
               literal("Enum.enumFromThenTo{Unlisted}: a step of 0 never ends"));
  EXPECT_DEATH(valuesFromThen(OnError::PassOnError, OnError::PassOnError),
               literal("Enum.enumFromThenTo{OnError}: a step of 0 never ends"));
  EXPECT_DEATH(
      valuesFromThenTo(OnError::RefuseOnError, OnError::RefuseOnError, OnError::PassOnError),
      literal("Enum.enumFromThenTo{OnError}: a step of 0 never ends"));
  // Below the start nothing is listed, so nothing repeats.
  EXPECT_EQ(valuesFromThenTo(OnError::PassOnError, OnError::PassOnError, OnError::RefuseOnError),
            std::vector<OnError>{});
}

// ---- Key words --------------------------------------------------------------------------

TEST(ShapeKeys, ConfigKeysAndVersionRefusal) {
  // Copying into a vector lets the comparison cover order as well as content, so moving a key
  // fails too.
  const std::vector<std::string_view> keys(configKeys.begin(), configKeys.end());
  EXPECT_EQ(keys, (std::vector<std::string_view>{
                      "version", "port", "backends", "screeners", "policies", "scopes", "sites",
                      "discovery", "unlistedSites", "retention", "limits", "locked"}));
  EXPECT_EQ(versionRefusal(2), "version 2 is not one this gateway reads");
  EXPECT_EQ(versionRefusal(-1), "version -1 is not one this gateway reads");
}

// ---- Equality ---------------------------------------------------------------------------

TEST(ShapeEquality, StructuralAndExact) {
  // The order of the extended names counts, and so do repeats: two "a" entries differ from one.
  EXPECT_NE(Policy({{"a", "b"}, {}, {}}), Policy({{"b", "a"}, {}, {}}));
  EXPECT_NE(Policy({{"a", "a"}, {}, {}}), Policy({{"a"}, {}, {}}));
  // Category text is compared exactly, so a change of case or a trailing space makes a different
  // rule.
  EXPECT_NE(rule("s", "c", 0.5, Action::Ask), rule("s", "C", 0.5, Action::Ask));
  EXPECT_NE(rule("s", "c", 0.5, Action::Ask), rule("s", "c ", 0.5, Action::Ask));
  EXPECT_NE(rule("s", "c", 0.5, Action::Ask), rule("s", "c", 0.5, Action::Ask, true));
  EXPECT_EQ(rule("s", "c", 0.5, Action::Ask), rule("s", "c", 0.50, Action::Ask));
  ModelSpec timed = smallModel();
  timed.specTimeout = 30;
  EXPECT_FALSE(equalScreenerSpec(smallModel(), timed));
  // Different alternatives of the spec are unequal even when both are default-built.
  EXPECT_FALSE(equalScreenerSpec(PatternsSpec{}, ModelSpec{}));
  const Grant bare{BackendLabel{"b"}, ScopeName{"s"}, std::nullopt, std::nullopt};
  Grant accepted = bare;
  accepted.grantAccepted = llm::ProfileRef{"server", 1, {}};
  EXPECT_FALSE(equalGrant(bare, accepted));
  // An empty string is a value, not an absence: a policy of "" differs from no policy, and the
  // note below follows the same rule.
  Grant emptyPolicy = bare;
  emptyPolicy.grantPolicy = "";
  EXPECT_FALSE(equalGrant(bare, emptyPolicy));
  const Site site{*parseOrigin("https://a.example"), {bare, accepted}, false, std::nullopt};
  Site noted = site;
  noted.siteNote = "";
  EXPECT_FALSE(equalSite(site, noted));
  // Swapping the two grants keeps the same content, yet the sites must differ because grant order
  // counts.
  Site reordered = site;
  std::swap(reordered.siteGrants[0], reordered.siteGrants[1]);
  EXPECT_FALSE(equalSite(site, reordered));
  EXPECT_FALSE(equalScopeMap({{ScopeName{"a"}, Scope{}}}, {{ScopeName{"A"}, Scope{}}}));
  // The two maps are filled in opposite orders and must still be equal, since entries are matched
  // by name. The extra "c" then makes them differ.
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
  // Starts out holding a Policy so that finding it empty later proves the callback ran and was
  // given no old value.
  std::optional<Policy> seen = Policy{};
  const auto remove = [&](std::optional<Policy> old) {
    ++calls;
    seen = old;
    return std::optional<Policy>();
  };
  // Returning nothing for a name that is absent leaves the map as it was, but the callback is
  // still called once.
  EXPECT_EQ(alterByName(remove, std::string("zz"), before), before);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, std::nullopt);

  // For a name that is present, the callback receives the old value, and returning nothing removes
  // the entry.
  const PolicyMap removed = alterByName(remove, std::string("a"), before);
  EXPECT_EQ(removed, (PolicyMap{{"b", Policy{}}}));
  EXPECT_EQ(seen, before.at("a"));

  const auto set = [](std::optional<Policy>) {
    return std::optional<Policy>(Policy{{"y"}, {}, {}});
  };
  // Returning a value for the absent "c" adds it, taking two entries to three; for the present "a"
  // it replaces the value and leaves "b" alone.
  EXPECT_EQ(alterByName(set, std::string("c"), before).size(), 3u);
  const PolicyMap replaced = alterByName(set, std::string("a"), before);
  EXPECT_EQ(replaced.at("a"), (Policy{{"y"}, {}, {}}));
  EXPECT_EQ(replaced.at("b"), before.at("b"));
  const auto keep = [](std::optional<Policy> old) { return old; };
  EXPECT_EQ(alterByName(keep, std::string("a"), before), before);
  // After all these edits the given map must still hold its first two entries, since alterByName
  // returns a new map.
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(before.at("a"), (Policy{{"x"}, {}, {}}));
}

TEST(ShapeNamedMap, NamesInByteOrderAndTheLaterPairWins) {
  // Names sort by unsigned byte: "B" (0x42) comes before "a" (0x61), and the name starting with
  // 0xC3 comes last. The name "b" is given twice, and the later value 6 replaces 1.
  const auto map = namedMapFrom<std::string, int>(
      {{"b", 1}, {"\xc3\xa9", 2}, {"B", 3}, {"ab", 4}, {"a", 5}, {"b", 6}});
  std::vector<std::string> names;
  for (const auto &[name, value] : map)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(map.at("b"), 6);
  // The insert shows 9 only in the returned map; the original still holds 5.
  EXPECT_EQ(insertByName(std::string("a"), 9, map).at("a"), 9);
  EXPECT_EQ(map.at("a"), 5);
}

// ---- Debugging text forms ---------------------------------------------------------------

TEST(ShapeShow, RecordsAndPositionalForms) {
  EXPECT_EQ(llm::show(Policy{}),
            "Policy {policyExtends = [], policyRules = [], policyOverrides = []}");
  // The same Category is bare after a field's equals sign but parenthesised as an argument of
  // Override. The score 0.05 is shown in exponent form as 5.0e-2.
  EXPECT_EQ(llm::show(Policy{{"a", "b"},
                             {rule("s", "c", 0.05, Action::Block, true)},
                             {overrideOf("s", "c"), overrideOf("t", "d")}}),
            "Policy {policyExtends = [\"a\",\"b\"], policyRules = [PolicyRule {ruleOf = Rule "
            "{ruleScreener = \"s\", ruleCategory = Category \"c\", ruleAt = Score 5.0e-2, ruleDo "
            "= Block}, ruleFinal = True}], policyOverrides = [Override \"s\" (Category \"c\"),"
            "Override \"t\" (Category \"d\")]}");
  EXPECT_EQ(llm::show(ScreenerSpec{PatternsSpec{}}), "PatternsSpec (fromList [])");
  // showArg adds outer parentheses where the value would be read as an argument; show leaves them
  // off.
  EXPECT_EQ(llm::showArg(ScreenerSpec{PatternsSpec{}}), "(PatternsSpec (fromList []))");
  // Entries appear sorted by category, "a" before "b", although they are given the other way
  // round.
  EXPECT_EQ(llm::show(PatternsSpec{{{Category{"b"}, {"x"}}, {Category{"a"}, {}}}}),
            "PatternsSpec (fromList [(Category \"a\",[]),(Category \"b\",[\"x\"])])");
  // A negative number inside Just needs its own parentheses, so -5 becomes Just (-5) while 30
  // stays Just 30.
  ModelSpec m = smallModel();
  m.specLimit = -5;
  m.specTimeout = 30;
  EXPECT_EQ(llm::showArg(ScreenerSpec{m}),
            "(ModelSpec {specBackend = \"local\", specModel = \"tiny\", specCategories "
            "= fromList [(Category \"abuse\",\"insults\")], specRemote = False, "
            "specTimeout = Just 30, specLimit = Just (-5), specOnError = RefuseOnError})");
  // A constructor without arguments needs no parentheses, even from showArg.
  EXPECT_EQ(llm::showArg(Unlisted::RefuseUnlisted), "RefuseUnlisted");
  EXPECT_EQ(llm::show(std::optional<Unlisted>(Unlisted::AskUnlisted)), "Just AskUnlisted");
  EXPECT_EQ(llm::show(std::vector<Unlisted>{Unlisted::AskUnlisted, Unlisted::RefuseUnlisted}),
            "[AskUnlisted,RefuseUnlisted]");
}

TEST(ShapeShow, Scopes) {
  EXPECT_EQ(llm::show(Scope{}), "Scope {scopeRights = [], scopePolicy = Nothing}");
  EXPECT_EQ(llm::showArg(Scope{}), "(Scope {scopeRights = [], scopePolicy = Nothing})");
  // List elements are not in argument position, so the Power value stands without parentheses.
  const Scope scope{{llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}, "open"};
  EXPECT_EQ(llm::show(scope),
            "Scope {scopeRights = [Power ReadFiles Anywhere], scopePolicy = Just \"open\"}");
}

TEST(ShapeShow, TextsAreEscaped) {
  // The literal is split before "1" because a hex escape would otherwise take that digit as its
  // own. In the output, the two UTF-8 bytes become one code point, \233. The \& marks keep the
  // following "1" from joining that number, and keep \SO followed by "H" from reading as \SOH.
  EXPECT_EQ(llm::show(overrideOf("a\"b\\c\nd", "\xc3\xa9"
                                               "1\x0eH\x7f")),
            "Override \"a\\\"b\\\\c\\nd\" (Category \"\\233\\&1\\SO\\&H\\DEL\")");
}

} // namespace
} // namespace gateway
