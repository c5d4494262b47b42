/*
 * Rebuilds how a recorded request was judged and gives the result as JSON, as debugging text and
 * as lines for a person. The events before the judgement are folded into a State, and buildReading
 * applies the policy from that state's configuration to the findings the judgement recorded. The
 * search takes two forms: findJudged then explainJudged over a span, or RequestSearch, which is
 * fed one event at a time in history order. Both end in explanationOf, which puts the recorded
 * ruling beside the recomputed one. The JSON writers and readers nest alike and share the key
 * constants, so a member changed in one must be changed in the other.
 */
#include "Gateway/Explain.hpp"

#include "Gateway/Config/Policies.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Gateway/Event/Json.hpp"
#include "Gateway/Narrate.hpp"
#include "Gateway/Permissions.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Try.hpp"

#include <algorithm>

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
  // Borrowed from the Reading being shown, so a RulesShown must not outlive it. The wrapper gives
  // the variant a showsPrec overload of its own.
  const ReadingRules &rules;
};

// The level is ignored, so "Left ..." or "Right ..." gets no parentheses here; its one use is as a
// record field. The payload is shown at argument level because it follows a constructor word.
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
  // A rule without a score gets no member at all rather than a null or a zero, so "no score" stays
  // distinct from a score of zero. parseRuleView reads the member as optional to match.
  if (view.rvScore)
    o.emplace(key::score, scoreToJson(*view.rvScore));
  return Json(std::move(o));
}

// Keeps the order of the views; an empty list becomes an empty array, which still counts as a
// policy that could be read.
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
  // What MV_TRY binds is still wrapped, hence each `*`. For the score, one `*` gives the optional
  // itself, which may be empty. The fired mark is taken as written, not worked out again from
  // score and threshold.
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
  // Left out when the request named no policy of its own; parseReading accepts the absence.
  if (reading.rdPolicy)
    o.emplace(key::policy, *reading.rdPolicy);
  // The alternatives become different kinds of JSON: a reason is an object with one member, the
  // views are an array. readRules tells them apart by that kind alone, so the views must not be
  // wrapped in an object. Both lambdas return Json because std::visit needs one result type.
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
  // The outcome is the one in the text. No configuration is at hand here, so nothing is judged
  // again and a mismatch between rules and outcome would go unnoticed.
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
  // The ruling from the history. The one worked out again sits inside the reading as its outcome;
  // both are written because they may differ.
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
  // The one member here that may be missing: a request that was not put to a person, or has no
  // answer yet, has none.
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

// ---- Reading a policy --------------------------------------------------------------------

Reading buildReading(const State &state, const ScopeName &scope,
                     const std::optional<std::string> &policy, const Findings &findings) {
  // Starts out as the result for a state without a configuration: a reason in place of the rules,
  // and Unscreened as the outcome, which outcomePhrase words as a refusal. The early return hands
  // it out unchanged; past that point both fields are overwritten.
  Reading reading{scope, policy, std::string("no configuration is loaded"), findings,
                  Ruling::Unscreened};
  const Config *config = state.stConfig.get();
  if (!config)
    return reading;
  auto rules = resolvePolicy(*config, scope, policy);
  if (!rules)
    reading.rdRules = std::move(rules.error());
  else {
    const Scores &scores = findings.foundScores;
    // Worked out once for the whole policy, then each rule is marked by looking it up in this
    // list. The lookup compares by value, so two equal rules in a policy get the same mark.
    const std::vector<Rule> fired = firedRules(*rules, scores);
    std::vector<RuleView> views;
    views.reserve(rules->size());
    for (const Rule &rule : *rules)
      views.push_back(RuleView{rule, ruleScore(rule.ruleScreener, rule.ruleCategory, scores),
                               std::ranges::find(fired, rule) != fired.end()});
    reading.rdRules = std::move(views);
  }
  // Runs also when the policy could not be resolved, so a reading that holds only a reason still
  // gets its outcome from judgeFindings and not from the starting value.
  reading.rdOutcome = judgeFindings(*config, scope, policy, findings);
  return reading;
}

// ---- Explaining a recorded request -------------------------------------------------------

std::optional<JudgedAt> findJudged(std::span<const Event> events, const Ref &ref) {
  // The first judgement with the ref wins. The result points into the span, so the events must
  // outlive it, and its index is where explainJudged splits the history.
  for (std::size_t i = 0; i < events.size(); ++i)
    if (const auto *judged = std::get_if<RequestJudged>(&events[i]);
        judged && judged->screening.screeningRef == ref)
      return JudgedAt{i, judged};
  return std::nullopt;
}

namespace {

// `then` must be the state as it stood before the judgement. With a later one, the reading would
// use a configuration loaded since. All but the reading comes from the record; the findings are
// the recorded ones too, so no screener is asked again.
Explanation explanationOf(const State &then, const RequestJudged &judged,
                          std::optional<AskAnswer> answer) {
  const Screening &screening = judged.screening;
  return Explanation{screening.screeningRef,
                     judged.at,
                     judged.origin,
                     judged.backend,
                     *screening.screeningConversation,
                     judged.ruling,
                     answer,
                     buildReading(then, screening.screeningScope, screening.screeningPolicy,
                                  screening.screeningFindings)};
}

} // namespace

// Splits the history at the judgement: with index 5, events 0 to 4 are replayed and the answer is
// looked for from event 6 on. `found` must come from this same span. If the judgement is the last
// event, the part after it is empty and there is no answer.
Explanation explainJudged(std::span<const Event> events, const JudgedAt &found) {
  const RequestJudged &judged = *found.jaJudged;
  std::optional<AskAnswer> answer;
  for (const Event &e : events.subspan(found.jaIndex + 1))
    if (const auto *answered = std::get_if<AskAnswered>(&e);
        answered && answered->ref == judged.screening.screeningRef) {
      // The first answer to the ref counts; later ones are not looked at.
      answer = answered->answer;
      break;
    }
  return explanationOf(replay(events.first(found.jaIndex), emptyState()), judged, answer);
}

// Gives the same parts as findJudged with explainJudged, but in a single pass. The loop stops at
// the answer; for a request without one it runs to the end of the history.
std::optional<Explanation> explainRequest(std::span<const Event> events, const Ref &ref) {
  RequestSearch search(ref, true);
  for (const Event &event : events)
    if (!search.take(event))
      break;
  return search.explanation();
}

// Without replaying, then_ stays as emptyState() made it and the search ends at the judgement,
// without waiting for an answer.
RequestSearch::RequestSearch(Ref ref, bool replaying)
    : ref_(std::move(ref)), replaying_(replaying), then_(emptyState()) {}

// Returns whether more events are wanted. It passes through three stages: looking for the
// judgement, looking for its answer, ended. Once ended, further events are ignored, so a caller
// that keeps feeding does no harm to the result.
bool RequestSearch::take(const Event &event) {
  if (ended_)
    return false;
  if (!judged_) {
    if (const auto *judged = std::get_if<RequestJudged>(&event);
        judged && judged->screening.screeningRef == ref_) {
      judged_ = *judged;
      // Returns before the fold below, so the judgement itself never enters then_. From here on
      // judged_ is set and the fold is not reached again, which freezes then_ at the state just
      // before the judgement.
      ended_ = !replaying_;
      return !ended_;
    }
    if (replaying_)
      evolveInPlace(then_, event);
    return true;
  }
  if (const auto *answered = std::get_if<AskAnswered>(&event); answered && answered->ref == ref_) {
    answer_ = answered->answer;
    ended_ = true;
  }
  return !ended_;
}

// May be asked at any stage: empty until the judgement was seen, and without an answer until that
// was seen too.
std::optional<Explanation> RequestSearch::explanation() const {
  if (!judged_)
    return std::nullopt;
  return explanationOf(then_, *judged_, answer_);
}

// ---- The texts ---------------------------------------------------------------------------

namespace {

// Completes the sentence "The gateway ... ." in appendReading, so each phrase starts with a verb
// and has no full stop. A value that matches no case is worded as a refusal, not as letting the
// request through.
std::string_view outcomePhrase(Ruling ruling) {
  switch (ruling) {
  case Ruling::Allowed:
    return "lets it through";
  case Ruling::Warned:
    return "lets it through with a warning";
  case Ruling::Asked:
    return "asks the person";
  case Ruling::Unscreened:
    return "refuses it, a screener the policy reads gave nothing";
  case Ruling::Flagged:
    return "refuses it";
  }
  return "refuses it";
}

// Follows ", then " in renderExplanation. A value that matches no case reads as lapsed, not as a
// yes.
std::string_view answerWords(AskAnswer answer) {
  switch (answer) {
  case AskAnswer::AskAllowed:
    return "answered yes";
  case AskAnswer::AskDenied:
    return "answered no";
  case AskAnswer::AskLapsed:
    return "lapsed";
  }
  return "lapsed";
}

void appendRuleLine(std::string &out, const RuleView &view) {
  // Both marks are nine characters wide, so the screener names line up. A new mark needs the same
  // width.
  out += view.rvFired ? "  fired  " : "  not    ";
  out += view.rvRule.ruleScreener;
  out += ' ';
  out += view.rvRule.ruleCategory.name;
  out += " >= ";
  out += scoreText(view.rvRule.ruleAt);
  out += " -> ";
  out += actionWord(view.rvRule.ruleDo);
  if (view.rvScore) {
    out += "  (scored ";
    out += scoreText(*view.rvScore);
    out += ")\n";
  } else
    out += "  (no score)\n";
}

void appendReading(std::string &out, const Reading &reading) {
  out += "Found:\n";
  std::vector<ScoreTriple> triples = scoreTriples(reading.rdFindings.foundScores);
  // Not the end of the section: screeners that failed are still listed below, and the policy
  // follows.
  if (triples.empty())
    out += "  nothing scored\n";
  // Highest score first. Being stable, the sort leaves equal scores in the order scoreTriples
  // gave, so the same findings print the same way.
  std::ranges::stable_sort(triples, [](const ScoreTriple &a, const ScoreTriple &b) {
    return b.score.value < a.score.value;
  });
  for (const ScoreTriple &t : triples) {
    out += "  ";
    out += t.screener;
    out += "  ";
    out += t.category.name;
    out += "  ";
    out += scoreText(t.score);
    out += '\n';
  }
  for (const auto &[screener, kind] : reading.rdFindings.foundFailed) {
    out += "  no answer from ";
    out += screener;
    out += " (";
    out += kind;
    out += ")\n";
  }
  out += "Policy of the scope ";
  out += reading.rdScope.text;
  if (reading.rdPolicy) {
    out += ", and the grant's policy ";
    out += *reading.rdPolicy;
  }
  out += ":\n";
  // An unreadable policy and one with no rules get different lines, as they mean different things.
  std::visit(llm::overloaded{
                 [&](const std::string &reason) {
                   out += "  cannot be read: ";
                   out += reason;
                   out += '\n';
                 },
                 [&](const std::vector<RuleView> &views) {
                   if (views.empty())
                     out += "  no rules\n";
                   for (const RuleView &v : views)
                     appendRuleLine(out, v);
                 },
             },
             reading.rdRules);
  out += "The gateway ";
  out += outcomePhrase(reading.rdOutcome);
  out += ".\n";
}

// Controls but line feed and tab made visible; the lines and their layout stay.
std::string shownKeepingLines(std::string_view text) {
  // Cuts at each line feed or tab, passes the pieces between through shownOnOneLine and puts the
  // cut character back. "a\tb\n" gives the pieces "a", "b" and an empty one after the last line
  // feed. `start` never exceeds the size, so substr does not throw, and with no further cut its
  // oversized count is clamped to the rest.
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find_first_of("\n\t", start);
    out += llm::shownOnOneLine(text.substr(start, cut - start));
    if (cut == std::string_view::npos)
      break;
    out += text[cut];
    start = cut + 1;
  }
  return out;
}

} // namespace

std::string renderReading(const Reading &reading) {
  std::string out;
  appendReading(out, reading);
  return out;
}

std::string renderExplanation(const Explanation &explanation) {
  std::string out;
  out += "Request ";
  out += explanation.exRef.text;
  out += " at ";
  out += timeText(explanation.exAt);
  out += "\n  site:     ";
  out += explanation.exOrigin.text();
  out += "\n  backend:  ";
  out += explanation.exBackend.text;
  out += "\n  scope:    ";
  out += explanation.exReading.rdScope.text;
  out += "\n  came to:  ";
  out += rulingWord(explanation.exRecorded);
  if (explanation.exAnswer) {
    out += ", then ";
    out += answerWords(*explanation.exAnswer);
  }
  out += "\nConversation:\n";
  if (explanation.exConversation.empty())
    out += "  none\n";
  for (const Turn &turn : explanation.exConversation) {
    const std::string_view speaker = speakerWord(turn.turnSpeaker);
    out += "  [";
    out += speaker;
    out += "] ";
    // Each further line of what a page sent is marked under the first, so that none of it
    // passes for a line of the gateway's own ("  came to:  ...", "The gateway lets it through.").
    std::string further(speaker.size() + 4, ' ');
    // The first space becomes the line feed, leaving three more spaces than the speaker word has
    // letters, then "| ". For a word of four letters that is 7 + 2 = 9 columns, the same as "  [",
    // the word and "] " on the first line, so the text lines up. Changing one prefix means
    // changing the other.
    further.front() = '\n';
    further += "| ";
    const std::string_view content = turn.turnContent;
    // Splits at line feeds only. Content that ends in one gets a last marked line with nothing
    // after the mark.
    for (std::size_t start = 0;;) {
      const std::size_t cut = content.find('\n', start);
      out += content.substr(start, cut - start);
      if (cut == std::string_view::npos)
        break;
      out += further;
      start = cut + 1;
    }
    out += '\n';
  }
  appendReading(out, explanation.exReading);
  out += '\n';
  // Printed only on a difference, for example when the history holds Asked and the replayed policy
  // comes to Flagged. The recorded ruling is what the "came to" line shows; the reading shows the
  // other.
  if (explanation.exRecorded != explanation.exReading.rdOutcome) {
    out += "Note: the history says ";
    out += rulingWord(explanation.exRecorded);
    out += ", and the policy of that time reads as above.\n";
  }
  return out;
}

// Works on its own copy, taken by value. Line feeds must survive here, because renderExplanation
// splits the content at them to mark the further lines. Only the turns' contents are changed; the
// other fields pass through as they are.
Explanation shownExplanation(Explanation explanation) {
  for (Turn &turn : explanation.exConversation)
    turn.turnContent = shownKeepingLines(turn.turnContent);
  return explanation;
}

} // namespace gateway
