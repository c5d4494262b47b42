#pragma once

// A signed span of time held as a whole number of picoseconds (1 s = 10^12 ps) of unbounded
// width: sums, products and comparisons are exact, and 1.5 s and 1.500 s are one value.
// Values that fit 64 bits (about 106 days either way) are held inline; only larger ones,
// which come from unusual input, share an immutable big integer kept out of this header.

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gateway {

class Duration {
public:
  constexpr Duration() = default; // zero
  constexpr Duration(const Duration &other) : small_(other.small_), big_(other.big_) {
    if (big_)
      retain(big_);
  }
  constexpr Duration(Duration &&other) noexcept
      : small_(other.small_), big_(std::exchange(other.big_, nullptr)) {}
  constexpr Duration &operator=(const Duration &other) {
    Duration copy(other);
    swap(copy);
    return *this;
  }
  constexpr Duration &operator=(Duration &&other) noexcept {
    Duration moved(std::move(other));
    swap(moved);
    return *this;
  }
  constexpr ~Duration() {
    if (big_)
      release(big_);
  }

  static constexpr Duration fromPicoseconds(std::int64_t picoseconds) {
    return Duration(picoseconds);
  }
  static Duration fromSeconds(std::int64_t seconds);

  // numerator/denominator seconds, rounded toward negative infinity to a picosecond. The
  // denominator must not be zero.
  static Duration fromFraction(std::int64_t numerator, std::int64_t denominator);

  // (negative ? -1 : 1) * digits * 10^exponent seconds, rounded toward negative infinity to a
  // picosecond. `digits` is a non-empty run of ASCII digits. Nothing when the digits are not
  // digits or the exponent is above 1024, which would make a value of unreasonable size.
  static std::optional<Duration> fromDecimal(bool negative, std::string_view digits,
                                             std::int64_t exponent);

  // The exact decimal picosecond count ("-1500000000000"); nothing when it is not one.
  static std::optional<Duration> fromPicosecondDigits(std::string_view text);

  bool isZero() const { return !big_ && small_ == 0; }
  bool isNegative() const;

  // The picosecond count when it fits 64 bits.
  std::optional<std::int64_t> picoseconds() const;

  // The picosecond count in decimal, "-" in front when negative.
  std::string picosecondDigits() const;

  // Whole seconds, rounded to the nearest with ties to the even neighbour; nothing when that
  // does not fit 64 bits.
  std::optional<std::int64_t> roundedSeconds() const;

  Duration operator+(const Duration &other) const;
  Duration operator-(const Duration &other) const;
  Duration operator-() const;

  // The fixed-point product: the product of the picosecond counts divided by 10^12, rounded
  // toward negative infinity (60 s times 60 is 3600 s).
  Duration times(const Duration &other) const;

  bool operator==(const Duration &other) const;
  std::strong_ordering operator<=>(const Duration &other) const;

  struct Big; // the unbounded integer, defined where the arithmetic is

private:
  friend struct DurationAccess;
  constexpr explicit Duration(std::int64_t picoseconds) : small_(picoseconds) {}

  constexpr void swap(Duration &other) noexcept {
    std::swap(small_, other.small_);
    std::swap(big_, other.big_);
  }
  // A shared count kept by hand rather than a shared_ptr, so that constants can be
  // initialised at compile time.
  static void retain(const Big *big) noexcept;
  static void release(const Big *big) noexcept;

  std::int64_t small_ = 0;   // the value, unless big_ is set
  const Big *big_ = nullptr; // set only for values outside 64 bits, shared
};

// Seconds with up to twelve fraction digits and no trailing zeros, then "s": "120s",
// "0.0005s", "-1.5s", "0s".
std::string durationText(const Duration &duration);

void PrintTo(const Duration &duration, std::ostream *out);

} // namespace gateway
