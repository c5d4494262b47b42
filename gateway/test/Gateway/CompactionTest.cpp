/*
 * Checks how a history is thinned by retention rules, from the parts up to whole runs. Small
 * builders make events on days of March 2026, and `now` is noon on the 10th, so a rule of 3 days
 * covers the events of the 2nd but not those of the 9th. The tests go from merging summaries and
 * sorting events into classes, through `compact` on a mixed history and the exact cutoff, to the
 * events that must survive every rule because the current run depends on them. Results are
 * compared as whole lists, so position matters as much as content.
 */
#include "Gateway/Compaction.hpp"

#include "Event/Samples.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

using samples::origin;

const Origin site = origin("http://localhost:3000");

// The hour defaults to noon, which leaves room to step a picosecond back without leaving the day.
UtcTime day(unsigned d, unsigned h = 12, unsigned m = 0, std::int64_t ps = 0) {
  return utcTime(2026, 3, d, h, m, 0, ps);
}
const UtcTime now = day(10);

Retention rules(std::initializer_list<std::pair<const EventClass, After>> r) { return {r}; }

Event refused(UtcTime at) {
  return RequestRefused{at, site, BackendLabel{"claude"}, Refusal::NotGranted};
}
Event admitted(UtcTime at) {
  return RequestAdmitted{at, site, BackendLabel{"claude"}, ScopeName{"strict"},
                         llm::ProfileRef{"server", 1, {}}};
}
Event finished(UtcTime at) {
  return RequestFinished{at, site, BackendLabel{"claude"}, Answered{}, 1, 2, 3};
}
Event attempt(UtcTime at) { return AttemptRefused{at, NoOrigin{}}; }
// The ref is what links a question to a later `AskAnswered`, so tests with several questions must
// give each its own.
Event judged(UtcTime at, Ruling ruling = Ruling::Allowed, std::string ref = "r-1") {
  Screening s = samples::screening();
  s.screeningRef = Ref{std::move(ref)};
  return RequestJudged{at, site, BackendLabel{"claude"}, ruling, s};
}
Event summary(UtcTime from, UtcTime to, EventClass cls, std::int64_t count) {
  return Summarized{from, to, cls, count};
}

// Merging takes the earliest start, the latest end and the sum of the counts, whichever side comes
// first: 1 and 4 give 5, from 9:00 to 10:00.
TEST(CompactionSummaries, CombineKeysAndClasses) {
  const Summary a{day(1, 10), day(1, 10), 1}, b{day(1, 9), day(1, 9, 30), 4};
  EXPECT_EQ(combineSummaries(a, b), (Summary{day(1, 9), day(1, 10), 5}));
  EXPECT_EQ(combineSummaries(b, a), (Summary{day(1, 9), day(1, 10), 5}));
  // Merging a summary with itself doubles the count, so no event may be fed in twice.
  EXPECT_EQ(combineSummaries(a, a), (Summary{day(1, 10), day(1, 10), 2}));

  // Keys sort by class before day: day 100 of the attempts comes before day 1 of the refusals.
  EXPECT_LT((SummaryKey{EventClass::Attempts, 100}), (SummaryKey{EventClass::Refusals, 1}));
  EXPECT_LT((SummaryKey{EventClass::Usage, 1}), (SummaryKey{EventClass::Usage, 2}));
  // Two minutes apart, but across midnight, so the events fall into different daily groups.
  EXPECT_EQ(eventDay(refused(day(1, 23, 59))) + 1, eventDay(refused(day(2, 0, 1))));

  // A summary belongs to the class it counts, which lets later rules reach it. A judged request
  // has no class here, although `Conversations` rules do act on it.
  const std::pair<Event, std::optional<EventClass>> classes[] = {
      {admitted(now), EventClass::Usage},
      {finished(now), EventClass::Usage},
      {refused(now), EventClass::Refusals},
      {attempt(now), EventClass::Attempts},
      {summary(now, now, EventClass::Usage, 2), EventClass::Usage},
      {judged(now), std::nullopt},
      {GatewayStarted{now, std::nullopt}, std::nullopt},
      {AccessLapsed{now, site}, std::nullopt},
  };
  for (const auto &[event, cls] : classes)
    EXPECT_EQ(retentionClass(event), cls) << eventText(event);

  // Two marks share a key with others between them: 7 and 2 become 9, spanning 8:00 to 13:00.
  // `Gone` and `Kept` add nothing.
  const std::vector<Mark> marks = {Counted{{EventClass::Refusals, 5}, {day(1, 8), day(1, 9), 7}},
                                   Gone{}, Kept{refused(now)},
                                   Counted{{EventClass::Refusals, 5}, {day(1, 12), day(1, 13), 2}}};
  EXPECT_EQ(summariesOf(marks),
            (SummaryMap{{{EventClass::Refusals, 5}, {day(1, 8), day(1, 13), 9}}}));
  EXPECT_TRUE(summariesOf({Gone{}, Kept{refused(now)}}).empty());
}

TEST(Compaction, ByRetentionRules) {
  // The list is deliberately not in time order: the refusal of 14:00 on the 2nd stands after an
  // attempt of the 3rd. Grouping must go by each event's own time and not by its neighbours.
  const std::vector<Event> history = {
      GatewayStarted{day(1, 8), programBuild()},
      refused(day(2, 9)),
      judged(day(2, 10)),
      admitted(day(2, 11)),
      refused(day(2, 12)),
      finished(day(2, 13)),
      attempt(day(2, 23, 59)),
      attempt(day(3, 0, 1)),
      refused(day(2, 14)),
      refused(day(9, 12)), // not due under 3 days
      judged(day(9, 12)),
  };
  const Event stripped = eventWithoutText(history[2]);
  struct Case {
    Retention rules;
    std::vector<Event> expected;
  };
  // A summary takes the place of the first event it covers. The refusals at 9:00, 12:00 and 14:00
  // become one summary of 3 at index 1, and the one on the 9th stays. The two attempts lie on
  // either side of midnight, so they give two summaries of 1. Stripping text leaves refusals and
  // attempts as they are, and for conversations it is the only action that alters a judged
  // request.
  const Case cases[] = {
      {{}, history},
      {rules({{EventClass::Refusals, {3, Coarsening::Summarize}}}),
       {history[0], summary(day(2, 9), day(2, 14), EventClass::Refusals, 3), history[2], history[3],
        history[5], history[6], history[7], history[9], history[10]}},
      {rules({{EventClass::Refusals, {3, Coarsening::Drop}}}),
       {history[0], history[2], history[3], history[5], history[6], history[7], history[9],
        history[10]}},
      {rules({{EventClass::Refusals, {3, Coarsening::StripText}},
              {EventClass::Attempts, {3, Coarsening::StripText}}}),
       history},
      {rules({{EventClass::Attempts, {0, Coarsening::Summarize}}}),
       {history[0], history[1], history[2], history[3], history[4], history[5],
        summary(day(2, 23, 59), day(2, 23, 59), EventClass::Attempts, 1),
        summary(day(3, 0, 1), day(3, 0, 1), EventClass::Attempts, 1), history[8], history[9],
        history[10]}},
      {rules({{EventClass::Usage, {3, Coarsening::Drop}}}),
       {history[0], history[1], history[2], history[4], history[6], history[7], history[8],
        history[9], history[10]}},
      {rules({{EventClass::Usage, {3, Coarsening::Summarize}}}),
       {history[0], history[1], history[2], summary(day(2, 11), day(2, 13), EventClass::Usage, 2),
        history[4], history[6], history[7], history[8], history[9], history[10]}},
      {rules({{EventClass::Conversations, {3, Coarsening::StripText}}}),
       {history[0], history[1], stripped, history[3], history[4], history[5], history[6],
        history[7], history[8], history[9], history[10]}},
      {rules({{EventClass::Conversations, {3, Coarsening::Summarize}}}), history},
      {rules({{EventClass::Conversations, {3, Coarsening::Drop}}}), history},
  };
  for (const auto &[r, expected] : cases) {
    const auto out = compact(now, r, history);
    EXPECT_EQ(out, expected) << llm::show(r);
    // Compacting the result again under the same rules must change nothing, so repeated runs
    // cannot inflate a count or move a summary.
    EXPECT_EQ(compact(now, r, out), out) << "again: " << llm::show(r);
  }
  EXPECT_TRUE(compact(now, rules({{EventClass::Usage, {0, Coarsening::Drop}}}), {}).empty());
}

// An event exactly at the cutoff stays, and one a single picosecond older is due.
TEST(Compaction, TheCutoffIsExactAndStrict) {
  const UtcTime cutoff = daysBefore(now, 3);
  const Retention drop = rules({{EventClass::Refusals, {3, Coarsening::Drop}}});
  EXPECT_EQ(compact(now, drop, {refused(cutoff)}).size(), 1u);
  const UtcTime earlier{cutoff.day, cutoff.picoseconds - 1};
  EXPECT_TRUE(compact(now, drop, {refused(earlier)}).empty());
  EXPECT_EQ(dueAction(now, drop, EventClass::Refusals, refused(earlier)), Coarsening::Drop);
  // A class without a rule is never due, however old the event.
  EXPECT_EQ(dueAction(now, drop, EventClass::Usage, admitted(earlier)), std::nullopt);
  // With 0 days everything older than now is due.
  EXPECT_TRUE(compact(now, rules({{EventClass::Refusals, {0, Coarsening::Drop}}}),
                      {refused({now.day, now.picoseconds - 1})})
                  .empty());
}

TEST(Compaction, RulesThatKeepEverythingCanChangeNoHistory) {
  // A rule that keeps what it covers changes nothing; the conversations' rule always may (a
  // summary read back under that class included).
  const std::pair<Retention, bool> cases[] = {
      {rules({}), false},
      {rules({{EventClass::Usage, {1, Coarsening::StripText}},
              {EventClass::Attempts, {1, Coarsening::StripText}}}),
       false},
      {rules({{EventClass::Refusals, {1, Coarsening::Drop}}}), true},
      {rules({{EventClass::Usage, {1, Coarsening::Summarize}}}), true},
      {rules({{EventClass::Conversations, {1, Coarsening::StripText}}}), true},
      {rules({{EventClass::Conversations, {1, Coarsening::Drop}}}), true},
  };
  // The compactor has seen no event yet, so true means only that some history could change.
  // Dropping conversations answers true although the mixed history above comes out of that rule
  // unchanged.
  for (const auto &[r, may] : cases)
    EXPECT_EQ(Compactor(now, r).mayChangeAny(), may) << llm::show(r);
}

TEST(Compaction, ALaterCompactionMergesIntoTheDaysSummary) {
  const Retention summarize = rules({{EventClass::Refusals, {3, Coarsening::Summarize}}});
  // The old summary of 7 absorbs the two later refusals, giving 9 from 8:00 to 13:00. It keeps its
  // place before the lapsed access.
  const std::vector<Event> history = {summary(day(2, 8), day(2, 9), EventClass::Refusals, 7),
                                      AccessLapsed{day(2, 10), site}, refused(day(2, 12)),
                                      refused(day(2, 13))};
  EXPECT_EQ(
      compact(now, summarize, history),
      (std::vector<Event>{summary(day(2, 8), day(2, 13), EventClass::Refusals, 9), history[1]}));
  // A summary alone in its group comes back identical, in its place.
  const std::vector<Event> alone = {history[1], history[0]};
  EXPECT_EQ(compact(now, summarize, alone), alone);
  // Summaries age like the events they stand for: a rule that drops refusals drops their summary
  // too.
  EXPECT_TRUE(
      compact(now, rules({{EventClass::Refusals, {3, Coarsening::Drop}}}), {history[0]}).empty());
}

TEST(Compaction, KeepsWhatTheRunningGatewayStandsOn) {
  Config before = samples::smallConfig();
  Config inForce = samples::smallConfig();
  // The port is the only difference between the two configurations, and it lets the last check
  // tell which one is in force.
  inForce.cfgPort = 9000;
  const Grant grant{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt};
  const std::vector<Event> history = {
      ConfigLoaded{day(1), BuiltIn{}, before},
      judged(day(1, 13), Ruling::Asked, "r-old"), // an earlier run's question
      GatewayStarted{day(2), programBuild()},
      ConfigLoaded{day(2, 12, 1), FromFile{"/c.json"}, inForce},
      AccessGranted{day(2, 13), site, grant, Lasting::ThisRun},
      AccessRequested{day(2, 14), site, {BackendLabel{"claude"}}, {}},
      judged(day(2, 15), Ruling::Asked, "r-waits"),
      judged(day(2, 16), Ruling::Asked, "r-answered"),
      AskAnswered{day(2, 17), site, Ref{"r-answered"}, AskAnswer::AskAllowed},
      refused(day(2, 18)),
  };
  // The harshest rules possible: every class is dropped at 0 days. Conversations are stripped
  // instead, because dropping would leave judged requests untouched and hide which ones are
  // protected.
  Retention everything;
  for (EventClass cls : allEventClasses)
    everything.retentionRules[cls] = After{0, Coarsening::Drop};
  everything.retentionRules[EventClass::Conversations] = After{0, Coarsening::StripText};
  const auto out = compact(now, everything, history);
  // Only the final refusal disappears. The question "r-waits" keeps its text because it is still
  // unanswered in this run. "r-old" was asked before the last start and "r-answered" has its
  // answer, so both lose theirs. The grant for this run and the open access request stay.
  const std::vector<Event> expected = {
      history[0], eventWithoutText(history[1]), history[2], history[3], history[4], history[5],
      history[6], eventWithoutText(history[7]), history[8]};
  EXPECT_EQ(out, expected);
  // The configuration in force is still the last one loaded.
  const ConfigLoaded *last = nullptr;
  // Walks to the end without stopping, since a later load replaces an earlier one.
  for (const Event &e : out)
    if (const auto *c = std::get_if<ConfigLoaded>(&e))
      last = c;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last->config, inForce);
}

} // namespace
} // namespace gateway
