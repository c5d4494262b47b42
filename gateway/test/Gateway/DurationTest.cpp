/*
 * Checks that a Duration keeps an exact count of picoseconds however far it goes past 64 bits, and
 * that anything finer than a picosecond is rounded down. Small helpers build the inputs; results
 * come back as digit strings, as seconds text or by comparison. The tables run in loops of EXPECT
 * checks, so one failing row does not hide those after it.
 */
#include "Gateway/Duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace gateway {
namespace {

Duration ps(std::int64_t n) { return Duration::fromPicoseconds(n); }
Duration seconds(std::int64_t n) { return Duration::fromSeconds(n); }

// A refused input is recorded as a failure and replaced by a default Duration, so the calling loop
// goes on instead of reading an empty result.
Duration decimal(bool negative, std::string_view digits, std::int64_t exponent) {
  auto d = Duration::fromDecimal(negative, digits, exponent);
  EXPECT_TRUE(d) << digits << "e" << exponent;
  return d.value_or(Duration());
}

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// The picosecond count is digits times 10^(exponent + 12). For "15" and -13 that is 1.5, which
// goes down to 1, or to -2 when negative. However tiny a negative value is, it gives -1 and not 0.
TEST(DurationTest, FromDecimalRoundsTowardNegativeInfinity) {
  struct Case {
    bool negative;
    std::string_view digits;
    std::int64_t exponent;
    // Kept as text because some rows do not fit an int64.
    std::string_view picoseconds;
  } cases[] = {
      {false, "15", -1, "1500000000000"},
      {false, "1500", -3, "1500000000000"}, // 1.500 s is 1.5 s
      {false, "1", -1, "100000000000"},     // 0.1 s exactly
      {false, "15", -13, "1"},              // 0.0000000000015 s
      {true, "15", -13, "-2"},
      {true, "10", -13, "-1"}, // no fraction dropped: no step down
      {false, "1", -1024, "0"},
      {true, "1", -1024, "-1"},
      {false, "000", 7, "0"},
      {true, "0", 0, "0"},
      {false, "007", 0, "7000000000000"},
      // Past 64 bits, where the digits are kept as read.
      {false, "9223372036854775808", -12, "9223372036854775808"},
      {true, "9223372036854775809", -12, "-9223372036854775809"},
      {true, "92233720368547758091", -13, "-9223372036854775810"},
      {false, "00092233720368547758091", -13, "9223372036854775809"},
      {true, "25", 7, "-250000000000000000000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(decimal(c.negative, c.digits, c.exponent).picosecondDigits(), c.picoseconds)
        << (c.negative ? "-" : "") << c.digits << "e" << c.exponent;
}

TEST(DurationTest, FromDecimalKeepsEveryDigitUpToTheExponentBound) {
  Duration d = decimal(false, "15", 1024);
  // 1024 + 12 = 1036 zeros in picoseconds; the text counts seconds and so has 1024.
  EXPECT_EQ(d.picosecondDigits(), "15" + std::string(1036, '0'));
  EXPECT_EQ(durationText(d), "15" + std::string(1024, '0') + "s");
  // 1024 is the last exponent accepted. Digits must be present and hold no point, whose place the
  // exponent gives.
  EXPECT_FALSE(Duration::fromDecimal(false, "1", 1025));
  EXPECT_FALSE(Duration::fromDecimal(false, "", 0));
  EXPECT_FALSE(Duration::fromDecimal(false, "1.5", 0));
}

TEST(DurationTest, BigAndSmallValuesCompareAndCombineExactly) {
  Duration justOver = ps(int64Max) + ps(1);
  EXPECT_FALSE(justOver.picoseconds());
  EXPECT_EQ(justOver.picosecondDigits(), "9223372036854775808");
  EXPECT_GT(justOver, ps(int64Max));
  // 2^63 does not fit an int64 but -2^63 does, so negation alone can cross the limit.
  EXPECT_EQ(-justOver, ps(int64Min));
  EXPECT_LT(-justOver - ps(1), ps(int64Min));
  EXPECT_EQ(-justOver - ps(1) + ps(1), ps(int64Min));
  // Back within 64 bits the value is held inline again, so it equals the inline one.
  EXPECT_EQ((justOver - ps(1)).picoseconds(), int64Max);
  EXPECT_EQ(ps(int64Min) - ps(1) + ps(1), ps(int64Min));

  Duration aBillionSeconds = seconds(1'000'000'000);
  EXPECT_EQ(aBillionSeconds.picosecondDigits(), "1000000000000000000000");
  EXPECT_NE(aBillionSeconds, aBillionSeconds + ps(1));
  EXPECT_EQ(aBillionSeconds, Duration::fromPicosecondDigits("1000000000000000000000"));
}

TEST(DurationTest, BigValuesSurviveCopiesAndMoves) {
  // int64Max seconds is far past 64 bits in picoseconds, so the copies and the move all handle a
  // big value.
  Duration a = seconds(int64Max);
  Duration b = a;
  Duration c;
  c = b;
  Duration d = std::move(b);
  // Self-assignment must leave the big value intact, and the small value then put in a must not
  // reach c or d.
  c = c;
  a = ps(3);
  EXPECT_EQ(c, d);
  EXPECT_EQ(d.picosecondDigits(), std::to_string(int64Max) + "000000000000");
  EXPECT_EQ(a, ps(3));
}

TEST(DurationTest, FixedPointProductAndFraction) {
  EXPECT_EQ(seconds(60).times(seconds(60)), seconds(3600));
  EXPECT_EQ(seconds(3600).times(seconds(24)), seconds(86400));
  EXPECT_EQ(Duration::fromFraction(1, 1000), ps(1'000'000'000));
  // A third of a second is 333333333333.33 picoseconds, so the negative goes down to ...334,
  // whichever operand carries the sign.
  EXPECT_EQ(Duration::fromFraction(-1, 3), ps(-333'333'333'334));
  EXPECT_EQ(Duration::fromFraction(1, -3), ps(-333'333'333'334));
  // Below a picosecond the product goes down.
  EXPECT_EQ(ps(1).times(ps(1)), ps(0));
  EXPECT_EQ(ps(-1).times(ps(1)), ps(-1));
  EXPECT_EQ(seconds(1'000'000'000).times(seconds(-2)), -seconds(2'000'000'000));
}

// Only an exact half goes to the even second: 2.5 gives 2 and 3.5 gives 4, but one picosecond
// above 2.5 gives 3.
TEST(DurationTest, RoundedSecondsTiesGoToEven) {
  struct Case {
    std::int64_t picoseconds;
    std::int64_t seconds;
  } cases[] = {
      {2'500'000'000'000, 2},
      {3'500'000'000'000, 4},
      {-2'500'000'000'000, -2},
      {-2'400'000'000'000, -2},
      {-2'600'000'000'000, -3},
      {2'500'000'000'001, 3},
      {0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ps(c.picoseconds).roundedSeconds(), c.seconds);
  // One second past int64Max has no int64 result, so the answer is empty.
  EXPECT_FALSE((seconds(int64Max) + seconds(1)).roundedSeconds());
}

// Trailing zeros are dropped, up to twelve places are shown, and the sign stays even when the
// whole part is 0.
TEST(DurationTest, TextGivesSecondsWithTheFractionItNeeds) {
  struct Case {
    Duration duration;
    std::string_view text;
  } cases[] = {
      {seconds(120), "120s"},
      {ps(1'000'000'000), "0.001s"},
      {ps(1'500'000'000'000), "1.5s"},
      {ps(500'000'000), "0.0005s"},
      {ps(1), "0.000000000001s"},
      {ps(0), "0s"},
      {ps(-250'000'000'000), "-0.25s"},
      {seconds(3600) + ps(1), "3600.000000000001s"},
      {seconds(-7), "-7s"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(durationText(c.duration), c.text);
}

} // namespace
} // namespace gateway
