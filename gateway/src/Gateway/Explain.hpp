#pragma once

// The explanation of a judged request: the records `Explanation`, `Reading` and `RuleView`,
// their JSON both ways (the bodies of the control API's explain and screen-test routes, read
// back by the command line) and their debugging text form. The readers look up their members
// in a fixed order, so of several faults the first looked up is reported, and ignore members
// they do not know.

#include "Gateway/Config/Shape.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Policy.hpp"
#include "Json.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway {

// ---- The records ------------------------------------------------------------------------

// One rule of a reading beside the findings.
struct RuleView {
  Rule rvRule;
  std::optional<Score> rvScore; // the findings' score for the rule's screener and category
  bool rvFired = false;
  bool operator==(const RuleView &) const = default;
};

// Why the policy cannot be read, or its rules one by one in effective order. The reason comes
// first, so a reason never equals a list, not even an empty one.
using ReadingRules = std::variant<std::string, std::vector<RuleView>>;

// A scope's policy, with the grant's own policy where one is named, read against findings.
struct Reading {
  ScopeName rdScope;
  std::optional<std::string> rdPolicy;
  ReadingRules rdRules;
  Findings rdFindings;
  Ruling rdOutcome = Ruling::Allowed;
  bool operator==(const Reading &) const = default;
};

// One judged request as the history recorded it, with a reading of the policy of that time.
struct Explanation {
  Ref exRef;
  UtcTime exAt;
  Origin exOrigin;
  BackendLabel exBackend;
  std::vector<Turn> exConversation;
  Ruling exRecorded = Ruling::Allowed;
  std::optional<AskAnswer> exAnswer;
  Reading exReading;
  bool operator==(const Explanation &) const = default;
};

inline bool equalRuleView(const RuleView &a, const RuleView &b) { return a == b; }

// ---- Debugging text form ----------------------------------------------------------------

// "RuleView {rvRule = Rule {...}, rvScore = Just (Score 0.85), rvFired = True}",
// "Reading {..., rdRules = Left \"why\" | Right [...], ...}", "Explanation {exRef = Ref ...,
// exAt = 2025-05-01 09:30:15.5 UTC, ...}"; each in parentheses at precedence 11 and above.
MV_SHOW_RECORD(RuleView, (rvRule, rvScore, rvFired))
void showsPrec(std::string &out, int prec, const Reading &reading);
void PrintTo(const Reading &reading, std::ostream *os);
MV_SHOW_RECORD(Explanation,
               (exRef, exAt, exOrigin, exBackend, exConversation, exRecorded, exAnswer, exReading))

inline void showRuleView(std::string &out, int prec, const RuleView &view) {
  llm::showsPrec(out, prec, view);
}
inline void showReading(std::string &out, int prec, const Reading &reading) {
  showsPrec(out, prec, reading);
}
inline void showExplanation(std::string &out, int prec, const Explanation &explanation) {
  llm::showsPrec(out, prec, explanation);
}

// ---- JSON -------------------------------------------------------------------------------

// {"action","category","fired","score"?,"screener","threshold"}: the rule's fields flat in
// the object; no "score" when there is none.
llm::Json ruleViewToJson(const RuleView &view);
llm::Json ruleViewsToJson(const std::vector<RuleView> &views);
// Label "rule"; read in the order screener, category, threshold, action, score, fired.
[[nodiscard]] llm::JsonResult<RuleView> parseRuleView(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<RuleView>> parseRuleViews(const llm::JsonCursor &value);

// {"findings","outcome","policy"?,"rules","scope"}, "rules" an array of rule views or
// {"unreadable": reason}.
llm::Json readingToJson(const Reading &reading);
// Label "reading"; read in the order rules, scope, policy, findings, outcome.
[[nodiscard]] llm::JsonResult<Reading> parseReading(const llm::JsonCursor &value);

// {"answer"?,"at","backend","conversation","origin","reading","recorded","ref"}.
llm::Json explanationObject(const Explanation &explanation);
// The compact text of the object: "{" first, "}" last, nothing after it.
std::string explanationToJson(const Explanation &explanation);
// Label "explanation"; read in the order ref, at, origin, backend, conversation, recorded,
// answer, reading.
[[nodiscard]] llm::JsonResult<Explanation> parseExplanation(const llm::JsonCursor &value);

// The one header of the explain and screen-test routes' answers: no charset.
inline constexpr std::string_view explainContentType = "application/json";

// The explain and screen-test routes' bodies read back by the command line; any failure is
// the one sentence `unreadableAnswer`.
[[nodiscard]] std::expected<Explanation, std::string> readExplanationAnswer(std::string_view body);
[[nodiscard]] std::expected<Reading, std::string> readReadingAnswer(std::string_view body);

} // namespace gateway
