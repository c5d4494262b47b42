/*
 * Exact arithmetic on spans counted in picoseconds. Addition, subtraction and multiplication first
 * try 64-bit integers with overflow checks and widen to `BigInt` only when an operand or the
 * result does not fit. Results that may be large go through `DurationAccess::make`, which puts any
 * value that fits back inline; equality depends on this, since it treats an inline and a big value
 * as different without comparing them. Big values are immutable and shared between copies through
 * a hand-kept owner count. Where precision is lost, `floorDiv` or an equivalent step rounds toward
 * negative infinity.
 */
#include "Gateway/Duration.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <atomic>
#include <limits>
#include <ostream>
#include <vector>

namespace gateway {

using BigInt = boost::multiprecision::cpp_int;

struct Duration::Big {
  BigInt value;
  // The decimal form, when it was known on creation: turning a long number into decimal costs
  // time in the square of its length, and the values this long come from decimal text.
  std::string digits;
  // Starts at one for the `Duration` that creates it; mutable because owners hold the value
  // through a const pointer.
  mutable std::atomic<std::size_t> owners{1};
};

// Relaxed order is enough: the caller copies from a live owner, so the count cannot reach zero
// meanwhile.
void Duration::retain(const Big *big) noexcept {
  big->owners.fetch_add(1, std::memory_order_relaxed);
}

// `fetch_sub` returns the count before the decrement, so 1 means the last owner. Acquire-release
// order makes every other owner's use of the value happen before the delete.
void Duration::release(const Big *big) noexcept {
  if (big->owners.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete big;
}

namespace {

constexpr std::int64_t picosecondsPerSecond = 1'000'000'000'000;
constexpr std::int64_t maxDecimalExponent = 1024;

const BigInt &tenPower(std::int64_t n) {
  // Exponents reach at most 1024 + 12; keep the powers once made.
  static const auto table = [] {
    // Indices 0 to 1036: the largest exponent, 1024, plus the 12 that turns seconds into
    // picoseconds.
    std::vector<BigInt> powers(maxDecimalExponent + 13);
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i)
      powers[i] = powers[i - 1] * 10;
    return powers;
  }();
  // A negative `n` converts to a huge index, so `at` throws for it as for one too large.
  return table.at(static_cast<std::size_t>(n));
}

// Division rounding toward negative infinity (cpp_int's `/` truncates toward zero).
BigInt floorDiv(const BigInt &a, const BigInt &b) {
  BigInt q, r;
  boost::multiprecision::divide_qr(a, b, q, r);
  // The remainder takes the sign of `a`, so a sign unlike that of `b` means the quotient was
  // truncated upward: -7 / 2 gives q = -3, r = -1, corrected to -4.
  if (r != 0 && ((r < 0) != (b < 0)))
    --q;
  return q;
}

bool fitsInt64(const BigInt &v) {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= std::numeric_limits<std::int64_t>::max();
}

bool isDigits(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

BigInt bigFromDigits(std::string_view digits) {
  BigInt v;
  // Nineteen digits at a time: one 64-bit step each, which keeps long literals cheap.
  for (std::size_t i = 0; i < digits.size();) {
    // Nineteen is the most that fits: both the chunk and its scale, at most 10^19, stay below 2^64
    // (about 1.8 * 10^19).
    std::size_t n = std::min<std::size_t>(19, digits.size() - i);
    std::uint64_t chunk = 0;
    std::uint64_t scale = 1;
    for (std::size_t k = 0; k < n; ++k) {
      chunk = chunk * 10 + static_cast<std::uint64_t>(digits[i + k] - '0');
      scale *= 10;
    }
    v *= scale;
    v += chunk;
    i += n;
  }
  return v;
}

} // namespace

// Kept outside the anonymous namespace: they reach the private representation.
struct DurationAccess {
  static BigInt big(const Duration &d) { return d.big_ ? d.big_->value : BigInt(d.small_); }

  // `digits`, when given, must be the exact decimal form of `v`, without leading zeros, because
  // `picosecondDigits` returns it unchecked. It is dropped when the value fits inline.
  static Duration make(BigInt v, std::string digits = {}) {
    if (fitsInt64(v))
      return Duration::fromPicoseconds(static_cast<std::int64_t>(v));
    Duration d;
    // The new count of one belongs to `d`, so no `retain` is needed.
    d.big_ = new Duration::Big{std::move(v), std::move(digits)};
    return d;
  }

  static const std::int64_t *small(const Duration &d) { return d.big_ ? nullptr : &d.small_; }
};

Duration Duration::fromSeconds(std::int64_t seconds) {
  std::int64_t ps;
  if (!__builtin_mul_overflow(seconds, picosecondsPerSecond, &ps))
    return fromPicoseconds(ps);
  return DurationAccess::make(BigInt(seconds) * picosecondsPerSecond);
}

Duration Duration::fromFraction(std::int64_t numerator, std::int64_t denominator) {
  // The product is taken in `BigInt`, so it cannot overflow. -1/3 gives -333333333334 ps.
  return DurationAccess::make(
      floorDiv(BigInt(numerator) * picosecondsPerSecond, BigInt(denominator)));
}

std::optional<Duration> Duration::fromDecimal(bool negative, std::string_view digits,
                                              std::int64_t exponent) {
  // The bound on the exponent also keeps `shift` within the table of powers.
  if (!isDigits(digits) || exponent > maxDecimalExponent)
    return std::nullopt;
  auto first = digits.find_first_not_of('0');
  if (first == std::string_view::npos)
    return Duration();
  // Without leading zeros the length tells the magnitude, which the comparison with `dropped`
  // below needs.
  digits.remove_prefix(first);
  // The value in picoseconds is digits * 10^shift.
  std::int64_t shift = exponent + 12;
  if (shift >= 0) {
    // Digits "15" with exponent -1 give shift 11, so 15 * 10^11 ps, which is 1.5 s.
    BigInt v = bigFromDigits(digits) * tenPower(shift);
    std::string text = negative ? "-" : "";
    text += digits;
    text.append(static_cast<std::size_t>(shift), '0');
    return DurationAccess::make(negative ? BigInt(-v) : v, std::move(text));
  }
  // Below a picosecond: only the whole part counts, and a negative value with a dropped
  // fraction goes one further down.
  auto dropped = static_cast<std::uint64_t>(-shift);
  // The value is not zero but smaller than one picosecond, so it rounds down to 0 or -1.
  if (dropped >= digits.size())
    return fromPicoseconds(negative ? -1 : 0);
  // Digits "15" with exponent -13 drop one digit: 1.5 ps becomes 1, and -1.5 ps becomes -2.
  auto whole = digits.substr(0, digits.size() - dropped);
  bool fraction = digits.substr(whole.size()).find_first_not_of('0') != std::string_view::npos;
  BigInt v = bigFromDigits(whole);
  if (negative)
    v = fraction ? BigInt(-v - 1) : BigInt(-v);
  return DurationAccess::make(std::move(v));
}

std::optional<Duration> Duration::fromPicosecondDigits(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative)
    text.remove_prefix(1);
  if (!isDigits(text))
    return std::nullopt;
  auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos)
    return Duration();
  text.remove_prefix(first);
  BigInt v = bigFromDigits(text);
  std::string digits;
  digits.reserve(text.size() + 1);
  if (negative)
    digits.push_back('-');
  digits.append(text);
  return DurationAccess::make(negative ? BigInt(-v) : v, std::move(digits));
}

bool Duration::isNegative() const { return big_ ? big_->value < 0 : small_ < 0; }

std::optional<std::int64_t> Duration::picoseconds() const {
  if (big_)
    return std::nullopt;
  return small_;
}

std::string Duration::picosecondDigits() const {
  if (!big_)
    return std::to_string(small_);
  // Big results of arithmetic carry no digits and are converted on each call.
  return big_->digits.empty() ? big_->value.str() : big_->digits;
}

std::optional<std::int64_t> Duration::roundedSeconds() const {
  BigInt p = DurationAccess::big(*this);
  BigInt q = floorDiv(p, picosecondsPerSecond);
  BigInt r = p - q * picosecondsPerSecond; // 0 <= r < 10^12
  constexpr std::int64_t half = picosecondsPerSecond / 2;
  // Because `q` is the floor, one rule serves both signs: 2.5 s stays 2, 3.5 s becomes 4, and -2.5
  // s has q = -3, which is odd, and becomes -2.
  if (r > half || (r == half && (q & 1) != 0))
    ++q;
  if (!fitsInt64(q))
    return std::nullopt;
  return static_cast<std::int64_t>(q);
}

Duration Duration::operator+(const Duration &other) const {
  auto a = DurationAccess::small(*this), b = DurationAccess::small(other);
  std::int64_t sum;
  if (a && b && !__builtin_add_overflow(*a, *b, &sum))
    return fromPicoseconds(sum);
  return DurationAccess::make(DurationAccess::big(*this) + DurationAccess::big(other));
}

Duration Duration::operator-(const Duration &other) const {
  auto a = DurationAccess::small(*this), b = DurationAccess::small(other);
  std::int64_t difference;
  if (a && b && !__builtin_sub_overflow(*a, *b, &difference))
    return fromPicoseconds(difference);
  return DurationAccess::make(DurationAccess::big(*this) - DurationAccess::big(other));
}

// Subtracting from zero lets the overflow check widen the negation of the lowest 64-bit count.
Duration Duration::operator-() const { return Duration() - *this; }

Duration Duration::times(const Duration &other) const {
  auto a = DurationAccess::small(*this), b = DurationAccess::small(other);
  std::int64_t product;
  // The raw product counts 10^-24 s, so it soon overflows: 1 ms by 1 ms is 10^18 and fits, 1 s by
  // 1 s is 10^24 and takes the wide path.
  if (a && b && !__builtin_mul_overflow(*a, *b, &product)) {
    std::int64_t q = product / picosecondsPerSecond;
    if (product % picosecondsPerSecond != 0 && product < 0)
      --q;
    return fromPicoseconds(q);
  }
  return DurationAccess::make(floorDiv(DurationAccess::big(*this) * DurationAccess::big(other),
                                       BigInt(picosecondsPerSecond)));
}

bool Duration::operator==(const Duration &other) const {
  // Values are normalised: a big one never fits 64 bits.
  if (!big_ && !other.big_)
    return small_ == other.small_;
  if (!big_ || !other.big_)
    return false;
  return big_->value == other.big_->value;
}

std::strong_ordering Duration::operator<=>(const Duration &other) const {
  if (!big_ && !other.big_)
    return small_ <=> other.small_;
  int c = DurationAccess::big(*this).compare(DurationAccess::big(other));
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::string durationText(const Duration &duration) {
  std::string digits = duration.picosecondDigits();
  std::string out;
  std::string_view magnitude = digits;
  if (magnitude.front() == '-') {
    out += '-';
    magnitude.remove_prefix(1);
  }
  // Thirteen digits guarantee one before the point: 500000000 ps becomes "0000500000000", which
  // gives "0.0005s".
  std::string padded(magnitude.size() < 13 ? 13 - magnitude.size() : 0, '0');
  padded += magnitude;
  std::string_view all = padded;
  out += all.substr(0, all.size() - 12);
  auto fraction = all.substr(all.size() - 12);
  auto last = fraction.find_last_not_of('0');
  // Nothing is found when the fraction is all zeros, and then the point is left out too.
  if (last != std::string_view::npos) {
    out += '.';
    out += fraction.substr(0, last + 1);
  }
  out += 's';
  return out;
}

void PrintTo(const Duration &duration, std::ostream *out) { *out << durationText(duration); }

} // namespace gateway
