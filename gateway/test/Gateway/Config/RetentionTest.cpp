#include "Gateway/Config/Retention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace gateway {
namespace {

using enum EventClass;
using enum Coarsening;

Retention rules(std::initializer_list<std::pair<const EventClass, After>> entries) {
  return Retention{std::map<EventClass, After>(entries)};
}

TEST(RetentionValues, OrderAndEnumeration) {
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
  EXPECT_EQ(enumRange(Refusals, Attempts), std::vector<EventClass>{});
  EXPECT_EQ(enumRange(Attempts, Attempts), std::vector{Attempts});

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
  for (const auto &c : cases) {
    EXPECT_EQ(equalRetention(c.a, c.b), c.equal) << showRetention(c.a);
    EXPECT_EQ(equalRetention(c.b, c.a), c.equal) << showRetention(c.a);
  }
}

TEST(RetentionValues, TextForms) {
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
  EXPECT_EQ(llm::showArg(Usage), "Usage");
  EXPECT_EQ(llm::showArg(Summarize), "Summarize");
  EXPECT_EQ(llm::show(std::vector{StripText, Drop}), "[StripText,Drop]");
  EXPECT_EQ(showEventClass(Refusals), "Refusals");
}

TEST(RetentionCheck, EverySentence) {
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
  for (const auto &c : cases)
    EXPECT_EQ(checkRetention(rules({{c.cls, c.rule}})), c.sentence);
}

TEST(RetentionCheck, FirstProblemWins) {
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
    const auto passes =
        checkRetentionActions(c.retention).or_else([&] { return checkRetentionDays(c.retention); });
    EXPECT_EQ(passes, c.sentence);
  }
}

} // namespace
} // namespace gateway
