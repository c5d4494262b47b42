#include "Gateway/Runner/Publisher.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {
namespace {

Origin originOf(std::string_view text) { return *parseOrigin(text); }

TEST(EventHubTest, APublishReachesAndWakesOnlyTheSubscribersItConcerns) {
  EventHub hub;
  const Origin a = originOf("https://a.test"), b = originOf("https://b.test");
  std::map<std::string, int> wakes;
  const auto counting = [&](std::string name) { return [&wakes, name] { ++wakes[name]; }; };
  Subscription all = hub.subscribe(counting("all"));
  Subscription siteA = hub.subscribe(EventFilter::site(a), counting("siteA"));
  Subscription siteB = hub.subscribe(EventFilter::site(b), counting("siteB"));
  Subscription ref1 = hub.subscribe(EventFilter::ref(Ref{"r-1"}), counting("ref1"));
  Subscription ref2 = hub.subscribe(EventFilter::ref(Ref{"r-2"}), counting("ref2"));

  const UtcTime at{};
  hub.publish({AccessLapsed{at, a}, AskAnswered{at, a, Ref{"r-1"}, AskAnswer::AskDenied}});
  EXPECT_EQ(wakes, (std::map<std::string, int>{{"all", 1}, {"siteA", 1}, {"ref1", 1}}));
  // A refused attempt that names no origin concerns no site; one with no origin at all (the
  // gateway's start, a configuration) may change any site's standing.
  hub.publish({AttemptRefused{at, NoOrigin{}}});
  hub.publish({AttemptRefused{at, FromOrigin{b}}});
  hub.publish({GatewayStarted{at, std::nullopt}});
  EXPECT_EQ(wakes,
            (std::map<std::string, int>{{"all", 4}, {"siteA", 2}, {"siteB", 2}, {"ref1", 1}}));

  const auto kinds = [](Subscription &s) {
    std::vector<std::string> out;
    while (SharedEvent e = s.tryNext())
      out.emplace_back(kindWord(eventKind(*e)));
    return out;
  };
  EXPECT_EQ(kinds(all).size(), 5u);
  EXPECT_EQ(kinds(siteA),
            (std::vector<std::string>{"access-lapsed", "ask-answered", "gateway-started"}));
  EXPECT_EQ(kinds(siteB), (std::vector<std::string>{"attempt-refused", "gateway-started"}));
  EXPECT_EQ(kinds(ref1), std::vector<std::string>{"ask-answered"});
  EXPECT_TRUE(kinds(ref2).empty());

  // The person hears of a site's request for access and of judgements other than a plain
  // allow, and of nothing else.
  Subscription person = hub.subscribe(EventFilter::person(), counting("person"));
  const auto judged = [&](Ruling ruling) {
    return RequestJudged{at, a, BackendLabel{"m"}, ruling,
                         Screening{Ref{"r-3"}, ScopeName{"s"}, std::nullopt, {}, {}}};
  };
  const std::vector<Event> question{RequestAdmitted{at, a, BackendLabel{"m"}, ScopeName{"s"}, {}},
                                    judged(Ruling::Allowed),
                                    RequestFinished{at, a, BackendLabel{"m"}, Answered{}, 1, 1, 1}};
  hub.publish(question);
  EXPECT_EQ(wakes["person"], 0);
  hub.publish({AccessRequested{at, b, {BackendLabel{"m"}}, {}}, judged(Ruling::Asked),
               judged(Ruling::Warned), judged(Ruling::Allowed)});
  EXPECT_EQ(wakes["person"], 1);
  EXPECT_EQ(kinds(person),
            (std::vector<std::string>{"access-requested", "request-asked", "request-warned"}));
  for (const Event &e : question)
    EXPECT_FALSE(eventMatches(EventFilter::person(), e));
  EXPECT_TRUE(eventMatches(EventFilter::person(), judged(Ruling::Flagged)));

  // A dropped subscription is gone from the hub: nothing reaches or wakes it any more.
  const int siteAWakes = wakes["siteA"], allWakes = wakes["all"];
  siteA = Subscription{};
  hub.publish({AccessLapsed{at, a}});
  EXPECT_EQ(wakes["siteA"], siteAWakes);
  EXPECT_EQ(wakes["all"], allWakes + 1);
}

} // namespace
} // namespace gateway
