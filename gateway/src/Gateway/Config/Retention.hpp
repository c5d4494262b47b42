#pragma once

// Retention rules: for each class of recorded event, after how many days it is coarsened and
// what it becomes. Their values, their JSON form and the check of the configuration's rules.

#include "Json.hpp"
#include "Support/Enumeration.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

// Declaration order is the order of every walk over a retention's rules.
enum class EventClass : std::uint8_t { Conversations, Attempts, Refusals, Usage };

enum class Coarsening : std::uint8_t { StripText, Summarize, Drop };

inline constexpr std::array<EventClass, 4> allEventClasses = {
    EventClass::Conversations, EventClass::Attempts, EventClass::Refusals, EventClass::Usage};

inline constexpr std::array<Coarsening, 3> allCoarsenings = {
    Coarsening::StripText, Coarsening::Summarize, Coarsening::Drop};

} // namespace gateway

template <> struct llm::Enumeration<gateway::EventClass> {
  static constexpr std::string_view name = "EventClass";
  static constexpr std::int64_t last = gateway::allEventClasses.size() - 1;
};
template <> struct llm::Enumeration<gateway::Coarsening> {
  static constexpr std::string_view name = "Coarsening";
  static constexpr std::int64_t last = gateway::allCoarsenings.size() - 1;
};

namespace gateway {

// One rule.
struct After {
  std::int64_t afterDays = 0;
  Coarsening afterThen = Coarsening::StripText;
  bool operator==(const After &) const = default;
};

// A retention's rules, at most one per class; the map walks the classes in declaration order.
struct Retention {
  std::map<EventClass, After> retentionRules;
  bool operator==(const Retention &) const = default;
};

bool equalRetention(const Retention &a, const Retention &b);

// What each class may become, in the order a sentence lists them; never empty.
std::span<const Coarsening> allowedCoarsenings(EventClass cls);

// Enumeration by index in declaration order. Asking past either end gives nothing.
template <class E>
concept RetentionEnum = std::same_as<E, EventClass> || std::same_as<E, Coarsening>;

template <RetentionEnum E> constexpr std::span<const E> enumValues() {
  if constexpr (std::same_as<E, EventClass>)
    return allEventClasses;
  else
    return allCoarsenings;
}

template <RetentionEnum E> constexpr std::size_t enumIndex(E value) {
  return static_cast<std::size_t>(llm::enumeration::position(value));
}

template <RetentionEnum E> constexpr std::optional<E> enumAt(std::size_t index) {
  // An index past every position turns negative here, which is outside as well.
  return llm::enumeration::find<E>(static_cast<std::int64_t>(index));
}

template <RetentionEnum E> constexpr std::optional<E> enumNext(E value) {
  return llm::enumeration::findNext(value);
}

template <RetentionEnum E> constexpr std::optional<E> enumPrevious(E value) {
  return llm::enumeration::findPrevious(value);
}

// From `from` to `to`, both included; empty when `from` comes after `to`.
template <RetentionEnum E> std::vector<E> enumRange(E from, E to) {
  return llm::enumeration::listFromTo(from, to).toVector();
}

// The words of the JSON form, which the check's sentences also use.
inline constexpr std::string_view conversationsWord = "conversations";
inline constexpr std::string_view attemptsWord = "attempts";
inline constexpr std::string_view refusalsWord = "refusals";
inline constexpr std::string_view usageWord = "usage";
inline constexpr std::string_view stripWord = "strip";
inline constexpr std::string_view summarizeWord = "summarize";
inline constexpr std::string_view dropWord = "drop";

std::string_view eventClassWord(EventClass cls);
std::string_view coarseningWord(Coarsening coarsening);

// A rule's member names, in the order its reader lists them.
inline constexpr std::string_view afterKey = "after";
inline constexpr std::string_view thenKey = "then";

// JSON form. A class is written and read as its word; a rule is {"after": days, "then":
// word}; a retention is an object keyed by class words. Reading is strict and only turns
// JSON into values: whether a rule is admissible is the check's finding.
llm::Json eventClassToJson(EventClass cls);
[[nodiscard]] llm::JsonResult<EventClass> parseEventClass(const llm::JsonCursor &c);
// The key of an object keyed by class; the failure is the message alone, which the caller
// places at the member's location.
[[nodiscard]] std::expected<EventClass, std::string> parseEventClassKey(std::string_view key);

llm::Json coarseningToJson(Coarsening coarsening);
[[nodiscard]] llm::JsonResult<Coarsening> parseCoarsening(const llm::JsonCursor &c);

llm::Json afterToJson(const After &rule);
[[nodiscard]] llm::JsonResult<After> parseAfter(const llm::JsonCursor &c);

llm::Json retentionToJson(const Retention &retention);
[[nodiscard]] llm::JsonResult<Retention> parseRetention(const llm::JsonCursor &c);

// The pieces of the check's sentences; the blanks at their ends belong to them.
inline constexpr std::string_view retentionOpening = "retention: ";
inline constexpr std::string_view retentionCannot = " cannot ";
inline constexpr std::string_view retentionItCan = "; it can ";
inline constexpr std::string_view retentionOr = " or ";
inline constexpr std::string_view retentionDaysBelowNone = " after a number of days below none";

// The first problem of the rules: every coarsening a class may not have (classes in
// declaration order) before any negative number of days. Nothing when the rules are sound.
std::optional<std::string> checkRetention(const Retention &retention);
std::optional<std::string> checkRetentionActions(const Retention &retention);
std::optional<std::string> checkRetentionDays(const Retention &retention);

// Debugging text forms, the declarations' text: `llm::show(rule)` is
// "After {afterDays = 30, afterThen = Summarize}", `llm::show(retention)` is
// "Retention {retentionRules = fromList [(Conversations,After {...}),...]}"; a rule and a
// retention are put in parentheses at argument precedence, a class or coarsening never.
BOOST_DESCRIBE_ENUM(EventClass, Conversations, Attempts, Refusals, Usage)
BOOST_DESCRIBE_ENUM(Coarsening, StripText, Summarize, Drop)
MV_SHOW_RECORD(After, (afterDays, afterThen))
void showsPrec(std::string &out, int precedence, const Retention &retention);

std::string showEventClass(EventClass cls);
std::string showCoarsening(Coarsening coarsening);
std::string showRetention(const Retention &retention);

void PrintTo(EventClass cls, std::ostream *os);
void PrintTo(Coarsening coarsening, std::ostream *os);
void PrintTo(const Retention &retention, std::ostream *os);

} // namespace gateway
