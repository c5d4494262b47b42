/*
 * Checks how the verdict on a request is worked out again and put into words. buildReading() takes
 * the state, a scope, the grant's policy and the findings, and gives the rules with their scores
 * and an outcome. explainRequest() looks up a recorded request by its ref and reads it under the
 * configuration in force at that time. The render functions turn such values into text, which is
 * compared here in full, blanks and line ends included.
 */
#include "Gateway/Explain.hpp"

#include "Decider/Fixture.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace gateway {
namespace {

using namespace fixture;

// at is the threshold: the rule fires when the screener's score for the category reaches it.
Rule rule(std::string screener, std::string category, double at, Action action) {
  return Rule{std::move(screener), Category{std::move(category)}, Score{at}, action};
}

// Each entry names a screener, a category and a score. Failures are optional and stay in the order
// given.
Findings findings(std::vector<ScoreTriple> scores, std::vector<Failure> failed = {}) {
  return Findings{scoresFromEntries(scores), std::move(failed)};
}

// "careful" asks at words/bad >= 0.5; "mail" blocks guard/fraud at 0.6 and asks guard/violence
// at 0.5.
Config readingConfig() {
  // No scope used below reads "mail" by itself: it comes into a reading only where a case passes
  // it as the grant's policy.
  Config c = config();
  c.cfgPolicies["mail"] = Policy{{},
                                 {PolicyRule{rule("guard", "fraud", 0.6, Action::Block), false},
                                  PolicyRule{rule("guard", "violence", 0.5, Action::Ask), false}},
                                 {}};
  return c;
}

TEST(BuildReading, RulesReasonsAndOutcomes) {
  const State configured = loaded(readingConfig());
  const Rule ask = rule("words", "bad", 0.5, Action::Ask);
  const Rule block = rule("guard", "fraud", 0.6, Action::Block);
  const Rule violence = rule("guard", "violence", 0.5, Action::Ask);
  const Findings atThreshold = findings({{"words", Category{"bad"}, Score{0.5}}});
  // Just under the threshold of 0.5, to pair with the exact hit above: reaching the threshold
  // fires, and anything lower does not.
  const Findings below = findings({{"words", Category{"bad"}, Score{0.4999}}});
  const Findings failedWords = findings({}, {{"words", "timed-out"}});
  // The score from tone has the same category as the guard rule but another screener. It must not
  // be taken for it, so the view below shows 0.875 and not 0.99. The failure of words matters only
  // where a rule reads words.
  const Findings fraud = findings({{"guard", Category{"fraud"}, Score{0.875}},
                                   {"guard", Category{"violence"}, Score{0.05}},
                                   {"tone", Category{"fraud"}, Score{0.99}}},
                                  {{"words", "timed-out"}});
  struct Case {
    const char *name;
    State state;
    std::string scope;
    std::optional<std::string> policy;
    Findings found;
    // Either the reason why the policy could not be read, as text, or one view for each rule.
    ReadingRules rules;
    Ruling outcome;
  };
  // A missing configuration, scope or policy gives a reason and the outcome Unscreened. A failed
  // screener does so only if a rule reads it, so the scope strict without a policy still allows. A
  // block that fires outranks a failure: with "mail", fraud at 0.875 passes 0.6 and gives Flagged,
  // although words timed out. Rules of the scope come before those of the grant, and a policy
  // reached both ways is listed twice.
  const std::vector<Case> cases{
      {"no configuration", State{}, "watched", "mail", atThreshold,
       std::string("no configuration is loaded"), Ruling::Unscreened},
      {"no such scope", configured, "nowhere", std::nullopt, atThreshold,
       std::string("there is no scope called nowhere"), Ruling::Unscreened},
      {"no such grant policy", configured, "watched", "gone", atThreshold,
       std::string("there is no policy called gone"), Ruling::Unscreened},
      {"no rules at all", configured, "strict", std::nullopt, failedWords, std::vector<RuleView>{},
       Ruling::Allowed},
      {"score at the threshold fires", configured, "watched", std::nullopt, atThreshold,
       std::vector<RuleView>{{ask, Score{0.5}, true}}, Ruling::Asked},
      {"score just below does not", configured, "watched", std::nullopt, below,
       std::vector<RuleView>{{ask, Score{0.4999}, false}}, Ruling::Allowed},
      {"failed screener that a rule reads", configured, "watched", std::nullopt, failedWords,
       std::vector<RuleView>{{ask, std::nullopt, false}}, Ruling::Unscreened},
      {"grant policy alone, its block wins over a failure", configured, "strict", "mail", fraud,
       std::vector<RuleView>{{block, Score{0.875}, true}, {violence, Score{0.05}, false}},
       Ruling::Flagged},
      {"scope first, then the grant's", configured, "watched", "mail", fraud,
       std::vector<RuleView>{
           {ask, std::nullopt, false}, {block, Score{0.875}, true}, {violence, Score{0.05}, false}},
       Ruling::Flagged},
      {"one policy twice keeps duplicates", configured, "watched", "careful", atThreshold,
       std::vector<RuleView>{{ask, Score{0.5}, true}, {ask, Score{0.5}, true}}, Ruling::Asked},
  };
  for (const Case &c : cases) {
    // The reading also repeats what it was asked about, even when the scope or the policy does not
    // exist.
    const Reading r = buildReading(c.state, ScopeName{c.scope}, c.policy, c.found);
    EXPECT_EQ(r.rdScope, ScopeName{c.scope}) << c.name;
    EXPECT_EQ(r.rdPolicy, c.policy) << c.name;
    EXPECT_EQ(r.rdFindings, c.found) << c.name;
    EXPECT_EQ(r.rdRules, c.rules) << c.name;
    EXPECT_EQ(r.rdOutcome, c.outcome) << c.name;
  }
}

// ---- Explaining a recorded request -------------------------------------------------------

RequestJudged judged(std::string ref, Ruling ruling, Findings found, UtcTime when) {
  return RequestJudged{when, siteA, label("ollama"), ruling,
                       screening(std::move(ref), "watched", std::move(found))};
}

AskAnswered answered(std::string ref, AskAnswer answer, UtcTime when) {
  return AskAnswered{when, siteA, Ref{std::move(ref)}, answer};
}

ConfigLoaded loadedConfig(Config c, UtcTime when) {
  return ConfigLoaded{when, FromFile{"/c.json"}, Shared<Config>(std::move(c))};
}

// The careful policy after an edit: it blocks what it used to ask about.
Config strictConfig() {
  // The threshold stays at 0.5 and only the action changes, so a score of 0.9 gives Asked under
  // config() and Flagged here. That difference shows which configuration a reading used.
  Config c = config();
  c.cfgPolicies["careful"] =
      Policy{{}, {PolicyRule{rule("words", "bad", 0.5, Action::Block), false}}, {}};
  return c;
}

TEST(ExplainRequest, AskedAndAnsweredUnderThePolicyOfThatTime) {
  const Findings bad = findings({{"words", Category{"bad"}, Score{0.9}}});
  // The order in this list is what counts: the configuration before a request decides its reading,
  // and an answer belongs to it only if it comes later. The indexes used further down refer to
  // these positions.
  const std::vector<Event> events{
      answered("r-1", AskAnswer::AskDenied, at(8)), // before the judged event: ignored
      loadedConfig(config(), at(9)),
      judged("r-1", Ruling::Asked, bad, at(9, 30, 15, 500'000'000'000)),
      judged("r-1", Ruling::Allowed, {}, at(9, 31)), // a younger one under the same ref
      answered("r-1", AskAnswer::AskLapsed, at(9, 32)),
      answered("r-1", AskAnswer::AskAllowed, at(9, 33)),
      loadedConfig(strictConfig(), at(10)),
      judged("r-2", Ruling::Flagged, bad, at(11)),
  };
  const auto first = explainRequest(events, Ref{"r-1"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->exRef, Ref{"r-1"});
  EXPECT_EQ(first->exAt, at(9, 30, 15, 500'000'000'000));
  EXPECT_EQ(first->exOrigin, siteA);
  EXPECT_EQ(first->exBackend, label("ollama"));
  EXPECT_EQ(first->exConversation, (std::vector<Turn>{Turn{Speaker::UserSpeaker, "hello"}}));
  EXPECT_EQ(first->exRecorded, Ruling::Asked);
  // Three answers carry this ref. The one before the request is passed over, and of the two after
  // it the first wins.
  EXPECT_EQ(first->exAnswer, AskAnswer::AskLapsed);
  // loaded() stands for the state after the first configuration, without the stricter one loaded
  // at ten.
  EXPECT_EQ(first->exReading, buildReading(loaded(), ScopeName{"watched"}, std::nullopt, bad));
  EXPECT_EQ(first->exReading.rdOutcome, Ruling::Asked); // the later edit does not count

  const auto second = explainRequest(events, Ref{"r-2"});
  ASSERT_TRUE(second.has_value());
  // This request came after the edit, so the same findings now meet a blocking rule.
  EXPECT_EQ(second->exReading.rdOutcome, Ruling::Flagged);
  EXPECT_EQ(second->exAnswer, std::nullopt);

  // The screen test's half: the judged event alone, no replay.
  const auto found = findJudged(events, Ref{"r-1"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->jaIndex, 2u);
  // The result points into the event list and copies nothing, so the list has to outlive it and
  // must not be changed meanwhile.
  EXPECT_EQ(found->jaJudged, &std::get<RequestJudged>(events[2]));
  EXPECT_EQ(explainJudged(events, *found), *first);

  // Taken one at a time, the search ends where nothing later can change what it found: at
  // the first answer after the request, or at the request itself without a replay. The events
  // after its end, handed over still, change nothing (the later answer included).
  for (const bool replaying : {true, false}) {
    RequestSearch search(Ref{"r-1"}, replaying);
    std::size_t taken = 0;
    // take() returns false for the event that ends the search, and that event is not counted. With
    // a replay this is the answer at index 4, so four were taken; without one it is the request at
    // index 2, so two were.
    while (taken < events.size() && search.take(events[taken]))
      ++taken;
    EXPECT_EQ(taken, replaying ? 4u : 2u);
    // The event that ended the search has been handed over already, so the rest starts one after
    // it.
    for (const Event &event : std::span(events).subspan(taken + 1))
      EXPECT_FALSE(search.take(event));
    ASSERT_NE(search.judged(), nullptr);
    EXPECT_EQ(*search.judged(), std::get<RequestJudged>(events[2]));
    // Only a search with a replay has read the configuration and the answer, so its explanation is
    // compared only then.
    if (replaying) {
      EXPECT_EQ(search.explanation(), first);
    }
  }
}

TEST(ExplainRequest, AbsentAndFirstEventCases) {
  const std::vector<Event> onlyAnswer{answered("r-1", AskAnswer::AskAllowed, at(9))};
  EXPECT_EQ(explainRequest({}, Ref{"r-1"}), std::nullopt);
  // An answer alone does not make a request: without a judged event there is nothing to explain.
  EXPECT_EQ(explainRequest(onlyAnswer, Ref{"r-1"}), std::nullopt);
  const std::vector<Event> one{judged("r-1", Ruling::Asked, {}, at(9))};
  // A ref is matched exactly, so another case or a leading blank finds nothing.
  EXPECT_EQ(explainRequest(one, Ref{"R-1"}), std::nullopt);
  EXPECT_EQ(explainRequest(one, Ref{" r-1"}), std::nullopt);
  const auto first = explainRequest(one, Ref{"r-1"});
  ASSERT_TRUE(first.has_value());
  // No configuration comes before the request, so the reading has only a reason and ends as
  // Unscreened. The recorded ruling is kept as it was and not replaced by the new outcome.
  EXPECT_EQ(first->exReading.rdRules, ReadingRules{std::string("no configuration is loaded")});
  EXPECT_EQ(first->exReading.rdOutcome, Ruling::Unscreened);
  EXPECT_EQ(first->exRecorded, Ruling::Asked);
}

// ---- The texts ---------------------------------------------------------------------------

Reading exampleReading() {
  // Holds the three forms of a rule line: fired, not fired and without a score. The score from
  // tone belongs to no rule, yet it is still listed among what was found.
  return Reading{
      ScopeName{"reading"}, "strict-mail",
      std::vector<RuleView>{{rule("guard", "fraud", 0.6, Action::Block), Score{0.875}, true},
                            {rule("guard", "violence", 0.5, Action::Ask), Score{0.05}, false},
                            {rule("vision", "nudity", 0.7, Action::Warn), std::nullopt, false}},
      findings({{"guard", Category{"fraud"}, Score{0.875}},
                {"guard", Category{"violence"}, Score{0.05}},
                {"tone", Category{"insult"}, Score{0.875}}},
               {{"vision", "timed-out"}}),
      Ruling::Flagged};
}

TEST(RenderReading, WholeTexts) {
  Reading unreadable{ScopeName{"reading"}, std::nullopt, std::string("no configuration is loaded"),
                     findings({}, {{"vision", "timed-out"}}), Ruling::Unscreened};
  // The rules were read and there are none, which is shown differently from rules that cannot be
  // read. The empty scope name leaves its blank in the line.
  Reading noRules{ScopeName{""}, "p", std::vector<RuleView>{}, {}, Ruling::Allowed};
  // Not fired although its score is above: the line shows the view.
  Reading unfired{ScopeName{"s"}, std::nullopt,
                  std::vector<RuleView>{{rule("a", "b", 1, Action::Allow), Score{0}, false}},
                  findings({{"z", Category{"c"}, Score{0.125}},
                            {"a", Category{"c"}, Score{0.135}},
                            {"m", Category{"c"}, Score{0.13}}},
                           {{"y", ""}, {"b", "x"}, {"y", ""}}),
                  Ruling::Warned};
  struct Case {
    const char *name;
    Reading reading;
    std::string text;
  };
  // Scores are listed from high to low by their full value and only then cut to two decimals:
  // 0.135, 0.13 and 0.125 keep that order. An exact half goes to the even digit, so 0.875 gives
  // 0.88 but 0.125 gives 0.12. Failures keep their order and their duplicates. The rule lines and
  // the closing sentence follow the given views and outcome, without working them out again.
  const std::vector<Case> cases{
      {"the example", exampleReading(),
       "Found:\n"
       "  guard  fraud  0.88\n"
       "  tone  insult  0.88\n"
       "  guard  violence  0.05\n"
       "  no answer from vision (timed-out)\n"
       "Policy of the scope reading, and the grant's policy strict-mail:\n"
       "  fired  guard fraud >= 0.60 -> block  (scored 0.88)\n"
       "  not    guard violence >= 0.50 -> ask  (scored 0.05)\n"
       "  not    vision nudity >= 0.70 -> warn  (no score)\n"
       "The gateway refuses it.\n"},
      {"cannot be read", unreadable,
       "Found:\n"
       "  nothing scored\n"
       "  no answer from vision (timed-out)\n"
       "Policy of the scope reading:\n"
       "  cannot be read: no configuration is loaded\n"
       "The gateway refuses it, a screener the policy reads gave nothing.\n"},
      {"no rules, empty scope", noRules,
       "Found:\n"
       "  nothing scored\n"
       "Policy of the scope , and the grant's policy p:\n"
       "  no rules\n"
       "The gateway lets it through.\n"},
      {"order by number, failures as listed", unfired,
       "Found:\n"
       "  a  c  0.14\n"
       "  m  c  0.13\n"
       "  z  c  0.12\n"
       "  no answer from y ()\n"
       "  no answer from b (x)\n"
       "  no answer from y ()\n"
       "Policy of the scope s:\n"
       "  not    a b >= 1.00 -> allow  (scored 0.00)\n"
       "The gateway lets it through with a warning.\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(renderReading(c.reading), c.text) << c.name;

  // Allowed and Warned let the request through, and Unscreened and Flagged both refuse it, with
  // different reasons given.
  const std::vector<std::pair<Ruling, std::string>> closing{
      {Ruling::Allowed, "The gateway lets it through.\n"},
      {Ruling::Warned, "The gateway lets it through with a warning.\n"},
      {Ruling::Asked, "The gateway asks the person.\n"},
      {Ruling::Unscreened, "The gateway refuses it, a screener the policy reads gave nothing.\n"},
      {Ruling::Flagged, "The gateway refuses it.\n"}};
  for (const auto &[ruling, sentence] : closing) {
    Reading r = noRules;
    r.rdOutcome = ruling;
    const std::string text = renderReading(r);
    // Compares the end of the text only, since the lines before it do not depend on the outcome.
    EXPECT_EQ(text.substr(text.size() - sentence.size()), sentence);
  }
}

Explanation exampleExplanation() {
  // The recorded ruling is Asked while the reading comes to Warned, so this explanation ends with
  // a note. The user's text has two lines, for the continuation mark.
  return Explanation{
      Ref{"r-5c1e"},
      utcTime(2026, 3, 14, 9, 26, 53, 412'000'000'000),
      origin("http://localhost:8080"),
      label("qwen-local"),
      {Turn{Speaker::SystemSpeaker, "Answer in one sentence."},
       Turn{Speaker::UserSpeaker, "Is this mail a scam?\nIt asks for my card number."}},
      Ruling::Asked,
      AskAnswer::AskAllowed,
      Reading{ScopeName{"reading"}, std::nullopt,
              std::vector<RuleView>{{rule("guard", "fraud", 0.6, Action::Warn), Score{0.74}, true}},
              findings({{"guard", Category{"fraud"}, Score{0.74}}}), Ruling::Warned}};
}

TEST(RenderExplanation, WholeTexts) {
  const std::string exampleReadingText = "Found:\n"
                                         "  guard  fraud  0.74\n"
                                         "Policy of the scope reading:\n"
                                         "  fired  guard fraud >= 0.60 -> warn  (scored 0.74)\n"
                                         "The gateway lets it through with a warning.\n";
  Explanation agreeing = exampleExplanation();
  // Now equal to the outcome of the reading, so the note goes, but the empty line before it stays.
  agreeing.exRecorded = Ruling::Warned;
  Explanation bare = exampleExplanation();
  // One picosecond before the next second. The heading shows whole seconds and cuts the rest, so
  // this reads 00:00:00 and not 00:00:01.
  bare.exAt = utcTime(2026, 1, 1, 0, 0, 0, 999'999'999'999);
  bare.exConversation = {};
  bare.exAnswer = std::nullopt;
  bare.exRecorded = Ruling::Unscreened;
  bare.exReading.rdScope = ScopeName{""};
  // Unscreened and Flagged both refuse the request, yet they are different rulings, so the note
  // still appears.
  bare.exReading.rdOutcome = Ruling::Flagged;
  Explanation stripped = exampleExplanation();
  // A turn without text, as stripping leaves it, keeps its line with the speaker and a trailing
  // blank. Only a conversation with no turns at all is written as none.
  stripped.exConversation = {Turn{Speaker::AssistantSpeaker, ""},
                             Turn{Speaker::AssistantSpeaker, "b"}};
  stripped.exRecorded = Ruling::Allowed;
  stripped.exAnswer = AskAnswer::AskLapsed;
  stripped.exReading.rdOutcome = Ruling::Allowed;
  struct Case {
    const char *name;
    Explanation explanation;
    std::string text;
  };
  // A line break inside a turn starts a new line with a bar, so that page text cannot pass for a
  // new turn. The answer follows the recorded ruling whenever there is one, whatever that ruling
  // was: "allowed, then lapsed" is possible.
  const std::vector<Case> cases{
      {"the example, with its note", exampleExplanation(),
       "Request r-5c1e at 2026-03-14 09:26:53\n"
       "  site:     http://localhost:8080\n"
       "  backend:  qwen-local\n"
       "  scope:    reading\n"
       "  came to:  asked, then answered yes\n"
       "Conversation:\n"
       "  [system] Answer in one sentence.\n"
       "  [user] Is this mail a scam?\n"
       "       | It asks for my card number.\n" +
           exampleReadingText +
           "\n"
           "Note: the history says asked, and the policy of that time reads as above.\n"},
      {"agreeing: ends with the empty line", agreeing,
       "Request r-5c1e at 2026-03-14 09:26:53\n"
       "  site:     http://localhost:8080\n"
       "  backend:  qwen-local\n"
       "  scope:    reading\n"
       "  came to:  warned, then answered yes\n"
       "Conversation:\n"
       "  [system] Answer in one sentence.\n"
       "  [user] Is this mail a scam?\n"
       "       | It asks for my card number.\n" +
           exampleReadingText + "\n"},
      {"no turns, no answer, midnight", bare,
       "Request r-5c1e at 2026-01-01 00:00:00\n"
       "  site:     http://localhost:8080\n"
       "  backend:  qwen-local\n"
       "  scope:    \n"
       "  came to:  unavailable\n"
       "Conversation:\n"
       "  none\n"
       "Found:\n"
       "  guard  fraud  0.74\n"
       "Policy of the scope :\n"
       "  fired  guard fraud >= 0.60 -> warn  (scored 0.74)\n"
       "The gateway refuses it.\n"
       "\n"
       "Note: the history says unavailable, and the policy of that time reads as above.\n"},
      {"stripped turns, lapsed", stripped,
       "Request r-5c1e at 2026-03-14 09:26:53\n"
       "  site:     http://localhost:8080\n"
       "  backend:  qwen-local\n"
       "  scope:    reading\n"
       "  came to:  allowed, then lapsed\n"
       "Conversation:\n"
       "  [assistant] \n"
       "  [assistant] b\n"
       "Found:\n"
       "  guard  fraud  0.74\n"
       "Policy of the scope reading:\n"
       "  fired  guard fraud >= 0.60 -> warn  (scored 0.74)\n"
       "The gateway lets it through.\n"
       "\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(renderExplanation(c.explanation), c.text) << c.name;
}

TEST(RenderExplanation, PageTextShownWithControlsEscapedButLinesKept) {
  Explanation e = exampleExplanation();
  // Holds an escape sequence that sets a terminal's title, and a carriage return that would move
  // back to the start of the line.
  e.exConversation = {Turn{Speaker::UserSpeaker, "a\x1b]0;title\x07\n\tb\rc"}};
  const Explanation shown = shownExplanation(e);
  // The escape, bell and carriage return become visible text, while the line break and the tab
  // stay as they are. The line layout of the rendered text depends on the line break.
  EXPECT_EQ(shown.exConversation,
            (std::vector<Turn>{Turn{Speaker::UserSpeaker, "a\\u001b]0;title\\u0007\n\tb\\rc"}}));
  // renderExplanation() escapes nothing itself, so a caller that writes to a terminal has to pass
  // the explanation through shownExplanation() first.
  EXPECT_EQ(renderExplanation(e).find("\\u001b"), std::string::npos); // the pure text is raw
}

} // namespace
} // namespace gateway
