#pragma once

// The explanation of a judged request: the records `Explanation`, `Reading` and `RuleView`,
// their JSON both ways (the bodies of the control API's explain and screen-test routes, read
// back by the command line) and their debugging text form. The readers look up their members
// in a fixed order, so of several faults the first looked up is reported, and ignore members
// they do not know.

#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Policy.hpp"
#include "Json.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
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

// ---- Reading a policy --------------------------------------------------------------------

// The scope's policy, then the grant's own, read against the findings under the state's
// configuration: one view per effective rule (duplicates kept) or the sentence why the
// rules cannot be read; the outcome is the decider's own judgement of the same four.
Reading buildReading(const State &state, const ScopeName &scope,
                     const std::optional<std::string> &policy, const Findings &findings);

// ---- Explaining a recorded request -------------------------------------------------------

// The first judged request recorded under a ref, where it stands in the history. It points
// into the events it was found in.
struct JudgedAt {
  std::size_t jaIndex = 0;
  const RequestJudged *jaJudged = nullptr;
};

// One pass that stops at the first `RequestJudged` whose ref is exactly `ref`. All the
// screen test needs (conversation, scope, grant's policy) is in the judged event: it never
// replays.
std::optional<JudgedAt> findJudged(std::span<const Event> events, const Ref &ref);

// The explanation of a found request: the first answer after it, and the reading under the
// state that the events before it rebuild from the empty state. `found` must come from
// `findJudged` over the same events.
Explanation explainJudged(std::span<const Event> events, const JudgedAt &found);

// Both steps; nothing when no judged request has the ref.
std::optional<Explanation> explainRequest(std::span<const Event> events, const Ref &ref);

// The same search over events handed over one at a time, holding only what the explanation
// needs: the judged event, the first answer after it and, when `replaying`, the state that the
// events before it rebuild. Without replaying it ends at the judged event (all a screen test
// needs). A reader that must decode the rest of the history anyway may go on handing events
// over: once the search has ended they change nothing.
class RequestSearch {
public:
  RequestSearch(Ref ref, bool replaying);
  // Takes the next event; false once no later event can change what was found.
  bool take(const Event &event);
  const RequestJudged *judged() const { return judged_ ? &*judged_ : nullptr; }
  // Nothing when no judged request had the ref; only for a replaying search.
  std::optional<Explanation> explanation() const;

private:
  Ref ref_;
  bool replaying_ = true;
  State then_;
  std::optional<RequestJudged> judged_;
  std::optional<AskAnswer> answer_;
  bool ended_ = false;
};

// ---- The texts ---------------------------------------------------------------------------

// What screen-test prints: the found scores, highest first, the silent screeners, the rules
// beside their scores and the gateway's outcome. Whole lines, fields as they stand.
std::string renderReading(const Reading &reading);

// What explain prints: the request, its conversation, the reading, and a note when the
// ruling recorded differs from the one the policy of that time gives. Fields as they stand,
// but a turn's further lines begin with "| " under its first.
std::string renderExplanation(const Explanation &explanation);

// The explanation with the conversation a page sent made safe to show: every control
// character but line feed and tab written as an escape. Render this wherever a person sees
// the text.
Explanation shownExplanation(Explanation explanation);

} // namespace gateway
