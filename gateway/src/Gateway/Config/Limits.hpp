#pragma once

// The gateway's eight limits: the values in force (`Limits`), the configuration's optional
// settings of them (`PartialLimits`), their defaults and ranges, the check that names a
// configured value outside its range, and their two JSON objects (the configuration's
// "limits" and the history's "defaults").

#include "Gateway/Duration.hpp"
#include "Json.hpp"
#include "Json/Read.hpp"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gateway {

// Not the HTTP carrier's llm::Limits.
struct Limits {
  Duration askTtl;
  Duration pendingTtl;
  std::int64_t maxPending = 0;
  std::int64_t maxBody = 0;
  std::int64_t screenLimit = 0;
  Duration screenTimeout;
  Duration discoveryTimeout;
  std::int64_t logLines = 0;
  bool operator==(const Limits &) const = default;
};

// A set field never equals an unset one, even when it holds the default.
struct PartialLimits {
  std::optional<Duration> setAsk = std::nullopt;
  std::optional<Duration> setPending = std::nullopt;
  std::optional<std::int64_t> setWaiting = std::nullopt;
  std::optional<std::int64_t> setBody = std::nullopt;
  std::optional<std::int64_t> setScreenCharacters = std::nullopt;
  std::optional<Duration> setScreenSeconds = std::nullopt;
  std::optional<Duration> setDiscovery = std::nullopt;
  std::optional<std::int64_t> setLogLines = std::nullopt;
  bool operator==(const PartialLimits &) const = default;
};

// The keys of both JSON objects, in field order.
inline constexpr std::string_view askSecondsKey = "askSeconds";
inline constexpr std::string_view pendingSecondsKey = "pendingSeconds";
inline constexpr std::string_view maxPendingKey = "maxPending";
inline constexpr std::string_view maxBodyBytesKey = "maxBodyBytes";
inline constexpr std::string_view screenCharactersKey = "screenCharacters";
inline constexpr std::string_view screenSecondsKey = "screenSeconds";
inline constexpr std::string_view discoverySecondsKey = "discoverySeconds";
inline constexpr std::string_view logLinesKey = "logLines";
inline constexpr std::array<std::string_view, 8> limitKeys = {
    askSecondsKey,       pendingSecondsKey, maxPendingKey,       maxBodyBytesKey,
    screenCharactersKey, screenSecondsKey,  discoverySecondsKey, logLinesKey};

inline constinit const Duration oneMillisecond = Duration::fromPicoseconds(1'000'000'000);
inline constinit const Duration fiveMinutes = Duration::fromPicoseconds(300'000'000'000'000);
inline constinit const Duration oneDay = Duration::fromPicoseconds(86'400'000'000'000'000);

inline constinit const Limits defaultLimits{
    .askTtl = Duration::fromPicoseconds(120'000'000'000'000),
    .pendingTtl = Duration::fromPicoseconds(900'000'000'000'000),
    .maxPending = 5,
    .maxBody = 4'194'304,
    .screenLimit = 32'000,
    .screenTimeout = Duration::fromPicoseconds(15'000'000'000'000),
    .discoveryTimeout = Duration::fromPicoseconds(5'000'000'000'000),
    .logLines = 50,
};

// The upper bounds; the lower bound is `oneMillisecond` for a duration and 1 for a count.
inline constinit const Limits maximumLimits{
    .askTtl = Duration::fromPicoseconds(3'600'000'000'000'000),
    .pendingTtl = Duration::fromPicoseconds(86'400'000'000'000'000),
    .maxPending = 100,
    .maxBody = 67'108'864,
    .screenLimit = 1'000'000,
    .screenTimeout = Duration::fromPicoseconds(300'000'000'000'000),
    .discoveryTimeout = Duration::fromPicoseconds(60'000'000'000'000),
    .logLines = 100'000,
};

inline constinit const PartialLimits emptyPartialLimits{};

// The limits in force: per field the configured value, else the base's, clamped into its
// range. Never fails.
Limits effectiveLimits(const Limits &base, const PartialLimits &configured);

// Per field the left value when it is set, else the right one. A list combines from the left;
// the empty list gives `emptyPartialLimits`.
PartialLimits combinePartialLimits(const PartialLimits &left, const PartialLimits &right);
PartialLimits combinePartialLimits(std::span<const PartialLimits> list);

// The duration in whole microseconds, ties to the even neighbour; saturated at the ends of
// the 64-bit range (no clamped limit comes near them).
std::int64_t microsecondsOf(const Duration &duration);

// How long a control client waits for the gateway: the longer of the screening and discovery
// times, plus 30 s.
Duration waitAllowance(const Limits &limits);

// The sentence for the first configured limit outside its range, in field order
// ("limits: maxPending is 0, and may be from 1 to 100"), or nothing.
std::optional<std::string> checkLimits(const PartialLimits &limits);

// The range test of one limit: nothing when the value is unset or within [lower, upper].
std::optional<std::string> countRangeMessage(std::string_view key, std::int64_t lower,
                                             std::int64_t upper, std::optional<std::int64_t> value);
std::optional<std::string> durationRangeMessage(std::string_view key, const Duration &lower,
                                                const Duration &upper,
                                                const std::optional<Duration> &value);

// A duration as a JSON number of seconds, exactly (at most twelve fraction digits).
llm::JsonNumber durationToJson(const Duration &duration);

// A JSON number of seconds as a duration, to the picosecond below it; failures are named
// "Duration", and a written exponent above 1024 or below -1024 is refused.
[[nodiscard]] llm::JsonResult<Duration> readDuration(const llm::JsonCursor &value);

// The configuration's "limits" object: only the eight keys, each optional (null is unset).
// Form only: no range is checked and nothing is filled in.
[[nodiscard]] llm::JsonResult<PartialLimits> parsePartialLimits(const llm::JsonCursor &value);
// The set fields only, in the object's key order.
llm::Json partialLimitsToJson(const PartialLimits &limits);

// The history's "defaults" object: all eight keys required, null refused.
[[nodiscard]] llm::JsonResult<Limits> parseLimits(const llm::JsonCursor &value);
llm::Json limitsToJson(const Limits &limits);

void PrintTo(const Limits &limits, std::ostream *out);
void PrintTo(const PartialLimits &limits, std::ostream *out);

} // namespace gateway
