#include "Gateway/Prompt.hpp"

#include "Gateway/Narrate.hpp"
#include "Support/Fatal.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <cmath>
#include <ostream>

namespace gateway::prompt {

namespace {

constexpr std::array<std::string_view, 5> answerNames{"AllowRun", "AllowSave", "Decline",
                                                      "BlockSave", "AddScope"};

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
      if (kept == excerptLimit) {
        cut = true;
        break;
      }
      line += wordSeparator;
      ++kept;
      pendingSpace = false;
    }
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
  const ScoreTriple *best = nullptr;
  for (const ScoreTriple &triple : triples) {
    const double value = findingScore(triple).value;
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
  return policyQuestionText(defaults, config, screening.screeningConversation,
                            screening.screeningFindings, origin, backend, screening.screeningRef);
}

} // namespace gateway::prompt
