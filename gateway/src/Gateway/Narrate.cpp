/*
 * Turns events into single English sentences for a reader of the history. An event's time is
 * written first, then a visitor with one overload per event type appends the sentence to the same
 * string. The small phrase functions below supply the wording for rulings, refusals, counts and
 * scores, and the visitor calls them, so a change of wording there reaches the narrated lines too.
 * Helpers named append write into the caller's string, while the public ones return a string or a
 * view of constant text.
 */
#include "Gateway/Narrate.hpp"

#include "Llm/Profile.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace gateway {

namespace {

// The history's own time form with its "T" made a space and its fraction and "Z" cut off:
// one calendar conversion for both forms, and the seconds truncated.
void appendTime(std::string &out, const UtcTime &time) {
  // The search starts where this time begins, because the string may already hold a sentence with
  // a "T" of its own, as when a summary's two times are added.
  const std::size_t start = out.size();
  appendUtcTimeText(out, time);
  const std::size_t t = out.find('T', start);
  out[t] = ' ';
  // Cuts at whichever comes first, the fraction's dot or the "Z": "2025-05-01T09:30:15.5Z" ends as
  // "2025-05-01 09:30:15".
  out.resize(out.find_first_of(".Z", t));
}

void appendNumber(std::string &out, std::int64_t number) {
  // The longest 64-bit value, the smallest negative one, takes 20 characters, so the conversion
  // cannot run out of room and its error code needs no test.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, result.ptr);
}

// Writes the separator before each item but the first, so an empty list adds nothing. `text` may
// return a reference, a view or a string, since its result is appended at once.
template <class Items, class Text>
void appendJoined(std::string &out, std::string_view separator, const Items &items, Text text) {
  bool first = true;
  for (const auto &item : items) {
    if (!first)
      out += separator;
    first = false;
    out += text(item);
  }
}

void appendPowers(std::string &out, const std::vector<llm::Power> &powers) {
  appendJoined(out, "; ", powers, [](const llm::Power &p) { return llm::powerText(p); });
}

void appendLabels(std::string &out, const std::vector<BackendLabel> &labels) {
  // The written-out return type keeps this a reference; a plain lambda would copy each label's
  // string.
  appendJoined(out, ", ", labels,
               [](const BackendLabel &l) -> const std::string & { return l.text; });
}

// A path is bytes; as text every ill-formed byte becomes U+FFFD.
void appendPath(std::string &out, std::string_view path) {
  // The repaired copy is made only for a path that needs it.
  if (llm::utf8::valid(path))
    out += path;
  else
    out += llm::utf8::sanitize(path);
}

// Gives the part of the sentence before the origin. The unlisted-site phrase ends in a space
// because the caller appends the origin to it, and the last case is empty because there the origin
// itself comes first.
std::string_view attemptPrefix(const Attempt &attempt) {
  return std::visit(
      llm::overloaded{
          [](const FromOrigin &) -> std::string_view {
            return "a request from the unlisted site ";
          },
          [](const NoOrigin &) -> std::string_view { return "a request with no origin"; },
          [](const BadHost &) -> std::string_view {
            return "a request for a host that is not a loopback name";
          },
          [](const MalformedOrigin &) -> std::string_view {
            return "a request with an origin that is not one";
          },
          [](const AskedForNothing &) -> std::string_view { return ""; },
      },
      attempt);
}

// One sentence builder per constructor; each appends the sentence alone.
struct Sentence {
  // Being a reference, it can be appended to from the const call operators.
  std::string &out;

  void operator()(const ConfigLoaded &e) const {
    out += "loaded the configuration from ";
    out += sourcePhrase(e.source);
    out += ", ";
    out += countedNoun(static_cast<std::int64_t>(e.config->cfgSites.size()), "site");
  }
  void operator()(const ConfigRejected &e) const {
    out += "refused the configuration from ";
    out += sourcePhrase(e.source);
    out += ": ";
    out += e.why;
  }
  void operator()(const RequestAdmitted &e) const {
    out += e.origin.text();
    out += " asked ";
    out += e.backend.text;
    out += ", admitted at ";
    out += e.scope.text;
    out += " under ";
    out += llm::profileRefText(e.runs);
  }
  void operator()(const RequestRefused &e) const {
    out += e.origin.text();
    out += " asked ";
    out += e.backend.text;
    out += ", refused: ";
    out += refusalPhrase(e.reason);
  }
  void operator()(const RequestFinished &e) const {
    out += e.origin.text();
    out += " finished with ";
    out += e.backend.text;
    out += ": ";
    std::visit(llm::overloaded{
                   [&](const Answered &) { out += "answered"; },
                   [&](const Failed &f) {
                     out += "failed (";
                     out += f.kind;
                     out += ')';
                   },
               },
               e.outcome);
    out += ", ";
    appendNumber(out, e.asked);
    out += " characters asked, "; // no singular form, after any number
    appendNumber(out, e.answered);
    out += " answered, ";
    appendNumber(out, e.millis);
    out += " ms";
  }
  void operator()(const AccessGranted &e) const {
    out += "granted ";
    out += e.grant.grantBackend.text;
    out += " (";
    out += e.grant.grantScope.text;
    out += ") to ";
    out += e.origin.text();
    out += lastingNote(e.lasting);
    // An absent acceptance is left out altogether, so the sentence then ends after the lasting
    // note.
    if (e.grant.grantAccepted) {
      out += ", accepting ";
      out += llm::profileRefText(*e.grant.grantAccepted);
    }
  }
  void operator()(const AccessRefused &e) const {
    out += "could not change ";
    out += e.origin.text();
    out += ": ";
    out += e.why;
  }
  void operator()(const AccessRevoked &e) const {
    out += "removed ";
    out += e.origin.text();
    out += lastingNote(e.lasting);
  }
  void operator()(const AccessBlocked &e) const {
    out += "blocked ";
    out += e.origin.text();
    out += lastingNote(e.lasting);
  }
  void operator()(const AccessRequested &e) const {
    out += e.origin.text();
    out += " asks to use ";
    appendLabels(out, e.backends);
    if (!e.powers.empty()) {
      out += ", with ";
      appendPowers(out, e.powers);
    }
  }
  void operator()(const AccessUnservable &e) const {
    // The powers asked for are not told.
    out += e.origin.text();
    out += " asked to use ";
    appendLabels(out, e.backends);
    out += ", which this gateway cannot give: ";
    out += e.why;
  }
  void operator()(const AccessLapsed &e) const {
    out += e.origin.text();
    out += "'s request lapsed with no answer";
  }
  void operator()(const BackendsAdded &e) const {
    out += "added the ";
    appendJoined(out, ", ", e.backends,
                 [](const BackendSpec &b) -> const std::string & { return b.specLabel.text; });
    // An empty list leaves two spaces: "added the  backends".
    out += e.backends.size() == 1 ? " backend" : " backends";
  }
  void operator()(const BackendsRefused &e) const {
    out += "could not add backends: ";
    out += e.why;
  }
  void operator()(const ScopeSet &e) const {
    out += "set the scope ";
    out += e.name.text;
    out += ", which gives ";
    // An empty scope must say so, or the sentence would break off after "gives".
    if (e.scope.scopeRights.empty())
      out += "nothing";
    else
      appendPowers(out, e.scope.scopeRights);
  }
  void operator()(const ScopeRemoved &e) const {
    out += "removed the scope ";
    out += e.name.text;
  }
  void operator()(const ScopeRefused &e) const {
    out += "could not change a scope: ";
    out += e.why;
  }
  void operator()(const ConfigProbed &e) const {
    appendPath(out, e.path);
    std::visit(llm::overloaded{
                   [&](const Writable &) { out += " can be written"; },
                   [&](const Unwritable &u) {
                     out += " cannot be written: ";
                     out += u.why;
                   },
               },
               e.writability);
  }
  void operator()(const ConfigWritten &e) const {
    out += "saved the configuration to ";
    appendPath(out, e.path);
  }
  void operator()(const ConfigWriteFailed &e) const {
    out += "could not save the configuration to ";
    appendPath(out, e.path);
    out += ": ";
    out += e.why;
  }
  void operator()(const RequestJudged &e) const {
    out += e.origin.text();
    out += " asked ";
    out += e.backend.text;
    out += ", ";
    out += rulingPhrase(e.ruling);
    // Both notes bring their own leading comma and are empty when there is nothing to tell, so
    // they are appended without a test.
    out += highestScoreNote(e.screening.screeningFindings);
    out += noAnswerNote(e.screening.screeningFindings);
    out += " [";
    out += e.screening.screeningRef.text;
    out += ']';
  }
  void operator()(const AskAnswered &e) const {
    out += "the question about ";
    out += e.origin.text();
    // The ref stands in the same brackets as in the sentence of a judged request, so the answer
    // can be matched to its question.
    out += " [";
    out += e.ref.text;
    out += "] ";
    out += answerPhrase(e.answer);
  }
  void operator()(const AttemptRefused &e) const {
    out += "turned away ";
    out += attemptPrefix(e.attempt);
    // Just two kinds of attempt have more to tell after the prefix. The second reads "turned
    // away", the origin, then "asking for no backend on offer".
    if (const auto *from = std::get_if<FromOrigin>(&e.attempt))
      out += from->origin.text();
    else if (const auto *nothing = std::get_if<AskedForNothing>(&e.attempt)) {
      out += nothing->origin.text();
      out += " asking for no backend on offer";
    }
  }
  void operator()(const Summarized &e) const {
    out += "summarized ";
    out += countedNoun(e.count, eventClassNoun(e.eventClass));
    out += " from ";
    appendTime(out, e.at);
    out += " to ";
    appendTime(out, e.to);
  }
  void operator()(const GatewayStarted &e) const {
    out += "started serving";
    if (e.build) {
      out += " (";
      out += e.build->buildProgram;
      out += ')';
    }
  }
};

} // namespace

// ---- Shared phrasing --------------------------------------------------------------------

std::string timeText(const UtcTime &time) {
  std::string out;
  // The length of "2025-05-01 09:30:15".
  out.reserve(19);
  appendTime(out, time);
  return out;
}

std::string_view lastingNote(Lasting lasting) {
  return lasting == Lasting::ThisRun ? thisRunOnlyText : savedText;
}

std::string numberText(std::int64_t number) {
  std::string out;
  appendNumber(out, number);
  return out;
}

// Adds a plain "s" for any count but one, giving "0 sites", "1 site" and "2 sites", so pass only
// nouns with a regular plural.
std::string countedNoun(std::int64_t count, std::string_view noun) {
  std::string out = numberText(count);
  out += ' ';
  out += noun;
  if (count != 1)
    out += 's';
  return out;
}

std::string joinedWith(std::string_view separator, std::span<const std::string> items) {
  std::string out;
  appendJoined(out, separator, items,
               [](const std::string &s) -> const std::string & { return s; });
  return out;
}

std::string scoreText(Score score) { return scoreText(score.value); }

// Writes two decimals by rounding the shortest decimal digits as text, ties to the even digit:
// 0.125 gives "0.12" and 0.375 gives "0.38". Working on the digits means 1.015 counts as an exact
// tie and gives "1.02", whatever its binary value is.
std::string scoreText(double score) {
  // Not-a-number and the infinities have no digits or exponent to take apart, so they must leave
  // before the parsing below.
  if (std::isnan(score))
    return "nan";
  if (std::isinf(score))
    return score < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in the form d.ddde±x.
  char buf[64];
  // The sign is taken off here so that `digits` holds numerals alone; it is put back at the end.
  const auto written =
      std::to_chars(buf, buf + sizeof buf, std::abs(score), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.')
      digits += c;
  int exponent = 0;
  // `from_chars` refuses a leading plus, so that is stepped over, while a minus is left for it to
  // read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  // The digits stand for 0.digits times ten to `point`; lead with zeros so point >= 0.
  int point = exponent + 1;
  if (point < 0) {
    // 0.004 comes as digit "4" with point -2 and becomes "004" with point 0, which lines the
    // decimals up for the cut.
    digits.insert(0, static_cast<std::size_t>(-point), '0');
    point = 0;
  }
  // All digits before the decimal point and two after it. A short number is padded: 3 has digit
  // "3" and point 1, so it grows to "300" and prints as "3.00".
  const auto keep = static_cast<std::size_t>(point) + 2;
  if (digits.size() < keep)
    digits.append(keep - digits.size(), '0');
  std::string kept = digits.substr(0, keep);
  const std::string_view rest = std::string_view(digits).substr(keep);
  bool up = false;
  if (!rest.empty()) {
    if (rest[0] > '5')
      up = true;
    else if (rest[0] == '5')
      up = rest.find_first_not_of('0', 1) != std::string_view::npos || (kept.back() - '0') % 2 == 1;
  }
  if (up) {
    std::size_t i = kept.size();
    // Carries through trailing nines. 0.996 keeps "99" and rounds up to "00"; with no digit left
    // to raise, a "1" goes in front and the result is "1.00".
    while (i > 0 && kept[i - 1] == '9')
      kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  // The last two characters are the decimals. For a score below one the rest is usually empty,
  // which the next lines turn into "0".
  std::string whole = kept.substr(0, kept.size() - 2);
  const std::size_t nonzero = whole.find_first_not_of('0');
  whole = nonzero == std::string::npos ? "0" : whole.substr(nonzero);
  std::string out;
  // The minus is written only if a nonzero digit is left after rounding: -0.004 prints as "0.00",
  // not "-0.00".
  if (std::signbit(score) && (whole != "0" || kept.substr(kept.size() - 2) != "00"))
    out += '-';
  out += whole;
  out += '.';
  out += kept.substr(kept.size() - 2);
  return out;
}

// ---- Phrases of the small values --------------------------------------------------------

std::string_view refusalPhrase(Refusal refusal) {
  // This switch and the three after it have no default, so a compiler that warns of unhandled
  // enumerators can point out a new one; a value without a case gives an empty phrase.
  switch (refusal) {
  case Refusal::NotConfigured:
    return "no configuration";
  case Refusal::UnknownSite:
    return "unknown site";
  case Refusal::Blocked:
    return "blocked";
  case Refusal::NotGranted:
    return "not granted";
  case Refusal::NeedsAcceptance:
    return "what the backend can do is not accepted";
  }
  return "";
}

std::string_view rulingPhrase(Ruling ruling) {
  switch (ruling) {
  case Ruling::Allowed:
    return "screened, nothing found that matters";
  case Ruling::Warned:
    return "let through with a warning";
  case Ruling::Asked:
    return "waits for the person";
  case Ruling::Unscreened:
    return "refused, a screener it reads gave nothing";
  case Ruling::Flagged:
    return "refused by the policy";
  }
  return "";
}

std::string_view answerPhrase(AskAnswer answer) {
  switch (answer) {
  case AskAnswer::AskAllowed:
    return "was answered yes";
  case AskAnswer::AskDenied:
    return "was answered no";
  case AskAnswer::AskLapsed:
    return "lapsed with no answer";
  }
  return "";
}

// These are singular forms for `countedNoun`, so each must take a plain "s" in the plural.
std::string_view eventClassNoun(EventClass eventClass) {
  switch (eventClass) {
  case EventClass::Conversations:
    return "conversation";
  case EventClass::Attempts:
    return "turned-away request";
  case EventClass::Refusals:
    return "refused question";
  case EventClass::Usage:
    return "admitted question";
  }
  return "";
}

std::string sourcePhrase(const Source &source) {
  // Both lambdas must return the same type for `visit`, hence the constant wrapped in a string.
  return std::visit(llm::overloaded{
                        [](const FromFile &f) { return f.path; },
                        [](const BuiltIn &) { return std::string("the built-in default"); },
                    },
                    source);
}

std::string highestScoreNote(const Findings &findings) {
  // The first greatest in key order: what a stable sort by score, highest first, puts first.
  const ScoreTriple *top = nullptr;
  // Kept in a local because `top` points into it until the note is built.
  const std::vector<ScoreTriple> triples = scoreTriples(findings.foundScores);
  // The strict comparison keeps the earlier of equal scores: of 0.4, 0.9 and 0.9 the second is
  // told.
  for (const ScoreTriple &t : triples)
    if (!top || t.score.value > top->score.value)
      top = &t;
  if (!top)
    return {};
  std::string out = ", highest ";
  out += top->category.name;
  out += ' ';
  out += scoreText(top->score);
  out += " by ";
  out += top->screener;
  return out;
}

std::string noAnswerNote(const Findings &findings) {
  if (findings.foundFailed.empty())
    return {};
  std::string out = ", no answer from ";
  // Names the screeners alone; whatever else a failure holds is not told.
  appendJoined(out, ", ", findings.foundFailed,
               [](const Failure &f) -> const std::string & { return f.first; });
  return out;
}

// ---- The narrated line ------------------------------------------------------------------

std::string eventSentence(const Event &event) {
  std::string out;
  out.reserve(96);
  appendTime(out, eventAt(event));
  out += "  ";
  // `visit` needs a matching overload for every event type, so a new one without a sentence does
  // not compile.
  std::visit(Sentence{out}, event);
  return out;
}

std::string shownEventSentence(const Event &event) {
  // Applied once to the finished line, since the builders insert names and reasons as they stand.
  return llm::shownOnOneLine(eventSentence(event));
}

} // namespace gateway
