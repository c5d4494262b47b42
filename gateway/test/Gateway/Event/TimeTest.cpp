/*
 * Checks how a UtcTime is written, read back, taken from the system clock and ordered. A UtcTime
 * is a day number counted from 1970-01-01 and the picoseconds within that day. The tests are
 * mostly tables of texts and times, with the input printed on failure where it helps to find the
 * row.
 */
#include "Gateway/Event/Time.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

// Both units count picoseconds, the unit of the last argument of utcTime().
constexpr std::int64_t ps = 1;
constexpr std::int64_t us = 1'000'000;

TEST(UtcTimeText, FractionDigitsAsTheTimeHasThem) {
  // A fraction loses its trailing zeros but keeps its leading ones, up to twelve digits, and a
  // whole second has no point at all: 500'000'000'000 gives .5 and 1 gives .000000000001. The last
  // row lies a quarter second past the end of its day and is written as second 60, not as the next
  // day.
  const std::pair<UtcTime, std::string> cases[] = {
      {utcTime(2026, 3, 1, 10, 15, 30), "2026-03-01T10:15:30Z"},
      {utcTime(2026, 3, 1, 10, 15, 30, 500'000'000'000), "2026-03-01T10:15:30.5Z"},
      {utcTime(2026, 3, 1, 10, 15, 30, us), "2026-03-01T10:15:30.000001Z"},
      {utcTime(2026, 3, 1, 10, 15, 30, 100'000'000'000), "2026-03-01T10:15:30.1Z"},
      {utcTime(2026, 3, 1, 10, 15, 30, 123'456'700'000), "2026-03-01T10:15:30.1234567Z"},
      {utcTime(2026, 3, 1, 10, 15, 30, ps), "2026-03-01T10:15:30.000000000001Z"},
      {utcTime(2026, 3, 1, 10, 15, 30, 1000 * ps), "2026-03-01T10:15:30.000000001Z"},
      {utcTime(2026, 3, 1, 10, 15, 30, 10'000'001 * ps), "2026-03-01T10:15:30.000010000001Z"},
      {utcTime(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05Z"},
      {utcTime(999, 12, 31, 23, 59, 59), "0999-12-31T23:59:59Z"},
      {utcTime(12028, 2, 29, 0, 0, 0), "12028-02-29T00:00:00Z"},
      {utcTime(1969, 12, 31, 23, 59, 59, 999'999'999'999), "1969-12-31T23:59:59.999999999999Z"},
      {UtcTime{0, picosecondsPerDay + 250'000'000'000}, "1970-01-01T23:59:60.25Z"},
  };
  for (const auto &[time, text] : cases) {
    EXPECT_EQ(utcTimeText(time), text);
    EXPECT_EQ(parseUtcTime(text), time) << text;
  }
  EXPECT_EQ(utcShowText(utcTime(2026, 3, 1, 9, 5, 7, 50'000'000'000)),
            "2026-03-01 09:05:07.05 UTC");
  EXPECT_EQ(utcTime(1970, 1, 1, 0, 0, 0), (UtcTime{0, 0}));

  // One after another, as a history's lines come: the same second with another fraction, the
  // same time of day on another day, and the other form in between.
  const UtcTime day1 = utcTime(2026, 3, 1, 10, 15, 30, 250'000'000'000);
  const UtcTime day1Later = utcTime(2026, 3, 1, 10, 15, 30, 7);
  const UtcTime day2 = utcTime(2026, 3, 2, 10, 15, 30);
  // The order of these calls matters: day1Later shares its whole second with day1, so a writer
  // that reused its last text by second alone would show .25 here.
  EXPECT_EQ(utcTimeText(day1), "2026-03-01T10:15:30.25Z");
  EXPECT_EQ(utcTimeText(day1Later), "2026-03-01T10:15:30.000000000007Z");
  EXPECT_EQ(utcShowText(day1Later), "2026-03-01 10:15:30.000000000007 UTC");
  EXPECT_EQ(utcTimeText(day1), "2026-03-01T10:15:30.25Z");
  EXPECT_EQ(utcTimeText(day2), "2026-03-02T10:15:30Z");
  // A whole extra day of picoseconds carries into the date, unlike the quarter second past
  // midnight in the table above.
  EXPECT_EQ(utcTimeText(UtcTime{day2.day, day2.picoseconds + picosecondsPerDay}),
            "2026-03-03T10:15:30Z");
}

TEST(UtcTimeText, ReadsTheAcceptedFormsAsUtc) {
  // An offset is subtracted to reach UTC, so 04:45:30-05:30 becomes 10:15:30, and the date may
  // move with it. Digits after the twelfth are cut, not rounded: .1234567890129 ends in 012.
  const std::pair<std::string, UtcTime> cases[] = {
      {"2026-03-01 10:15Z", utcTime(2026, 3, 1, 10, 15, 0)},
      {"2026-03-01T11:15:30+01:00", utcTime(2026, 3, 1, 10, 15, 30)},
      {"2026-03-01T04:45:30-05:30", utcTime(2026, 3, 1, 10, 15, 30)},
      {"2026-03-01T00:30:00+01:00", utcTime(2026, 2, 28, 23, 30, 0)},
      {"2024-12-31T23:30:00-01:00", utcTime(2025, 1, 1, 0, 30, 0)},
      {"2026-03-01T10:15:30.1234567890129Z", utcTime(2026, 3, 1, 10, 15, 30, 123'456'789'012)},
  };
  for (const auto &[text, time] : cases)
    EXPECT_EQ(parseUtcTime(text), time) << text;
  for (std::string_view bad :
       {"", "2026-03-01T10:15:30", "2026-03-01T10:15:30z", "2026-3-01T10:15Z", "26-03-01T10:15Z",
        "2026-02-29T10:15Z", "2026-13-01T10:15Z", "2026-03-01T24:00Z", "2026-03-01T10:60Z",
        "2026-03-01T10:15:61Z", "2026-03-01T10:15:30.Z", "2026-03-01X10:15Z", "2026-03-01T10:15Z ",
        "2026-03-01T10:15+0100", "2026-03-01T10:15:30+1:00"})
    EXPECT_FALSE(parseUtcTime(bad).has_value()) << bad;
  EXPECT_TRUE(parseUtcTime("2024-02-29T10:15Z").has_value());
}

TEST(UtcTimeText, YearsOfUpToFifteenDigitsReadAndWriteBack) {
  for (std::string_view text :
       {"999999999999999-12-31T23:59:59.999999999999Z", "-999999999999999-01-01T00:00:00Z",
        "100000000000000-02-29T12:00:00Z"}) {
    const auto time = parseUtcTime(text);
    // Stops the test before *time is read from a failed parse. The streamed error() is evaluated
    // only when the assertion fails.
    ASSERT_TRUE(time.has_value()) << text << ": " << time.error();
    EXPECT_EQ(utcTimeText(*time), text);
  }
  EXPECT_EQ(parseUtcTime("-999999999999999-01-01T00:30:00-01:00"),
            parseUtcTime("-999999999999999-01-01T01:30:00Z"));
  // Two limits apply: one on the year as written, where a leading zero counts as a digit, and one
  // on the year after the offset. 23:30-01:00 on the last day of year 999999999999999 is 00:30 in
  // a year of sixteen digits.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"100000000000000000-01-01T00:00:00Z", "the year has more than fifteen digits"},
      {"-9223372036854775807-01-01T00:00:00Z", "the year has more than fifteen digits"},
      {"0999999999999999-01-01T00:00:00Z", "the year has more than fifteen digits"},
      {"999999999999999-12-31T23:30:00-01:00",
       "the time in UTC has a year of more than fifteen digits"},
      {"-999999999999999-01-01T00:30:00+01:00",
       "the time in UTC has a year of more than fifteen digits"},
  };
  for (const auto &[text, reason] : refused)
    EXPECT_EQ(parseUtcTime(text), std::unexpected(std::string(reason))) << text;
}

TEST(UtcTimeText, ClockReadingsKeepTheirNanoseconds) {
  using namespace std::chrono;
  // The nine digits expected below need a system_clock tick of a nanosecond or finer; a coarser
  // tick would lose some in the cast.
  const sys_time<nanoseconds> t = sys_days{2026y / 3 / 1} + 9h + 5min + 7s + 123456789ns;
  const UtcTime u = utcFromClock(time_point_cast<system_clock::duration>(t));
  EXPECT_EQ(utcTimeText(u), "2026-03-01T09:05:07.123456789Z");
  // A time before 1970 is a negative count, so the day has to be rounded down. Rounding towards
  // zero would give 1970-01-01 and a negative rest.
  const sys_time<nanoseconds> before = sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 5ns;
  EXPECT_EQ(utcTimeText(utcFromClock(time_point_cast<system_clock::duration>(before))),
            "1969-12-31T23:59:59.000000005Z");
  EXPECT_EQ(daysBefore(utcTime(2026, 3, 1, 9, 0, 0), 1), utcTime(2026, 2, 28, 9, 0, 0));
  EXPECT_LT(utcTime(2026, 3, 1, 23, 59, 59), utcTime(2026, 3, 2, 0, 0, 0));
  EXPECT_LT(utcTime(2026, 3, 1, 0, 0, 0, 1), utcTime(2026, 3, 1, 0, 0, 0, 2));
}

} // namespace
} // namespace gateway
