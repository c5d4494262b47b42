#include "Gateway/Event/Time.hpp"

#include <cstring>
#include <ostream>

namespace gateway {

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// The value in at least `width` digits, zeros in front, written at `at`; the end returned.
char *putPadded(char *at, std::uint64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i)
    *at++ = '0';
  while (n > 0)
    *at++ = buf[--n];
  return at;
}

// The six digits of a value below 10^6, zeros in front, two at a time.
char *putSixDigits(char *at, std::uint32_t value) {
  static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324"
                                  "25262728293031323334353637383940414243444546474849"
                                  "50515253545556575859606162636465666768697071727374"
                                  "75767778798081828384858687888990919293949596979899";
  const std::uint32_t rest = value % 10'000;
  std::memcpy(at, pairs + 2 * (value / 10'000), 2);
  std::memcpy(at + 2, pairs + 2 * (rest / 100), 2);
  std::memcpy(at + 4, pairs + 2 * (rest % 100), 2);
  return at + 6;
}

// Date, separator, time of day and fraction: the part both forms share, written at `at` (room
// for `utcTimeTextRoom` bytes); the end returned.
char *putDateTime(char *at, const UtcTime &time, char separator) {
  std::int64_t day = time.day;
  std::int64_t ps = time.picoseconds;
  // A value outside the day (never made here, but a value is stored as given) is carried
  // into the neighbouring days; a leap second stays on its day.
  if (ps < 0 || ps >= picosecondsPerDay + picosecondsPerSecond) {
    std::int64_t carry = ps / picosecondsPerDay;
    ps %= picosecondsPerDay;
    if (ps < 0) {
      ps += picosecondsPerDay;
      --carry;
    }
    day += carry;
  }
  const std::int64_t seconds = ps / picosecondsPerSecond;
  const std::int64_t fraction = ps % picosecondsPerSecond;
  // The text up to the second, remembered for the last second this thread wrote: the times
  // of a history's lines come many to a second.
  struct Second {
    std::int64_t day = 0, seconds = -1;
    char separator = 0;
    std::uint8_t size = 0;
    char text[48]; // a year of up to 20 digits and its sign, then 16 more
  };
  thread_local Second last;
  if (last.seconds != seconds || last.day != day || last.separator != separator) {
    const Civil c = civilFromDays(day);
    char *to = last.text;
    if (c.year < 0) {
      *to++ = '-';
      to = putPadded(to, -static_cast<std::uint64_t>(c.year), 4);
    } else {
      to = putPadded(to, static_cast<std::uint64_t>(c.year), 4);
    }
    *to++ = '-';
    to = putPadded(to, c.month, 2);
    *to++ = '-';
    to = putPadded(to, c.day, 2);
    *to++ = separator;
    std::int64_t hours = seconds / 3600;
    std::int64_t minutes = seconds / 60 % 60;
    std::int64_t secs = seconds % 60;
    if (seconds >= 86'400) { // a leap second
      hours = 23;
      minutes = 59;
      secs = 60 + (seconds - 86'400);
    }
    to = putPadded(to, static_cast<std::uint64_t>(hours), 2);
    *to++ = ':';
    to = putPadded(to, static_cast<std::uint64_t>(minutes), 2);
    *to++ = ':';
    to = putPadded(to, static_cast<std::uint64_t>(secs), 2);
    last.day = day;
    last.seconds = seconds;
    last.separator = separator;
    last.size = static_cast<std::uint8_t>(to - last.text);
  }
  // A year of four digits makes 19 bytes: one copy of fixed size covers it.
  constexpr std::size_t usual = 24;
  // The longest text: the second's, a point, twelve digits and the caller's one more byte.
  static_assert(sizeof last.text + 1 + 12 + 1 <= utcTimeTextRoom);
  if (last.size <= usual)
    std::memcpy(at, last.text, usual);
  else
    std::memcpy(at, last.text, last.size);
  at += last.size;
  if (fraction != 0) {
    *at++ = '.';
    // Twelve digits as two halves of six, the second only when it is not all zeros (a clock's
    // nanoseconds end in three), then the zeros at the end dropped.
    const auto high = static_cast<std::uint32_t>(fraction / 1'000'000);
    const auto low = static_cast<std::uint32_t>(fraction % 1'000'000);
    at = putSixDigits(at, high);
    if (low != 0)
      at = putSixDigits(at, low);
    while (at[-1] == '0')
      --at;
  }
  return at;
}

void appendDateTime(std::string &out, const UtcTime &time, char separator) {
  char text[utcTimeTextRoom];
  out.append(text, putDateTime(text, time, separator));
}

// A cursor over the time text.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool atEnd() const { return pos >= text.size(); }
  char peek() const { return atEnd() ? '\0' : text[pos]; }
  bool take(char c) {
    if (peek() != c)
      return false;
    ++pos;
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, unsigned &value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
      const char c = peek();
      if (c < '0' || c > '9')
        return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos;
    }
    return true;
  }
};

} // namespace

UtcTime utcFromClock(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  constexpr std::int64_t nsPerDay = 86'400'000'000'000;
  std::int64_t day = ns / nsPerDay;
  std::int64_t rest = ns % nsPerDay;
  if (rest < 0) {
    rest += nsPerDay;
    --day;
  }
  return {day, rest * 1000};
}

UtcTime utcTime(int year, unsigned month, unsigned dayOfMonth, unsigned hour, unsigned minute,
                unsigned second, std::int64_t picoseconds) {
  return {daysFromCivil(year, month, dayOfMonth),
          (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * picosecondsPerSecond +
              picoseconds};
}

UtcTime daysBefore(const UtcTime &time, std::int64_t days) {
  return {time.day - days, time.picoseconds};
}

char *putUtcTimeText(char *at, const UtcTime &time) {
  at = putDateTime(at, time, 'T');
  *at++ = 'Z';
  return at;
}

void appendUtcTimeText(std::string &out, const UtcTime &time) {
  char text[utcTimeTextRoom];
  out.append(text, putUtcTimeText(text, time));
}

std::string utcTimeText(const UtcTime &time) {
  std::string out;
  appendUtcTimeText(out, time);
  return out;
}

std::string utcShowText(const UtcTime &time) {
  std::string out;
  appendDateTime(out, time, ' ');
  out += " UTC";
  return out;
}

namespace {

// Years of up to fifteen digits either side of year 0: their day counts, and every sum of
// such a day and a day's worth of offset, stay far inside 64 bits.
constexpr int maxYearDigits = 15;
constexpr std::int64_t maxYear = 999'999'999'999'999;

} // namespace

std::expected<UtcTime, std::string> parseUtcTime(std::string_view text) {
  Reader r{text};
  const bool negativeYear = r.take('-');
  std::int64_t year = 0;
  int yearDigits = 0;
  while (r.peek() >= '0' && r.peek() <= '9') {
    if (++yearDigits > maxYearDigits)
      return std::unexpected("the year has more than fifteen digits");
    year = year * 10 + (r.peek() - '0');
    ++r.pos;
  }
  if (yearDigits < 4)
    return std::unexpected("the year is not four digits");
  if (negativeYear)
    year = -year;
  unsigned month = 0, dayOfMonth = 0, hour = 0, minute = 0, second = 0;
  if (!r.take('-') || !r.digits(2, month) || !r.take('-') || !r.digits(2, dayOfMonth))
    return std::unexpected("the date is not YYYY-MM-DD");
  if (month < 1 || month > 12)
    return std::unexpected("there is no month " + std::to_string(month));
  if (dayOfMonth < 1 || dayOfMonth > daysInMonth(year, month))
    return std::unexpected("the month has no day " + std::to_string(dayOfMonth));
  if (!r.take('T') && !r.take(' '))
    return std::unexpected("the date is not followed by T or a space");
  if (!r.digits(2, hour) || !r.take(':') || !r.digits(2, minute))
    return std::unexpected("the time of day is not HH:MM");
  if (hour > 23 || minute > 59)
    return std::unexpected("the time of day is out of range");
  std::int64_t fraction = 0;
  if (r.take(':')) {
    if (!r.digits(2, second) || second > 60)
      return std::unexpected("the seconds are not two digits from 00 to 60");
    if (r.take('.')) {
      int n = 0;
      while (r.peek() >= '0' && r.peek() <= '9') {
        if (n < 12)
          fraction = fraction * 10 + (r.peek() - '0');
        ++n;
        ++r.pos;
      }
      if (n == 0)
        return std::unexpected("the fraction of the second has no digits");
      for (; n < 12; ++n)
        fraction *= 10;
    }
  }
  std::int64_t offsetMinutes = 0;
  if (r.take('Z')) {
  } else if (r.peek() == '+' || r.peek() == '-') {
    const bool behind = r.peek() == '-';
    ++r.pos;
    unsigned oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.take(':') || !r.digits(2, om) || oh > 23 || om > 59)
      return std::unexpected("the zone offset is not HH:MM");
    offsetMinutes = (behind ? -1 : 1) * static_cast<std::int64_t>(oh * 60 + om);
  } else {
    return std::unexpected("the time has no zone (Z or an offset such as +01:00)");
  }
  if (!r.atEnd())
    return std::unexpected("the time is followed by more text");
  UtcTime t = utcTime(0, 1, 1, hour, minute, second, fraction);
  t.day = daysFromCivil(year, month, dayOfMonth);
  if (offsetMinutes != 0) {
    std::int64_t ps = t.picoseconds - offsetMinutes * 60 * picosecondsPerSecond;
    std::int64_t carry = ps / picosecondsPerDay;
    ps %= picosecondsPerDay;
    if (ps < 0) {
      ps += picosecondsPerDay;
      --carry;
    }
    t = {t.day + carry, ps};
    // An offset may carry the last day of the range into the next year, whose text would no
    // longer read.
    static const std::int64_t firstDay = daysFromCivil(-maxYear, 1, 1);
    static const std::int64_t lastDay = daysFromCivil(maxYear, 12, 31);
    if (t.day < firstDay || t.day > lastDay)
      return std::unexpected("the time in UTC has a year of more than fifteen digits");
  }
  return t;
}

void showsPrec(std::string &out, int, const UtcTime &time) {
  appendDateTime(out, time, ' ');
  out += " UTC";
}

void PrintTo(const UtcTime &time, std::ostream *os) { *os << utcTimeText(time); }

} // namespace gateway
