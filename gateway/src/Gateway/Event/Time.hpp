#pragma once

// The time of a recorded event: a UTC calendar day and the picoseconds into it, exact, so a
// history line's time with up to twelve fraction digits reads back and writes again
// unchanged. The clock gives nanoseconds; lines written elsewhere may carry more digits.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace gateway {

inline constexpr std::int64_t picosecondsPerSecond = 1'000'000'000'000;
inline constexpr std::int64_t picosecondsPerDay = 86'400 * picosecondsPerSecond;

struct UtcTime {
  // Days since 1970-01-01 (negative before it).
  std::int64_t day = 0;
  // Picoseconds into the day; 86,400 s or more only within a leap second.
  std::int64_t picoseconds = 0;

  // Chronological: by day, then by time of day.
  auto operator<=>(const UtcTime &) const = default;
};

// The instant of a clock reading (to its nanosecond).
UtcTime utcFromClock(std::chrono::system_clock::time_point time);

// The time from a day, hours, minutes, seconds and picoseconds into the second; for tests
// and callers that build times from parts.
UtcTime utcTime(int year, unsigned month, unsigned dayOfMonth, unsigned hour, unsigned minute,
                unsigned second, std::int64_t picoseconds = 0);

// Days since 1970-01-01 (negative before it) of a proleptic Gregorian date; any year of up to
// sixteen digits (beyond, the day count does not fit 64 bits).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
bool isLeapYear(std::int64_t year);
// The days of a month (1 to 12) of the year.
unsigned daysInMonth(std::int64_t year, unsigned month);

// The same time `days` whole days of 86,400 s earlier.
UtcTime daysBefore(const UtcTime &time, std::int64_t days);

// The history's form: "2026-03-01T09:05:07.25Z": a year of at least four digits, the
// fraction only when the second has one, at most twelve digits, trailing zeros dropped; a
// leap second reads 23:59:60.
std::string utcTimeText(const UtcTime &time);
void appendUtcTimeText(std::string &out, const UtcTime &time);
// The same written at `at`, which has room for `utcTimeTextRoom` bytes; the end returned.
inline constexpr std::size_t utcTimeTextRoom = 64;
char *putUtcTimeText(char *at, const UtcTime &time);

// The text form's: "2026-03-01 09:05:07.25 UTC".
std::string utcShowText(const UtcTime &time);

// Reads "YYYY-MM-DD" + "T" or " " + "HH:MM" [":SS" ["." digits]] + "Z" or "+HH:MM"/"-HH:MM",
// giving the UTC time; digits beyond the twelfth are cut. The year has four to fifteen digits,
// also once the time is moved to UTC. The failure is the reason alone.
std::expected<UtcTime, std::string> parseUtcTime(std::string_view text);

// The text form: the show text, never in parentheses.
void showsPrec(std::string &out, int level, const UtcTime &time);
void PrintTo(const UtcTime &time, std::ostream *os);

} // namespace gateway
