#include "Gateway/Config/Limits.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

namespace gateway {

namespace {

template <class T> const T &clamped(const T &value, const T &lower, const T &upper) {
  if (value >= upper)
    return upper;
  if (value >= lower)
    return value;
  return lower;
}

template <class T> const T &configuredOr(const std::optional<T> &configured, const T &base) {
  return configured ? *configured : base;
}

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
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*value)>, Duration>)
    out << durationText(*value);
  else
    out << *value;
}

} // namespace

Limits effectiveLimits(const Limits &base, const PartialLimits &configured) {
  const Limits &upper = maximumLimits;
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
    if (r < 0) {
      --q;
      r += 1'000'000;
    }
    if (r > 500'000 || (r == 500'000 && q % 2 != 0))
      ++q;
    return q;
  }
  static const Duration million = Duration::fromSeconds(1'000'000);
  if (auto us = duration.times(million).roundedSeconds())
    return *us;
  return duration.isNegative() ? std::numeric_limits<std::int64_t>::min()
                               : std::numeric_limits<std::int64_t>::max();
}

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

std::optional<std::string> checkLimits(const PartialLimits &limits) {
  const Limits &upper = maximumLimits;
  const Duration &lowest = oneMillisecond;
  if (auto m = durationRangeMessage(askSecondsKey, lowest, upper.askTtl, limits.setAsk))
    return m;
  if (auto m = durationRangeMessage(pendingSecondsKey, lowest, upper.pendingTtl, limits.setPending))
    return m;
  if (auto m = countRangeMessage(maxPendingKey, 1, upper.maxPending, limits.setWaiting))
    return m;
  if (auto m = countRangeMessage(maxBodyBytesKey, 1, upper.maxBody, limits.setBody))
    return m;
  if (auto m =
          countRangeMessage(screenCharactersKey, 1, upper.screenLimit, limits.setScreenCharacters))
    return m;
  if (auto m = durationRangeMessage(screenSecondsKey, lowest, upper.screenTimeout,
                                    limits.setScreenSeconds))
    return m;
  if (auto m = durationRangeMessage(discoverySecondsKey, lowest, upper.discoveryTimeout,
                                    limits.setDiscovery))
    return m;
  return countRangeMessage(logLinesKey, 1, upper.logLines, limits.setLogLines);
}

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
