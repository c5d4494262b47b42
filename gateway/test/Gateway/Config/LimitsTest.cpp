#include "Gateway/Config/Limits.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace gateway {
namespace {

Duration ps(std::int64_t n) { return Duration::fromPicoseconds(n); }
Duration seconds(std::int64_t n) { return Duration::fromSeconds(n); }

TEST(LimitsTest, ConstantsAreTheExactProducts) {
  Duration minute = seconds(60);
  Duration hour = minute.times(seconds(60));
  EXPECT_EQ(maximumLimits.askTtl, hour);
  EXPECT_EQ(oneDay, hour.times(seconds(24)));
  EXPECT_EQ(maximumLimits.pendingTtl, oneDay);
  EXPECT_EQ(fiveMinutes, minute.times(seconds(5)));
  EXPECT_EQ(maximumLimits.screenTimeout, fiveMinutes);
  EXPECT_EQ(defaultLimits.askTtl, minute.times(seconds(2)));
  EXPECT_EQ(defaultLimits.pendingTtl, minute.times(seconds(15)));
  EXPECT_EQ(oneMillisecond, Duration::fromFraction(1, 1000));
}

TEST(LimitsTest, EffectiveLimitsTakeTheConfiguredValueClampedIntoRange) {
  EXPECT_EQ(effectiveLimits(defaultLimits, emptyPartialLimits), defaultLimits);

  struct Case {
    const char *name;
    PartialLimits configured;
    std::function<bool(const Limits &)> holds;
  } cases[] = {
      {"ask 0 s", PartialLimits{.setAsk = seconds(0)},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask -30 s", PartialLimits{.setAsk = seconds(-30)},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask 0.0009999 s", PartialLimits{.setAsk = ps(999'900'000)},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask at the lower bound", PartialLimits{.setAsk = oneMillisecond},
       [](auto &l) { return l.askTtl == oneMillisecond; }},
      {"ask 3600 s", PartialLimits{.setAsk = seconds(3600)},
       [](auto &l) { return l.askTtl == seconds(3600); }},
      {"ask one picosecond over", PartialLimits{.setAsk = seconds(3600) + ps(1)},
       [](auto &l) { return l.askTtl == seconds(3600); }},
      {"ask 7200 s", PartialLimits{.setAsk = seconds(7200)},
       [](auto &l) { return l.askTtl == seconds(3600); }},
      {"waiting 0", PartialLimits{.setWaiting = 0}, [](auto &l) { return l.maxPending == 1; }},
      {"waiting 100", PartialLimits{.setWaiting = 100},
       [](auto &l) { return l.maxPending == 100; }},
      {"waiting 101", PartialLimits{.setWaiting = 101},
       [](auto &l) { return l.maxPending == 100; }},
      {"discovery 10^9 s", PartialLimits{.setDiscovery = seconds(1'000'000'000)},
       [](auto &l) { return l.discoveryTimeout == seconds(60); }},
      {"body 1", PartialLimits{.setBody = 1}, [](auto &l) { return l.maxBody == 1; }},
  };
  for (const auto &c : cases)
    EXPECT_TRUE(c.holds(effectiveLimits(defaultLimits, c.configured))) << c.name;

  Limits screen = defaultLimits;
  screen.screenTimeout = seconds(300);
  EXPECT_EQ(effectiveLimits(defaultLimits, {.setScreenSeconds = seconds(600)}), screen);
}

TEST(LimitsTest, EffectiveLimitsClampTheBaseToo) {
  Limits base = defaultLimits;
  base.maxBody = 0;
  base.logLines = 1'000'000;
  base.pendingTtl = -seconds(1'000'000'000);
  Limits expected = defaultLimits;
  expected.maxBody = 1;
  expected.logLines = 100'000;
  expected.pendingTtl = oneMillisecond;
  EXPECT_EQ(effectiveLimits(base, emptyPartialLimits), expected);
  EXPECT_EQ(effectiveLimits(maximumLimits, emptyPartialLimits), maximumLimits);
}

TEST(LimitsTest, ASetFieldNeverEqualsAnUnsetOne) {
  EXPECT_NE(PartialLimits{.setWaiting = 5}, emptyPartialLimits);
  EXPECT_EQ(PartialLimits{.setAsk = ps(1'500'000'000'000)},
            PartialLimits{.setAsk = *Duration::fromDecimal(false, "1500", -3)});
  EXPECT_NE(PartialLimits{.setAsk = seconds(1)}, PartialLimits{.setAsk = seconds(1) + ps(1)});
  Limits other = defaultLimits;
  other.discoveryTimeout = other.discoveryTimeout + ps(1);
  EXPECT_NE(other, defaultLimits);
}

TEST(LimitsTest, CombiningTakesTheFirstSetValue) {
  PartialLimits left{.setAsk = seconds(1), .setBody = 7};
  PartialLimits right{.setAsk = seconds(2), .setPending = seconds(3)};
  EXPECT_EQ(combinePartialLimits(left, right),
            (PartialLimits{.setAsk = seconds(1), .setPending = seconds(3), .setBody = 7}));
  EXPECT_EQ(combinePartialLimits(PartialLimits{}, right), right);
  EXPECT_EQ(combinePartialLimits(left, emptyPartialLimits), left);

  std::vector<PartialLimits> list{PartialLimits{.setBody = 1}, {.setBody = 2}, {.setBody = 3}};
  EXPECT_EQ(combinePartialLimits(list), PartialLimits{.setBody = 1});
  EXPECT_EQ(combinePartialLimits(std::span<const PartialLimits>{}), emptyPartialLimits);
}

TEST(LimitsTest, MicrosecondsRoundHalfToEven) {
  struct Case {
    Duration duration;
    std::int64_t microseconds;
  } cases[] = {
      {ps(1'500'000'000'000), 1'500'000},
      {ps(2'500'000), 2},
      {ps(3'500'000), 4},
      {ps(-2'500'000), -2},
      {ps(-3'500'000), -4},
      {ps(-2'500'001), -3},
      {ps(1'499'999), 1},
      {seconds(330), 330'000'000},
      // Past 64 bits of picoseconds the exact route gives the same rounding.
      {seconds(100'000'000) + ps(2'500'000), 100'000'000'000'002},
      {seconds(100'000'000) + ps(3'500'000), 100'000'000'000'004},
  };
  for (const auto &c : cases)
    EXPECT_EQ(microsecondsOf(c.duration), c.microseconds) << durationText(c.duration);
  EXPECT_EQ(microsecondsOf(seconds(std::numeric_limits<std::int64_t>::max())),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(microsecondsOf(-seconds(std::numeric_limits<std::int64_t>::max())),
            std::numeric_limits<std::int64_t>::min());
}

TEST(LimitsTest, WaitAllowanceAddsThirtySecondsToTheLongerWait) {
  EXPECT_EQ(waitAllowance(defaultLimits), seconds(45));
  EXPECT_EQ(waitAllowance(maximumLimits), seconds(330));
  Limits discoveryLonger = defaultLimits;
  discoveryLonger.discoveryTimeout = seconds(20);
  EXPECT_EQ(waitAllowance(discoveryLonger), seconds(50));
}

TEST(LimitsTest, CheckNamesTheFirstLimitOutOfRange) {
  struct Case {
    PartialLimits limits;
    std::string_view sentence;
  } cases[] = {
      {PartialLimits{.setWaiting = 0}, "limits: maxPending is 0, and may be from 1 to 100"},
      {PartialLimits{.setWaiting = 101}, "limits: maxPending is 101, and may be from 1 to 100"},
      {PartialLimits{.setBody = 67108865},
       "limits: maxBodyBytes is 67108865, and may be from 1 to 67108864"},
      {PartialLimits{.setScreenCharacters = 1000001},
       "limits: screenCharacters is 1000001, and may be from 1 to 1000000"},
      {PartialLimits{.setAsk = seconds(7200)},
       "limits: askSeconds is 7200s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setAsk = ps(500'000'000)},
       "limits: askSeconds is 0.0005s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setAsk = oneMillisecond - ps(1)},
       "limits: askSeconds is 0.000999999999s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setScreenSeconds = seconds(0)},
       "limits: screenSeconds is 0s, and may be from 0.001s to 300s"},
      {PartialLimits{.setDiscovery = ps(60'500'000'000'000)},
       "limits: discoverySeconds is 60.5s, and may be from 0.001s to 60s"},
      {PartialLimits{.setAsk = seconds(3600) + ps(1)},
       "limits: askSeconds is 3600.000000000001s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setLogLines = -5}, "limits: logLines is -5, and may be from 1 to 100000"},
      {PartialLimits{.setLogLines = std::numeric_limits<std::int64_t>::min()},
       "limits: logLines is -9223372036854775808, and may be from 1 to 100000"},
      {PartialLimits{.setPending = -ps(1'500'000'000'000)},
       "limits: pendingSeconds is -1.5s, and may be from 0.001s to 86400s"},
      {PartialLimits{.setPending = seconds(86401)},
       "limits: pendingSeconds is 86401s, and may be from 0.001s to 86400s"},
      // Only the earliest in field order, however many there are.
      {PartialLimits{.setWaiting = 0, .setLogLines = 0},
       "limits: maxPending is 0, and may be from 1 to 100"},
      {PartialLimits{.setAsk = seconds(0), .setWaiting = 0},
       "limits: askSeconds is 0s, and may be from 0.001s to 3600s"},
      {PartialLimits{.setScreenSeconds = seconds(10), .setLogLines = 0},
       "limits: logLines is 0, and may be from 1 to 100000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkLimits(c.limits), c.sentence);
}

TEST(LimitsTest, CheckPassesEveryValueWithinItsBounds) {
  PartialLimits lowest{oneMillisecond, oneMillisecond, 1, 1, 1, oneMillisecond, oneMillisecond, 1};
  const Limits &m = maximumLimits;
  PartialLimits highest{m.askTtl,      m.pendingTtl,    m.maxPending,       m.maxBody,
                        m.screenLimit, m.screenTimeout, m.discoveryTimeout, m.logLines};
  EXPECT_EQ(checkLimits(emptyPartialLimits), std::nullopt);
  EXPECT_EQ(checkLimits(lowest), std::nullopt);
  EXPECT_EQ(checkLimits(highest), std::nullopt);
  EXPECT_EQ(checkLimits({.setWaiting = 5}), std::nullopt);
}

} // namespace
} // namespace gateway
