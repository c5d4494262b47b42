/*
 * Checks the policy types from their words and numbers in JSON up to the ruling that a set of
 * rules gives for a set of findings. Readers run through readMember on a member named "v", which
 * is why expected failures start with "Error in $.v". The helpers findings and rule build the
 * values that later tests compare, combine and rule on. NaN and negative zero recur throughout,
 * because comparisons treat them unlike other scores and the results depend on it.
 */
#include "Gateway/Policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace gateway {
namespace {

// The printed form of a double, which differs from its JSON form: a whole number keeps ".0" here.
TEST(PolicyScore, PrintedInShortestDigits) {
  struct Case {
    double value;
    int prec;
    std::string text;
  };
  // Plain decimals are used from 0.1 up to, but not including, 10 million; outside that an
  // exponent appears, as in 0.05 giving 5.0e-2. A negative number gets parentheses at precedence 7
  // but not at 0.
  const std::vector<Case> cases = {
      {0, 0, "0.0"},
      {1, 0, "1.0"},
      {0.7, 0, "0.7"},
      {0.85, 0, "0.85"},
      {0.1, 0, "0.1"},
      {0.05, 0, "5.0e-2"},
      {0.0123, 0, "1.23e-2"},
      {12.5, 0, "12.5"},
      {1234567, 0, "1234567.0"},
      {1e7, 0, "1.0e7"},
      {1.5e22, 0, "1.5e22"},
      {-0.5, 0, "-0.5"},
      {-0.5, 7, "(-0.5)"},
      {0.30000000000000004, 0, "0.30000000000000004"},
  };
  for (const auto &c : cases) {
    std::string out;
    showsDouble(out, c.prec, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  // show leaves the value bare, while showArg wraps it for use as an argument of another
  // constructor.
  EXPECT_EQ(llm::show(Score{0.5}), "Score 0.5");
  EXPECT_EQ(llm::showArg(Category{"x"}), "(Category \"x\")");
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

llm::Json json(std::string_view text) {
  auto v = llm::parseJson(text);
  // ADD_FAILURE marks the test as failed but does not leave the function, so a default Json is
  // returned for the caller to go on with.
  if (!v)
    ADD_FAILURE() << "bad test JSON: " << text;
  return v.value_or(llm::Json());
}

// Runs a reader on the member "v" of {"v": value}, so that failures show their path.
template <class Reader> auto readMember(Reader reader, std::string_view valueText) {
  // The value is pasted in as raw JSON, so a string needs its own quotes inside valueText. The
  // text has to parse, since the result of find is dereferenced at once.
  const llm::Json root = json(std::string("{\"v\":") + std::string(valueText) + "}");
  const llm::JsonCursor c(root);
  return reader(c.at("v", *root.find("v")));
}

// A success gives a fixed text instead of touching error(), so a test that expected a failure
// reports a plain mismatch.
template <class T> std::string failureText(const llm::JsonResult<T> &r) {
  return r ? std::string("(no failure)") : r.error().text();
}

// Severity follows the order Allowed, Warned, Asked, Unscreened, Flagged for rulings and Allow,
// Warn, Ask, Block for actions. Combining takes the more severe of the two.
TEST(PolicyScales, OrderAndCombination) {
  EXPECT_EQ(compareSeverity(Ruling::Allowed, Ruling::Flagged), std::strong_ordering::less);
  EXPECT_EQ(compareSeverity(Action::Block, Action::Block), std::strong_ordering::equal);
  EXPECT_EQ(compareSeverity(Ruling::Unscreened, Ruling::Asked), std::strong_ordering::greater);
  EXPECT_TRUE(Ruling::Asked < Ruling::Unscreened && Ruling::Unscreened < Ruling::Flagged);
  EXPECT_EQ(moreSevere(Ruling::Warned, Ruling::Warned), Ruling::Warned);
  EXPECT_EQ(moreSevere(Action::Allow, Action::Block), Action::Block);
  EXPECT_EQ(combineActions(Action::Ask, Action::Warn), Action::Ask);

  // An empty list gives the lowest value, which is neutral: combining it with anything changes
  // nothing.
  EXPECT_EQ(combineAll(std::vector<Action>{}), Action::Allow);
  EXPECT_EQ(combineAll(std::vector<Ruling>{}), Ruling::Allowed);
  EXPECT_EQ(combineAll(std::vector{Ruling::Unscreened, Ruling::Flagged}), Ruling::Flagged);
  EXPECT_EQ(combineAll(std::vector{Ruling::Flagged, Ruling::Unscreened}), Ruling::Flagged);
  EXPECT_EQ(combineAll(std::vector{Ruling::Asked, Ruling::Unscreened}), Ruling::Unscreened);
  EXPECT_EQ(combineAll(std::vector{Action::Warn, Action::Allow, Action::Ask}), Action::Ask);

  // Both ends are included, so equal ends give one value and a start above the end gives none.
  EXPECT_EQ(enumerateFromTo(lowestAction, highestAction),
            std::vector<Action>(allActions.begin(), allActions.end()));
  EXPECT_EQ(enumerateFromTo(lowestRuling, highestRuling),
            std::vector<Ruling>(allRulings.begin(), allRulings.end()));
  EXPECT_EQ(enumerateFromTo(Ruling::Asked, Ruling::Asked), std::vector{Ruling::Asked});
  EXPECT_TRUE(enumerateFromTo(Action::Block, Action::Allow).empty());
}

TEST(PolicyWords, WrittenAndReadBack) {
  const std::vector<std::pair<Action, std::string>> actions = {{Action::Allow, "\"allow\""},
                                                               {Action::Warn, "\"warn\""},
                                                               {Action::Ask, "\"ask\""},
                                                               {Action::Block, "\"block\""}};
  for (const auto &[a, text] : actions) {
    EXPECT_EQ(llm::writeJson(actionToJson(a)), text);
    EXPECT_EQ(readMember(parseAction, text), a) << text;
  }
  // Two words differ from their enumerators: Unscreened is written "unavailable" and Flagged is
  // written "blocked". Renaming an enumerator must not change the word.
  const std::vector<std::pair<Ruling, std::string>> rulings = {
      {Ruling::Allowed, "\"allowed\""},
      {Ruling::Warned, "\"warned\""},
      {Ruling::Asked, "\"asked\""},
      {Ruling::Unscreened, "\"unavailable\""},
      {Ruling::Flagged, "\"blocked\""}};
  for (const auto &[r, text] : rulings) {
    EXPECT_EQ(llm::writeJson(rulingToJson(r)), text);
    EXPECT_EQ(readMember(parseRuling, text), r) << text;
  }
  EXPECT_EQ(readMember(parseAction, R"("\u0061sk")"), Action::Ask);
}

TEST(PolicyWords, Refusals) {
  struct Case {
    bool ruling;
    std::string input, message;
  };
  // A value of another type is refused with its type, an unknown word with the word itself; case
  // and spaces count. The word is quoted with decimal escapes, and \& ends an escape that the next
  // character would extend: U+00E9 before "1" prints as \233\&1, not \2331, and U+000E before "H"
  // as \SO\&H, since \SOH is another character. The split C++ literal does the same job, because a
  // hex escape would take in the digit.
  const std::vector<Case> cases = {
      {true, "3", "parsing a ruling failed, expected String, but encountered Number"},
      {true, R"("Flagged")",
       R"(a ruling is allowed, warned, asked, unavailable or blocked, not "Flagged")"},
      {true, R"("unscreened")",
       R"(a ruling is allowed, warned, asked, unavailable or blocked, not "unscreened")"},
      {false, "true", "parsing an action failed, expected String, but encountered Boolean"},
      {false, "null", "parsing an action failed, expected String, but encountered Null"},
      {false, "{}", "parsing an action failed, expected String, but encountered Object"},
      {false, R"("Block")", R"(an action is allow, warn, ask or block, not "Block")"},
      {false, R"(" allow")", R"(an action is allow, warn, ask or block, not " allow")"},
      {false, R"("")", R"(an action is allow, warn, ask or block, not "")"},
      {false, R"("a\nb\"")", R"(an action is allow, warn, ask or block, not "a\nb\"")"},
      {false,
       "\"\xC3\xA9"
       "1\"",
       R"(an action is allow, warn, ask or block, not "\233\&1")"},
      {false, R"("\u000eH")", R"(an action is allow, warn, ask or block, not "\SO\&H")"},
  };
  for (const auto &c : cases) {
    const std::string text = c.ruling ? failureText(readMember(parseRuling, c.input))
                                      : failureText(readMember(parseAction, c.input));
    EXPECT_EQ(text, "Error in $.v: " + c.message) << c.input;
  }
}

// Order and equality go by the raw bytes, with no locale, case folding or normalisation. Scores
// are keyed by category, so this also fixes the order in which they are listed.
TEST(PolicyCategory, ByteOrder) {
  const auto c = [](std::string s) { return Category{std::move(s)}; };
  EXPECT_LT(c(""), c("a"));
  EXPECT_LT(c("ab"), c("abc"));
  EXPECT_LT(c("abc"), c("abd"));
  // Capitals come before small letters, as 0x5A is below 0x61.
  EXPECT_LT(c("Z"), c("a"));
  EXPECT_LT(c("9"), c("A"));
  EXPECT_LT(c("z"), c("\xC3\xA9"));                    // é
  EXPECT_LT(c("e\xCC\x81"), c("\xC3\xA9"));            // e + U+0301 before U+00E9
  EXPECT_NE(c("e\xCC\x81"), c("\xC3\xA9"));            // no normalisation
  // The lead bytes decide, 0xEF against 0xF0. Comparing UTF-16 units would reverse this pair,
  // since U+1F600 starts with the surrogate 0xD83D.
  EXPECT_LT(c("\xEF\xBD\x9E"), c("\xF0\x9F\x98\x80")); // U+FF5E before U+1F600
  // The first byte decides before length does, so "b" is larger than "ab".
  EXPECT_EQ(std::max(c("b"), c("ab")), c("b"));
  EXPECT_EQ(llm::writeJson(categoryToJson(c("x\"y"))), R"("x\"y")");
}

TEST(PolicyScore, ReadWithTheRangeCheck) {
  struct Case {
    std::string input;
    double value;        // when it passes
    std::string message; // when it fails
  };
  const std::string range(scoreRange);
  // The number is rounded to a double before the range check. So 1.0000000000000001 becomes 1 and
  // passes, while 1.0000000000000002 stays above 1 and fails. Likewise 1e-400 becomes 0 and 1e400
  // infinity. null and the exact strings "+inf" and "-inf" are read as doubles first, so they fail
  // on range; other strings fail on type.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"1", 1, ""},
      {"0.0", 0, ""},
      {"1.0", 1, ""},
      {"1e0", 1, ""},
      {"100e-2", 1, ""},
      {"0.5", 0.5, ""},
      {"1.0000000000000001", 1, ""},
      {"0.99999999999999999", 1, ""},
      {"1e-400", 0, ""},
      {"1.0000000000000002", 0, range},
      {"-0.1", 0, range},
      {"-0.01", 0, range},
      {"1.5", 0, range},
      {"1e400", 0, range},
      {"null", 0, range},
      {R"("+inf")", 0, range},
      {R"("-inf")", 0, range},
      {R"("0.5")", 0, "parsing Double failed, unexpected String"},
      {R"("+INF")", 0, "parsing Double failed, unexpected String"},
      {R"(" +inf")", 0, "parsing Double failed, unexpected String"},
      {"true", 0, "parsing Double failed, unexpected Boolean"},
      {"{}", 0, "parsing Double failed, unexpected Object"},
      {"[]", 0, "parsing Double failed, unexpected Array"},
  };
  for (const auto &c : cases) {
    const auto r = readMember(parseScore, c.input);
    // An empty message marks a case that must pass.
    if (c.message.empty())
      EXPECT_EQ(r, Score{c.value}) << c.input;
    else
      EXPECT_EQ(failureText(r), "Error in $.v: " + c.message) << c.input;
  }
  // The sign of a zero: a decimal zero is +0, an underflow keeps its sign; both pass.
  EXPECT_FALSE(std::signbit(readMember(parseScore, "-0")->value));
  EXPECT_TRUE(std::signbit(readMember(parseScore, "-1e-400")->value));

  EXPECT_EQ(scoreFromNumber(0.25), Score{0.25});
  // NaN is refused like a number out of range, and so is the tiniest step below zero: the check
  // has no tolerance.
  EXPECT_EQ(scoreFromNumber(nan), std::unexpected(range));
  EXPECT_EQ(scoreFromNumber(-1e-300), std::unexpected(range));
}

TEST(PolicyScore, DoublesReadToTheNearest) {
  struct Case {
    std::string input;
    double value;
  };
  // The first value is 2^53 + 1, midway between the doubles 2^53 and 2^53 + 2, and ties go to the
  // even one. The second lies midway between ...994 and ...996 and goes up for the same reason.
  // Subnormals keep their value, and an exponent too long for a 64-bit integer still ends as
  // infinity.
  const std::vector<Case> cases = {
      {"9007199254740993", 9007199254740992.0}, // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1E400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {R"("-inf")", -inf},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readMember(parseDouble, c.input), c.value) << c.input;
  // NaN is unequal to itself, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(*readMember(parseDouble, "null")));
}

TEST(PolicyScore, WrittenInTheFewestDigits) {
  // Fractions switch to an exponent below 0.1 and from 10 million up: 9999999.5 is plain,
  // 10000000.5 is not. Whole numbers stay in plain digits much longer, with 1e20 written out and
  // 1e22 not. Negative zero loses its sign. JSON has no NaN or infinity, so null and two strings
  // stand for them, which parseDouble accepts in return.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {100, "100"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.999, "0.999"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.05, "5.0e-2"},
      {0.0125, "1.25e-2"},
      {0.001, "1.0e-3"},
      {0.0999, "9.99e-2"},
      {12.5, "12.5"},
      {-0.5, "-0.5"},
      {9999999.5, "9999999.5"},
      {10000000.5, "1.00000005e7"},
      {1e20, "100000000000000000000"},
      {1e22, "1.0e22"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {nan, "null"},
      {inf, "\"+inf\""},
      {-inf, "\"-inf\""},
  };
  for (const auto &[d, text] : cases)
    EXPECT_EQ(llm::writeJson(doubleToJson(d)), text) << text;
  EXPECT_EQ(llm::writeJson(scoreToJson(Score{0.05})), "5.0e-2");

  // Whatever is written reads back as the same double.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns spread over the whole exponent range, which random values from an
    // interval would not.
    const double d = std::bit_cast<double>(bits(random));
    // Infinities and NaN are left to the table above; a NaN need not come back with the same bits.
    if (!std::isfinite(d))
      continue;
    const std::string text = llm::writeJson(doubleToJson(d));
    const auto back = readMember(parseDouble, text);
    // ASSERT stops here on a failed read, because the next check dereferences `back`.
    ASSERT_TRUE(back) << text;
    // Comparing bits is stricter than ==, which would let a lost sign of zero pass. That one loss
    // is expected, as -0 is written "0", so a zero is compared as +0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d))
        << text;
  }
}

// Scores pass through scoresFromEntries, which sorts them by key and merges repeats, while
// failures keep the order and repeats given.
Findings findings(std::vector<ScoreTriple> scores, std::vector<Failure> failed) {
  return Findings{scoresFromEntries(scores), std::move(failed)};
}

TEST(PolicyFindings, CompactJson) {
  // Keys are written in alphabetical order, so "failed" comes before "scores" and "kind" before
  // "screener". Empty lists are written, not left out.
  EXPECT_EQ(llm::writeJson(findingsToJson(Findings{})), R"({"failed":[],"scores":[]})");
  EXPECT_EQ(llm::writeJson(findingsToJson(findings({{"a", {"c"}, {0.5}}}, {{"b", "timed-out"}}))),
            R"({"failed":[{"kind":"timed-out","screener":"b"}],)"
            R"("scores":[{"category":"c","score":0.5,"screener":"a"}]})");
  // Key order whatever the order given; scores as digits; names escaped; repeats kept.
  const Findings f = findings({{"b", {"y"}, {1}}, {"b", {"x"}, {0}}, {"a", {"z"}, {0.05}}},
                              {{"q\"\\\n", "refusalResponse"}, {"q\"\\\n", "refusalResponse"}});
  EXPECT_EQ(llm::writeJson(findingsToJson(f)),
            R"({"failed":[{"kind":"refusalResponse","screener":"q\"\\\n"},)"
            R"({"kind":"refusalResponse","screener":"q\"\\\n"}],"scores":[)"
            R"({"category":"z","score":5.0e-2,"screener":"a"},)"
            R"({"category":"x","score":0,"screener":"b"},)"
            R"({"category":"y","score":1,"screener":"b"}]})");
  // The triples come back sorted by screener and then category, not in the order they were given.
  EXPECT_EQ(scoreTriples(f.foundScores),
            (std::vector<ScoreTriple>{{"a", {"z"}, {0.05}}, {"b", {"x"}, {0}}, {"b", {"y"}, {1}}}));
  EXPECT_TRUE(scoreTriples({}).empty());
}

TEST(PolicyFindings, Equality) {
  const Findings base = findings({{"s", {"c"}, {0.5}}}, {{"a", "timed-out"}, {"b", "too-large"}});
  EXPECT_TRUE(equalFindings(base, base));
  // The order of failures is part of equality; the same two swapped are unequal.
  EXPECT_FALSE(equalFindings(
      base, findings({{"s", {"c"}, {0.5}}}, {{"b", "too-large"}, {"a", "timed-out"}})));
  EXPECT_FALSE(equalFindings(
      base, findings({{"s", {"c"}, {0.6}}}, {{"a", "timed-out"}, {"b", "too-large"}})));
  EXPECT_FALSE(equalFindings(base, findings({{"s", {"c"}, {0.5}}}, {{"a", "timed-out"}})));
  EXPECT_TRUE(base != findings({{"s", {"C"}, {0.5}}}, base.foundFailed));
  // A map holding a NaN score is unequal even to one built the same way, since NaN never equals
  // itself.
  EXPECT_FALSE(equalScoreMaps(findings({{"s", {"c"}, {nan}}}, {}).foundScores,
                              findings({{"s", {"c"}, {nan}}}, {}).foundScores));
  // The two zeros are equal here although their bits differ.
  EXPECT_TRUE(equalScoreMaps(findings({{"s", {"c"}, {-0.0}}}, {}).foundScores,
                             findings({{"s", {"c"}, {0}}}, {}).foundScores));
  EXPECT_FALSE(equalFailure({"a", "timed-out"}, {"a", "timed-outs"}));
  // A repeated key keeps the larger score, in either order.
  EXPECT_EQ(findings({{"s", {"c"}, {0.2}}, {"s", {"c"}, {0.7}}}, {}),
            findings({{"s", {"c"}, {0.7}}, {"s", {"c"}, {0.2}}}, {}));
  EXPECT_EQ(findings({{"s", {"c"}, {0.2}}, {"s", {"c"}, {0.7}}}, {}).foundScores.at({"s", {"c"}}),
            Score{0.7});
}

TEST(PolicyFindings, ReadBack) {
  // Includes empty names, a screener that is a prefix of another and a repeated failure, each of
  // which has to survive the round trip.
  const Findings written = findings(
      {{"ab", {"x"}, {0.25}}, {"b", {"x"}, {1}}, {"abc", {"y"}, {0.0125}}, {"", {""}, {0}}},
      {{"m", "refusalResponse"}, {"", ""}, {"m", "refusalResponse"}});
  const llm::Json text = json(llm::writeJson(findingsToJson(written)));
  // This cursor starts at the root, without readMember, since no failure path is looked at here.
  EXPECT_EQ(parseFindings(llm::JsonCursor(text)), written);

  // Any member order, unknown keys ignored, repeated keys at their largest score.
  const llm::Json loose = json(R"({"x":1,"failed":[{"kind":"k","screener":"s","y":2}],)"
                               R"("scores":[{"score":0.2,"category":"c","screener":"s","z":[]},)"
                               R"({"screener":"s","category":"c","score":0.7}]})");
  EXPECT_EQ(parseFindings(llm::JsonCursor(loose)), findings({{"s", {"c"}, {0.7}}}, {{"s", "k"}}));
}

TEST(PolicyFindings, ReadFailures) {
  struct Case {
    std::string input, failure;
  };
  // The cases also fix the order of checks. `scores` is read in full before `failed` is looked up:
  // {"scores":[1]} complains of the entry, not of the missing key. Within a score the order is
  // screener, category, score, so an entry with three bad members reports the screener. Paths name
  // the member but carry no array index, and a missing key or an entry of the wrong type is
  // reported at the enclosing path.
  const std::vector<Case> cases = {
      {"[]", "$.v: parsing findings failed, expected Object, but encountered Array"},
      {"{}", R"($.v: key "scores" not found)"},
      {R"({"scores":[]})", R"($.v: key "failed" not found)"},
      {R"({"scores":{},"failed":[]})",
       "$.v.scores: parsing [] failed, expected Array, but encountered Object"},
      {R"({"scores":[1]})", "$.v: parsing score failed, expected Object, but encountered Number"},
      {R"({"scores":[{"screener":"s","category":"c"}]})", R"($.v: key "score" not found)"},
      {R"({"scores":[{"screener":1,"category":2,"score":"x"}],"failed":[]})",
       "$.v.screener: parsing Text failed, expected String, but encountered Number"},
      {R"({"scores":[{"screener":"s","category":null,"score":"x"}],"failed":[]})",
       "$.v.category: parsing Text failed, expected String, but encountered Null"},
      {R"({"scores":[{"screener":"s","category":"c","score":2}],"failed":[]})",
       "$.v.score: A score is a number from 0 to 1."},
      {R"({"scores":[{"screener":"s","category":"c","score":"0.5"}],"failed":[]})",
       "$.v.score: parsing Double failed, unexpected String"},
      {R"({"scores":[],"failed":"x"})",
       "$.v.failed: parsing [] failed, expected Array, but encountered String"},
      {R"({"scores":[],"failed":[null]})",
       "$.v: parsing failure failed, expected Object, but encountered Null"},
      {R"({"scores":[],"failed":[{"screener":"s"}]})", R"($.v: key "kind" not found)"},
      {R"({"scores":[],"failed":[{"screener":"s","kind":false}]})",
       "$.v.kind: parsing Text failed, expected String, but encountered Boolean"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(failureText(readMember(parseFindings, c.input)), "Error in " + c.failure) << c.input;
}

TEST(PolicyFindings, PrintedForm) {
  // Inside a tuple the category and score print without parentheses, and the failures are plain
  // pairs of strings.
  EXPECT_EQ(llm::show(findings({{"s", {"c"}, {0.5}}}, {{"t", "timed-out"}})),
            "Findings {foundScores = Scores (fromList [((\"s\",Category \"c\"),Score 0.5)]), "
            "foundFailed = [(\"t\",\"timed-out\")]}");
  EXPECT_EQ(llm::show(Ruling::Unscreened), "Unscreened");
}

TEST(PolicyScores, PrintedForm) {
  EXPECT_EQ(llm::show(Scores{}), "Scores (fromList [])");
  // Given as b, a and printed as a, b: the text follows key order. The score 1 prints as 1.0 here,
  // though JSON writes it as 1.
  const Scores two =
      scoresFromEntries(std::vector<ScoreTriple>{{"s", {"b"}, {1}}, {"s", {"a"}, {0.25}}});
  EXPECT_EQ(llm::show(two),
            "Scores (fromList [((\"s\",Category \"a\"),Score 0.25),((\"s\",Category "
            "\"b\"),Score 1.0)])");
  // As an argument even an empty map needs the outer parentheses.
  EXPECT_EQ(llm::showArg(Scores{}), "(Scores (fromList []))");
  EXPECT_EQ(llm::show(Category{"a\"b"}), "Category \"a\\\"b\"");
}

// Positions start at 0 and follow severity, so a new enumerator in the middle would shift the
// numbers of those after it.
TEST(PolicyScales, Enumeration) {
  EXPECT_EQ(allActions, (std::array{Action::Allow, Action::Warn, Action::Ask, Action::Block}));
  EXPECT_EQ(allRulings, (std::array{Ruling::Allowed, Ruling::Warned, Ruling::Asked,
                                    Ruling::Unscreened, Ruling::Flagged}));
  // Each value goes to its position and back, which shows that positionOf and valueAt are inverses
  // over the whole list.
  for (std::size_t i = 0; i < allActions.size(); ++i) {
    EXPECT_EQ(positionOf(allActions[i]), static_cast<std::int64_t>(i));
    EXPECT_EQ(valueAt<Action>(static_cast<std::int64_t>(i)), allActions[i]);
  }
  for (std::size_t i = 0; i < allRulings.size(); ++i) {
    EXPECT_EQ(positionOf(allRulings[i]), static_cast<std::int64_t>(i));
    EXPECT_EQ(valueAt<Ruling>(static_cast<std::int64_t>(i)), allRulings[i]);
  }
  EXPECT_EQ(positionOf(Action::Block), 3);
  EXPECT_EQ(positionOf(Ruling::Flagged), 4);
  EXPECT_EQ(firstValue<Action>(), Action::Allow);
  EXPECT_EQ(lastValue<Action>(), Action::Block);
  EXPECT_EQ(firstValue<Ruling>(), Ruling::Allowed);
  EXPECT_EQ(lastValue<Ruling>(), Ruling::Flagged);
  // A position out of range ends the process with a message naming the type, instead of giving an
  // invalid enumerator. EXPECT_DEATH runs the call in a child process, so the test itself goes on.
  // The last ruling is at 4, which makes 5 the first position past the end.
  EXPECT_DEATH((void)valueAt<Ruling>(5),
               "Enum\\.toEnum\\{Ruling\\}: tag \\(5\\) is outside of enumeration's range");
  EXPECT_DEATH((void)valueAt<Action>(-1),
               "Enum\\.toEnum\\{Action\\}: tag \\(-1\\) is outside of enumeration's range");
}

// Builds the Score directly, without the range check of scoreFromNumber, so tests can set a NaN
// threshold.
Rule rule(std::string screener, std::string category, double at, Action action) {
  return Rule{std::move(screener), Category{std::move(category)}, Score{at}, action};
}

TEST(PolicyRules, Equality) {
  EXPECT_TRUE(equalRule(rule("s", "c", 0.5, Action::Block), rule("s", "c", 0.5, Action::Block)));
  EXPECT_FALSE(equalRule(rule("s", "c", 0.5, Action::Block), rule("S", "c", 0.5, Action::Block)));
  EXPECT_FALSE(equalRule(rule("s", "c", 0.5, Action::Block), rule("s", "c", 0.5, Action::Ask)));
  // A rule with a NaN threshold does not equal an identical rule.
  EXPECT_FALSE(equalRule(rule("s", "c", nan, Action::Block), rule("s", "c", nan, Action::Block)));
}

// The cases fit one rule: the later list screens less when some earlier rule, other than an allow
// rule, has no later rule for the same screener and category with a threshold no higher and an
// action no weaker.
TEST(PolicyRules, ScreensLess) {
  const auto block = [](double at) { return rule("s", "c", at, Action::Block); };
  struct Case {
    std::vector<Rule> earlier, later;
    bool less;
  };
  // Going from block at 0.5 to block at 0.4 covers at least as much, while 0.6 lets scores between
  // them through. Ask at 0.5 is covered by block at 0.3, but block at 0.5 is not covered by ask at
  // 0.5. Dropping an allow rule loses nothing. A NaN threshold covers nothing, since no comparison
  // with it holds. The order within a list does not matter, as the swapped c and d rules show.
  const std::vector<Case> cases = {
      {{}, {block(0.5)}, false},
      {{block(0.5)}, {}, true},
      {{block(0.5)}, {block(0.5)}, false},
      {{block(0.5)}, {block(0.4)}, false},
      {{block(0.5)}, {block(0.6)}, true},
      {{block(0.5)}, {rule("s", "c", 0.5, Action::Ask)}, true},
      {{rule("s", "c", 0.5, Action::Ask)}, {block(0.3)}, false},
      {{rule("s", "c", 0.5, Action::Allow)}, {}, false},
      {{rule("s", "c", 0.5, Action::Warn), rule("s", "d", 0.5, Action::Warn)},
       {rule("s", "c", 0.5, Action::Warn)},
       true},
      {{rule("s", "c", 0.5, Action::Warn), rule("s", "d", 0.5, Action::Warn)},
       {rule("s", "d", 0.1, Action::Block), rule("s", "c", 0.5, Action::Warn)},
       false},
      {{block(0.5)}, {rule("S", "c", 0.5, Action::Block)}, true},
      {{block(0.5)}, {rule("s", "c", nan, Action::Block)}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(screensLess(cases[i].earlier, cases[i].later), cases[i].less) << "case " << i;
}

TEST(PolicyRuling, FiringAndScores) {
  // nextafter gives the largest double below 0.5, the closest a score can come to the threshold
  // without reaching it.
  const Scores scores = scoresFromEntries(std::vector<ScoreTriple>{
      {"s", {"c"}, {0.5}}, {"s", {"d"}, {std::nextafter(0.5, 0.0)}}, {"t", {"e"}, {1}}});
  EXPECT_EQ(ruleScore("s", {"c"}, scores), Score{0.5});
  // A lookup needs both the screener and the category to match by bytes; "t" having a score for
  // "e" does not help "s".
  EXPECT_EQ(ruleScore("S", {"c"}, scores), std::nullopt);
  EXPECT_EQ(ruleScore("s", {"e"}, scores), std::nullopt);

  const Rule atC = rule("s", "c", 0.5, Action::Warn);     // equal to the threshold: fires
  const Rule belowD = rule("s", "d", 0.5, Action::Block); // just below: does not
  const Rule noScore = rule("u", "c", 0, Action::Block);  // no entry at all
  const Rule otherCase = rule("s", "C", 0, Action::Block);
  // The score for this key is 1, yet comparing it with NaN is false, so the rule does not fire.
  const Rule nanAt = rule("t", "e", nan, Action::Block);
  const Rule atOne = rule("t", "e", 1, Action::Ask);
  const std::vector<Rule> rules{atC, belowD, noScore, otherCase, nanAt, atOne, atC};
  // Fired rules keep their order in the list, and a rule listed twice is returned twice.
  EXPECT_EQ(firedRules(rules, scores), (std::vector<Rule>{atC, atOne, atC}));
  // The most severe of warn, ask and warn. Block rules are in the list too, but none of them
  // fired.
  EXPECT_EQ(firedAction(rules, scores), Action::Ask);
  EXPECT_EQ(firedAction({}, scores), Action::Allow);
  // Built as a map directly to hold a NaN score. Even a threshold of 0 is not met, because the
  // comparison is false.
  const Scores nanScore{{{"t", {"e"}}, Score{nan}}};
  EXPECT_EQ(firedRules(std::vector<Rule>{rule("t", "e", 0, Action::Block)}, nanScore),
            std::vector<Rule>{});
}

// The ruling is the more severe of two things: the strongest action that fired, and Unscreened if
// a screener named by some rule failed.
TEST(PolicyRuling, RulingOfFindings) {
  const auto scored = [](double score, std::vector<Failure> failed = {}) {
    return findings({{"s", {"c"}, {score}}}, std::move(failed));
  };
  const Rule warn = rule("s", "c", 0.5, Action::Warn);
  const Rule ask = rule("s", "c", 0.7, Action::Ask);
  const Rule block = rule("s", "c", 0.9, Action::Block);
  // Never raises the ruling itself; its job is to make the screener "m" one that the rules read.
  const Rule allowOther = rule("m", "x", 0.1, Action::Allow);
  struct Case {
    std::vector<Rule> rules;
    Findings found;
    Ruling ruling;
  };
  // With no rules a failure has no effect, and with rules but no findings nothing fires. A score
  // of 0.8 meets the thresholds 0.5 and 0.7 but not 0.9, so warn and ask fire and the ruling is
  // Asked, whatever the order of the rules. Unscreened ranks between Asked and Flagged, so a
  // relevant failure overrides a fired question but not a fired block.
  const std::vector<Case> cases = {
      {{}, findings({}, {{"s", "timed-out"}}), Ruling::Allowed},
      {{warn, ask, block}, noFindings, Ruling::Allowed},
      {{warn, ask, block}, scored(0.4), Ruling::Allowed},
      {{warn, ask, block}, scored(0.5), Ruling::Warned},
      {{block, ask, warn}, scored(0.8), Ruling::Asked},
      {{warn, ask, block}, scored(0.95), Ruling::Flagged},
      // A fired block outranks any failure.
      {{block, allowOther}, scored(0.95, {{"m", "exception"}}), Ruling::Flagged},
      // A failure of a screener that only an allow rule reads, beside a fired question.
      {{ask, allowOther}, scored(0.8, {{"m", "too-large"}}), Ruling::Unscreened},
      // Failures of screeners that no rule reads are ignored; names match byte for byte.
      {{warn}, scored(0.6, {{"other", "not-built"}, {"S", "transport"}}), Ruling::Warned},
      // Scored and failed at once counts as failed.
      {{warn}, scored(0.6, {{"s", "timed-out"}}), Ruling::Unscreened},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(rulingOf(cases[i].rules, cases[i].found), cases[i].ruling) << "case " << i;
}

TEST(PolicyCombining, ScoresAndFindings) {
  // Both maps have the key s/c, with 0.3 and 0.8, so the larger must win from either side. "S" is
  // a separate key and is carried over.
  const Scores low{{{"s", {"c"}}, Score{0.3}}};
  const Scores high{{{"s", {"c"}}, Score{0.8}}, {{"S", {"c"}}, Score{0.1}}};
  EXPECT_EQ(combineScores(low, high), high);
  EXPECT_EQ(combineScores(high, low), high);
  EXPECT_EQ(combineScores(high, {}), high);
  EXPECT_EQ(unionScores({}, high), high);
  // On a tie the second score is kept; the two can differ only in the sign of a zero.
  const Scores plusZero{{{"s", {"c"}}, Score{0.0}}};
  const Scores minusZero{{{"s", {"c"}}, Score{-0.0}}};
  // The arguments are swapped between these two checks so that the kept sign shows which side won;
  // == could not tell the zeros apart.
  EXPECT_TRUE(std::signbit(combineScores(plusZero, minusZero).begin()->second.value));
  EXPECT_FALSE(std::signbit(combineScores(minusZero, plusZero).begin()->second.value));
  EXPECT_TRUE(std::signbit(
      scoresFromEntries(std::vector<ScoreTriple>{{"s", {"c"}, {0.0}}, {"s", {"c"}, {-0.0}}})
          .begin()
          ->second.value));

  // Keys: screener first, by bytes, a prefix first.
  const Scores keys = combineScores(Scores{{{"b", {"a"}}, Score{0.1}}},
                                    Scores{{{"abc", {"z"}}, Score{0.2}}, {{"ab", {"z"}}, {0.3}}});
  EXPECT_EQ(
      scoreTriples(keys),
      (std::vector<ScoreTriple>{{"ab", {"z"}, {0.3}}, {"abc", {"z"}, {0.2}}, {"b", {"a"}, {0.1}}}));

  const Findings a = findings({{"s", {"c"}, {0.3}}}, {{"a", "timed-out"}});
  const Findings b = findings({{"s", {"c"}, {0.8}}}, {{"b", "too-large"}});
  EXPECT_EQ(combineFindings(a, b),
            findings({{"s", {"c"}, {0.8}}}, {{"a", "timed-out"}, {"b", "too-large"}}));
  // Failures are joined in argument order, so combining findings does not commute, although
  // combining their scores does.
  EXPECT_EQ(combineFindings(b, a).foundFailed,
            (std::vector<Failure>{{"b", "too-large"}, {"a", "timed-out"}}));
  // Combining a value with itself leaves the scores alone but doubles the failures, so the same
  // findings must not be merged twice.
  EXPECT_EQ(combineFindings(a, a),
            findings({{"s", {"c"}, {0.3}}}, {{"a", "timed-out"}, {"a", "timed-out"}}));
  EXPECT_EQ(combineFindings(noFindings, a), a);
  EXPECT_EQ(combineFindings(a, noFindings), a);

  // Lists: empty gives the neutral value; any grouping gives the same.
  const Findings c = findings({{"t", {"d"}, {1}}}, {{"c", "exception"}});
  EXPECT_EQ(combineAll(std::span<const Findings>{}), noFindings);
  EXPECT_EQ(combineAll(std::span<const Scores>{}), Scores{});
  // noFindings sits in the middle to show that it drops out wherever it stands. The two groupings
  // below agree, so a list may be combined in parts as long as its order is kept.
  const std::vector<Findings> list{a, noFindings, b, c};
  EXPECT_EQ(combineAll(list), combineFindings(a, combineFindings(b, c)));
  EXPECT_EQ(combineAll(list), combineFindings(combineFindings(a, b), c));
  const std::vector<Scores> scoreList{low, high};
  EXPECT_EQ(combineAll(scoreList), high);
}

} // namespace
} // namespace gateway
