/*
 * Exercises checks as trees: which names they use, how many steps they cost, which problems refuse
 * a set of named checks, and how they are read, written, described, printed and compared. Small
 * builders assemble the trees, and many tests run a table of inputs against exact results. Two
 * readers take JSON text through the parser and turn a failure into its text, so that values and
 * refusals can be compared by one expectation. The tests share nothing that changes, so their
 * order does not matter.
 */
#include "Llm/Discover/Check.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace llm {
namespace {

// A name and a number: "c" and 3 give "c3".
std::string numbered(std::string_view name, int number) {
  std::string out(name);
  out += std::to_string(number);
  return out;
}

// The name is only stored, not looked up, so tests can build uses of names that no set defines.
Check named(std::string name) { return Check{Named{std::move(name)}}; }
// A check cannot hold another check by value, so the inner one goes behind a shared pointer to
// const.
Check notOf(Check inner) { return Check{Not{std::make_shared<const Check>(std::move(inner))}}; }
Check allOf(std::vector<Check> parts) { return Check{AllOf{std::move(parts)}}; }
const Check leaf{Resolves{}};

// Gives depth + 1 nodes: nestedNots(999) is 999 nots around one leaf, which makes 1000 steps.
Check nestedNots(int depth) {
  Check c = leaf;
  for (int i = 0; i < depth; ++i)
    c = notOf(std::move(c));
  return c;
}

// Gives n + 1 nodes, because the enclosing AllOf counts as well: leaves(249) costs 250 steps.
Check leaves(std::size_t n) { return allOf(std::vector<Check>(n, leaf)); }

using Names = std::vector<std::string>;

// The two functions differ on repeats: checkReferences lists "a" twice, once for each use, while
// undefinedReferences names it once, at its first use. Both go through the tree from left to
// right, and through nots as well as lists.
TEST(CheckReferences, DepthFirstWithRepeatsAndUndefinedOnceEach) {
  const Check c = allOf({named("a"), notOf(named("b")), Check{AnyOf{{named("a")}}}});
  EXPECT_EQ(checkReferences(c), (Names{"a", "b", "a"}));
  EXPECT_EQ(undefinedReferences(Checks{}, c), (Names{"a", "b"}));
  // Here "a" is defined by a use of "zz", which is not defined. Still only "b" is reported: the
  // names inside a definition are not followed, only those in the check that was passed in.
  EXPECT_EQ(undefinedReferences(Checks{{{"a", named("zz")}}}, c), (Names{"b"}));
  EXPECT_EQ(checkReferences(Check{ExitIs{0}}), Names{});
  EXPECT_EQ(checkReferences(Check{AnyOf{}}), Names{});
  EXPECT_NE(lookupCheck("a", Checks{{{"a", leaf}}}), nullptr);
  // Names are matched with case, so "A" does not find "a".
  EXPECT_EQ(lookupCheck("A", Checks{{{"a", leaf}}}), nullptr);
}

// A step is one node of the tree, and using a defined name costs one step plus the steps of its
// definition. Any count above 1000 comes back as 1001, so 1001 means "too large" and not an exact
// size.
TEST(CheckSteps, CountsNodesAndStopsAboveTheBound) {
  const Checks checks{{{"b", leaves(249)}, {"a", allOf({named("b"), named("b")})}}};
  struct Case {
    Check check;
    std::int64_t steps;
  };
  // The last two rows follow from the definitions: "b" is 1 + 249 = 250 steps, so using it costs
  // 251. "a" is then 1 + 251 + 251 = 503, and using it 504. A name that is not defined costs just
  // the one step of its use.
  const std::vector<Case> cases = {
      {leaf, 1},
      {Check{AllOf{}}, 1},
      {notOf(leaf), 2},
      {named("missing"), 1},
      {nestedNots(999), 1000},
      {nestedNots(1000), 1001},
      {nestedNots(5000), 1001},
      {leaves(999), 1000},
      {leaves(1000), 1001},
      {named("b"), 251},
      {named("a"), 1 + 503},
  };
  // One counter serves the whole table, so a row's answer must not depend on the rows asked before
  // it.
  auto steps = checkSteps(checks);
  for (const auto &c : cases)
    EXPECT_EQ(steps(c.check), c.steps) << writeJson(checkToJson(c.check)).substr(0, 80);
}

// Each level costs twice the one before plus 3, as 1 + 2 * (5 + 1) = 13 shows for c2. c8 would be
// 1021 and so is reported as 1001. Expanding c60 use by use would visit more than 2^60 nodes, so
// the test can end only if a name's count is kept or the walk stops at the bound.
TEST(CheckSteps, NamesUsedManyTimesOverAreCountedOnceEach) {
  // c0 = leaf, ck+1 = all of two uses of ck: 1, 5, 13, ... 509, then too large.
  Checks checks{{{"c0", leaf}}};
  for (int k = 1; k <= 60; ++k)
    checks.byName.emplace(numbered("c", k),
                          allOf({named(numbered("c", k - 1)), named(numbered("c", k - 1))}));
  auto steps = checkSteps(checks);
  std::vector<std::int64_t> counts;
  for (int k = 0; k <= 9; ++k)
    counts.push_back(steps(checks.byName.at(numbered("c", k))));
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 5, 13, 29, 61, 125, 253, 509, 1001, 1001}));
  EXPECT_EQ(steps(named("c60")), 1001);
}

// n0 uses n1, ... n(length - 1) uses n(length), which is not defined.
Checks chain(int length) {
  // For length 1500 the last definition is n1499, which uses the undefined n1500. That open end
  // costs one step, so a use of n<k> costs 1501 - k steps.
  Checks out;
  for (int k = 0; k < length; ++k)
    out.byName.emplace(numbered("n", k), named(numbered("n", k + 1)));
  return out;
}

TEST(CheckSteps, LongChainsAndLoopsEndAsTooLarge) {
  const Checks checks = chain(1500);
  auto steps = checkSteps(checks);
  EXPECT_EQ(steps(named("n0")), 1001);
  // The walk from n0 stopped below n998; the names it passed keep their exact counts.
  EXPECT_EQ(steps(named("n999")), 502);
  // 1501 - 501 is exactly 1000, the largest count that is not too large; n500, one name further
  // from the end, is the first beyond it.
  EXPECT_EQ(steps(named("n501")), 1000);
  EXPECT_EQ(steps(named("n500")), 1001);
  // A chain this long would put 50000 nested calls on the stack if each name were followed by
  // recursion to its end.
  const Checks longer = chain(50000);
  EXPECT_EQ(checkSteps(longer)(named("n0")), 1001);
  // A loop has no finite count. It ends as too large, like any check above the bound, so a caller
  // cannot tell the two apart by the number.
  const Checks loop{{{"a", named("b")}, {"b", named("a")}}};
  EXPECT_EQ(checkSteps(loop)(named("a")), 1001);
}

// Only one problem is reported, and the kinds have an order: an undefined name anywhere comes
// before a loop, and a loop before a check that is too large. Among undefined names the first
// check in name order decides, then the first use inside it.
TEST(ValidateChecks, FirstProblemAndItsSentence) {
  struct Case {
    const char *what;
    CheckMap checks;
    std::optional<std::string> sentence;
  };
  // A loop is told from its smallest name and ends by repeating it: "b" and "a" using each other
  // give a -> b -> a, whatever order they were written in. For size, "big" with 999 leaves is
  // exactly 1000 steps and passes, while "user" adds one step for its use and is refused.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"leaves", {{"a", leaf}, {"b", Check{ExitIs{0}}}}, std::nullopt},
      {"undefined", {{"a", named("b")}}, "the check a uses b, which is not defined"},
      {"undefined in ascending order",
       {{"b", named("x")}, {"a", named("y")}},
       "the check a uses y, which is not defined"},
      {"first undefined within the check",
       {{"a", allOf({named("p"), notOf(named("q"))})}},
       "the check a uses p, which is not defined"},
      {"undefined before a loop",
       {{"a", named("a")}, {"b", named("zz")}},
       "the check b uses zz, which is not defined"},
      {"itself", {{"a", named("a")}}, "the checks lead back to themselves: a -> a"},
      {"two",
       {{"b", named("a")}, {"a", named("b")}},
       "the checks lead back to themselves: a -> b -> a"},
      {"a lead-in is not part of the loop",
       {{"x", named("y")}, {"y", named("z")}, {"z", named("y")}},
       "the checks lead back to themselves: y -> z -> y"},
      {"a diamond is no loop",
       {{"a", allOf({named("b"), named("c")})}, {"b", named("d")}, {"c", named("d")}, {"d", leaf}},
       std::nullopt},
      {"loop before size",
       {{"a", leaves(1000)}, {"b", named("b")}},
       "the checks lead back to themselves: b -> b"},
      {"too large",
       {{"big", leaves(1000)}},
       "the check big would take more than 1000 steps to judge"},
      {"1000 steps pass", {{"big", leaves(999)}}, std::nullopt},
      {"a use of a check of 1000 steps is too large",
       {{"big", leaves(999)}, {"user", named("big")}},
       "the check user would take more than 1000 steps to judge"},
  };
  for (const auto &c : cases) {
    const auto problem = validateChecks(Checks{c.checks});
    // With no problem, transform leaves the optional empty, which is what the rows expecting
    // nullopt compare with.
    EXPECT_EQ(problem.transform(problemText), c.sentence) << c.what;
  }
}

TEST(ValidateChecks, LongChainOfNamesIsWalkedWithoutRecursion) {
  Checks checks = chain(50000);
  // Defines the open end of the chain as a use of n0, which closes all 50001 names into one loop.
  checks.byName.emplace("n50000", named("n0"));
  const auto problem = validateChecks(checks);
  // std::get would throw on another kind of problem, so the test stops here if the kind is wrong.
  ASSERT_TRUE(problem && std::holds_alternative<Cyclic>(*problem));
  // The names n0 to n50000 are 50001, and the first one is repeated at the end to close the loop.
  EXPECT_EQ(std::get<Cyclic>(*problem).names.size(), 50002u);
}

// Names go into the sentence without quotes or escapes. An empty name leaves two spaces in a row,
// and a name that itself contains an arrow reads like two names.
TEST(ProblemText, NamesStandAsTheyAre) {
  EXPECT_EQ(problemText(Undefined{"", ""}), "the check  uses , which is not defined");
  EXPECT_EQ(problemText(Cyclic{{}}), "the checks lead back to themselves: ");
  EXPECT_EQ(problemText(Cyclic{{"a -> b", "\"q\""}}),
            "the checks lead back to themselves: a -> b -> \"q\"");
}

// A not puts its inner phrase in parentheses, while a list is described without its parts, so not
// (all of its parts hold) says nothing of the two checks inside. Texts stand unescaped, even a
// line break.
TEST(DescribeCheck, PhrasesAndNestedNots) {
  const std::vector<std::pair<Check, std::string>> cases{
      {Check{Status{404}}, "the status is 404"},
      {Check{ListsModels{}}, "the answer lists models"},
      {Check{ModelsInclude{"a \"b\""}}, "the models include a \"b\""},
      {Check{ExitIs{INT64_MIN}}, "the program ends with -9223372036854775808"},
      {Check{StdoutContains{"busy\n"}}, "the program prints busy\n"},
      {Check{Resolves{}}, "the credential resolves"},
      {allOf({}), "all of its parts hold"},
      {Check{AnyOf{{leaf}}}, "one of its parts holds"},
      {named("listing"), "the check listing"},
      {notOf(notOf(Check{ExitIs{0}})), "not (not (the program ends with 0))"},
      {notOf(allOf({Check{ExitIs{0}}, named("x")})), "not (all of its parts hold)"},
  };
  for (const auto &[check, words] : cases)
    EXPECT_EQ(describeCheck(check), words);
  // Only both ends of the deeply nested phrase are checked, not its full text.
  const std::string deep = describeCheck(nestedNots(1000));
  EXPECT_TRUE(deep.starts_with("not (not ("));
  EXPECT_TRUE(deep.ends_with("))"));
}

} // namespace
} // namespace llm

namespace llm {
namespace {

// The check read from the JSON text, or the failure's text.
std::expected<Check, std::string> readCheck(std::string_view text) {
  const auto json = parseJson(text);
  // Keeps a mistake in the test's own JSON apart from a refusal by parseCheck, whose texts start
  // with "Error in".
  if (!json)
    return std::unexpected("bad JSON in the test");
  auto check = parseCheck(JsonCursor(*json));
  if (!check)
    return std::unexpected(check.error().text());
  return *check;
}

// Covers the accepted forms first, then the refusals with their full text, since the path and the
// wording are part of what is promised to the user.
TEST(ParseCheck, EveryFormAndEveryRefusal) {
  const std::string bare = R"(" is not a check; a bare word is "resolves" or "lists-models", and )"
                           R"(a defined check is {"check": NAME})";
  struct Case {
    const char *json;
    std::expected<Check, std::string> result;
  };
  const auto refused = [](std::string text) { return std::unexpected(std::move(text)); };
  // Numbers count by value, so 200.0 and 2e2 are both the status 200, and one above INT64_MAX is
  // refused rather than wrapped. Several members are refused before any of them is read, and are
  // listed in name order. A path holds list positions but not the words "all", "any" or "not": the
  // failing 0 in the last row is item 0 of an any inside item 1 of an all, giving $[1][0].
  const std::vector<Case> cases = {
      {R"("resolves")", Check{Resolves{}}},
      {R"("lists-models")", Check{ListsModels{}}},
      {R"({"status": 200.0})", Check{Status{200}}},
      {R"({"status": 2e2})", Check{Status{200}}},
      {R"({"exit-is": -1})", Check{ExitIs{-1}}},
      {R"({"exit-is": 9223372036854775807})", Check{ExitIs{INT64_MAX}}},
      {R"({"check": ""})", named("")},
      {R"({"models-include": "m"})", Check{ModelsInclude{"m"}}},
      {R"({"stdout-contains": ""})", Check{StdoutContains{""}}},
      {R"({"all": []})", Check{AllOf{}}},
      {R"({"any": ["resolves", {"check": "x"}]})", Check{AnyOf{{Check{Resolves{}}, named("x")}}}},
      {R"({"not": {"not": "resolves"}})", notOf(notOf(Check{Resolves{}}))},
      {R"("Resolves")", refused("Error in $: \"Resolves" + bare)},
      {R"("lists_models")", refused("Error in $: \"lists_models" + bare)},
      {R"("")", refused("Error in $: \"" + bare)},
      {R"(["resolves"])", refused("Error in $: a check is a word or an object")},
      {"null", refused("Error in $: a check is a word or an object")},
      {"{}", refused("Error in $: a check names one thing, and this one is empty")},
      {R"({"status": 200, "exit-is": 0})",
       refused("Error in $: a check names one thing, not exit-is, status")},
      {R"({"status": "x", "bogus": 1})",
       refused("Error in $: a check names one thing, not bogus, status")},
      {R"({"Status": 200})", refused("Error in $: unknown check Status")},
      {R"({"status": "200"})",
       refused("Error in $: parsing Int failed, expected Number, but encountered String")},
      {R"({"status": 200.5})",
       refused("Error in $: parsing Int failed, value is either floating or will cause over or "
               "underflow 200.5")},
      {R"({"exit-is": 9223372036854775808})", // the JSON layer prints it so
       refused("Error in $: parsing Int failed, value is either floating or will cause over or "
               "underflow 9.223372036854775808e18")},
      {R"({"check": 5})",
       refused("Error in $: parsing Text failed, expected String, but encountered Number")},
      {R"({"all": {}})",
       refused("Error in $: parsing [] failed, expected Array, but encountered Object")},
      {R"({"any": ["resolves", {"bogus": 1}, 7]})", refused("Error in $[1]: unknown check bogus")},
      {R"({"not": {"bogus": 1}})", refused("Error in $: unknown check bogus")},
      {R"({"not": {"all": ["resolves", {"not": {"any": [0]}}]}})",
       refused("Error in $[1][0]: a check is a word or an object")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readCheck(c.json), c.result) << c.json;
}

// The tree mixes nots, lists and texts with a quote and a line break, so writing must escape what
// reading then restores.
TEST(ParseCheck, ReadsBackWhatIsWritten) {
  const Check c = Check{
      AllOf{{Check{Status{-5}}, notOf(Check{AnyOf{{named("a\"b"), Check{StdoutContains{"x\ny"}}}}}),
             Check{ModelsInclude{"m"}}, Check{ListsModels{}}}}};
  EXPECT_EQ(readCheck(writeJson(checkToJson(c))), c);
  EXPECT_EQ(writeJson(checkListToJson({})), "[]");
  // Compared as JSON values rather than as text, so this does not depend on how the writer lays it
  // out.
  EXPECT_EQ(checkListToJson({Check{Resolves{}}, Check{ExitIs{0}}}),
            *parseJson(R"(["resolves", {"exit-is": 0}])"));
}

} // namespace
} // namespace llm

namespace llm {
namespace {

// The order is by unsigned bytes: the empty name first, capitals before small letters, and the
// name starting with byte C3 after "zz". A lookup needs the whole name, so neither "lis" nor
// "listings" finds anything.
TEST(Checks, NamesInByteOrderAndLookedUpExactly) {
  const Check leaf{Resolves{}};
  const Checks checks{{{"listing", leaf},
                       {"list", Check{ExitIs{1}}},
                       {"Listing", leaf},
                       {"\xC3\xA9t\xC3\xA9", leaf},
                       {"zz", leaf},
                       {"", Check{ExitIs{2}}}}};
  std::vector<std::string> order;
  for (const auto &[name, check] : checks.byName)
    order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"", "Listing", "list", "listing", "zz",
                                             "\xC3\xA9t\xC3\xA9"}));
  // Comparing addresses shows that the result points at the entry in the map and is not a copy, so
  // it is valid only as long as that entry is.
  EXPECT_EQ(lookupCheck("", checks), &checks.byName.at(""));
  EXPECT_EQ(lookupCheck("listings", checks), nullptr);
  EXPECT_EQ(lookupCheck("lis", checks), nullptr);
  EXPECT_EQ(lookupCheck("", Checks{}), nullptr);
}

// The named checks read from the document's member "named", or the failure's text.
std::expected<Checks, std::string> readChecks(std::string_view text) {
  const auto json = parseJson(text);
  if (!json)
    return std::unexpected("bad JSON in the test");
  const JsonCursor root(*json);
  const Json *member = json->find("named");
  if (!member)
    return std::unexpected("no member in the test");
  // Stepping into the member by name is what puts "$.named" in front of the paths in the failure
  // texts.
  auto checks = parseChecks(root.at("named", *member));
  if (!checks)
    return std::unexpected(checks.error().text());
  return *checks;
}

// A problem between checks belongs to the whole set, so its path stops at $.named, while a value
// that cannot be read is reported at its own place.
TEST(ParseChecks, ReadsEachMemberThenValidatesTheWhole) {
  EXPECT_EQ(readChecks(R"({"named": {"ok": "resolves", "b": {"check": "ok"}}})"),
            (Checks{{{"ok", Check{Resolves{}}}, {"b", Check{Named{"ok"}}}}}));
  EXPECT_EQ(readChecks(R"({"named": {}})"), Checks{});
  const auto refused = [](std::string text) {
    return std::expected<Checks, std::string>(std::unexpect, std::move(text));
  };
  EXPECT_EQ(readChecks(R"({"named": ["resolves"]})"),
            refused("Error in $.named: parsing Checks failed, expected Object, but encountered "
                    "Array"));
  EXPECT_EQ(readChecks(R"({"named": {"a": {"check": "b"}}})"),
            refused("Error in $.named: the check a uses b, which is not defined"));
  // "a" uses itself, yet the unreadable 7 is reported, because validation starts only after all
  // members have been read. The name "z y" holds a space and so appears in the path in brackets
  // and quotes.
  EXPECT_EQ(readChecks(R"({"named": {"a": {"check": "a"}, "z y": {"all": [7]}}})"),
            refused("Error in $.named['z y'][0]: a check is a word or an object"));
}

// The printed form follows Haskell's show: negative numbers and nested constructors with an
// argument get parentheses, those without an argument do not.
TEST(ShowCheck, PrintedForms) {
  const auto notOf = [](Check c) {
    return Check{Not{std::make_shared<const Check>(std::move(c))}};
  };
  // The literal is split after \xA9 because a hex escape would otherwise take in the digit 1. The
  // printed text has a like problem: \& keeps the 1 out of the decimal escape \233, and keeps H
  // from turning \SO into the different escape \SOH.
  const std::vector<std::pair<Check, std::string>> cases{
      {Check{Status{200}}, "Status 200"},
      {Check{ExitIs{-1}}, "ExitIs (-1)"},
      {Check{ListsModels{}}, "ListsModels"},
      {Check{ModelsInclude{"a\"b\\c"}}, R"(ModelsInclude "a\"b\\c")"},
      {Check{StdoutContains{"\xC3\xA9"
                            "1\n\x0EH"}},
       R"(StdoutContains "\233\&1\n\SO\&H")"},
      {Check{AllOf{}}, "AllOf []"},
      {Check{AnyOf{{Check{Resolves{}}, Check{Named{"x"}}}}}, R"(AnyOf [Resolves,Named "x"])"},
      {notOf(Check{Resolves{}}), "Not Resolves"},
      {notOf(notOf(Check{ExitIs{-1}})), "Not (Not (ExitIs (-1)))"},
      {Check{AllOf{{notOf(Check{Status{-2}})}}}, "AllOf [Not (Status (-2))]"},
  };
  for (const auto &[check, text] : cases)
    EXPECT_EQ(show(check), text);
  EXPECT_EQ(showArg(Check{Status{1}}), "(Status 1)");
  EXPECT_EQ(showArg(Check{Resolves{}}), "Resolves");
  EXPECT_EQ(show(Checks{}), "Checks (fromList [])");
  EXPECT_EQ(show(Checks{{{"b", Check{Resolves{}}}, {"a", Check{ExitIs{0}}}}}),
            R"(Checks (fromList [("a",ExitIs 0),("b",Resolves)]))");
  EXPECT_EQ(showArg(Checks{}), "(Checks (fromList []))");
}

// Equality compares shape and content, not meaning: the order and number of parts count, a double
// not is not cancelled, and a name does not equal the check it might stand for. Nots built
// separately are equal when their inner checks are.
TEST(CheckEquality, StructuralAndExact) {
  const Check a{Status{200}};
  const Check b{ModelsInclude{"llama"}};
  struct Case {
    Check left, right;
    bool equal;
  };
  const std::vector<Case> cases{
      {Check{Status{200}}, Check{Status{200}}, true},
      {Check{Status{200}}, Check{ExitIs{200}}, false},
      {Check{ListsModels{}}, Check{ListsModels{}}, true},
      {Check{ListsModels{}}, Check{Resolves{}}, false},
      {b, Check{ModelsInclude{"Llama"}}, false},
      {b, Check{ModelsInclude{"llama "}}, false},
      {allOf({a, b}), allOf({b, a}), false},
      {allOf({a}), allOf({a, a}), false},
      {allOf({}), Check{AnyOf{}}, false},
      {allOf({}), allOf({}), true},
      {notOf(notOf(a)), a, false},
      {notOf(notOf(a)), notOf(notOf(Check{Status{200}})), true},
      {named("listing"), allOf({Check{Status{200}}, Check{ListsModels{}}}), false},
      {named("listing"), named("listing"), true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(eqCheck(c.left, c.right), c.equal) << show(c.left) << " / " << show(c.right);
    // Asked both ways round, since equality must not depend on which side comes first.
    EXPECT_EQ(eqCheck(c.right, c.left), c.equal) << show(c.left) << " / " << show(c.right);
  }

  const Checks one{{{"x", a}}};
  EXPECT_TRUE(eqChecks(Checks{}, Checks{}));
  EXPECT_FALSE(eqChecks(Checks{}, one));
  EXPECT_FALSE(eqChecks(one, Checks{{{"x", b}}}));
  EXPECT_FALSE(eqChecks(one, Checks{{{"y", a}}}));
  EXPECT_TRUE(eqChecks(one, Checks{{{"x", Check{Status{200}}}}}));
}

// Words and member names are exact, so "Resolves", "Not" and "ALL" are refused and not read as
// their lower-case forms.
TEST(CheckWords, WrittenAndReadExactly) {
  const auto read = [](std::string_view text) {
    const Json json = *parseJson(text);
    return parseCheck(JsonCursor(json));
  };
  EXPECT_EQ(writeJson(checkToJson(Check{Resolves{}})), "\"resolves\"");
  EXPECT_EQ(writeJson(checkToJson(named("listing"))), R"({"check":"listing"})");
  EXPECT_EQ(writeJson(checkToJson(notOf(Check{AnyOf{{leaf}}}))), R"({"not":{"any":["resolves"]}})");
  EXPECT_EQ(writeJson(checkToJson(allOf({}))), R"({"all":[]})");
  EXPECT_EQ(read("\"resolves\""), Check{Resolves{}});
  EXPECT_EQ(read(R"({"check":"listing"})"), named("listing"));
  EXPECT_FALSE(read("\"Resolves\"").has_value());
  EXPECT_FALSE(read(R"({"Not":"resolves"})").has_value());
  EXPECT_FALSE(read(R"({"ALL":[]})").has_value());

  // Both functions append to the string they are given, so the prefix stays and no separator is
  // added between them. As an argument the check gets parentheses, inside a list it does not.
  std::string out = "x=";
  showCheck(out, argPrec, Check{ExitIs{-1}});
  showCheckList(out, {Check{Status{200}}, notOf(Check{Status{500}})});
  EXPECT_EQ(out, "x=(ExitIs (-1))[Status 200,Not (Status 500)]");
}

// Inserting a name that is already there changes nothing, and the order is again that of unsigned
// bytes, with "~" before the name that starts with C3.
TEST(InsertCheckName, AnOrderedSetOfBytes) {
  const CheckNames one = insertCheckName("b", {});
  EXPECT_EQ(one, (CheckNames{"b"}));
  EXPECT_EQ(insertCheckName("b", one), one);
  CheckNames names;
  for (const char *name : {"abc", "\xC3\xA9", "a", "ab", "Z", "~"})
    names = insertCheckName(name, std::move(names));
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"Z", "a", "ab", "abc", "~", "\xC3\xA9"}));
}

} // namespace
} // namespace llm
