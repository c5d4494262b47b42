/*
 * Reads, writes, checks and prints retention rules. Reading goes from parseRetention through
 * parseEventClassKey and parseAfter for each member and settles the form only; checkRetention is a
 * separate step that finds rules a class may not have. The word functions are shared by the JSON
 * form and the check's sentences, so changing a word changes both. The tables of allowed
 * coarsenings drive both the verdict and the list of alternatives in its sentence.
 */
#include "Gateway/Config/Retention.hpp"

#include "Llm/Json.hpp"

#include <algorithm>
#include <ostream>

namespace gateway {

namespace {

// allowedCoarsenings hands out spans over these arrays, so they need static storage. Conversations
// can only be stripped and are the one class that cannot be dropped. The order within an array is
// the order a sentence offers the choices in.
constexpr std::array<Coarsening, 1> conversationsMay = {Coarsening::StripText};
constexpr std::array<Coarsening, 2> attemptsMay = {Coarsening::Summarize, Coarsening::Drop};
constexpr std::array<Coarsening, 2> refusalsMay = {Coarsening::Summarize, Coarsening::Drop};
constexpr std::array<Coarsening, 1> usageMay = {Coarsening::Drop};

} // namespace

bool equalRetention(const Retention &a, const Retention &b) { return a == b; }

std::span<const Coarsening> allowedCoarsenings(EventClass cls) {
  switch (cls) {
  case EventClass::Conversations:
    return conversationsMay;
  case EventClass::Attempts:
    return attemptsMay;
  case EventClass::Refusals:
    return refusalsMay;
  case EventClass::Usage:
    return usageMay;
  }
  // Reached only by a value that is none of the enumerators. Leaving out a default case lets the
  // compiler warn when a new class is not handled above.
  return usageMay;
}

std::string_view eventClassWord(EventClass cls) {
  switch (cls) {
  case EventClass::Conversations:
    return conversationsWord;
  case EventClass::Attempts:
    return attemptsWord;
  case EventClass::Refusals:
    return refusalsWord;
  case EventClass::Usage:
    return usageWord;
  }
  return usageWord;
}

std::string_view coarseningWord(Coarsening coarsening) {
  switch (coarsening) {
  case Coarsening::StripText:
    return stripWord;
  case Coarsening::Summarize:
    return summarizeWord;
  case Coarsening::Drop:
    return dropWord;
  }
  return dropWord;
}

// Stops at the first class whose rule is not in its table. Attempts with StripText gives
// "retention: attempts cannot strip; it can summarize or drop"; a class with a single choice gets
// no "or". Classes without a rule are not looked at.
std::optional<std::string> checkRetentionActions(const Retention &retention) {
  for (const auto &[cls, rule] : retention.retentionRules) {
    const auto allowed = allowedCoarsenings(cls);
    if (std::ranges::find(allowed, rule.afterThen) != allowed.end())
      continue;
    std::string sentence(retentionOpening);
    sentence += eventClassWord(cls);
    sentence += retentionCannot;
    sentence += coarseningWord(rule.afterThen);
    sentence += retentionItCan;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0)
        sentence += retentionOr;
      sentence += coarseningWord(allowed[i]);
    }
    return sentence;
  }
  return std::nullopt;
}

// Zero days is accepted; -1 on usage gives "retention: usage after a number of days below none".
std::optional<std::string> checkRetentionDays(const Retention &retention) {
  for (const auto &[cls, rule] : retention.retentionRules) {
    if (rule.afterDays >= 0)
      continue;
    std::string sentence(retentionOpening);
    sentence += eventClassWord(cls);
    sentence += retentionDaysBelowNone;
    return sentence;
  }
  return std::nullopt;
}

// The two passes are kept apart so that a bad action in a late class outranks bad days in an early
// one. With conversations at -1 days and usage set to strip, the answer is the sentence about
// usage.
std::optional<std::string> checkRetention(const Retention &retention) {
  if (auto problem = checkRetentionActions(retention))
    return problem;
  return checkRetentionDays(retention);
}

namespace {

constexpr std::string_view eventClassLabel = "a class of event";
constexpr std::string_view coarseningLabel = "what an event becomes";
constexpr std::string_view ruleLabel = "a retention rule";
constexpr std::string_view retentionLabel = "Map";
constexpr std::array<std::string_view, 2> ruleKeys = {afterKey, thenKey};

} // namespace

llm::Json eventClassToJson(EventClass cls) { return llm::Json(eventClassWord(cls)); }

llm::JsonResult<EventClass> parseEventClass(const llm::JsonCursor &c) {
  return llm::enumFromJson(eventClassLabel, allEventClasses, eventClassWord, c);
}

// The match is exact, so "Usage" is refused where "usage" is found. The words differ from one
// another, so at most one class can match.
std::expected<EventClass, std::string> parseEventClassKey(std::string_view key) {
  for (const EventClass cls : allEventClasses)
    if (eventClassWord(cls) == key)
      return cls;
  // The key stands as written: no quotes, no escapes.
  return std::unexpected(std::string(key) + " is not a class of event");
}

llm::Json coarseningToJson(Coarsening coarsening) { return llm::Json(coarseningWord(coarsening)); }

llm::JsonResult<Coarsening> parseCoarsening(const llm::JsonCursor &c) {
  return llm::enumFromJson(coarseningLabel, allCoarsenings, coarseningWord, c);
}

// Both members are written even for a default rule, because parseAfter requires both.
llm::Json afterToJson(const After &rule) {
  llm::JsonObject object;
  object.emplace(afterKey, llm::Json(rule.afterDays));
  object.emplace(thenKey, coarseningToJson(rule.afterThen));
  return llm::Json(std::move(object));
}

llm::JsonResult<After> parseAfter(const llm::JsonCursor &c) {
  const auto object = llm::readObject(c, ruleLabel);
  if (!object)
    return std::unexpected(object.error());
  // Stray keys are refused before either value is read, then the days are read before the action.
  // A rule with both values faulty is reported for its days.
  if (auto keys = llm::onlyKeys(ruleLabel, ruleKeys, c); !keys)
    return std::unexpected(std::move(keys.error()));
  const auto afterAt = llm::requiredKey(c, afterKey);
  if (!afterAt)
    return std::unexpected(afterAt.error());
  const auto days = llm::readInt64(*afterAt);
  if (!days)
    return std::unexpected(days.error());
  const auto thenAt = llm::requiredKey(c, thenKey);
  if (!thenAt)
    return std::unexpected(thenAt.error());
  const auto then = parseCoarsening(*thenAt);
  if (!then)
    return std::unexpected(then.error());
  return After{*days, *then};
}

// A class without a rule leaves no member, so an empty retention becomes an empty object, which
// parseRetention reads back as no rules.
llm::Json retentionToJson(const Retention &retention) {
  llm::JsonObject object;
  for (const auto &[cls, rule] : retention.retentionRules)
    object.emplace(eventClassWord(cls), afterToJson(rule));
  return llm::Json(std::move(object));
}

llm::JsonResult<Retention> parseRetention(const llm::JsonCursor &c) {
  const auto object = llm::readObject(c, retentionLabel);
  if (!object)
    return std::unexpected(object.error());
  Retention retention;
  // The object's members come in code-point order of their names.
  for (const auto &[name, value] : **object) {
    // The member's cursor is made before its name is checked, so an unknown class is reported at
    // that member and not at the whole object.
    const auto member = c.at(name, value);
    const auto cls = parseEventClassKey(name);
    if (!cls)
      return std::unexpected(member.fail(cls.error()));
    auto rule = parseAfter(member);
    if (!rule)
      return std::unexpected(std::move(rule.error()));
    // Member names are unique and each class has one word, so this insertion never meets a class
    // already present. The map then puts the rules in declaration order, whatever order the names
    // came in.
    retention.retentionRules.emplace(*cls, *rule);
  }
  return retention;
}

std::string showEventClass(EventClass cls) { return llm::show(cls); }
std::string showCoarsening(Coarsening coarsening) { return llm::show(coarsening); }

// Appends to out, so it can be nested in a larger text. Parts inside a pair are shown at
// precedence 0 because the pair's own parentheses already delimit them.
void showsPrec(std::string &out, int precedence, const Retention &retention) {
  const bool paren = precedence >= llm::argPrec;
  if (paren)
    out += '(';
  out += "Retention {retentionRules = fromList [";
  bool first = true;
  for (const auto &[cls, rule] : retention.retentionRules) {
    if (!first)
      out += ',';
    first = false;
    out += '(';
    llm::showsPrec(out, 0, cls);
    out += ',';
    llm::showsPrec(out, 0, rule);
    out += ')';
  }
  out += "]}";
  if (paren)
    out += ')';
}

std::string showRetention(const Retention &retention) { return llm::show(retention); }

// PrintTo is the hook GoogleTest finds by argument-dependent lookup, so these overloads must stay
// in the namespace of their types.
void PrintTo(EventClass cls, std::ostream *os) { *os << showEventClass(cls); }
void PrintTo(Coarsening coarsening, std::ostream *os) { *os << showCoarsening(coarsening); }
void PrintTo(const Retention &retention, std::ostream *os) {
  llm::printShown(os, showRetention(retention));
}

} // namespace gateway
