/*
 * Checks, byte for byte, the texts and reply keys with which the gateway asks a person to decide.
 * The tests climb from small parts (answer keys, captions, single lines) to the whole policy
 * question about one request and the whole site question about using backends. On the site side,
 * asked backends become plan outcomes, the outcomes that hold a plan become usable plans, and
 * those plans feed the described powers, the grants and the JSON entry for the configuration file.
 * Two fixtures supply shared input, and gtest builds a new fixture object for each test, so a test
 * may change the members freely.
 */
#include "Gateway/Prompt.hpp"

#include "Gateway/Event/Time.hpp"
#include "Gateway/Narrate.hpp"

#include <gtest/gtest.h>

namespace gateway::prompt {
namespace {

using person::Reply;

// The keys come out in the order of the replies, so comparing the result checks the order offered
// as well as which replies are there.
std::vector<std::string> keysOf(const std::vector<Reply> &replies) {
  std::vector<std::string> keys;
  for (const Reply &r : replies)
    keys.push_back(r.replyKey);
  return keys;
}

// Position in allAnswers, ordinal and name must agree in both directions. With the order pinned
// here, a reordered or inserted answer shows up at once.
TEST(PromptAnswers, OrderNamesAndOrdinals) {
  // ASSERT rather than EXPECT, because the loop below indexes five entries and must not run on a
  // shorter list.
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

// The policy question takes exactly two keys, matched as they stand.
TEST(PromptAnswers, PolicyRepliesAndTheirKeys) {
  EXPECT_EQ(policyReplies(), (std::vector<Reply>{{"y", "yes"}, {"n", "no"}}));
  EXPECT_EQ(askAnswerForKey("y"), AskAnswer::AskAllowed);
  EXPECT_EQ(askAnswerForKey("n"), AskAnswer::AskDenied);
  // There is no trimming or case folding, a label such as "yes" is not a key, and "r" belongs to
  // the site question only. Anything unknown yields nullopt, not a refusal.
  for (const std::string_view other : {"yes", "no", "Y", "N", " y", "y ", "", "r"})
    EXPECT_EQ(askAnswerForKey(other), std::nullopt) << other;
}

// answerForKey is given the key alone and knows nothing of the replies that were shown, so "c"
// reads back as AddScope even where it was not on offer.
TEST(PromptAnswers, SiteKeysReadBackWhicheverWereOffered) {
  const std::vector<std::pair<std::string_view, Answer>> keys{{"r", Answer::AllowRun},
                                                              {"a", Answer::AllowSave},
                                                              {"d", Answer::Decline},
                                                              {"b", Answer::BlockSave},
                                                              {"c", Answer::AddScope}};
  for (const auto &[key, answer] : keys)
    EXPECT_EQ(answerForKey(key), answer) << key;
  // "y" and "n" are unknown here, which keeps the keys of the two questions apart. A full label is
  // not accepted in place of its key.
  for (const std::string_view other : {"R", " r", "r ", "rr", "", "y", "n", "yes, for this run"})
    EXPECT_EQ(answerForKey(other), std::nullopt) << other;
}

// The first flag tells whether there is a plan to allow, the second whether the configuration can
// be saved. "r" needs the first, "a" and "b" need both, "c" needs saving without a plan, and "d"
// is in all four sets.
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
  // Index 1, because "d" comes first when nothing can be allowed.
  EXPECT_EQ(siteReplies(false, true)[1],
            (Reply{"c", "no, but open the settings page, to add a scope that gives it"}));
  // Both refusals must read the same, so a change to one label without the other fails here.
  EXPECT_EQ(siteReply(Answer::Decline).replyLabel, noReply().replyLabel);
}

// Equal widths line the values up in one column: "  it says:  " is 2 + 8 + 2 characters. size()
// counts bytes, so this measure holds only while the captions stay ASCII.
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
  // Spaces and non-ASCII letters in the names pass through unchanged.
  EXPECT_EQ(findingLine("the guard", Category{"ünsafe words"}, Score{0.5}),
            "  found:    ünsafe words 0.50 by the guard\n");
}

// Below 120 the line counts seconds, from 120 on whole minutes rounded down, so 179 is still "2
// minutes". Since minutes start at two, only "1 second" needs a singular. There is no step up to
// hours, and a negative count is printed as it is.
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

// Whitespace is first collapsed to single spaces and trimmed at both ends, then the text is cut to
// 400 code points, with "..." added only if something was cut off.
TEST(PromptTexts, ItSaysLine) {
  const std::string a400(400, 'a');
  // 400 characters of three bytes each, 1200 bytes in all. A limit counted in bytes would cut this
  // text, one counted in code points must not.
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
  // The order of the two steps shows in the 200 + 300 + 199 case: 699 characters shrink to 400 and
  // stay whole. The cut itself does not trim, so 399 letters plus " bc" end in " ...". U+0085,
  // U+2028, U+2029 and U+200B do not count as spaces, an escape character is left alone at this
  // level, and an invalid byte turns into U+FFFD.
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
  // 12 for the caption, 400 of text and 3 dots make 415.
  EXPECT_EQ(llm::codePointCount(itSaysLine(a400 + "b")), 415u);
}

// Turns of the other speakers are dropped, the order is kept, and an empty user turn stays as an
// empty string instead of vanishing.
TEST(PromptTexts, UserTurnTexts) {
  const std::vector<Turn> turns{{Speaker::SystemSpeaker, "sys"},
                                {Speaker::UserSpeaker, "one"},
                                {Speaker::AssistantSpeaker, "answer"},
                                {Speaker::UserSpeaker, ""}};
  EXPECT_EQ(userTurnTexts(turns), (std::vector<std::string>{"one", ""}));
  EXPECT_TRUE(userTurnTexts({}).empty());
}

// The expected text is built with eventSentence, so this test fixes how sentences are joined, one
// newline after each, and not how they are worded.
TEST(PromptTexts, EventLines) {
  const UtcTime t0 = utcTime(2026, 3, 5, 7, 8, 9, 0);
  const std::vector<Event> events{GatewayStarted{t0, std::nullopt}, ScopeRefused{t0, "it is gone."},
                                  GatewayStarted{t0, std::nullopt}};
  EXPECT_EQ(eventLines(std::span<const Event>(events)), eventSentence(events[0]) + "\n" +
                                                            eventSentence(events[1]) + "\n" +
                                                            eventSentence(events[2]) + "\n");
  EXPECT_EQ(eventLines(std::span<const Event>()), "");
  // The nested form flattens the groups in order, and an empty group adds no blank line.
  const std::vector<std::vector<Event>> nested{{events[0]}, {}, {events[1]}};
  EXPECT_EQ(eventLines(std::span<const std::vector<Event>>(nested)),
            eventSentence(events[0]) + "\n" + eventSentence(events[1]) + "\n");
  // A page-chosen text cannot add a line of its own.
  const std::vector<Event> forged{ScopeRefused{t0, "x\nA policy asks"}};
  const std::string told = eventLines(std::span<const Event>(forged));
  // The first newline found is also the last character, so the text is a single line whatever the
  // embedded newline was turned into.
  EXPECT_EQ(told.find('\n'), told.size() - 1);
}

// The turns mix speakers and carry an inner newline and outer spaces, so the full texts below also
// prove the filtering and the whitespace handling.
class PolicyQuestion : public ::testing::Test {
protected:
  Origin origin = *parseOrigin("http://localhost:3000");
  Ref ref{"r-17"};
  std::vector<Turn> turns{{Speaker::SystemSpeaker, "be nice"},
                          {Speaker::UserSpeaker, "first\nline"},
                          {Speaker::AssistantSpeaker, "ok"},
                          {Speaker::UserSpeaker, " second "}};

  // Besides the scores, the findings hold a "broken" / "timed-out" entry. The expected texts have
  // no line for it, so it must not show up in the question.
  static Findings scores(std::vector<ScoreTriple> triples) {
    return Findings{scoresFromEntries(triples), {{"broken", "timed-out"}}};
  }
  // Without a configuration the lapse time comes from the defaults passed in.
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
  // The two user turns are joined with " / ". The newline inside the first has become a space and
  // the spaces around "second" are gone.
  const std::string tail = "  it says:  first line / second\n"
                           "Let it through, this once?\n"
                           "(With no answer it lapses after 2 minutes, and is refused.)\n";
  // Without any score the "found:" line is left out altogether, not printed empty.
  EXPECT_EQ(text(Findings{}), head + tail);
  // One finding is shown, the highest score. b-guard and a-guard tie at 0.91, and a-guard wins by
  // key order although it was entered later. Its own "aa" sorts earlier still but loses with 0.20.
  EXPECT_EQ(text(scores({{"b-guard", Category{"hate"}, Score{0.4}},
                         {"b-guard", Category{"violence"}, Score{0.91}},
                         {"a-guard", Category{"zz"}, Score{0.91}},
                         {"a-guard", Category{"aa"}, Score{0.2}}})),
            head + "  found:    zz 0.91 by a-guard\n" + tail);
  // Among equal highest scores the first in key order: the same screener's first category.
  EXPECT_EQ(text(scores({{"g", Category{"b"}, Score{0.5}}, {"g", Category{"a"}, Score{0.5}}})),
            head + "  found:    a 0.50 by g\n" + tail);

  // The overload taking a Screening must reach the same text from the ref, turns and findings
  // stored inside it.
  const Screening screening{ref, ScopeName{}, std::nullopt, turns, Findings{}};
  EXPECT_EQ(policyQuestionText(defaultLimits, std::nullopt, origin, "local", screening),
            head + tail);
}

// A configured setAsk takes precedence over the default askTtl. The duration is rounded to whole
// seconds before the line chooses between seconds and minutes.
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
    // The lapse line comes last, so the slice from "(With" to the end also checks its closing
    // newline.
    const std::size_t start = whole.rfind("(With");
    return whole.substr(start);
  };
  const Duration d120 = Duration::fromSeconds(120);
  // 2.5 seconds is a half and goes to the even 2.
  EXPECT_EQ(lapse(Duration::fromFraction(5, 2), d120),
            "(With no answer it lapses after 2 seconds, and is refused.)\n");
  // 0.4 would round to 0, but the line says 1 second, so a positive duration is not announced as
  // none.
  EXPECT_EQ(lapse(Duration::fromFraction(2, 5), d120),
            "(With no answer it lapses after 1 second, and is refused.)\n");
  // 118.5 goes down to the even 118, still under the limit for minutes.
  EXPECT_EQ(lapse(Duration::fromFraction(237, 2), d120),
            "(With no answer it lapses after 118 seconds, and is refused.)\n");
  // 119.5 goes up to the even 120, which tips the line over to "2 minutes". Plain truncation would
  // leave 119 seconds.
  EXPECT_EQ(lapse(Duration::fromFraction(239, 2), d120),
            "(With no answer it lapses after 2 minutes, and is refused.)\n");
  // With nothing configured the default of 900 seconds applies.
  EXPECT_EQ(lapse(std::nullopt, Duration::fromSeconds(900)),
            "(With no answer it lapses after 15 minutes, and is refused.)\n");
}

// The "it says:" line stays even when there is nothing to quote, with the caption's two trailing
// spaces.
TEST_F(PolicyQuestion, NoUserTurnGivesTheBareCaption) {
  turns = {{Speaker::SystemSpeaker, "only system"}};
  EXPECT_NE(text(Findings{}).find("\n  it says:  \nLet it through"), std::string::npos);
  // Whitespace is collapsed after joining: "a", " " and "b" join to "a /   / b", and the three
  // spaces shrink to one. The blank turn therefore leaves its separator behind.
  turns = {{Speaker::UserSpeaker, "a"}, {Speaker::UserSpeaker, " "}, {Speaker::UserSpeaker, "b"}};
  EXPECT_NE(text(Findings{}).find("\n  it says:  a / / b\n"), std::string::npos);
}

// ---- The site question ---------------------------------------------------------------------

using llm::CliTool;
using llm::Path;
using llm::Power;
using llm::Root;

// An empty segment list stands for the starting place itself: it is shown as "~" here, as "/" for
// root() and as "its own folder" for workdir().
Path home(std::vector<std::string> segments) { return Path{Root::FromHome, std::move(segments)}; }
Path root(std::vector<std::string> segments) { return Path{Root::FromRoot, std::move(segments)}; }
Path workdir(std::vector<std::string> segments) {
  return Path{Root::FromWorkdir, std::move(segments)};
}
Power within(CliTool tool, std::vector<Path> places) {
  return Power{tool, llm::Within{std::move(places)}};
}
Power anywhere(CliTool tool) { return Power{tool, llm::Anywhere{}}; }

// The profile id ends in the number of powers and the version is fixed at 3, which is where
// "agent-1" and 3 in the expected JSON come from. Braced initializers are evaluated left to right,
// so size() is read before powers is moved from.
GrantPlan plan(std::string backend, std::string scope, std::vector<Power> powers) {
  return GrantPlan{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)},
                   llm::Profile{"agent-" + std::to_string(powers.size()), 3, std::move(powers)}};
}

// One server backend and one command-line backend, with a scope that gives no power and one that
// allows reading anywhere. The asked list adds an unknown name and a repeat.
TEST(SitePlans, OnePlanOrSentencePerAskedBackendInOrder) {
  Config config;
  config.cfgBackends = {
      BackendSpec{BackendLabel{"local"}, llm::ServerBackend{llm::ServerEndpoint{
                                             llm::Protocol::OllamaChat, "http://127.0.0.1:11434",
                                             std::nullopt, std::nullopt, std::nullopt}}},
      BackendSpec{BackendLabel{"claude"}, llm::CliBackend{llm::LlmCli::ClaudeCli}}};
  config.cfgScopes[ScopeName{"strict"}] = Scope{{}, std::nullopt};
  config.cfgScopes[ScopeName{"reading"}] = Scope{{anywhere(CliTool::ReadFiles)}, std::nullopt};
  const std::vector<Power> powers{within(CliTool::ReadFiles, {home({"notes"})})};
  const std::vector<BackendLabel> asked{BackendLabel{"gone"}, BackendLabel{"local"},
                                        BackendLabel{"claude"}, BackendLabel{"local"}};

  // Every asked entry gets its own outcome in the same position, failures and repeats included.
  // Each must equal what planGrant returns for that backend alone.
  const std::vector<PlanOutcome> outcomes = planOutcomes(config, asked, powers);
  ASSERT_EQ(outcomes.size(), 4u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(outcomes[i].asked, asked[i]);
    EXPECT_EQ(outcomes[i].plan, planGrant(config, asked[i], powers, std::nullopt)) << i;
  }
  EXPECT_EQ(outcomes[0].plan, std::unexpected(std::string("there is no backend called gone")));
  // The plans are dereferenced right below, so the test has to stop here if either is missing.
  ASSERT_TRUE(outcomes[1].plan && outcomes[2].plan);
  // Only the failed outcome is dropped. Order and the repeat survive, so from here on indexes are
  // one lower than in outcomes.
  EXPECT_EQ(usablePlans(outcomes),
            (std::vector<GrantPlan>{*outcomes[1].plan, *outcomes[2].plan, *outcomes[1].plan}));

  // A profile without powers accepts nothing; one with powers is the accepted profile.
  const std::vector<Grant> grants = grantsOfPlans(usablePlans(outcomes));
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0],
            (Grant{BackendLabel{"local"}, ScopeName{"strict"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(grants[2], grants[0]);
  // outcomes[2] is claude, whose grant is grants[1] because "gone" fell out. The grant records the
  // profile's id, version and power together.
  const llm::Profile &agent = outcomes[2].plan->planProfile;
  ASSERT_FALSE(agent.profilePower.empty());
  EXPECT_EQ(grants[1].grantAccepted,
            (llm::ProfileRef{agent.profileId, agent.profileVersion, agent.profilePower}));
  EXPECT_TRUE(planOutcomes(config, {}, powers).empty());
}

// The backend name is put into the sentence as given, so quotes and a full stop inside it stay.
TEST(SiteTexts, WhatTheSiteCouldLearn) {
  EXPECT_EQ(textOnlyLine("my \"local\" one."),
            "my \"local\" one. would only be asked questions sent as text.");
  struct Case {
    llm::Disclosure disclosure;
    std::string line;
  };
  // Places are listed in the order given, neither sorted nor grouped: ~/notes stands before
  // ~/mail.
  const std::vector<Case> cases{
      {llm::AnyFile{},
       "The site sees what B answers, so it can learn what is in any file you can read."},
      {llm::FilesIn{{home({"notes"})}},
       "The site sees what B answers, so it can learn what is in the files in ~/notes."},
      {llm::FilesIn{{root({"srv", "data"}), home({"notes"}), home({"mail"})}},
       "The site sees what B answers, so it can learn what is in the files in /srv/data, "
       "~/notes, ~/mail."},
      {llm::FilesIn{{root({}), home({})}},
       "The site sees what B answers, so it can learn what is in the files in /, ~."},
  };
  for (const Case &c : cases)
    EXPECT_EQ(disclosureLine("B", c.disclosure), c.line);
  // An empty list gives a phrase without an object, so the disclosure line has to be left out when
  // there is nothing to disclose. The plan blocks below check that it is.
  EXPECT_EQ(disclosureText(llm::FilesIn{{}}), "the files in ");
}

TEST(SiteTexts, PlanBlocks) {
  struct Case {
    std::string what;
    std::vector<GrantPlan> plans;
    std::string text;
  };
  const std::vector<Case> cases{
      {"no plans", {}, ""},
      {"the example: anywhere and commands, then a text-only backend",
       {plan("B", "s", {anywhere(CliTool::ReadFiles), anywhere(CliTool::RunCommands)}),
        plan("C", "s", {})},
       "B would be able to:\n"
       "  read files anywhere on this computer\n"
       "  run any command on this computer\n"
       "The site sees what B answers, so it can learn what is in any file you can read.\n"
       "C would only be asked questions sent as text.\n"},
      {"commands and the web never disclose; their reach is not told",
       {plan("B", "s", {within(CliTool::RunCommands, {home({"x"})}), within(CliTool::UseWeb, {})})},
       "B would be able to:\n"
       "  run any command on this computer\n"
       "  use the web\n"},
      {"reading only in its own folder, or under it, discloses nothing",
       {plan("B", "s", {within(CliTool::ReadFiles, {workdir({})})}),
        plan("C", "s", {within(CliTool::ReadFiles, {workdir({"out"})})})},
       "B would be able to:\n"
       "  read files in:\n"
       "    its own folder\n"
       "C would be able to:\n"
       "  read files in:\n"
       "    workdir/out\n"},
      {"its own folder and a place outside: only the outside one is disclosed",
       {plan("B", "s", {within(CliTool::ReadFiles, {workdir({}), home({"notes"})})})},
       "B would be able to:\n"
       "  read files in:\n"
       "    its own folder\n"
       "    ~/notes\n"
       "The site sees what B answers, so it can learn what is in the files in ~/notes.\n"},
      {"reading anywhere and within places: any file; powers neither merged nor sorted",
       {plan("B", "s",
             {within(CliTool::ReadFiles, {root({"etc"})}), anywhere(CliTool::WriteFiles),
              anywhere(CliTool::ReadFiles)})},
       "B would be able to:\n"
       "  read files in:\n"
       "    /etc\n"
       "  create and change files anywhere on this computer\n"
       "  read files anywhere on this computer\n"
       "The site sees what B answers, so it can learn what is in any file you can read.\n"},
      {"a place's spaces that a broken line would lose are shown escaped",
       {plan("B", "s",
             {within(CliTool::ReadFiles, {home({"My Notes"}), home({"a   Allow it? "})})})},
       "B would be able to:\n"
       "  read files in:\n"
       "    ~/My Notes\n"
       "    ~/a\\u0020\\u0020\\u0020Allow it?\\u0020\n"
       "The site sees what B answers, so it can learn what is in the files in ~/My Notes, "
       "~/a\\u0020\\u0020\\u0020Allow it?\\u0020.\n"},
      {"writing alone discloses nothing",
       {plan("B", "s", {anywhere(CliTool::WriteFiles)})},
       "B would be able to:\n"
       "  create and change files anywhere on this computer\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(describePlans(c.plans), c.text) << c.what;
}

// local has no powers and agent may read ~/notes, so the texts cover both the one-sentence block
// and the full block with disclosure.
class SiteQuestionText : public ::testing::Test {
protected:
  Origin origin = *parseOrigin("https://app.example");
  GrantPlan local = plan("local", "reading", {});
  GrantPlan agent = plan("agent", "notes", {within(CliTool::ReadFiles, {home({"notes"})})});

  // The plans are derived from the outcomes, so the two lists cannot disagree. They are read from
  // q.outcomes because the parameter has already been moved from.
  SiteQuestion question(std::vector<PlanOutcome> outcomes,
                        std::optional<std::string> cannotSave = std::nullopt) const {
    SiteQuestion q{origin, std::move(outcomes), {}, std::move(cannotSave)};
    q.plans = usablePlans(q.outcomes);
    return q;
  }
  static PlanOutcome planned(const GrantPlan &p) { return PlanOutcome{p.planBackend, p}; }
  // An outcome that carries a reason in place of a plan, as for a backend that cannot be planned.
  static PlanOutcome refused(std::string name, std::string why) {
    return PlanOutcome{BackendLabel{std::move(name)}, std::unexpected(std::move(why))};
  }
};

TEST_F(SiteQuestionText, WholeTexts) {
  struct Case {
    std::string what;
    SiteQuestion question;
    std::string text;
  };
  const std::string head = "A site asks to use this gateway.\n"
                           "  site:     https://app.example\n";
  // Appears twice in the case where agent is named twice, as repeats are not merged.
  const std::string agentBlock =
      "agent would be able to:\n"
      "  read files in:\n"
      "    ~/notes\n"
      "The site sees what agent answers, so it can learn what is in the files in ~/notes.\n";
  // Closes the question in place of "Allow it?" when no plan is usable.
  const std::string noScope = "No scope gives what it asks, so it cannot be allowed as it "
                              "stands.\nAdd a scope that gives it?\n";
  // The parts come in a fixed order: site, backends, plan blocks, the "not possible" lines, the
  // saving note and the closing question. In the locked case, agent's grant spells out the
  // accepted profile, while local's has no "accepts" because its profile has no powers. Control
  // characters are escaped in both the name and the reason, but commas and parentheses are not.
  const std::vector<Case> cases{
      {"one usable plan, one backend that cannot be planned",
       question({refused("cloud", "there is no backend called cloud"), planned(local)}),
       head + "  backends: local (scope reading)\n"
              "local would only be asked questions sent as text.\n"
              "  not possible: cloud (there is no backend called cloud)\n"
              "Allow it?\n"},
      {"every backend planned, one named twice",
       question({planned(agent), planned(local), planned(agent)}),
       head + "  backends: agent (scope notes), local (scope reading), agent (scope notes)\n" +
           agentBlock + "local would only be asked questions sent as text.\n" + agentBlock +
           "Allow it?\n"},
      {"nothing can be planned: no backends line, the no-scope line",
       question({refused("a", "the configuration has no scopes"),
                 refused("a", "the configuration has no scopes")}),
       head +
           "  not possible: a (the configuration has no scopes)\n"
           "  not possible: a (the configuration has no scopes)\n" +
           noScope},
      {"nothing asked", question({}), head + noScope},
      {"nothing can be planned and the configuration is locked: no note",
       question({refused("x", "no scope gives what x can use (Read); define one")}, "it is locked"),
       head + "  not possible: x (no scope gives what x can use (Read); define one)\n" + noScope},
      {"locked, with plans: the note before the question",
       question({planned(agent), planned(local)}, "it is locked"),
       head + "  backends: agent (scope notes), local (scope reading)\n" + agentBlock +
           "local would only be asked questions sent as text.\n"
           "(the configuration cannot be written: it is locked, so nothing can be saved.\n"
           " To keep it, put this in the file's \"sites\":)\n"
           "{\n"
           "  \"origin\": \"https://app.example\",\n"
           "  \"grants\": [\n"
           "    {\n"
           "      \"backend\": \"agent\",\n"
           "      \"scope\": \"notes\",\n"
           "      \"accepts\": {\n"
           "        \"power\": [\n"
           "          {\n"
           "            \"in\": [\n"
           "              \"~/notes\"\n"
           "            ],\n"
           "            \"tool\": \"Read\"\n"
           "          }\n"
           "        ],\n"
           "        \"profile\": \"agent-1\",\n"
           "        \"version\": 3\n"
           "      }\n"
           "    },\n"
           "    {\n"
           "      \"backend\": \"local\",\n"
           "      \"scope\": \"reading\"\n"
           "    }\n"
           "  ]\n"
           "}\n"
           "Allow it?\n"},
      {"names with separators and parentheses stand as they are",
       question({planned(plan("a, b)", "c (d", {}))}),
       head + "  backends: a, b) (scope c (d)\n"
              "a, b) would only be asked questions sent as text.\n"
              "Allow it?\n"},
      {"a page-chosen name cannot forge a line or drive a terminal",
       question({refused("x\n  backends: local (scope reading)\x1b[2J",
                         "there is no backend called x\n  backends: local (scope "
                         "reading)\x1b[2J")}),
       head +
           "  not possible: x\\n  backends: local (scope reading)\\u001b[2J (there is no "
           "backend called x\\n  backends: local (scope reading)\\u001b[2J)\n" +
           noScope},
  };
  for (const Case &c : cases)
    EXPECT_EQ(siteQuestionText(c.question), c.text) << c.what;
}

// The reason from the file is set into the same sentence as "it is locked", and the note lists the
// usable plans as an entry to paste by hand.
TEST_F(SiteQuestionText, SavingNoteWithTheFilesReason) {
  EXPECT_EQ(closingLines(question({planned(local)}, "the file is read-only")),
            "(the configuration cannot be written: the file is read-only, so nothing can be "
            "saved.\n"
            " To keep it, put this in the file's \"sites\":)\n"
            "{\n"
            "  \"origin\": \"https://app.example\",\n"
            "  \"grants\": [\n"
            "    {\n"
            "      \"backend\": \"local\",\n"
            "      \"scope\": \"reading\"\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "Allow it?\n");
  // Without plans the "grants" key is left out, not written as an empty list, and the JSON itself
  // ends without a newline.
  EXPECT_EQ(siteEntryJson(origin, std::vector<GrantPlan>{}),
            "{\n  \"origin\": \"https://app.example\"\n}");
}

TEST_F(SiteQuestionText, QuestionValuesFromASnapshot) {
  State state;
  // A state without a configuration gives no question at all, which is different from a question
  // without usable plans.
  EXPECT_EQ(siteQuestion(state, origin, {BackendLabel{"local"}}, {}), std::nullopt);

  Config config;
  config.cfgBackends = {BackendSpec{
      BackendLabel{"local"},
      llm::ServerBackend{llm::ServerEndpoint{llm::Protocol::OllamaChat, "http://127.0.0.1:11434",
                                             std::nullopt, std::nullopt, std::nullopt}}}};
  config.cfgScopes[ScopeName{"reading"}] = Scope{{}, std::nullopt};
  // The state holds a copy. Later changes to config do not reach it until a new snapshot is
  // stored, as is done again for the locked case.
  state.stConfig = std::make_shared<const Config>(config);
  const std::vector<BackendLabel> asked{BackendLabel{"local"}, BackendLabel{"gone"}};
  // Builds the question anew from the given state and joins its one-letter keys into one string.
  // It dereferences the result, so the state must already have a configuration.
  const auto reasonAndKeys = [&](const State &s) {
    const auto q = siteQuestion(s, origin, asked, {});
    std::string keys;
    for (const Reply &r : siteReplies(*q))
      keys += r.replyKey;
    return std::pair{q->cannotSave, keys};
  };
  const auto q = siteQuestion(state, origin, asked, {});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->outcomes, planOutcomes(config, asked, {}));
  EXPECT_EQ(q->plans, usablePlans(q->outcomes));
  // No writability has been recorded yet, and that counts as savable: all four keys are offered.
  // The unknown backend "gone" does not prevent this, since one usable plan is enough.
  EXPECT_EQ(reasonAndKeys(state), std::pair(std::optional<std::string>(), std::string("radb")));
  state.stWritability = Writable{};
  EXPECT_EQ(reasonAndKeys(state), std::pair(std::optional<std::string>(), std::string("radb")));
  // An unwritable file removes the two saving answers, "a" and "b", and its reason is passed on
  // for the note.
  state.stWritability = Unwritable{"its directory is not writable"};
  EXPECT_EQ(
      reasonAndKeys(state),
      std::pair(std::optional<std::string>("its directory is not writable"), std::string("rd")));
  // The state is still Unwritable at this point, so the result shows that the lock's reason takes
  // precedence over the file's.
  config.cfgLocked = true;
  state.stConfig = std::make_shared<const Config>(config);
  EXPECT_EQ(reasonAndKeys(state),
            std::pair(std::optional<std::string>("it is locked"), std::string("rd")));
}

// A single sentence without a closing newline, unlike the question texts. The origin keeps its
// port.
TEST(SiteTexts, UnconfiguredNotice) {
  EXPECT_EQ(unconfiguredNotice(*parseOrigin("http://localhost:8080")),
            "A site asks, but no configuration is loaded: http://localhost:8080");
}

} // namespace
} // namespace gateway::prompt
