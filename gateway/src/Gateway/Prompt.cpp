/*
 * Composes the wording and the choices of two questions put to a person, and turns a chosen key
 * back into an answer. For the policy question, policyQuestionText builds the text in one pass
 * from the findings, the conversation and the limits. For the site question, siteQuestion gathers
 * the plans and the reason against saving once, and siteQuestionText and siteReplies both read
 * that one value, so text and replies agree. The fixed replies live in function-local statics,
 * built on first use and handed out by reference; no other state is kept between calls.
 */
#include "Gateway/Prompt.hpp"

#include "Gateway/Config/Write.hpp"
#include "Gateway/Narrate.hpp"
#include "Gateway/Permissions.hpp"
#include "Support/Fatal.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <cmath>
#include <ostream>

namespace gateway::prompt {

namespace {

// Indexed by answerOrdinal, so the order has to follow the enumerators of Answer. A new answer
// needs a name here, a row in siteReplyTable, a case in offered and a place in allAnswers.
constexpr std::array<std::string_view, 5> answerNames{"AllowRun", "AllowSave", "Decline",
                                                      "BlockSave", "AddScope"};

// Rows stand in the order of Answer, because siteReply indexes by ordinal and does not look at the
// key. The table is a static local, so the references siteReply hands out outlive the call.
const std::array<person::Reply, 5> &siteReplyTable() {
  static const std::array<person::Reply, 5> table{
      person::Reply{std::string(allowRunKey), std::string(allowRunLabel)},
      person::Reply{std::string(allowSaveKey), std::string(allowSaveLabel)},
      person::Reply{std::string(declineKey), std::string(noLabel)},
      person::Reply{std::string(blockSaveKey), std::string(blockSaveLabel)},
      person::Reply{std::string(addScopeKey), std::string(addScopeLabel)},
  };
  return table;
}

// AddScope needs scopeGives false while the allowing answers and the block need it true, so the
// two kinds are never offered together. Decline depends on neither flag, so a question has at
// least one reply.
bool offered(Answer answer, bool scopeGives, bool canSave) {
  switch (answer) {
  case Answer::AllowRun:
    return scopeGives;
  case Answer::AllowSave:
  case Answer::BlockSave:
    return scopeGives && canSave;
  case Answer::Decline:
    return true;
  case Answer::AddScope:
    return !scopeGives && canSave;
  }
  return false;
}

} // namespace

int answerOrdinal(Answer answer) { return static_cast<int>(answer); }

Answer answerFromOrdinal(int ordinal) {
  // Both bounds are tested before the cast to an unsigned index: -1 would otherwise become a huge
  // index, and 5 would read one past the end of allAnswers.
  if (ordinal < 0 || ordinal >= static_cast<int>(allAnswers.size()))
    llm::fatal("answerFromOrdinal", "ordinal outside 0 to 4");
  return allAnswers[static_cast<std::size_t>(ordinal)];
}

std::string_view answerName(Answer answer) {
  return answerNames[static_cast<std::size_t>(answerOrdinal(answer))];
}

void PrintTo(Answer answer, std::ostream *os) { *os << answerName(answer); }

const person::Reply &yesReply() {
  static const person::Reply reply{std::string(yesKey), std::string(yesLabel)};
  return reply;
}

const person::Reply &noReply() {
  static const person::Reply reply{std::string(noKey), std::string(noLabel)};
  return reply;
}

const std::vector<person::Reply> &policyReplies() {
  static const std::vector<person::Reply> replies{yesReply(), noReply()};
  return replies;
}

// "Y" and "yes" give nothing, as does a site key such as "a". An empty result differs from
// AskDenied, so a caller can tell an unknown key from a refusal.
std::optional<AskAnswer> askAnswerForKey(std::string_view key) {
  if (key == yesKey)
    return AskAnswer::AskAllowed;
  if (key == noKey)
    return AskAnswer::AskDenied;
  return std::nullopt;
}

const person::Reply &siteReply(Answer answer) {
  return siteReplyTable()[static_cast<std::size_t>(answerOrdinal(answer))];
}

// Walks allAnswers, so the order is the same whatever the flags. With both true the keys are r, a,
// d, b; with only scopeGives r, d; with only canSave d, c; with neither just d.
std::vector<person::Reply> siteReplies(bool scopeGives, bool canSave) {
  std::vector<person::Reply> replies;
  for (const Answer answer : allAnswers)
    if (offered(answer, scopeGives, canSave))
      replies.push_back(siteReply(answer));
  return replies;
}

std::optional<Answer> answerForKey(std::string_view key) {
  for (const Answer answer : allAnswers)
    if (siteReply(answer).replyKey == key)
      return answer;
  return std::nullopt;
}

std::string findingLine(std::string_view screener, const Category &category, Score score) {
  std::string line(foundCaption);
  line += category.name;
  line += scoreSeparator;
  line += scoreText(score);
  line += bySeparator;
  line += screener;
  line += lineEnd;
  return line;
}

Score findingScore(const ScoreTriple &triple) { return triple.score; }

std::string eventLines(std::span<const Event> events) {
  std::string text;
  // Told to a person: an origin or backend name from a page cannot forge a line or drive a
  // terminal.
  for (const Event &event : events) {
    text += shownEventSentence(event);
    text += lineEnd;
  }
  return text;
}

std::string eventLines(std::span<const std::vector<Event>> events) {
  std::string text;
  for (const std::vector<Event> &some : events)
    text += eventLines(std::span<const Event>(some));
  return text;
}

std::string lapseLine(std::int64_t seconds) {
  std::string line(lapseOpening);
  // Minutes start at 120, so a singular minute is never needed: 119 gives "119 seconds", 120 gives
  // "2 minutes", and 179 still gives "2 minutes" because the division drops the rest.
  if (seconds >= 120) {
    line += std::to_string(seconds / 60);
    line += minutesUnit;
  } else if (seconds == 1) {
    line += "1";
    line += secondUnit;
  } else {
    line += std::to_string(seconds);
    line += secondsUnit;
  }
  line += lapseClosing;
  return line;
}

// Copies the text one code point at a time, holding back white space until a further character
// shows that it stands between two words. Leading and trailing space thus vanish, and a run of any
// length becomes one separator that counts towards excerptLimit.
std::string itSaysLine(std::string_view text) {
  std::string line(itSaysCaption);
  std::size_t kept = 0; // code points of the excerpt so far
  bool pendingSpace = false;
  bool cut = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = llm::utf8::next(text, pos);
    if (llm::isWhiteSpace(cp)) {
      pendingSpace = kept > 0;
      continue;
    }
    if (pendingSpace) {
      // A word is waiting, but there is no room even for the space before it. Trailing white space
      // never gets here, so 400 characters followed by blanks are not marked as cut.
      if (kept == excerptLimit) {
        cut = true;
        break;
      }
      line += wordSeparator;
      ++kept;
      pendingSpace = false;
    }
    // Tested again because the space just added may have taken the last place: 399 characters, a
    // space and an "x" give the 399 characters, the space and then the cut mark.
    if (kept == excerptLimit) {
      cut = true;
      break;
    }
    if (cp == llm::utf8::replacement) // an ill-formed byte, or the character itself
      llm::utf8::append(line, cp);
    else
      line.append(text.substr(start, pos - start));
    ++kept;
  }
  if (cut)
    line += excerptCutMark;
  return line;
}

std::vector<std::string> userTurnTexts(std::span<const Turn> conversation) {
  std::vector<std::string> texts;
  for (const Turn &turn : conversation)
    if (turn.turnSpeaker == Speaker::UserSpeaker)
      texts.push_back(turn.turnContent);
  return texts;
}

std::int64_t lapseSeconds(const Limits &defaults, const std::optional<Config> &config) {
  const Limits limits = effectiveLimits(defaults, config ? config->cfgLimits : PartialLimits{});
  // askTtl is clamped to at most an hour, so it always has whole seconds in 64 bits.
  const std::int64_t seconds = limits.askTtl.roundedSeconds().value_or(1);
  // A time that rounds to 0 is told as 1, so the line does not say "0 seconds".
  return seconds < 1 ? 1 : seconds;
}

std::string policyQuestionText(const Limits &defaults, const std::optional<Config> &config,
                               std::span<const Turn> conversation, const Findings &findings,
                               const Origin &origin, std::string_view backend, const Ref &ref) {
  std::string text(policyHeading);
  text += lineEnd;
  text += siteCaption;
  text += origin.text();
  text += lineEnd;
  text += backendCaption;
  text += backend;
  text += lineEnd;
  text += refCaption;
  text += ref.text;
  text += lineEnd;

  // The highest score, the first in key order among equal ones: what a stable sort by score,
  // highest first, puts in front. A score that is not a number counts as the lowest.
  const std::vector<ScoreTriple> triples = scoreTriples(findings.foundScores);
  // Points into triples, which has to live until findingLine has read it. It stays null when there
  // are no scores, and the found line is then left out.
  const ScoreTriple *best = nullptr;
  for (const ScoreTriple &triple : triples) {
    const double value = findingScore(triple).value;
    // The strict comparison keeps the earlier of two equal scores. Comparing with NaN is false
    // either way, so a NaN in front needs its own test to give way to a number. For NaN, 0.4, 0.9,
    // 0.9 best moves to 0.4, then to the first 0.9, and stays there.
    if (best == nullptr || (std::isnan(best->score.value) && !std::isnan(value)) ||
        value > best->score.value)
      best = &triple;
  }
  if (best != nullptr)
    text += findingLine(best->screener, best->category, best->score);

  std::string said;
  bool first = true;
  for (const std::string &turn : userTurnTexts(conversation)) {
    if (!first)
      said += turnSeparator;
    said += turn;
    first = false;
  }
  // The turns are joined before the excerpt is cut, so they share the one limit of 400 characters,
  // separators included, and the late turns of a long conversation are what falls off.
  text += itSaysLine(said);
  text += lineEnd;
  text += letThroughText;
  text += lineEnd;
  text += lapseLine(lapseSeconds(defaults, config));
  text += lineEnd;
  return text;
}

std::string policyQuestionText(const Limits &defaults, const std::optional<Config> &config,
                               const Origin &origin, std::string_view backend,
                               const Screening &screening) {
  return policyQuestionText(defaults, config, *screening.screeningConversation,
                            screening.screeningFindings, origin, backend, screening.screeningRef);
}

// ---- The site question: plans -------------------------------------------------------------

std::vector<PlanOutcome> planOutcomes(const Config &config,
                                      const std::vector<BackendLabel> &backends,
                                      const std::vector<llm::Power> &powers) {
  std::vector<PlanOutcome> outcomes;
  outcomes.reserve(backends.size());
  for (const BackendLabel &name : backends)
    outcomes.push_back(PlanOutcome{name, planGrant(config, name, powers, std::nullopt)});
  return outcomes;
}

std::vector<GrantPlan> usablePlans(std::span<const PlanOutcome> outcomes) {
  std::vector<GrantPlan> plans;
  for (const PlanOutcome &outcome : outcomes)
    if (outcome.plan)
      plans.push_back(*outcome.plan);
  return plans;
}

std::vector<Grant> grantsOfPlans(std::span<const GrantPlan> plans) {
  std::vector<Grant> grants;
  grants.reserve(plans.size());
  for (const GrantPlan &plan : plans)
    grants.push_back(grantFromPlan(plan));
  return grants;
}

std::optional<SiteQuestion> siteQuestion(const State &snapshot, const Origin &origin,
                                         const std::vector<BackendLabel> &backends,
                                         const std::vector<llm::Power> &powers) {
  if (!snapshot.stConfig)
    return std::nullopt;
  // plans starts empty and is filled from the outcomes already stored in the question, so the two
  // fields agree. The texts below read plans for what can be granted and outcomes for what cannot.
  SiteQuestion question{
      origin, planOutcomes(*snapshot.stConfig, backends, powers), {}, cannotSaveReason(snapshot)};
  question.plans = usablePlans(question.outcomes);
  return question;
}

// One usable plan is enough to count as a scope that gives it: with two backends asked and one
// planned, the allowing replies are offered, and the other backend is told as not possible.
std::vector<person::Reply> siteReplies(const SiteQuestion &question) {
  return siteReplies(!question.plans.empty(), !question.cannotSave.has_value());
}

// ---- The site question: texts -------------------------------------------------------------

namespace {

std::string shownName(std::string_view name) { return llm::shownOnOneLine(name); }

// A place as a name, and each of its spaces escaped but a lone one between two other
// characters: a line broken at a run of spaces loses it, and what a page put after it would
// stand as a line of its own ("Allow it?").
std::string shownPlace(std::string_view place) {
  // Names are escaped first, and the loop then judges the spaces left. It may go byte by byte,
  // because in UTF-8 the space byte never occurs inside a longer character.
  const std::string name = shownName(place);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A space at either end lacks a neighbour and so is not lone. "a b" stays as it is, while in
    // "a  b" each space sees the other and both are escaped. Neighbours are read from name, not
    // from out, so an escape already written does not change the result.
    const bool lone = i > 0 && i + 1 < name.size() && name[i - 1] != ' ' && name[i + 1] != ' ';
    if (name[i] == ' ' && !lone)
      out += "\\u0020";
    else
      out += name[i];
  }
  return out;
}

} // namespace

std::string textOnlyLine(std::string_view backend) {
  return shownName(backend) + std::string(textOnlyTail);
}

std::string disclosureText(const llm::Disclosure &disclosure) {
  return std::visit(llm::overloaded{
                        [](const llm::AnyFile &) { return std::string(anyFileText); },
                        [](const llm::FilesIn &files) {
                          std::string text(filesInOpening);
                          bool first = true;
                          for (const llm::Path &place : files.filesInPlaces) {
                            if (!first)
                              text += listSeparator;
                            text += shownPlace(llm::placeText(place));
                            first = false;
                          }
                          return text;
                        },
                    },
                    disclosure);
}

std::string disclosureLine(std::string_view backend, const llm::Disclosure &disclosure) {
  std::string line(disclosureOpening);
  line += shownName(backend);
  line += disclosureMiddle;
  line += disclosureText(disclosure);
  line += ".";
  return line;
}

std::string powerLines(const llm::Power &power) {
  std::string text(powerIndent);
  const auto *within = std::get_if<llm::Within>(&power.powerReach);
  // Only reading or writing files within given places gets one line per place; another tool, or a
  // reach that is not Within, is put into words by describePower on a single line.
  const bool files =
      power.powerTool == llm::CliTool::ReadFiles || power.powerTool == llm::CliTool::WriteFiles;
  if (!files || within == nullptr) {
    text += shownName(llm::describePower(power));
    text += lineEnd;
    return text;
  }
  text += power.powerTool == llm::CliTool::ReadFiles ? llm::readFilesPhrase : llm::writeFilesPhrase;
  text += llm::trimEnd(llm::placeSeparator);
  text += ":";
  text += lineEnd;
  for (const llm::Path &place : within->withinPlaces) {
    text += placeIndent;
    text += shownPlace(llm::placePhrase(place));
    text += lineEnd;
  }
  return text;
}

std::string describePlans(std::span<const GrantPlan> plans) {
  std::string text;
  for (const GrantPlan &plan : plans) {
    const std::string &backend = plan.planBackend.text;
    const std::vector<llm::Power> &powers = plan.planProfile.profilePower;
    if (powers.empty()) {
      text += textOnlyLine(backend);
      text += lineEnd;
      continue;
    }
    text += shownName(backend);
    text += ableHeading;
    text += lineEnd;
    for (const llm::Power &power : powers)
      text += powerLines(power);
    if (const auto disclosure = llm::disclosureOf(powers)) {
      text += disclosureLine(backend, *disclosure);
      text += lineEnd;
    }
  }
  return text;
}

std::string siteEntryJson(const Origin &origin, std::span<const GrantPlan> plans) {
  const Site entry{origin, grantsOfPlans(plans), false, std::nullopt};
  return std::string(llm::trimEnd(encodeSitePretty(entry)));
}

// reasonOpening opens a parenthesis that keepItLine closes, so the two lines belong together in
// this order. The entry follows outside the parenthesis and can be copied whole.
std::string savingNote(std::string_view reason, const Origin &origin,
                       std::span<const GrantPlan> plans) {
  std::string note(reasonOpening);
  note += reason;
  note += reasonClosing;
  note += lineEnd;
  note += keepItLine;
  note += lineEnd;
  note += siteEntryJson(origin, plans);
  note += lineEnd;
  return note;
}

std::string closingLines(const SiteQuestion &question) {
  std::string text;
  for (const PlanOutcome &outcome : question.outcomes) {
    if (outcome.plan)
      continue;
    text += notPossibleCaption;
    text += shownName(outcome.asked.text);
    text += " (";
    text += shownName(outcome.plan.error());
    text += ")";
    text += lineEnd;
  }
  if (question.plans.empty()) {
    text += noScopeLine;
    text += lineEnd;
    text += addScopeQuestion;
  } else {
    // Told only when there are plans, since the entry in the note lists their grants and would
    // have none without them.
    if (question.cannotSave)
      text += savingNote(*question.cannotSave, question.origin, question.plans);
    text += allowQuestion;
  }
  text += lineEnd;
  return text;
}

std::string siteQuestionText(const SiteQuestion &question) {
  std::string text(siteHeading);
  text += lineEnd;
  text += siteCaption;
  text += question.origin.text();
  text += lineEnd;
  if (!question.plans.empty()) {
    text += backendsCaption;
    bool first = true;
    for (const GrantPlan &plan : question.plans) {
      if (!first)
        text += listSeparator;
      text += shownName(plan.planBackend.text);
      text += scopeOpening;
      text += shownName(plan.planScope.text);
      text += scopeClosing;
      first = false;
    }
    text += lineEnd;
  }
  text += describePlans(question.plans);
  text += closingLines(question);
  return text;
}

std::string unconfiguredNotice(const Origin &origin) {
  return std::string(unconfiguredOpening) + origin.text();
}

} // namespace gateway::prompt
