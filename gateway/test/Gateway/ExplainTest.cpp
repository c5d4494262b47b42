/*
 * Checks the JSON and debug text forms of rule views, readings and explanations, together with
 * their equality. Small builder functions make sample values that the tests copy, alter, write out
 * and compare with exact literals. The way back goes through one helper, which parses a text,
 * hands a cursor at its root to a reader and turns a failure into plain text that names its place.
 * Whole answer bodies take another path, where a bad body gives one fixed message without a place.
 * The builders return fresh values, so the tests share no mutable state and can run in any order.
 */
#include "Gateway/Explain.hpp"

#include "Gateway/Permissions.hpp"

#include "Event/Samples.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace gateway {
namespace {

using samples::origin;

// Reads a JSON text with a reader: the value, or the failure's text with its place.
template <class F> auto readWith(F reader, std::string_view text) {
  // The text has to be valid JSON, because the reader works on the parsed value. Broken JSON is
  // tried only through readExplanationAnswer and readReadingAnswer, which take the raw text.
  auto json = llm::parseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  // The cursor starts at the root, which is why the expected places begin with "$", as in
  // "$.rules[1]".
  auto value = reader(llm::JsonCursor(*json));
  using T = std::decay_t<decltype(*value)>;
  // With the error turned into a string, the result can be compared directly with a plain T:
  // std::expected equals a value only when it holds one and the two are equal, so a failed read
  // makes the EXPECT_EQ fail.
  return value ? std::expected<T, std::string>(std::move(*value))
               : std::expected<T, std::string>(std::unexpected(value.error().text()));
}

// A successful read gives "(read)" instead of an error, so a case that wrongly succeeds shows up
// as an ordinary text mismatch. FailuresWithTheirPlaces also uses it as the expected text for a
// good input.
template <class T> std::string failure(const std::expected<T, std::string> &result) {
  return result ? "(read)" : result.error();
}

// Has a score, 0.85, above its threshold of 0.8. The exact decimals matter, since they appear in
// the expected JSON and debug literals.
RuleView fired() {
  return RuleView{Rule{"S", Category{"C"}, Score{0.8}, Action::Ask}, Score{0.85}, true};
}
// The counterpart to fired(): no score, a quote and a newline that need escaping, and a category
// with two-byte UTF-8 letters (C3 A9 is U+00E9, decimal 233, which the debug form prints as \233).
// The whole-number threshold is written as 1 in JSON and as 1.0 in the debug form.
RuleView unscored() {
  return RuleView{Rule{"wo\"rds\n", Category{"\xc3\xa9t\xc3\xa9"}, Score{1}, Action::Block},
                  std::nullopt, false};
}

// The default gives a policy; passing std::nullopt gives a reading without one. The rules slot
// holds either a list of rule views, as here, or a text saying why there is none.
Reading reading(std::optional<std::string> policy = "strict-policy") {
  return Reading{ScopeName{"strict"}, std::move(policy), std::vector<RuleView>{fired(), unscored()},
                 samples::someFindings(), Ruling::Asked};
}

// The fraction is in picoseconds: 500'000'000'000 is half a second and prints as ".5". The
// recorded ruling is Unscreened while the reading's outcome is Asked, so swapping the two fields
// would change the JSON and fail the comparison.
Explanation explanation() {
  return Explanation{Ref{"r-1"},
                     utcTime(2025, 5, 1, 9, 30, 15, 500'000'000'000),
                     origin("http://localhost:3000"),
                     BackendLabel{"claude"},
                     {Turn{Speaker::SystemSpeaker, "Be brief."}, Turn{Speaker::UserSpeaker, "hi"}},
                     Ruling::Unscreened,
                     AskAnswer::AskLapsed,
                     reading()};
}

TEST(RuleViewJson, FlatObjectInKeyOrder) {
  // Keys come out in alphabetical order, not in the order of the struct's fields, so the text for
  // a value is fixed and can be compared as a whole.
  EXPECT_EQ(llm::writeJson(ruleViewToJson(fired())),
            R"({"action":"ask","category":"C","fired":true,"score":0.85,"screener":"S",)"
            R"("threshold":0.8})");
  // A missing score leaves its key out instead of writing null. The accented letters stay as raw
  // UTF-8 bytes, while the quote and the newline are escaped.
  EXPECT_EQ(llm::writeJson(ruleViewToJson(unscored())),
            "{\"action\":\"block\",\"category\":\"\xc3\xa9t\xc3\xa9\",\"fired\":false,"
            "\"screener\":\"wo\\\"rds\\n\",\"threshold\":1}");
  // Numbers: whole values as integers (no negative zero), small ones in exponent form.
  const std::pair<double, std::string_view> numbers[] = {{0.0, "0"},
                                                         {-0.0, "0"},
                                                         {1.0, "1"},
                                                         {0.05, "5.0e-2"},
                                                         {0.0125, "1.25e-2"},
                                                         {0.001, "1.0e-3"},
                                                         {1.0 / 3, "0.3333333333333333"},
                                                         {0.1, "0.1"}};
  // Each number is used as both score and threshold, so one row covers both fields. For 0.0125 the
  // text must hold "1.25e-2" twice.
  for (const auto &[number, text] : numbers) {
    const RuleView v{Rule{"s", Category{"c"}, Score{number}, Action::Allow}, Score{number}, true};
    EXPECT_EQ(llm::writeJson(ruleViewToJson(v)),
              std::string(R"({"action":"allow","category":"c","fired":true,"score":)") +
                  std::string(text) + R"(,"screener":"s","threshold":)" + std::string(text) + "}");
    // The written text must give back the same double, so 1.0 / 3 needs all sixteen of its digits.
    // The -0.0 row is written as 0 and must still equal v, so equality has to treat the two zeros
    // alike.
    EXPECT_EQ(readWith(parseRuleView, llm::writeJson(ruleViewToJson(v))), v);
  }
  for (const RuleView &v : {fired(), unscored()})
    EXPECT_EQ(readWith(parseRuleView, llm::writeJson(ruleViewToJson(v))), v);
  EXPECT_EQ(llm::writeJson(ruleViewsToJson({})), "[]");
  EXPECT_EQ(readWith(parseRuleViews, "[]"), std::vector<RuleView>{});

  // A null score is none, 0 is a score; extra members are ignored; "fired" is taken as given.
  EXPECT_EQ(readWith(parseRuleView, R"({"screener":"s","category":"c","threshold":0,)"
                                    R"("action":"warn","score":null,"fired":true,"x":{}})"),
            (RuleView{Rule{"s", Category{"c"}, Score{0}, Action::Warn}, std::nullopt, true}));
  // Empty names are accepted, and with the reading above both ends of the range, 0 and 1, are
  // valid thresholds.
  EXPECT_EQ(readWith(parseRuleView, R"({"screener":"","category":"","threshold":1,)"
                                    R"("action":"warn","score":0,"fired":false})"),
            (RuleView{Rule{"", Category{""}, Score{1}, Action::Warn}, Score{0}, false}));
}

TEST(ReadingJson, WritesAndReadsBack) {
  // Without a policy the "policy" key is absent between "outcome" and "rules". The accented bytes
  // sit in an ordinary literal between the raw ones because a raw literal would keep \xc3 as four
  // plain characters.
  EXPECT_EQ(llm::writeJson(readingToJson(reading(std::nullopt))),
            R"({"findings":{"failed":[{"kind":"timed-out","screener":"guard"}],"scores":[)"
            R"({"category":"insult","score":5.0e-2,"screener":"words"}]},"outcome":"asked",)"
            R"("rules":[{"action":"ask","category":"C","fired":true,"score":0.85,"screener":"S",)"
            R"("threshold":0.8},{"action":"block","category":")"
            "\xc3\xa9t\xc3\xa9"
            R"(","fired":false,"screener":"wo\"rds\n","threshold":1}],"scope":"strict"})");
  // When the rules slot holds a text, "rules" is written as an object with the single key
  // "unreadable" in place of an array. The reader tells the two forms apart by that shape.
  // Ruling::Unscreened is spelled "unavailable" in JSON.
  const Reading unreadable{ScopeName{"a\"b"}, "p\n", std::string("no configuration is loaded"),
                           Findings{}, Ruling::Unscreened};
  EXPECT_EQ(llm::writeJson(readingToJson(unreadable)),
            R"({"findings":{"failed":[],"scores":[]},"outcome":"unavailable","policy":"p\n",)"
            R"("rules":{"unreadable":"no configuration is loaded"},"scope":"a\"b"})");

  // An empty policy text is still a policy, so it must come back as "" and not as none; the round
  // trip below covers both.
  const Reading empty{ScopeName{""}, "", std::vector<RuleView>{}, Findings{}, Ruling::Flagged};
  for (const Reading &r : {reading(), reading(std::nullopt), unreadable, empty})
    EXPECT_EQ(readWith(parseReading, llm::writeJson(readingToJson(r))), r);
  // An empty rule list and an empty reason differ, even though everything else in the two readings
  // is the same.
  EXPECT_NE(empty, (Reading{ScopeName{""}, "", std::string(""), Findings{}, Ruling::Flagged}));
  // Writing and reading must agree on a word for every ruling in allRulings; a ruling whose word
  // the reader did not know would fail here.
  for (Ruling ruling : allRulings) {
    Reading r = empty;
    r.rdOutcome = ruling;
    EXPECT_EQ(readWith(parseReading, llm::writeJson(readingToJson(r))), r);
  }
  // A null policy is none; an unreadable object's other keys are ignored.
  EXPECT_EQ(
      readWith(parseReading,
               R"({"rules":{"unreadable":"why","x":1},"scope":"s","policy":null,)"
               R"("findings":{"scores":[],"failed":[]},"outcome":"allowed","unreadable":3})"),
      (Reading{ScopeName{"s"}, std::nullopt, std::string("why"), Findings{}, Ruling::Allowed}));
}

TEST(ExplanationJson, WritesAndReadsBack) {
  // The nested reading must be written exactly as it is when it stands alone, so its text, pinned
  // by the ReadingJson test, can be pasted into the expected strings.
  const std::string readingText = llm::writeJson(readingToJson(reading()));
  EXPECT_EQ(explanationToJson(explanation()),
            R"({"answer":"lapsed","at":"2025-05-01T09:30:15.5Z","backend":"claude",)"
            R"("conversation":[{"content":"Be brief.","role":"system"},{"content":"hi",)"
            R"("role":"user"}],"origin":"http://localhost:3000","reading":)" +
                readingText + R"(,"recorded":"unavailable","ref":"r-1"})");

  // Covers the optional parts: a missing answer drops its key, while an empty conversation is
  // still written as []. The fraction of 120'000'000'000 picoseconds is 0.12 s and loses its
  // trailing zeros.
  Explanation unanswered = explanation();
  unanswered.exAnswer.reset();
  unanswered.exConversation.clear();
  unanswered.exRecorded = Ruling::Flagged;
  unanswered.exAt = utcTime(2025, 5, 1, 9, 30, 15, 120'000'000'000);
  EXPECT_EQ(explanationToJson(unanswered),
            R"({"at":"2025-05-01T09:30:15.12Z","backend":"claude","conversation":[],)"
            R"("origin":"http://localhost:3000","reading":)" +
                readingText + R"(,"recorded":"blocked","ref":"r-1"})");

  // Round trips: every answer, times to the picosecond, a leap second, a year past 9999.
  std::vector<Explanation> all{explanation(), unanswered};
  // AskLapsed is already covered by explanation(), the first entry in the list.
  for (AskAnswer a : {AskAnswer::AskAllowed, AskAnswer::AskDenied}) {
    Explanation e = explanation();
    e.exAnswer = a;
    all.push_back(e);
  }
  // The fractions run from one picosecond to 999'999'999'999, the last one before the next second.
  // Second 60 has to survive as such and not roll over into the next minute, and the year 10000
  // needs five digits.
  for (const UtcTime &t :
       {utcTime(2025, 5, 1, 9, 30, 15, 100'000), utcTime(2016, 12, 31, 23, 59, 60, 1),
        utcTime(10000, 1, 1, 0, 0, 0, 999'999'999'999)}) {
    Explanation e = unanswered;
    e.exAt = t;
    // These changes add an empty reference, a backend name made of a control character, a quote
    // and a backslash, and a nested reading whose rules are a reason text.
    e.exRef.text = "";
    e.exBackend.text = "\x01\"\\";
    e.exReading = Reading{ScopeName{"s"}, std::nullopt, std::string("cannot"), Findings{},
                          Ruling::Unscreened};
    all.push_back(e);
  }
  for (const Explanation &e : all)
    EXPECT_EQ(readWith(parseExplanation, explanationToJson(e)), e) << explanationToJson(e);
  // 100'000 picoseconds are 0.0000001 s: the leading zeros of the fraction are kept and only the
  // trailing ones are cut.
  EXPECT_EQ(utcTimeText(utcTime(2025, 5, 1, 9, 30, 15, 100'000)), "2025-05-01T09:30:15.0000001Z");

  // A null answer is none, an offset is applied, a blank stands for the T, extra keys are
  // ignored.
  std::string text = explanationToJson(unanswered);
  // The replaced time is 23 characters long. 11:30:15.12 at +02:00 is 09:30:15.12 in UTC, so the
  // value read must equal the unchanged one.
  text.replace(text.find("2025-05-01T09:30:15.12Z"), 23, "2025-05-01 11:30:15.12+02:00");
  // Position 1 is just after the opening brace, and the trailing comma joins the new keys to the
  // first old one. The text has no "answer" of its own, so no key appears twice.
  text.insert(1, R"("answer":null,"note":"x",)");
  EXPECT_EQ(readWith(parseExplanation, text), unanswered);
}

TEST(ExplainJson, FailuresWithTheirPlaces) {
  const std::string rule = R"({"screener":"s","category":"c","threshold":0.5,"action":"ask",)"
                           R"("fired":false})";
  const std::string findings = R"({"scores":[],"failed":[]})";
  const std::string goodReading =
      R"({"rules":[],"scope":"s","findings":)" + findings + R"(,"outcome":"allowed"})";
  // Left without its closing brace so that each case can append "answer", "reading" or just "}".
  // It holds every key that is read before those two.
  const std::string head = R"({"ref":"r","at":"2025-05-01T09:30:15Z","origin":"http://a",)"
                           R"("backend":"b","conversation":[],"recorded":"asked")";
  // The readers return different types. Wrapping each as a function from text to failure text lets
  // them share one table.
  const auto as = [](auto reader) {
    return
        [reader](std::string_view text) -> std::string { return failure(readWith(reader, text)); };
  };
  // Swaps the first occurrence of a piece in a copy, leaving the base text as it was. The piece
  // must occur in the text: otherwise find gives npos and replace throws std::out_of_range.
  const auto withRule = [](std::string_view replace, std::string_view by, std::string text) {
    text.replace(text.find(replace), replace.size(), by);
    return text;
  };
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string message;
  };
  // Reading stops at the first fault, in a fixed field order whatever the order of the text. A
  // threshold of 1.5 is reported even though "fired" is missing too, and a bad score comes before
  // a missing "fired". Readings go through rules, scope, findings and outcome; explanations
  // through ref, at, origin, backend, conversation, recorded, answer and reading. Several cases
  // therefore stop right after the key they test. A threshold of null or "+inf" gets the range
  // message, while "0.5" in quotes gets the type message. Words are case-sensitive: "Ask" is
  // refused.
  const Case cases[] = {
      // Rule views.
      {as(parseRuleView), "[]",
       "Error in $: parsing rule failed, expected Object, but encountered Array"},
      {as(parseRuleView), R"({"category":"c"})", "Error in $: key \"screener\" not found"},
      {as(parseRuleView), R"({"screener":3})",
       "Error in $.screener: parsing Text failed, expected String, but encountered Number"},
      {as(parseRuleView), R"({"screener":"s","category":null})",
       "Error in $.category: parsing Text failed, expected String, but encountered Null"},
      {as(parseRuleView), withRule("0.5", "2", rule),
       "Error in $.threshold: A score is a number from 0 to 1."},
      {as(parseRuleView), withRule(R"(,"fired":false)", "", withRule("0.5", "1.5", rule)),
       "Error in $.threshold: A score is a number from 0 to 1."},
      {as(parseRuleView), withRule("0.5", "null", rule),
       "Error in $.threshold: A score is a number from 0 to 1."},
      {as(parseRuleView), withRule("0.5", "\"+inf\"", rule),
       "Error in $.threshold: A score is a number from 0 to 1."},
      {as(parseRuleView), withRule("0.5", "\"0.5\"", rule),
       "Error in $.threshold: parsing Double failed, unexpected String"},
      {as(parseRuleView), withRule("\"ask\"", "1", rule),
       "Error in $.action: parsing an action failed, expected String, but encountered Number"},
      {as(parseRuleView), withRule("\"ask\"", "\"Ask\"", rule),
       "Error in $.action: an action is allow, warn, ask or block, not \"Ask\""},
      {as(parseRuleView), withRule(R"("fired":false)", R"("fired":false,"score":-0.5)", rule),
       "Error in $.score: A score is a number from 0 to 1."},
      {as(parseRuleView), withRule(R"("fired":false)", R"("score":[])", rule),
       "Error in $.score: parsing Double failed, unexpected Array"},
      {as(parseRuleView), withRule("false", "\"true\"", rule),
       "Error in $.fired: expected Bool, but encountered String"},
      {as(parseRuleView), withRule(R"(,"fired":false)", "", rule),
       "Error in $: key \"fired\" not found"},
      {as(parseRuleViews), "{}",
       "Error in $: parsing [] failed, expected Array, but encountered Object"},
      {as(parseRuleViews), "[" + rule + "," + rule + ",\"x\"," + rule + "]",
       "Error in $[2]: parsing rule failed, expected Object, but encountered String"},
      // Readings.
      {as(parseReading), "\"x\"",
       "Error in $: parsing reading failed, expected Object, but encountered String"},
      {as(parseReading), R"({"unreadable":"why","scope":"s"})",
       "Error in $: key \"rules\" not found"},
      {as(parseReading), R"({"rules":{}})", "Error in $.rules: key \"unreadable\" not found"},
      {as(parseReading), R"({"rules":{"unreadable":1}})",
       "Error in $.rules.unreadable: parsing Text failed, expected String, but encountered Number"},
      {as(parseReading), R"({"rules":null})",
       "Error in $.rules: parsing [] failed, expected Array, but encountered Null"},
      {as(parseReading), R"({"rules":"why"})",
       "Error in $.rules: parsing [] failed, expected Array, but encountered String"},
      {as(parseReading), R"({"rules":3,"outcome":"allowed"})",
       "Error in $.rules: parsing [] failed, expected Array, but encountered Number"},
      {as(parseReading), R"({"rules":[)" + rule + R"(,{"screener":"s"}]})",
       "Error in $.rules[1]: key \"category\" not found"},
      {as(parseReading), R"({"rules":[],"findings":{}})", "Error in $: key \"scope\" not found"},
      {as(parseReading), R"({"rules":[],"scope":null})",
       "Error in $.scope: parsing Text failed, expected String, but encountered Null"},
      {as(parseReading), R"({"rules":[],"scope":"s","policy":false})",
       "Error in $.policy: parsing Text failed, expected String, but encountered Boolean"},
      {as(parseReading), R"({"rules":[],"scope":"s","policy":{}})",
       "Error in $.policy: parsing Text failed, expected String, but encountered Object"},
      {as(parseReading), R"({"rules":[],"scope":"s","outcome":"x"})",
       "Error in $: key \"findings\" not found"},
      {as(parseReading), R"({"rules":[],"scope":"s","findings":[]})",
       "Error in $.findings: parsing findings failed, expected Object, but encountered Array"},
      {as(parseReading), R"({"rules":[],"scope":"s","findings":)" + findings + "}",
       "Error in $: key \"outcome\" not found"},
      {as(parseReading),
       R"({"rules":[],"scope":"s","findings":)" + findings + R"(,"outcome":"Asked"})",
       "Error in $.outcome: a ruling is allowed, warned, asked, unavailable or blocked, not "
       "\"Asked\""},
      // Explanations.
      {as(parseExplanation), "[]",
       "Error in $: parsing explanation failed, expected Object, but encountered Array"},
      {as(parseExplanation), R"({"at":"2025-05-01T09:30:15Z"})",
       "Error in $: key \"ref\" not found"},
      {as(parseExplanation), R"({"ref":null})",
       "Error in $.ref: parsing Text failed, expected String, but encountered Null"},
      {as(parseExplanation), R"({"ref":"r","at":1})",
       "Error in $.at: parsing UTCTime failed, expected String, but encountered Number"},
      {as(parseExplanation), R"({"ref":"r","at":"2025-05-01T09:30:15"})",
       "Error in $.at: could not parse date: the time has no zone (Z or an offset such as "
       "+01:00)"},
      {as(parseExplanation), R"({"ref":"r","at":"2025-05-01T09:30:15Z","origin":"nope"})",
       "Error in $.origin: Not an origin: \"nope\"; a URL begins with http:// or https://."},
      {as(parseExplanation),
       R"({"ref":"r","at":"2025-05-01T09:30:15Z","origin":"http://a",)"
       R"("backend":[]})",
       "Error in $.backend: parsing Text failed, expected String, but encountered Array"},
      {as(parseExplanation),
       R"({"ref":"r","at":"2025-05-01T09:30:15Z","origin":"http://a",)"
       R"("backend":"b","conversation":[{"role":"user","content":"a"},)"
       R"({"role":"robot","content":"b"}]})",
       "Error in $.conversation[1].role: a speaker is system, user or assistant, not \"robot\""},
      {as(parseExplanation),
       R"({"ref":"r","at":"2025-05-01T09:30:15Z","origin":"http://a",)"
       R"("backend":"b","conversation":[],"recorded":"Blocked"})",
       "Error in $.recorded: a ruling is allowed, warned, asked, unavailable or blocked, not "
       "\"Blocked\""},
      {as(parseExplanation), head + R"(,"answer":"maybe"})",
       "Error in $.answer: an answer is allowed, denied or lapsed, not \"maybe\""},
      {as(parseExplanation), head + R"(,"answer":"","reading":{}})",
       "Error in $.answer: an answer is allowed, denied or lapsed, not \"\""},
      {as(parseExplanation), head + R"(,"answer":1})",
       "Error in $.answer: parsing an answer failed, expected String, but encountered Number"},
      {as(parseExplanation), head + "}", "Error in $: key \"reading\" not found"},
      {as(parseExplanation), head + R"(,"reading":{"rules":[],"scope":"s"}})",
       "Error in $.reading: key \"findings\" not found"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.read(c.text), c.message) << c.text;
  // The control case: the same head with a good reading is accepted, so the failures above that
  // use it come from what was appended to it.
  EXPECT_EQ(as(parseExplanation)(head + R"(,"reading":)" + goodReading + "}"), "(read)");
}

TEST(ExplainAnswer, OnlyOneReadableBodyIsRead) {
  const std::string body = explanationToJson(explanation());
  EXPECT_EQ(body.front(), '{');
  EXPECT_EQ(body.back(), '}');
  EXPECT_EQ(readExplanationAnswer(body), explanation());
  // White space around the single JSON value is allowed; the extra brace in the list below is not.
  EXPECT_EQ(readExplanationAnswer("\n" + body + " \t"), explanation());
  const std::string readingBody = llm::writeJson(readingToJson(reading()));
  EXPECT_EQ(readReadingAnswer(readingBody), reading());
  // The bad bodies differ in kind: valid JSON without the needed keys, no JSON at all, a good
  // value with something after it, and nothing. All give the same message, so the caller learns no
  // place.
  for (const std::string &bad :
       {std::string("{}"), std::string("not json"), body + "}", std::string("")}) {
    EXPECT_EQ(failure(readExplanationAnswer(bad)), unreadableAnswer) << bad;
    EXPECT_EQ(failure(readReadingAnswer(bad)), unreadableAnswer) << bad;
  }
  // A well-formed explanation is not a reading: its rules lie inside "reading", so the top level
  // has no "rules" key.
  EXPECT_EQ(failure(readReadingAnswer(body)), unreadableAnswer);
}

TEST(ExplainShow, DebugForms) {
  // The debug form follows Haskell's record syntax: an optional value is Just or Nothing, and a
  // value with a constructor is put in parentheses when it is an argument, as in Just (Score
  // 0.85).
  EXPECT_EQ(llm::show(fired()),
            R"(RuleView {rvRule = Rule {ruleScreener = "S", ruleCategory = Category "C", )"
            R"(ruleAt = Score 0.8, ruleDo = Ask}, rvScore = Just (Score 0.85), rvFired = True})");
  const std::pair<double, std::string_view> scores[] = {
      {1.0, "Just (Score 1.0)"}, {0.05, "Just (Score 5.0e-2)"}, {0.0, "Just (Score 0.0)"}};
  for (const auto &[score, text] : scores) {
    RuleView v = fired();
    v.rvScore = Score{score};
    // The neighbouring field names are part of the search, so the score must fill the whole slot.
    // Unlike in JSON, a whole number keeps its ".0" here.
    EXPECT_NE(llm::show(v).find(std::string(", rvScore = ") + std::string(text) + ", rvFired"),
              std::string::npos)
        << llm::show(v);
  }
  std::string unscoredText;
  // The number is the precedence of the surrounding expression. At 11, that of a function
  // argument, the record is wrapped in parentheses; the explanation shown at 10 further down is
  // not. The text goes into the string passed in.
  showRuleView(unscoredText, 11, unscored());
  EXPECT_EQ(unscoredText,
            R"((RuleView {rvRule = Rule {ruleScreener = "wo\"rds\n", ruleCategory = Category )"
            R"("\233t\233", ruleAt = Score 1.0, ruleDo = Block}, rvScore = Nothing, )"
            R"(rvFired = False}))");

  // Character 14 followed by H is the awkward case: its name is \SO, and \SOH would name character
  // 1, so the output needs the empty escape \& between them.
  const Reading r{ScopeName{"\x0eH1"}, std::nullopt, std::vector<RuleView>{fired(), fired()},
                  samples::someFindings(), Ruling::Unscreened};
  const std::string ruleText = llm::show(fired());
  const std::string findingsText =
      R"(Findings {foundScores = Scores (fromList [(("words",Category "insult"),)"
      R"(Score 5.0e-2)]), )"
      R"(foundFailed = [("guard","timed-out")]})";
  EXPECT_EQ(llm::show(r), R"(Reading {rdScope = "\SO\&H1", rdPolicy = Nothing, rdRules = Right [)" +
                              ruleText + "," + ruleText + "], rdFindings = " + findingsText +
                              ", rdOutcome = Unscreened}");
  // The literal is split because the digit 1 would otherwise be taken as part of the hex escape
  // \xa9. The output has the same problem: \2331 would be read as one number, so \& comes before
  // the 1.
  const Reading why{ScopeName{"s"},
                    "p\xc3\xa9"
                    "1",
                    std::string("no configuration is loaded"), Findings{}, Ruling::Unscreened};
  // A reason text is shown as Left and a rule list as Right, so the two stay distinct even when
  // empty.
  const std::string whyText =
      R"(Reading {rdScope = "s", rdPolicy = Just "p\233\&1", rdRules = Left "no configuration )"
      R"(is loaded", rdFindings = Findings {foundScores = Scores (fromList []), )"
      R"(foundFailed = []}, )"
      R"(rdOutcome = Unscreened})";
  EXPECT_EQ(llm::show(why), whyText);
  std::string at11;
  showReading(at11, 11, why);
  EXPECT_EQ(at11, "(" + whyText + ")");
  EXPECT_EQ(llm::show(Reading{ScopeName{"s"}, std::nullopt, std::vector<RuleView>{}, Findings{},
                              Ruling::Allowed}),
            R"(Reading {rdScope = "s", rdPolicy = Nothing, rdRules = Right [], rdFindings = )"
            R"(Findings {foundScores = Scores (fromList []), foundFailed = []}, )"
            R"(rdOutcome = Allowed})");

  Explanation e = explanation();
  e.exReading = why;
  e.exBackend.text = "cl\"aude";
  // The backend appears as a bare quoted string, whereas the reference and the origin carry their
  // constructor names. List items are separated by a comma without a space, record fields by a
  // comma and a space.
  const std::string explanationText =
      R"(Explanation {exRef = Ref "r-1", exAt = 2025-05-01 09:30:15.5 UTC, exOrigin = Origin )"
      R"("http://localhost:3000", exBackend = "cl\"aude", exConversation = [Turn SystemSpeaker )"
      R"("Be brief.",Turn UserSpeaker "hi"], exRecorded = Unscreened, exAnswer = Just )"
      R"(AskLapsed, exReading = )" +
      whyText + "}";
  EXPECT_EQ(llm::show(e), explanationText);
  std::string at10;
  showExplanation(at10, 10, e);
  EXPECT_EQ(at10, explanationText);
  e.exAnswer.reset();
  e.exConversation.clear();
  e.exAt = utcTime(2025, 5, 1, 9, 30, 15);
  // With no fraction the time ends at the seconds, without a decimal point. showArg shows the
  // value as an argument, hence the opening parenthesis checked last.
  EXPECT_NE(llm::showArg(e).find("exAt = 2025-05-01 09:30:15 UTC, "), std::string::npos);
  EXPECT_NE(llm::showArg(e).find("exConversation = [], "), std::string::npos);
  EXPECT_NE(llm::showArg(e).find("exAnswer = Nothing, "), std::string::npos);
  EXPECT_EQ(llm::showArg(e).front(), '(');
}

TEST(ExplainEquality, StructuralToThePicosecond) {
  const Explanation e = explanation();
  Explanation later = e;
  // One picosecond is the smallest step the time can hold, so equality may not round to a coarser
  // unit.
  later.exAt.picoseconds += 1;
  Explanation upper = e;
  upper.exBackend.text = "Claude";
  Explanation oneMoreFailure = e;
  // A difference two levels down, in the findings of the nested reading, must make the whole
  // explanations differ.
  oneMoreFailure.exReading.rdFindings.foundFailed.emplace_back("x", "timed-out");
  for (const Explanation &other : {later, upper, oneMoreFailure})
    EXPECT_NE(e, other);
  RuleView a = fired(), b = fired();
  // This literal rounds to the double right after 0.8, so scores are compared exactly, with no
  // tolerance.
  b.rvRule.ruleAt = Score{0.8000000000000001};
  EXPECT_FALSE(equalRuleView(a, b));
  b.rvRule.ruleAt = Score{0.8};
  EXPECT_TRUE(equalRuleView(a, b));
  // A missing score differs from a present one, even when the rule and the fired flag agree.
  b.rvScore.reset();
  EXPECT_FALSE(equalRuleView(a, b));
}

} // namespace
} // namespace gateway
