/*
 * Merges, clamps, checks and converts the gateway's limits. Parsing looks only at form, so a value
 * out of range survives until checkLimits names it or effectiveLimits clamps it. The JSON readers
 * and writers and checkLimits walk one table that ties each key to its member in both records.
 * Merging, clamping and printing list the fields by hand instead, so a new limit has to be added
 * in the table and in each of those places.
 */
#include "Gateway/Config/Limits.hpp"

#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <variant>

namespace gateway {

namespace {

// Returns a reference to one of its arguments, so the result has to be copied before a temporary
// bound dies.
template <class T> const T &clamped(const T &value, const T &lower, const T &upper) {
  if (value >= upper)
    return upper;
  if (value >= lower)
    return value;
  return lower;
}

// A set value wins even when it is out of range; the clamp comes afterwards.
template <class T> const T &configuredOr(const std::optional<T> &configured, const T &base) {
  return configured ? *configured : base;
}

// Tests presence and not value, so a zero set on the left still hides the right side.
template <class T>
std::optional<T> leftOr(const std::optional<T> &left, const std::optional<T> &right) {
  return left ? left : right;
}

void printOptional(std::ostream &out, std::string_view key, const auto &value) {
  out << ' ' << key << '=';
  if (!value) {
    out << "unset";
    return;
  }
  // The branch is chosen at compile time because a Duration goes through durationText while a
  // count is streamed as it is.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*value)>, Duration>)
    out << durationText(*value);
  else
    out << *value;
}

} // namespace

// The base is clamped as well as the configured value. With a base maxPending of 5, an unset
// setWaiting gives 5, a setting of 0 gives 1 and a setting of 500 gives 100.
Limits effectiveLimits(const Limits &base, const PartialLimits &configured) {
  const Limits &upper = maximumLimits;
  // The plain auto return type makes a copy. The helpers hand back references to their arguments,
  // and for a count these include the lambda's own parameters, which end with the call.
  auto duration = [](const std::optional<Duration> &set, const Duration &baseValue,
                     const Duration &bound) {
    return clamped(configuredOr(set, baseValue), oneMillisecond, bound);
  };
  auto count = [](std::optional<std::int64_t> set, std::int64_t baseValue, std::int64_t bound) {
    return clamped(configuredOr(set, baseValue), std::int64_t{1}, bound);
  };
  return Limits{
      .askTtl = duration(configured.setAsk, base.askTtl, upper.askTtl),
      .pendingTtl = duration(configured.setPending, base.pendingTtl, upper.pendingTtl),
      .maxPending = count(configured.setWaiting, base.maxPending, upper.maxPending),
      .maxBody = count(configured.setBody, base.maxBody, upper.maxBody),
      .screenLimit = count(configured.setScreenCharacters, base.screenLimit, upper.screenLimit),
      .screenTimeout =
          duration(configured.setScreenSeconds, base.screenTimeout, upper.screenTimeout),
      .discoveryTimeout =
          duration(configured.setDiscovery, base.discoveryTimeout, upper.discoveryTimeout),
      .logLines = count(configured.setLogLines, base.logLines, upper.logLines),
  };
}

PartialLimits combinePartialLimits(const PartialLimits &left, const PartialLimits &right) {
  return PartialLimits{
      .setAsk = leftOr(left.setAsk, right.setAsk),
      .setPending = leftOr(left.setPending, right.setPending),
      .setWaiting = leftOr(left.setWaiting, right.setWaiting),
      .setBody = leftOr(left.setBody, right.setBody),
      .setScreenCharacters = leftOr(left.setScreenCharacters, right.setScreenCharacters),
      .setScreenSeconds = leftOr(left.setScreenSeconds, right.setScreenSeconds),
      .setDiscovery = leftOr(left.setDiscovery, right.setDiscovery),
      .setLogLines = leftOr(left.setLogLines, right.setLogLines),
  };
}

// Starts from the record with nothing set, which changes nothing when it stands on the left. The
// earliest setting in the list wins: logLines unset, then 20, then 70 gives 20.
PartialLimits combinePartialLimits(std::span<const PartialLimits> list) {
  PartialLimits out = emptyPartialLimits;
  for (const auto &next : list)
    out = combinePartialLimits(out, next);
  return out;
}

std::int64_t microsecondsOf(const Duration &duration) {
  if (auto ps = duration.picoseconds()) {
    // The same rounding as below, without the big product.
    std::int64_t q = *ps / 1'000'000, r = *ps % 1'000'000;
    // Division truncates toward zero, so a negative remainder is moved up and the quotient down to
    // get the floor. For -1'500'000 ps this turns -1 and -500'000 into -2 and 500'000, a tie that
    // stays at the even -2.
    if (r < 0) {
      --q;
      r += 1'000'000;
    }
    // An odd negative quotient leaves -1, hence the test against zero and not against one.
    // 2'500'000 ps gives 2 and 3'500'000 ps gives 4.
    if (r > 500'000 || (r == 500'000 && q % 2 != 0))
      ++q;
    return q;
  }
  // Scaling the seconds by a million first lets roundedSeconds deliver microseconds.
  static const Duration million = Duration::fromSeconds(1'000'000);
  if (auto us = duration.times(million).roundedSeconds())
    return *us;
  // No rounded value means the result does not fit, and the sign picks the end to saturate at.
  return duration.isNegative() ? std::numeric_limits<std::int64_t>::min()
                               : std::numeric_limits<std::int64_t>::max();
}

// With the default limits this is the longer of 15 s and 5 s plus 30 s, so 45 s.
Duration waitAllowance(const Limits &limits) {
  return std::max(limits.screenTimeout, limits.discoveryTimeout) + Duration::fromSeconds(30);
}

namespace {

std::string rangeSentence(std::string_view key, std::string_view value, std::string_view lower,
                          std::string_view upper) {
  std::string out = "limits: ";
  out += key;
  out += " is ";
  out += value;
  out += ", and may be from ";
  out += lower;
  out += " to ";
  out += upper;
  return out;
}

} // namespace

// Both ends are allowed: with a range of 1 to 100, 100 passes and 101 gives the sentence.
std::optional<std::string> countRangeMessage(std::string_view key, std::int64_t lower,
                                             std::int64_t upper,
                                             std::optional<std::int64_t> value) {
  if (!value || (*value >= lower && *value <= upper))
    return std::nullopt;
  return rangeSentence(key, std::to_string(*value), std::to_string(lower), std::to_string(upper));
}

std::optional<std::string> durationRangeMessage(std::string_view key, const Duration &lower,
                                                const Duration &upper,
                                                const std::optional<Duration> &value) {
  if (!value || (*value >= lower && *value <= upper))
    return std::nullopt;
  return rangeSentence(key, durationText(*value), durationText(lower), durationText(upper));
}

namespace {

// The eight limits in field order: key, field of each record.
struct DurationField {
  std::string_view key;
  // One member pointer serves two purposes: it finds the value in a Limits record and, applied to
  // maximumLimits, the upper bound.
  Duration Limits::*value;
  std::optional<Duration> PartialLimits::*setting;
};
struct CountField {
  std::string_view key;
  std::int64_t Limits::*value;
  std::optional<std::int64_t> PartialLimits::*setting;
};
using Field = std::variant<DurationField, CountField>;

// The order decides which problem is reported first, both by checkLimits and by the two parsers.
constexpr std::array<Field, 8> fields = {
    DurationField{askSecondsKey, &Limits::askTtl, &PartialLimits::setAsk},
    DurationField{pendingSecondsKey, &Limits::pendingTtl, &PartialLimits::setPending},
    CountField{maxPendingKey, &Limits::maxPending, &PartialLimits::setWaiting},
    CountField{maxBodyBytesKey, &Limits::maxBody, &PartialLimits::setBody},
    CountField{screenCharactersKey, &Limits::screenLimit, &PartialLimits::setScreenCharacters},
    DurationField{screenSecondsKey, &Limits::screenTimeout, &PartialLimits::setScreenSeconds},
    DurationField{discoverySecondsKey, &Limits::discoveryTimeout, &PartialLimits::setDiscovery},
    CountField{logLinesKey, &Limits::logLines, &PartialLimits::setLogLines},
};

// Ties the table to limitKeys, which checkShape uses to refuse unknown keys. A key that differed
// would be refused there although the table reads it. Only the keys are compared, so a row with
// the wrong member of the right type still compiles.
static_assert([] {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (std::visit([](const auto &f) { return f.key; }, fields[i]) != limitKeys[i])
      return false;
  return true;
}());

// Overloads on the value's type let one generic visitor write both kinds of field.
llm::Json numberOf(const Duration &d) { return durationToJson(d); }
llm::Json numberOf(std::int64_t n) { return llm::JsonNumber(n); }

// The field argument is there only to pick the overload, and with it the type that is read.
[[nodiscard]] llm::JsonResult<Duration> readField(const DurationField &, const llm::JsonCursor &c) {
  return readDuration(c);
}
[[nodiscard]] llm::JsonResult<std::int64_t> readField(const CountField &,
                                                      const llm::JsonCursor &c) {
  return llm::readInt64(c);
}

// The object check and the allowed keys, shared by both readers.
[[nodiscard]] std::expected<void, llm::JsonFailure> checkShape(const llm::JsonCursor &c) {
  // Anything but an object fails here, before its keys are looked at.
  MV_TRY_VOID(llm::readObject(c, "limits"));
  MV_TRY_VOID(llm::onlyKeys("the limits", limitKeys, c));
  return {};
}

} // namespace

// The bounds come from the field's kind: a duration starts at oneMillisecond and a count at 1.
std::optional<std::string> checkLimits(const PartialLimits &limits) {
  for (const Field &field : fields) {
    auto sentence = std::visit(
        llm::overloaded{
            [&](const DurationField &f) {
              return durationRangeMessage(f.key, oneMillisecond, maximumLimits.*f.value,
                                          limits.*f.setting);
            },
            [&](const CountField &f) {
              return countRangeMessage(f.key, 1, maximumLimits.*f.value, limits.*f.setting);
            },
        },
        field);
    if (sentence)
      return sentence;
  }
  return std::nullopt;
}

// The picosecond count becomes the digits of a decimal number with exponent -12, so no rounding
// happens: one millisecond is 1'000'000'000 ps, which gives 0.001.
llm::JsonNumber durationToJson(const Duration &duration) {
  std::string digits = duration.picosecondDigits();
  std::string_view magnitude = digits;
  // The sign is passed separately, so the minus must not stay among the digits.
  if (duration.isNegative())
    magnitude.remove_prefix(1);
  return llm::JsonNumber::fromParts(duration.isNegative(), magnitude, -12);
}

llm::JsonResult<Duration> readDuration(const llm::JsonCursor &value) {
  auto number = llm::readNumber(value, "Duration");
  if (!number)
    return std::unexpected(number.error());
  // The bound goes by the exponent as written, not by the size of the value: 100e1023 passes
  // and 1e1025 does not.
  std::int64_t written = number->writtenExponent();
  if (written > 1024)
    return std::unexpected(value.fail(fmt::format(
        "parsing Duration failed, found a number with exponent {}, but it must not be greater "
        "than 1024",
        written)));
  if (written < -1024)
    return std::unexpected(value.fail(fmt::format(
        "parsing Duration failed, found a number with exponent {}, but it must not be less "
        "than -1024",
        written)));
  // This comes after the exponent tests, so a zero with a written exponent out of bounds is still
  // refused.
  if (number->isZero())
    return Duration();
  // The number holds its digits without the trailing zeros that were written; put them back
  // so that the exponent is the bounded written one. They were in the text, so this costs no
  // more than the text did.
  std::string digits = number->digits();
  std::int64_t exponent = number->exponent();
  // For 1200e3 the number holds 12 with exponent 5 while 3 was written; two zeros go back and the
  // result is 1200 with exponent 3. The guard also keeps the difference positive for the cast to
  // an unsigned size.
  if (exponent > written) {
    digits.append(static_cast<std::size_t>(exponent - written), '0');
    exponent = written;
  }
  if (auto d = Duration::fromDecimal(number->negative(), digits, exponent))
    return *d;
  // Unreachable: the digits are digits and the exponent is bounded.
  return std::unexpected(value.fail("parsing Duration failed, the number is out of range"));
}

llm::JsonResult<PartialLimits> parsePartialLimits(const llm::JsonCursor &value) {
  MV_TRY_VOID(checkShape(value));
  PartialLimits out;
  for (const Field &field : fields) {
    // The return type is spelled out because the visitor must give the same type for both kinds of
    // field. The first failure leaves the function, so no half-filled record is returned.
    MV_TRY_VOID(std::visit(
        [&](const auto &f) -> std::expected<void, llm::JsonFailure> {
          auto member = llm::optionalKey(value, f.key);
          // An absent key leaves the member unset, which later lets a base or another partial
          // record supply it.
          if (!member)
            return {};
          MV_TRY(read, readField(f, *member));
          out.*f.setting = std::move(*read);
          return {};
        },
        field));
  }
  return out;
}

llm::Json partialLimitsToJson(const PartialLimits &limits) {
  llm::JsonObject object;
  for (const Field &field : fields)
    std::visit(
        [&](const auto &f) {
          // The test is on the optional, so a setting of zero is written too.
          if (const auto &setting = limits.*f.setting)
            object.emplace(std::string(f.key), numberOf(*setting));
        },
        field);
  return object;
}

// Needs each key, but like the partial reader it checks no range. effectiveLimits clamps its base,
// so a value read here is still bounded when it is used that way.
llm::JsonResult<Limits> parseLimits(const llm::JsonCursor &value) {
  MV_TRY_VOID(checkShape(value));
  Limits out;
  for (const Field &field : fields) {
    MV_TRY_VOID(std::visit(
        [&](const auto &f) -> std::expected<void, llm::JsonFailure> {
          MV_TRY(member, llm::requiredKey(value, f.key));
          MV_TRY(read, readField(f, *member));
          out.*f.value = std::move(*read);
          return {};
        },
        field));
  }
  return out;
}

// Writes all eight fields, defaults included, so parseLimits finds each key it requires.
llm::Json limitsToJson(const Limits &limits) {
  llm::JsonObject object;
  for (const Field &field : fields)
    std::visit(
        [&](const auto &f) { object.emplace(std::string(f.key), numberOf(limits.*f.value)); },
        field);
  return object;
}

// GoogleTest finds this function by the argument's type, so it has to stay in the record's
// namespace. It prints member names, not JSON keys.
void PrintTo(const Limits &limits, std::ostream *out) {
  *out << "Limits{askTtl=" << durationText(limits.askTtl)
       << " pendingTtl=" << durationText(limits.pendingTtl) << " maxPending=" << limits.maxPending
       << " maxBody=" << limits.maxBody << " screenLimit=" << limits.screenLimit
       << " screenTimeout=" << durationText(limits.screenTimeout)
       << " discoveryTimeout=" << durationText(limits.discoveryTimeout)
       << " logLines=" << limits.logLines << '}';
}

void PrintTo(const PartialLimits &limits, std::ostream *out) {
  *out << "PartialLimits{";
  // Each call writes its own leading space, so the order here is the order of the text.
  printOptional(*out, "setAsk", limits.setAsk);
  printOptional(*out, "setPending", limits.setPending);
  printOptional(*out, "setWaiting", limits.setWaiting);
  printOptional(*out, "setBody", limits.setBody);
  printOptional(*out, "setScreenCharacters", limits.setScreenCharacters);
  printOptional(*out, "setScreenSeconds", limits.setScreenSeconds);
  printOptional(*out, "setDiscovery", limits.setDiscovery);
  printOptional(*out, "setLogLines", limits.setLogLines);
  *out << " }";
}

} // namespace gateway
