#include "Gateway/Prompt.hpp"

#include "Gateway/Event/Time.hpp"
#include "Gateway/Narrate.hpp"

#include <gtest/gtest.h>

namespace gateway::prompt {
namespace {

using person::Reply;

std::vector<std::string> keysOf(const std::vector<Reply> &replies) {
  std::vector<std::string> keys;
  for (const Reply &r : replies)
    keys.push_back(r.replyKey);
  return keys;
}

TEST(PromptAnswers, OrderNamesAndOrdinals) {
  ASSERT_EQ(allAnswers.size(), 5u);
  const std::vector<std::string_view> names{"AllowRun", "AllowSave", "Decline", "BlockSave",
                                            "AddScope"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(answerOrdinal(allAnswers[static_cast<std::size_t>(i)]), i);
    EXPECT_EQ(answerFromOrdinal(i), allAnswers[static_cast<std::size_t>(i)]);
    EXPECT_EQ(answerName(allAnswers[static_cast<std::size_t>(i)]),
              names[static_cast<std::size_t>(i)]);
  }
}

TEST(PromptAnswers, PolicyRepliesAndTheirKeys) {
  EXPECT_EQ(policyReplies(), (std::vector<Reply>{{"y", "yes"}, {"n", "no"}}));
  EXPECT_EQ(askAnswerForKey("y"), AskAnswer::AskAllowed);
  EXPECT_EQ(askAnswerForKey("n"), AskAnswer::AskDenied);
  for (const std::string_view other : {"yes", "no", "Y", "N", " y", "y ", "", "r"})
    EXPECT_EQ(askAnswerForKey(other), std::nullopt) << other;
}

TEST(PromptAnswers, SiteKeysReadBackWhicheverWereOffered) {
  const std::vector<std::pair<std::string_view, Answer>> keys{{"r", Answer::AllowRun},
                                                              {"a", Answer::AllowSave},
                                                              {"d", Answer::Decline},
                                                              {"b", Answer::BlockSave},
                                                              {"c", Answer::AddScope}};
  for (const auto &[key, answer] : keys)
    EXPECT_EQ(answerForKey(key), answer) << key;
  for (const std::string_view other : {"R", " r", "r ", "rr", "", "y", "n", "yes, for this run"})
    EXPECT_EQ(answerForKey(other), std::nullopt) << other;
}

TEST(PromptAnswers, TheFourReplySets) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keysOf(siteReplies(true, true)), (Keys{"r", "a", "d", "b"}));
  EXPECT_EQ(keysOf(siteReplies(true, false)), (Keys{"r", "d"}));
  EXPECT_EQ(keysOf(siteReplies(false, true)), (Keys{"d", "c"}));
  EXPECT_EQ(keysOf(siteReplies(false, false)), (Keys{"d"}));
  EXPECT_EQ(siteReplies(true, true), (std::vector<Reply>{{"r", "yes, for this run"},
                                                         {"a", "yes, and save it"},
                                                         {"d", "no"},
                                                         {"b", "no, and block it, saved"}}));
  EXPECT_EQ(siteReplies(false, true)[1],
            (Reply{"c", "no, but open the settings page, to add a scope that gives it"}));
  EXPECT_EQ(siteReply(Answer::Decline).replyLabel, noReply().replyLabel);
}

TEST(PromptTexts, CaptionsAreTwelveCharacters) {
  for (const std::string_view caption :
       {siteCaption, backendCaption, refCaption, foundCaption, itSaysCaption})
    EXPECT_EQ(caption.size(), 12u) << caption;
  EXPECT_EQ(lineEnd, "\n");
}

TEST(PromptTexts, FindingLineWritesTheScoreFromItsShortestDigits) {
  struct Case {
    double score;
    std::string_view shown;
  };
  const std::vector<Case> cases{{0, "0.00"},     {0.5, "0.50"},   {1, "1.00"},     {0.999, "1.00"},
                                {0.994, "0.99"}, {0.125, "0.12"}, {0.135, "0.14"}, {0.015, "0.02"},
                                {0.005, "0.00"}, {0.874, "0.87"}};
  for (const Case &c : cases)
    EXPECT_EQ(findingLine("guard", Category{"violence"}, Score{c.score}),
              "  found:    violence " + std::string(c.shown) + " by guard\n")
        << c.score;
  EXPECT_EQ(findingLine("the guard", Category{"ünsafe words"}, Score{0.5}),
            "  found:    ünsafe words 0.50 by the guard\n");
}

TEST(PromptTexts, LapseLine) {
  const std::vector<std::pair<std::int64_t, std::string_view>> cases{
      {1, "1 second"},      {0, "0 seconds"},   {2, "2 seconds"},   {119, "119 seconds"},
      {120, "2 minutes"},   {179, "2 minutes"}, {180, "3 minutes"}, {900, "15 minutes"},
      {3600, "60 minutes"}, {-5, "-5 seconds"}};
  for (const auto &[n, shown] : cases)
    EXPECT_EQ(lapseLine(n),
              "(With no answer it lapses after " + std::string(shown) + ", and is refused.)")
        << n;
}

TEST(PromptTexts, ItSaysLine) {
  const std::string a400(400, 'a');
  const std::string threeBytes = [] {
    std::string s;
    for (int i = 0; i < 400; ++i)
      s += "\xE6\x97\xA5"; // U+65E5
    return s;
  }();
  struct Case {
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases{
      {"", "  it says:  "},
      {" \t\r\n\v\f\u00A0\u3000", "  it says:  "},
      {"  hello \n\n  world\t", "  it says:  hello world"},
      {"a\u0085b\u2028c\u2029d\u200Be", "  it says:  a\u0085b\u2028c\u2029d\u200Be"},
      {"a\u2000\u200A\u202F\u205F\u1680b", "  it says:  a b"},
      {"\x1b[2Jx", "  it says:  \x1b[2Jx"},
      {a400, "  it says:  " + a400},
      {a400 + "b", "  it says:  " + a400 + "..."},
      {a400 + "   \n", "  it says:  " + a400},
      {std::string(200, 'a') + std::string(300, ' ') + std::string(199, 'b'),
       "  it says:  " + std::string(200, 'a') + " " + std::string(199, 'b')},
      {std::string(399, 'a') + " bc", "  it says:  " + std::string(399, 'a') + " ..."},
      {threeBytes, "  it says:  " + threeBytes},
      {threeBytes + "x", "  it says:  " + threeBytes + "..."},
      {"bad \xFF byte", "  it says:  bad \xEF\xBF\xBD byte"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(itSaysLine(c.text), c.line) << c.text;
  EXPECT_EQ(llm::codePointCount(itSaysLine(a400 + "b")), 415u);
}

TEST(PromptTexts, UserTurnTexts) {
  const std::vector<Turn> turns{{Speaker::SystemSpeaker, "sys"},
                                {Speaker::UserSpeaker, "one"},
                                {Speaker::AssistantSpeaker, "answer"},
                                {Speaker::UserSpeaker, ""}};
  EXPECT_EQ(userTurnTexts(turns), (std::vector<std::string>{"one", ""}));
  EXPECT_TRUE(userTurnTexts({}).empty());
}

TEST(PromptTexts, EventLines) {
  const UtcTime t0 = utcTime(2026, 3, 5, 7, 8, 9, 0);
  const std::vector<Event> events{GatewayStarted{t0, std::nullopt}, ScopeRefused{t0, "it is gone."},
                                  GatewayStarted{t0, std::nullopt}};
  EXPECT_EQ(eventLines(std::span<const Event>(events)), eventSentence(events[0]) + "\n" +
                                                            eventSentence(events[1]) + "\n" +
                                                            eventSentence(events[2]) + "\n");
  EXPECT_EQ(eventLines(std::span<const Event>()), "");
  const std::vector<std::vector<Event>> nested{{events[0]}, {}, {events[1]}};
  EXPECT_EQ(eventLines(std::span<const std::vector<Event>>(nested)),
            eventSentence(events[0]) + "\n" + eventSentence(events[1]) + "\n");
  // A page-chosen text cannot add a line of its own.
  const std::vector<Event> forged{ScopeRefused{t0, "x\nA policy asks"}};
  const std::string told = eventLines(std::span<const Event>(forged));
  EXPECT_EQ(told.find('\n'), told.size() - 1);
}

class PolicyQuestion : public ::testing::Test {
protected:
  Origin origin = *parseOrigin("http://localhost:3000");
  Ref ref{"r-17"};
  std::vector<Turn> turns{{Speaker::SystemSpeaker, "be nice"},
                          {Speaker::UserSpeaker, "first\nline"},
                          {Speaker::AssistantSpeaker, "ok"},
                          {Speaker::UserSpeaker, " second "}};

  static Findings scores(std::vector<ScoreTriple> triples) {
    return Findings{scoresFromEntries(triples), {{"broken", "timed-out"}}};
  }
  std::string text(const Findings &findings, const std::optional<Config> &config = std::nullopt,
                   const Limits &defaults = defaultLimits) const {
    return policyQuestionText(defaults, config, turns, findings, origin, "local", ref);
  }
};

TEST_F(PolicyQuestion, WholeTextWithAndWithoutAFinding) {
  const std::string head = "A policy asks about a request.\n"
                           "  site:     http://localhost:3000\n"
                           "  backend:  local\n"
                           "  ref:      r-17\n";
  const std::string tail = "  it says:  first line / second\n"
                           "Let it through, this once?\n"
                           "(With no answer it lapses after 2 minutes, and is refused.)\n";
  EXPECT_EQ(text(Findings{}), head + tail);
  EXPECT_EQ(text(scores({{"b-guard", Category{"hate"}, Score{0.4}},
                         {"b-guard", Category{"violence"}, Score{0.91}},
                         {"a-guard", Category{"zz"}, Score{0.91}},
                         {"a-guard", Category{"aa"}, Score{0.2}}})),
            head + "  found:    zz 0.91 by a-guard\n" + tail);
  // Among equal highest scores the first in key order: the same screener's first category.
  EXPECT_EQ(text(scores({{"g", Category{"b"}, Score{0.5}}, {"g", Category{"a"}, Score{0.5}}})),
            head + "  found:    a 0.50 by g\n" + tail);

  const Screening screening{ref, ScopeName{}, std::nullopt, turns, Findings{}};
  EXPECT_EQ(policyQuestionText(defaultLimits, std::nullopt, origin, "local", screening),
            head + tail);
}

TEST_F(PolicyQuestion, TheLapseLineFollowsTheLimitsInForce) {
  const auto lapse = [&](std::optional<Duration> configured, Duration defaultTtl) {
    std::optional<Config> config;
    if (configured) {
      config = Config{};
      config->cfgLimits.setAsk = configured;
    }
    Limits defaults = defaultLimits;
    defaults.askTtl = defaultTtl;
    const std::string whole = text(Findings{}, config, defaults);
    const std::size_t start = whole.rfind("(With");
    return whole.substr(start);
  };
  const Duration d120 = Duration::fromSeconds(120);
  EXPECT_EQ(lapse(Duration::fromFraction(5, 2), d120),
            "(With no answer it lapses after 2 seconds, and is refused.)\n");
  EXPECT_EQ(lapse(Duration::fromFraction(2, 5), d120),
            "(With no answer it lapses after 1 second, and is refused.)\n");
  EXPECT_EQ(lapse(Duration::fromFraction(237, 2), d120),
            "(With no answer it lapses after 118 seconds, and is refused.)\n");
  EXPECT_EQ(lapse(Duration::fromFraction(239, 2), d120),
            "(With no answer it lapses after 2 minutes, and is refused.)\n");
  EXPECT_EQ(lapse(std::nullopt, Duration::fromSeconds(900)),
            "(With no answer it lapses after 15 minutes, and is refused.)\n");
}

TEST_F(PolicyQuestion, NoUserTurnGivesTheBareCaption) {
  turns = {{Speaker::SystemSpeaker, "only system"}};
  EXPECT_NE(text(Findings{}).find("\n  it says:  \nLet it through"), std::string::npos);
  turns = {{Speaker::UserSpeaker, "a"}, {Speaker::UserSpeaker, " "}, {Speaker::UserSpeaker, "b"}};
  EXPECT_NE(text(Findings{}).find("\n  it says:  a / / b\n"), std::string::npos);
}

} // namespace
} // namespace gateway::prompt
