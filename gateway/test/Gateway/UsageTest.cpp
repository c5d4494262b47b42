/*
 * Checks siteUsage, which folds events into a count of admissions and the latest admission time
 * for each origin, and mergeUsage, which joins two such records. One list of events is tried in
 * three orders and must give the same map each time.
 */
#include "Gateway/Usage.hpp"

#include "Decider/Fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace gateway {
namespace {

using namespace fixture;

Event admitted(const Origin &site, UtcTime time) {
  return RequestAdmitted{time, site, label("ollama"), ScopeName{"strict"}, {}};
}

TEST(SiteUsage, CountsAdmissionsAndTheLatest) {
  EXPECT_TRUE(siteUsage({}).empty());
  const UtcTime nextDay = utcTime(2026, 3, 2, 1, 0, 0);
  std::vector<Event> events = {
      admitted(siteA, at(10)),
      RequestRefused{at(12), siteC, label("x"), Refusal::Blocked},
      RequestFinished{at(12), siteC, label("x"), Answered{}, 1, 1, 1},
      Summarized{at(1), at(23), EventClass::Usage, 40},
      admitted(siteB, at(23)),
      admitted(siteA, at(9)),
      admitted(origin("https://A.TEST"), at(9)), // normalised when read: the same site
      admitted(origin("http://a.test"), at(9)),
      admitted(siteB, nextDay),
      admitted(siteA, at(11)),
      admitted(siteA, at(11)),
  };
  const std::map<Origin, Usage> expected = {
      {siteA, Usage{at(11), 5}},
      {siteB, Usage{nextDay, 2}},
      {origin("http://a.test"), Usage{at(9), 1}},
  };
  EXPECT_EQ(siteUsage(events), expected);
  // The order of the events does not matter.
  std::ranges::reverse(events);
  EXPECT_EQ(siteUsage(events), expected);
  std::ranges::rotate(events, events.begin() + 4);
  EXPECT_EQ(siteUsage(events), expected);
}

TEST(SiteUsage, MergeAndText) {
  // The counts add up, and the later time wins on whichever side it stands.
  EXPECT_EQ(mergeUsage(Usage{at(9), 2}, Usage{at(8), 3}), (Usage{at(9), 5}));
  EXPECT_EQ(mergeUsage(Usage{at(8), 1}, Usage{at(9), 1}), (Usage{at(9), 2}));
  // The last argument counts picoseconds: 250,000,000,000 of them are the .25 shown.
  EXPECT_EQ(llm::show(Usage{at(9, 5, 7, 250'000'000'000), 3}),
            "Usage {usageLastUsed = 2026-03-01 09:05:07.25 UTC, usageRequests = 3}");
}

} // namespace
} // namespace gateway
