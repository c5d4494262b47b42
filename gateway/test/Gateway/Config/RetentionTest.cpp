/*
 * Pins down retention rules, a map from event class to an age in days and a coarsening: how they
 * are ordered, compared, printed, checked, read from JSON and written back. The tables of cases
 * run through one loop each, with rules() building the values. JSON cases go from text through
 * llm::parseJson and a cursor to parseRetention, and the helpers flatten a failure to its text so
 * that a result compares as one std::expected value. Reading and checking are tested apart,
 * because the reader accepts rules that checkRetention then refuses.
 */
#include "Gateway/Config/Retention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace gateway {
namespace {

using enum EventClass;
using enum Coarsening;

// The pair type is the map's own value type, so the list goes straight into the map constructor.
// The map sorts by class, so the order in which a test lists its entries has no effect on the
// value built.
Retention rules(std::initializer_list<std::pair<const EventClass, After>> entries) {
  return Retention{std::map<EventClass, After>(entries)};
}

TEST(RetentionValues, OrderAndEnumeration) {
  // Order carries meaning here. std::map walks its keys by this comparison, so it decides which
  // class is printed first and which problem is found first. Moving an enumerator changes those
  // results too.
  EXPECT_LT(Conversations, Attempts);
  EXPECT_LT(Attempts, Refusals);
  EXPECT_LT(Refusals, Usage);
  EXPECT_EQ(std::max(Refusals, Attempts), Refusals);
  EXPECT_EQ(std::min(Usage, Conversations), Conversations);
  EXPECT_LT(StripText, Drop);
  EXPECT_EQ(std::max(Summarize, StripText), Summarize);
  EXPECT_EQ(std::min(Drop, Summarize), Summarize);

  EXPECT_EQ(enumRange(Conversations, Usage),
            (std::vector{Conversations, Attempts, Refusals, Usage}));
  EXPECT_EQ(enumRange(StripText, Drop), (std::vector{StripText, Summarize, Drop}));
  // A range whose start lies after its end is empty; it neither wraps round nor counts down. Equal
  // ends give that one value, as the next line shows.
  EXPECT_EQ(enumRange(Refusals, Attempts), std::vector<EventClass>{});
  EXPECT_EQ(enumRange(Attempts, Attempts), std::vector{Attempts});

  // Positions count from zero, so the four classes sit at 0 to 3. Position 4 is the first one
  // outside and gives nullopt, as does stepping past either end with enumNext or enumPrevious.
  EXPECT_EQ(enumIndex(Usage), 3u);
  EXPECT_EQ(enumAt<Coarsening>(2), Drop);
  EXPECT_EQ(enumAt<EventClass>(4), std::nullopt);
  EXPECT_EQ(enumNext(Attempts), Refusals);
  EXPECT_EQ(enumNext(Usage), std::nullopt);
  EXPECT_EQ(enumPrevious(Summarize), StripText);
  EXPECT_EQ(enumPrevious(StripText), std::nullopt);
}

TEST(RetentionValues, Equality) {
  const Retention none;
  const auto both = rules({{Conversations, {30, StripText}}, {Usage, {365, Drop}}});
  // The second case keeps a missing rule apart from a rule of zero days. The others change one
  // part at a time: the days, the coarsening, then the class. The last lists the same rules in
  // another order and must still be equal.
  struct Case {
    Retention a, b;
    bool equal;
  } cases[] = {
      {none, Retention{}, true},
      {none, rules({{Usage, {0, Drop}}}), false},
      {rules({{Usage, {30, Drop}}}), rules({{Usage, {31, Drop}}}), false},
      {rules({{Attempts, {30, Summarize}}}), rules({{Attempts, {30, Drop}}}), false},
      {both, rules({{Conversations, {30, StripText}}, {Refusals, {365, Drop}}}), false},
      {both, rules({{Usage, {365, Drop}}, {Conversations, {30, StripText}}}), true},
  };
  // Each pair is compared both ways round. A comparison that walked just the left map would call
  // an empty retention equal to one with a usage rule, and only the swapped call would show it.
  for (const auto &c : cases) {
    EXPECT_EQ(equalRetention(c.a, c.b), c.equal) << showRetention(c.a);
    EXPECT_EQ(equalRetention(c.b, c.a), c.equal) << showRetention(c.a);
  }
}

TEST(RetentionValues, TextForms) {
  // show gives the bare form and showArg the form for use as an argument, where a record gets
  // parentheses. The negative day count below stays bare, because a field inside braces needs
  // none.
  EXPECT_EQ(llm::show(After{30, Summarize}), "After {afterDays = 30, afterThen = Summarize}");
  EXPECT_EQ(llm::showArg(After{30, Summarize}), "(After {afterDays = 30, afterThen = Summarize})");
  EXPECT_EQ(llm::show(After{-1, Drop}), "After {afterDays = -1, afterThen = Drop}");
  EXPECT_EQ(showRetention({}), "Retention {retentionRules = fromList []}");
  EXPECT_EQ(llm::showArg(Retention{}), "(Retention {retentionRules = fromList []})");
  // Set usage first: the walk still meets conversations first.
  Retention r;
  r.retentionRules[Usage] = {365, Drop};
  r.retentionRules[Conversations] = {30, StripText};
  EXPECT_EQ(showRetention(r),
            "Retention {retentionRules = fromList [(Conversations,After {afterDays = 30, "
            "afterThen = StripText}),(Usage,After {afterDays = 365, afterThen = Drop})]}");
  // A constructor without fields gets no parentheses even as an argument, unlike the records
  // above.
  EXPECT_EQ(llm::showArg(Usage), "Usage");
  EXPECT_EQ(llm::showArg(Summarize), "Summarize");
  EXPECT_EQ(llm::show(std::vector{StripText, Drop}), "[StripText,Drop]");
  EXPECT_EQ(showEventClass(Refusals), "Refusals");
}

TEST(RetentionCheck, EverySentence) {
  // Four classes and three coarsenings make twelve pairs. The first six cases are the refused
  // ones, and their sentences name the six that are allowed. The last four cases use an allowed
  // coarsening, so that the day count is the sole problem. The smallest 64-bit value is among them
  // because it cannot be negated without overflow.
  struct Case {
    EventClass cls;
    After rule;
    const char *sentence;
  } cases[] = {
      {Conversations, {30, Summarize}, "retention: conversations cannot summarize; it can strip"},
      {Conversations, {30, Drop}, "retention: conversations cannot drop; it can strip"},
      {Attempts, {30, StripText}, "retention: attempts cannot strip; it can summarize or drop"},
      {Refusals, {30, StripText}, "retention: refusals cannot strip; it can summarize or drop"},
      {Usage, {30, StripText}, "retention: usage cannot strip; it can drop"},
      {Usage, {30, Summarize}, "retention: usage cannot summarize; it can drop"},
      {Conversations,
       {-1, StripText},
       "retention: conversations after a number of days below none"},
      {Attempts, {-1, Summarize}, "retention: attempts after a number of days below none"},
      {Refusals, {-1, Drop}, "retention: refusals after a number of days below none"},
      {Usage,
       {std::numeric_limits<std::int64_t>::min(), Drop},
       "retention: usage after a number of days below none"},
  };
  // Each retention holds a single rule, so the sentence can come from no other class.
  for (const auto &c : cases)
    EXPECT_EQ(checkRetention(rules({{c.cls, c.rule}})), c.sentence);
}

TEST(RetentionCheck, FirstProblemWins) {
  // nullopt stands for a retention without a problem. The second case shows the accepted range of
  // days: zero is allowed, and so is the largest 64-bit value.
  struct Case {
    Retention retention;
    std::optional<std::string> sentence;
  } cases[] = {
      {{}, std::nullopt},
      {rules({{Conversations, {0, StripText}},
              {Attempts, {1, Summarize}},
              {Refusals, {2, Drop}},
              {Usage, {std::numeric_limits<std::int64_t>::max(), Drop}}}),
       std::nullopt},
      // A coarsening problem of a later class beats a days problem of an earlier one.
      {rules({{Conversations, {-1, StripText}}, {Usage, {30, Summarize}}}),
       "retention: usage cannot summarize; it can drop"},
      {rules({{Attempts, {30, StripText}}, {Refusals, {30, StripText}}}),
       "retention: attempts cannot strip; it can summarize or drop"},
      {rules({{Refusals, {-5, Drop}}, {Attempts, {-1, Summarize}}}),
       "retention: attempts after a number of days below none"},
      {rules({{Usage, {-3, StripText}}}), "retention: usage cannot strip; it can drop"},
      {rules({{Usage, {30, StripText}}, {Conversations, {30, Drop}}}),
       "retention: conversations cannot drop; it can strip"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(checkRetention(c.retention), c.sentence) << showRetention(c.retention);
    // checkRetention must give the same answer as two whole passes in this order. or_else runs the
    // days pass only when the actions pass found nothing. With conversations at -1 days and usage
    // set to summarize, the first pass reports usage and the days are not looked at.
    const auto passes =
        checkRetentionActions(c.retention).or_else([&] { return checkRetentionDays(c.retention); });
    EXPECT_EQ(passes, c.sentence);
  }
}

// ---- JSON ---------------------------------------------------------------------------

// Reads `text` as the member "retention" of a configuration, so that failures show the path
// a person meets them at.
std::expected<Retention, std::string> readRetention(const std::string &text) {
  // The text is pasted in as it stands, so a case has to supply a complete JSON value. Text that
  // does not parse comes back marked "syntax: ", which keeps a mistake in a case apart from a
  // refusal by the reader.
  const auto doc = llm::parseJson(R"({"retention":)" + text + "}");
  if (!doc)
    return std::unexpected("syntax: " + doc.error().message);
  const llm::JsonCursor root(*doc);
  // The wrapper has just written this member, so the lookup is dereferenced without a test.
  // Passing the key to at() is what makes failure paths begin with $.retention.
  auto read = parseRetention(root.at("retention", *doc->find("retention")));
  if (!read)
    return std::unexpected(read.error().text());
  return *read;
}

// Puts one rule under the usage class, so the failures expected below begin with
// $.retention.usage. Any coarsening can be tried through it, since the reader does not ask whether
// usage may have it.
std::expected<Retention, std::string> readUsageRule(const std::string &rule) {
  return readRetention(R"({"usage":)" + rule + "}");
}

TEST(RetentionJson, ReadsRules) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string rule;
    After read;
  } cases[] = {
      {R"({"after": 30, "then": "drop"})", {30, Drop}},
      {R"({"then": "drop", "after": 30})", {30, Drop}},
      {R"({"after": 0, "then": "strip"})", {0, StripText}},
      {R"({"after": -1, "then": "summarize"})", {-1, Summarize}},
      {R"({"after": 7.0, "then": "drop"})", {7, Drop}},
      {R"({"after": 7e0, "then": "drop"})", {7, Drop}},
      {R"({"after": 70e-1, "then": "drop"})", {7, Drop}},
      {R"({"after": 9223372036854775807, "then": "drop"})", {max, Drop}},
      {R"({"after": -9223372036854775808, "then": "drop"})", {min, Drop}},
      {R"({"after": 1, "then": "\u0064rop"})", {1, Drop}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readUsageRule(c.rule), rules({{Usage, c.read}})) << c.rule;
}

TEST(RetentionJson, RefusesRules) {
  const std::string at = "Error in $.retention.usage: ";
  const std::string afterAt = "Error in $.retention.usage.after: ";
  const std::string thenAt = "Error in $.retention.usage.then: ";
  // One sentence serves both fractions and numbers out of range. The number follows in a normal
  // form, so 1e19 in the text comes back as 1.0e19.
  const std::string overflow =
      "parsing Int failed, value is either floating or will cause over or underflow ";
  const std::string notCoarsening = "what an event becomes is strip, summarize or drop, not ";
  // Unknown members are reported before missing ones, and in name order: the rule with x, after
  // and b also lacks then, yet the failure names "b" and "x". The exponent of 999999999 must be
  // refused as it stands, since writing that number out would take about a billion digits. In the
  // last case é comes back as \233, its code point in decimal.
  struct Case {
    std::string rule, failure;
  } cases[] = {
      {"[]", at + "parsing a retention rule failed, expected Object, but encountered Array"},
      {R"({"after": 30, "then": "drop", "note": "x"})",
       at + R"(a retention rule has no "note"; it has after then)"},
      {R"({"x": 1, "after": 30, "b": 2})",
       at + R"(a retention rule has no "b" "x"; it has after then)"},
      {R"({"After": 30, "then": "drop"})",
       at + R"(a retention rule has no "After"; it has after then)"},
      {R"({"then": "drop"})", at + R"(key "after" not found)"},
      {"{}", at + R"(key "after" not found)"},
      {R"({"after": 30})", at + R"(key "then" not found)"},
      {R"({"after": "7", "then": "drop"})",
       afterAt + "parsing Int failed, expected Number, but encountered String"},
      {R"({"after": null, "then": "drop"})",
       afterAt + "parsing Int failed, expected Number, but encountered Null"},
      {R"({"after": 7.5, "then": "drop"})", afterAt + overflow + "7.5"},
      {R"({"after": 1e19, "then": "drop"})", afterAt + overflow + "1.0e19"},
      {R"({"after": 9223372036854775808, "then": "drop"})",
       afterAt + overflow + "9.223372036854775808e18"},
      {R"({"after": 1e999999999, "then": "drop"})", afterAt + overflow + "1.0e999999999"},
      {R"({"after": 1, "then": null})",
       thenAt + "parsing what an event becomes failed, expected String, but encountered Null"},
      {R"({"after": 1, "then": "summarise"})", thenAt + notCoarsening + R"("summarise")"},
      {R"({"after": 1, "then": "Strip"})", thenAt + notCoarsening + R"("Strip")"},
      {R"({"after": 1, "then": "DROP"})", thenAt + notCoarsening + R"("DROP")"},
      {R"({"after": 1, "then": ""})", thenAt + notCoarsening + R"("")"},
      {R"({"after": 1, "then": "a\"b\\c\n\u00e9"})", thenAt + notCoarsening + R"("a\"b\\c\n\233")"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readUsageRule(c.rule), std::unexpected(c.failure)) << c.rule;
}

TEST(RetentionJson, ReadsTheClassKeyedObject) {
  EXPECT_EQ(readRetention("{}"), Retention{});
  // The text names usage before attempts, and the result is the same map as when they are listed
  // in class order.
  EXPECT_EQ(readRetention(R"({"usage": {"after": 1, "then": "drop"},
                              "attempts": {"after": 2, "then": "summarize"}})"),
            rules({{Attempts, {2, Summarize}}, {Usage, {1, Drop}}}));
  // Reading judges nothing: that conversations may only be stripped is the check's finding.
  EXPECT_EQ(readRetention(R"({"conversations": {"after": 30, "then": "drop"}})"),
            rules({{Conversations, {30, Drop}}}));

  const std::string refused = " is not a class of event";
  // A key that is a plain word follows a dot in the path, as in $.retention.Usage. A key that is
  // empty or holds a space or line break goes into brackets and quotes instead. Words must match
  // exactly, so a capital letter or a stray space is refused.
  struct Case {
    std::string text, failure;
  } cases[] = {
      {"[]", "Error in $.retention: parsing Map failed, expected Object, but encountered Array"},
      {"null", "Error in $.retention: parsing Map failed, expected Object, but encountered Null"},
      {R"({"Usage": {}})", "Error in $.retention.Usage: Usage" + refused},
      {R"({"Conversations": {}})", "Error in $.retention.Conversations: Conversations" + refused},
      {R"({" usage": {}})", "Error in $.retention[' usage']:  usage" + refused},
      {R"({"usage ": {}})", "Error in $.retention['usage ']: usage " + refused},
      {R"({"": {}})", "Error in $.retention['']: " + refused},
      // The key stands as written, with no quotes and no escapes.
      {R"({"us\nage\u00e9": {}})",
       "Error in $.retention['us\nage\u00e9']: us\nage\u00e9" + refused},
      // The first member in name order fails first, and its name before its rule.
      {R"({"usage": 5, "attempts": 5})",
       "Error in $.retention.attempts: parsing a retention rule failed, expected Object, but "
       "encountered Number"},
      {R"({"bad": 5})", "Error in $.retention.bad: bad" + refused},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readRetention(c.text), std::unexpected(c.failure)) << c.text;
}

TEST(RetentionJson, ReadsAClassValue) {
  // The parsed document is dereferenced without a test, so the texts given to this helper must be
  // valid JSON. The cursor starts at the root, which leaves the path in failures as a bare $.
  const auto read = [](const std::string &text) -> std::expected<EventClass, std::string> {
    const auto doc = llm::parseJson(text);
    const auto cls = parseEventClass(llm::JsonCursor(*doc));
    if (!cls)
      return std::unexpected(cls.error().text());
    return *cls;
  };
  EXPECT_EQ(read(R"("refusals")"), Refusals);
  EXPECT_EQ(read("5"), std::unexpected(std::string(
                           "Error in $: parsing a class of event failed, expected String, but "
                           "encountered Number")));
  EXPECT_EQ(read(R"("Usage")"), std::unexpected(std::string(
                                    R"(Error in $: a class of event is conversations, attempts, )"
                                    R"(refusals or usage, not "Usage")")));
  EXPECT_EQ(eventClassToJson(Conversations), llm::Json("conversations"));
}

TEST(RetentionJson, WritesCompactly) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(llm::writeJson(afterToJson({30, StripText})), R"({"after":30,"then":"strip"})");
  EXPECT_EQ(llm::writeJson(afterToJson({0, Summarize})), R"({"after":0,"then":"summarize"})");
  // The smallest value is written as a plain integer, with no exponent or fraction, so the reader
  // can take it back unchanged.
  EXPECT_EQ(llm::writeJson(afterToJson({min, Drop})),
            R"({"after":-9223372036854775808,"then":"drop"})");
  EXPECT_EQ(llm::writeJson(retentionToJson({})), "{}");
  EXPECT_EQ(llm::writeJson(retentionToJson(rules({{Usage, {-1, Drop}}}))),
            R"({"usage":{"after":-1,"then":"drop"}})");
  // Members in the order of the words, not of the classes.
  const auto all = rules({{Usage, {max, Drop}},
                          {Refusals, {3, Summarize}},
                          {Conversations, {1, StripText}},
                          {Attempts, {2, Drop}}});
  // The usage days must keep all their digits. 9223372036854775807 has no exact double, and a
  // writer that went through one would round it up to a number the reader refuses.
  EXPECT_EQ(llm::writeJson(retentionToJson(all)),
            R"({"attempts":{"after":2,"then":"drop"},"conversations":{"after":1,"then":"strip"},)"
            R"("refusals":{"after":3,"then":"summarize"},)"
            R"("usage":{"after":9223372036854775807,"then":"drop"}})");
  // What is written must read back as the same value. The last retention strips attempts, which
  // checkRetention refuses, so writer and reader have to carry rules that would not pass the
  // check.
  for (const auto &r : {Retention{}, all, rules({{Attempts, {min, StripText}}})}) {
    const auto text = llm::writeJson(retentionToJson(r));
    EXPECT_EQ(readRetention(text), r) << text;
  }
}

} // namespace
} // namespace gateway
