#include "Gateway/Explain.hpp"

#include "Gateway/Event/Json.hpp"
#include "Gateway/Permissions.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"

namespace gateway {

using llm::Json;
using llm::JsonCursor;
using llm::JsonObject;
using llm::JsonResult;

namespace {

// The member names, shared by each record's reader and writer.
namespace key {
constexpr std::string_view action = "action";
constexpr std::string_view category = "category";
constexpr std::string_view fired = "fired";
constexpr std::string_view score = "score";
constexpr std::string_view screener = "screener";
constexpr std::string_view threshold = "threshold";
constexpr std::string_view findings = "findings";
constexpr std::string_view outcome = "outcome";
constexpr std::string_view policy = "policy";
constexpr std::string_view rules = "rules";
constexpr std::string_view scope = "scope";
constexpr std::string_view unreadable = "unreadable";
constexpr std::string_view answer = "answer";
constexpr std::string_view at = "at";
constexpr std::string_view backend = "backend";
constexpr std::string_view conversation = "conversation";
constexpr std::string_view origin = "origin";
constexpr std::string_view reading = "reading";
constexpr std::string_view recorded = "recorded";
constexpr std::string_view ref = "ref";
} // namespace key

// The reason of a policy that cannot be read, or its rules.
struct RulesShown {
  const ReadingRules &rules;
};

void showsPrec(std::string &out, int, const RulesShown &shown) {
  std::visit(llm::overloaded{[&](const std::string &reason) {
                               out += "Left ";
                               llm::showsPrec(out, llm::argPrec, reason);
                             },
                             [&](const std::vector<RuleView> &views) {
                               out += "Right ";
                               llm::showsPrec(out, llm::argPrec, views);
                             }},
             shown.rules);
}

} // namespace

// ---- Debugging text form ----------------------------------------------------------------

void showsPrec(std::string &out, int prec, const Reading &reading) {
  const RulesShown rules{reading.rdRules};
  llm::showRecord(out, prec, "Reading", llm::ShowField<ScopeName>{"rdScope", reading.rdScope},
                  llm::ShowField<std::optional<std::string>>{"rdPolicy", reading.rdPolicy},
                  llm::ShowField<RulesShown>{"rdRules", rules},
                  llm::ShowField<Findings>{"rdFindings", reading.rdFindings},
                  llm::ShowField<Ruling>{"rdOutcome", reading.rdOutcome});
}

void PrintTo(const Reading &reading, std::ostream *os) { llm::printShown(os, llm::show(reading)); }

// ---- Rule views -------------------------------------------------------------------------

Json ruleViewToJson(const RuleView &view) {
  JsonObject o;
  o.emplace(key::screener, view.rvRule.ruleScreener);
  o.emplace(key::category, view.rvRule.ruleCategory.name);
  o.emplace(key::threshold, scoreToJson(view.rvRule.ruleAt));
  o.emplace(key::action, actionToJson(view.rvRule.ruleDo));
  o.emplace(key::fired, view.rvFired);
  if (view.rvScore)
    o.emplace(key::score, scoreToJson(*view.rvScore));
  return Json(std::move(o));
}

Json ruleViewsToJson(const std::vector<RuleView> &views) {
  llm::JsonArray out;
  out.reserve(views.size());
  for (const RuleView &v : views)
    out.push_back(ruleViewToJson(v));
  return Json(std::move(out));
}

JsonResult<RuleView> parseRuleView(const JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "rule"));
  MV_TRY(screener, readRequired(value, key::screener, llm::readText));
  MV_TRY(category, readRequired(value, key::category, llm::readText));
  MV_TRY(threshold, readRequired(value, key::threshold, parseScore));
  MV_TRY(action, readRequired(value, key::action, parseAction));
  MV_TRY(score, readOptionalMember(value, key::score, parseScore));
  MV_TRY(fired, readRequired(value, key::fired, llm::readBool));
  return RuleView{Rule{std::move(*screener), Category{std::move(*category)}, *threshold, *action},
                  *score, *fired};
}

JsonResult<std::vector<RuleView>> parseRuleViews(const JsonCursor &value) {
  return llm::readList<RuleView>(value, parseRuleView);
}

// ---- Readings ---------------------------------------------------------------------------

Json readingToJson(const Reading &reading) {
  JsonObject o;
  o.emplace(key::scope, reading.rdScope.text);
  if (reading.rdPolicy)
    o.emplace(key::policy, *reading.rdPolicy);
  o.emplace(key::rules, std::visit(llm::overloaded{[](const std::string &reason) {
                                                     JsonObject unreadable;
                                                     unreadable.emplace(key::unreadable, reason);
                                                     return Json(std::move(unreadable));
                                                   },
                                                   [](const std::vector<RuleView> &views) {
                                                     return ruleViewsToJson(views);
                                                   }},
                                   reading.rdRules));
  o.emplace(key::findings, findingsToJson(reading.rdFindings));
  o.emplace(key::outcome, rulingToJson(reading.rdOutcome));
  return Json(std::move(o));
}

namespace {

// An object under "rules" is the unreadable form; anything else must be the array.
JsonResult<ReadingRules> readRules(const JsonCursor &value) {
  if (value.json().isObject()) {
    MV_TRY(reason, readRequired(value, key::unreadable, llm::readText));
    return ReadingRules(std::move(*reason));
  }
  MV_TRY(views, parseRuleViews(value));
  return ReadingRules(std::move(*views));
}

} // namespace

JsonResult<Reading> parseReading(const JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "reading"));
  MV_TRY(rules, readRequired(value, key::rules, readRules));
  MV_TRY(scope, readRequired(value, key::scope, llm::readText));
  MV_TRY(policy, readOptionalMember(value, key::policy, llm::readText));
  MV_TRY(findings, readRequired(value, key::findings, parseFindings));
  MV_TRY(outcome, readRequired(value, key::outcome, parseRuling));
  return Reading{ScopeName{std::move(*scope)}, std::move(*policy), std::move(*rules),
                 std::move(*findings), *outcome};
}

// ---- Explanations -----------------------------------------------------------------------

Json explanationObject(const Explanation &explanation) {
  JsonObject o;
  o.emplace(key::ref, explanation.exRef.text);
  o.emplace(key::at, utcTimeToJson(explanation.exAt));
  o.emplace(key::origin, originToJson(explanation.exOrigin));
  o.emplace(key::backend, explanation.exBackend.text);
  o.emplace(key::conversation, conversationToJson(explanation.exConversation));
  o.emplace(key::recorded, rulingToJson(explanation.exRecorded));
  o.emplace(key::reading, readingToJson(explanation.exReading));
  if (explanation.exAnswer)
    o.emplace(key::answer, answerToJson(*explanation.exAnswer));
  return Json(std::move(o));
}

std::string explanationToJson(const Explanation &explanation) {
  return llm::writeJson(explanationObject(explanation));
}

JsonResult<Explanation> parseExplanation(const JsonCursor &value) {
  MV_TRY(object, llm::readObject(value, "explanation"));
  MV_TRY(ref, readRequired(value, key::ref, llm::readText));
  MV_TRY(at, readRequired(value, key::at, readUtcTime));
  MV_TRY(origin, readRequired(value, key::origin, parseOriginValue));
  MV_TRY(backend, readRequired(value, key::backend, llm::readText));
  MV_TRY(conversation, readRequired(value, key::conversation, parseConversation));
  MV_TRY(recorded, readRequired(value, key::recorded, parseRuling));
  MV_TRY(answer, readOptionalMember(value, key::answer, parseAnswer));
  MV_TRY(reading, readRequired(value, key::reading, parseReading));
  return Explanation{Ref{std::move(*ref)},
                     *at,
                     std::move(*origin),
                     BackendLabel{std::move(*backend)},
                     std::move(*conversation),
                     *recorded,
                     *answer,
                     std::move(*reading)};
}

std::expected<Explanation, std::string> readExplanationAnswer(std::string_view body) {
  return readAnswerBody(body, parseExplanation);
}

std::expected<Reading, std::string> readReadingAnswer(std::string_view body) {
  return readAnswerBody(body, parseReading);
}

} // namespace gateway
