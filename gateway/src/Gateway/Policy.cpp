/*
 * Decides what a set of screening scores comes to under a list of rules, and writes and reads
 * those values as JSON and as printed text. Findings are parsed or built by combining, and each
 * path that joins scores settles a repeated key by keeping the larger one. The rules then look
 * their scores up in that map, the fired ones fold to the most severe action, and the failures are
 * weighed against it for the ruling. Nothing here keeps state between calls: results are returned,
 * or appended to a string the caller owns.
 */
#include "Gateway/Policy.hpp"

#include "Llm/Json.hpp"
#include "Support/Fatal.hpp"
#include "Support/Try.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace gateway {

// The fold starts at the neutral value, so an empty list gives Allow with no special case. Warn,
// Block, Ask goes Warn, Block, Block.
Action combineAll(std::span<const Action> actions) {
  Action out = lowestAction;
  for (const Action a : actions)
    out = moreSevere(out, a);
  return out;
}

Ruling combineAll(std::span<const Ruling> rulings) {
  Ruling out = lowestRuling;
  for (const Ruling r : rulings)
    out = moreSevere(out, r);
  return out;
}

namespace {

// The position stays signed until both bounds are checked: a negative one cast to size_t first
// would turn into a huge index. With the four actions, positions 0 to 3 pass. The type name serves
// only the message.
template <class E, std::size_t N>
E scaleAt(std::string_view type, const std::array<E, N> &all, std::int64_t position) {
  if (position < 0 || position >= static_cast<std::int64_t>(N))
    llm::fatal("Enum.toEnum{" + std::string(type) + "}",
               "tag (" + std::to_string(position) + ") is outside of enumeration's range (0," +
                   std::to_string(N - 1) + ")");
  return all[static_cast<std::size_t>(position)];
}

} // namespace

template <> Action valueAt<Action>(std::int64_t position) {
  return scaleAt("Action", allActions, position);
}
template <> Ruling valueAt<Ruling>(std::int64_t position) {
  return scaleAt("Ruling", allRulings, position);
}

std::string_view actionWord(Action action) {
  switch (action) {
  case Action::Allow:
    return allowWord;
  case Action::Warn:
    return warnWord;
  case Action::Ask:
    return askWord;
  case Action::Block:
    return blockWord;
  }
  // The switch has no default, so a compiler can warn when an enumerator is added without its
  // word. Only a value cast from outside the scale gets here.
  llm::fatal("actionWord", "a value outside the action scale");
}

llm::Json actionToJson(Action action) { return llm::Json(actionWord(action)); }

// parseRuling matches input against these same words, so changing one changes what is written and
// what is accepted together.
std::string_view rulingWord(Ruling ruling) {
  switch (ruling) {
  case Ruling::Allowed:
    return allowedWord;
  case Ruling::Warned:
    return warnedWord;
  case Ruling::Asked:
    return askedWord;
  case Ruling::Unscreened:
    return unavailableWord;
  case Ruling::Flagged:
    return blockedWord;
  }
  llm::fatal("rulingWord", "a value outside the ruling scale");
}

llm::Json rulingToJson(Ruling ruling) { return llm::Json(rulingWord(ruling)); }

llm::JsonResult<Action> parseAction(const llm::JsonCursor &value) {
  return llm::enumFromJson("an action", allActions, actionWord, value);
}

llm::JsonResult<Ruling> parseRuling(const llm::JsonCursor &value) {
  return llm::enumFromJson("a ruling", allRulings, rulingWord, value);
}

llm::Json categoryToJson(const Category &category) { return llm::Json(category.name); }

// Both ends are included. A negative zero passes as well, because it compares equal to 0, and it
// keeps its sign in the stored score.
std::expected<Score, std::string> scoreFromNumber(double number) {
  // Written so that not-a-number fails too.
  if (!(number >= 0 && number <= 1))
    return std::unexpected(std::string(scoreRange));
  return Score{number};
}

llm::Json doubleToJson(double number) {
  // JSON numbers can express neither not-a-number nor an infinity, so both are dealt with before
  // fromDouble, whose result is dereferenced without a check.
  if (std::isnan(number))
    return llm::Json(nullptr);
  if (std::isinf(number))
    return llm::Json(number > 0 ? "+inf" : "-inf");
  // The number's written form is the one the writers want: whole values as digits, the
  // rest in fixed or exponent notation by magnitude.
  return llm::Json(*llm::JsonNumber::fromDouble(number));
}

namespace {

// The double of a JSON value, or the kind check's message.
std::expected<double, std::string> doubleOf(const llm::Json &v) {
  if (const auto *n = v.asNumber())
    // A decimal zero has no sign in the number; strtod rounds to nearest, overflows to an
    // infinity and underflows to a zero, each with the number's sign.
    return n->isZero() ? 0.0 : n->toDouble();
  // For a score this only postpones the failure: null becomes not-a-number here, and
  // scoreFromNumber then refuses it with the range sentence instead of the kind message. "+inf"
  // and "-inf" go the same way.
  if (v.isNull())
    return std::numeric_limits<double>::quiet_NaN();
  if (const auto *t = v.asString()) {
    if (*t == "+inf")
      return std::numeric_limits<double>::infinity();
    if (*t == "-inf")
      return -std::numeric_limits<double>::infinity();
  }
  // Strings other than the two infinities end up here too, so a quoted "0.5" is refused and not
  // converted.
  return std::unexpected("parsing Double failed, unexpected " +
                         std::string(llm::jsonTypeWord(v.type())));
}

// Takes the bare value and not a cursor, so each caller chooses where the message stands:
// parseScore at the value itself, parseFindings at the findings object's "score" key.
std::expected<Score, std::string> scoreOf(const llm::Json &v) {
  MV_TRY(d, doubleOf(v));
  return scoreFromNumber(*d);
}

} // namespace

llm::JsonResult<double> parseDouble(const llm::JsonCursor &value) {
  auto d = doubleOf(value.json());
  if (!d)
    return std::unexpected(value.fail(std::move(d.error())));
  return *d;
}

llm::Json scoreToJson(Score score) { return doubleToJson(score.value); }

llm::JsonResult<Score> parseScore(const llm::JsonCursor &value) {
  auto s = scoreOf(value.json());
  if (!s)
    return std::unexpected(value.fail(std::move(s.error())));
  return *s;
}

// Entries are compared pairwise in key order, scores as doubles: 0.0 and -0.0 count as equal,
// while a score that is not a number makes a map unequal even to itself.
bool equalScoreMaps(const Scores &a, const Scores &b) { return a == b; }

bool equalFailure(const Failure &a, const Failure &b) { return a == b; }

bool equalFindings(const Findings &a, const Findings &b) { return a == b; }

std::vector<ScoreTriple> scoreTriples(const Scores &scores) {
  std::vector<ScoreTriple> out;
  out.reserve(scores.size());
  for (const auto &[key, score] : scores)
    out.push_back(ScoreTriple{key.first, key.second, score});
  return out;
}

namespace {

// The larger of a present and a new score; on a tie the new one (the two can differ only in
// the sign of a zero).
Score larger(Score present, Score added) { return present <= added ? added : present; }

void addEntry(Scores &scores, std::string screener, Category category, Score score) {
  // try_emplace leaves an existing entry alone and returns it, so one lookup serves both the
  // insertion and the comparison. Scores 0.3, 0.7 and 0.5 under one key leave 0.7.
  auto [it, added] = scores.try_emplace(ScoreKey{std::move(screener), std::move(category)}, score);
  if (!added)
    it->second = larger(it->second, score);
}

// The map being merged in plays the part of the new score, so it wins ties. If either score is not
// a number the comparison in `larger` is false and the present one stays.
void mergeInto(Scores &into, const Scores &from) {
  for (const auto &[key, score] : from) {
    auto [it, added] = into.try_emplace(key, score);
    if (!added)
      it->second = larger(it->second, score);
  }
}

} // namespace

Scores scoresFromEntries(std::span<const ScoreTriple> entries) {
  Scores out;
  for (const ScoreTriple &e : entries)
    addEntry(out, e.screener, e.category, e.score);
  return out;
}

Scores combineScores(const Scores &first, const Scores &second) {
  Scores out = first;
  mergeInto(out, second);
  return out;
}

// Both merges work on a copy, so the arguments are untouched and may be the same object; its
// failures then appear twice in the result.
Findings combineFindings(const Findings &first, const Findings &second) {
  Findings out = first;
  mergeInto(out.foundScores, second.foundScores);
  out.foundFailed.insert(out.foundFailed.end(), second.foundFailed.begin(),
                         second.foundFailed.end());
  return out;
}

// Folded from the left: the same value as from the right, by associativity, with one map.
Scores combineAll(std::span<const Scores> scores) {
  Scores out;
  for (const Scores &s : scores)
    mergeInto(out, s);
  return out;
}

// Does the steps of combineFindings on a single accumulator, which spares a copy of everything
// gathered so far for each element.
Findings combineAll(std::span<const Findings> findings) {
  Findings out;
  for (const Findings &f : findings) {
    mergeInto(out.foundScores, f.foundScores);
    out.foundFailed.insert(out.foundFailed.end(), f.foundFailed.begin(), f.foundFailed.end());
  }
  return out;
}

std::optional<Score> ruleScore(std::string_view screener, const Category &category,
                               const Scores &scores) {
  // The lookup uses find so that an absent score stays distinct from a score of 0: with a
  // threshold of 0, a stored 0 fires the rule and a missing one does not.
  const auto it = scores.find(ScoreKey{std::string(screener), category});
  if (it == scores.end())
    return std::nullopt;
  return it->second;
}

namespace {

bool fires(const Rule &rule, const Scores &scores) {
  // The threshold itself counts: at 0.8, a score of 0.8 fires and 0.79 does not.
  const auto score = ruleScore(rule.ruleScreener, rule.ruleCategory, scores);
  // False when either number is not a number.
  return score && score->value >= rule.ruleAt.value;
}

} // namespace

std::vector<Rule> firedRules(std::span<const Rule> rules, const Scores &scores) {
  std::vector<Rule> out;
  for (const Rule &r : rules)
    if (fires(r, scores))
      out.push_back(r);
  return out;
}

// Every rule is tested and the maximum kept, so the order of the rules has no effect. If a Warn
// and an Ask rule both fire, the result is Ask.
Action firedAction(std::span<const Rule> rules, const Scores &scores) {
  Action out = lowestAction;
  for (const Rule &r : rules)
    if (fires(r, scores))
      out = moreSevere(out, r.ruleDo);
  return out;
}

Ruling rulingOf(std::span<const Rule> rules, const Findings &findings) {
  const Action fired = firedAction(rules, findings.foundScores);
  // Block is settled before the failures are looked at, because it outranks Unscreened: a failed
  // screener must not soften a block that the available scores already justify.
  if (fired == Action::Block)
    return Ruling::Flagged;
  // Failures match rules by screener name alone, whatever the category, threshold or action, so
  // even an Allow rule counts as reading its screener. A failure of a screener that no rule names
  // is ignored.
  const bool readFailed = std::ranges::any_of(findings.foundFailed, [&](const Failure &f) {
    return std::ranges::any_of(rules, [&](const Rule &r) { return r.ruleScreener == f.first; });
  });
  // Comes before the switch because Unscreened outranks Asked and Warned. If one screener's score
  // fires a Warn and another screener named in the rules has timed out, the ruling is Unscreened.
  if (readFailed)
    return Ruling::Unscreened;
  // Block has already returned above and is listed only to keep the switch complete; Allow leaves
  // through the final return.
  switch (fired) {
  case Action::Ask:
    return Ruling::Asked;
  case Action::Warn:
    return Ruling::Warned;
  case Action::Allow:
  case Action::Block:
    break;
  }
  return Ruling::Allowed;
}

llm::Json findingsObject(const Scores &scores, std::span<const Failure> failed) {
  // Members go in at the end in key order, so each insertion is constant time.
  llm::JsonArray failedArray;
  failedArray.reserve(failed.size());
  for (const auto &[screener, kind] : failed) {
    llm::JsonObject entry;
    entry.emplace_hint(entry.end(), "kind", llm::Json(kind));
    entry.emplace_hint(entry.end(), "screener", llm::Json(screener));
    failedArray.emplace_back(std::move(entry));
  }
  llm::JsonArray scoresArray;
  scoresArray.reserve(scores.size());
  for (const auto &[key, score] : scores) {
    // Key order puts "score" before "screener", as "o" sorts before "r". A member added later
    // belongs at its sorted place, or the end hint no longer fits.
    llm::JsonObject entry;
    entry.emplace_hint(entry.end(), "category", categoryToJson(key.second));
    entry.emplace_hint(entry.end(), "score", scoreToJson(score));
    entry.emplace_hint(entry.end(), "screener", llm::Json(key.first));
    scoresArray.emplace_back(std::move(entry));
  }
  llm::JsonObject out;
  out.emplace_hint(out.end(), "failed", llm::Json(std::move(failedArray)));
  out.emplace_hint(out.end(), "scores", llm::Json(std::move(scoresArray)));
  return llm::Json(std::move(out));
}

llm::Json findingsToJson(const Findings &findings) {
  return findingsObject(findings.foundScores, findings.foundFailed);
}

namespace {

// Members of an element are looked up directly: failures stand at the findings object
// (`at`), extended by the member's key for a bad value, never by the element's index.
llm::JsonResult<const llm::Json *> member(const llm::JsonCursor &at, const llm::JsonObject &element,
                                          std::string_view key) {
  // The pointer handed back refers into the element, so it is valid only while the parsed document
  // lives.
  const auto it = element.find(key);
  if (it == element.end())
    return std::unexpected(at.fail("key " + llm::quotedText(key) + " not found"));
  return &it->second;
}

llm::JsonResult<std::string> memberText(const llm::JsonCursor &at, const llm::JsonObject &element,
                                        std::string_view key) {
  // MV_TRY returns early on failure. What remains in `v` is a result holding a pointer, hence the
  // double dereference to reach the JSON value.
  MV_TRY(v, member(at, element, key));
  if (const auto *s = (*v)->asString())
    return *s;
  return std::unexpected(at.at(key, **v).fail(llm::mismatchMessage("Text", "String", **v)));
}

llm::JsonResult<const llm::JsonObject *> element(const llm::JsonCursor &at, const llm::Json &v,
                                                 std::string_view label) {
  if (const auto *o = v.asObject())
    return o;
  return std::unexpected(at.fail(llm::mismatchMessage(label, "Object", v)));
}

} // namespace

// The first problem ends the parse and the partly filled findings are dropped. Scores are read
// before failures, so when both arrays are bad the error concerns the scores.
llm::JsonResult<Findings> parseFindings(const llm::JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "findings"));
  Findings out;

  MV_TRY(scoresAt, llm::requiredKey(value, "scores"));
  MV_TRY(scores, llm::readArray(*scoresAt));
  for (const llm::Json &e : **scores) {
    MV_TRY(entry, element(value, e, "score"));
    MV_TRY(screener, memberText(value, **entry, "screener"));
    MV_TRY(category, memberText(value, **entry, "category"));
    MV_TRY(scoreValue, member(value, **entry, "score"));
    auto score = scoreOf(**scoreValue);
    if (!score)
      return std::unexpected(value.at("score", **scoreValue).fail(std::move(score.error())));
    // memberText returned copies, so these moves take nothing from the document. Going through
    // addEntry is what makes repeated keys keep the larger score.
    addEntry(out.foundScores, std::move(*screener), Category{std::move(*category)}, *score);
  }

  MV_TRY(failedAt, llm::requiredKey(value, "failed"));
  MV_TRY(failed, llm::readArray(*failedAt));
  out.foundFailed.reserve((*failed)->size());
  // Unlike scores, failures are neither merged nor sorted, so the list ends up as long as the
  // array and the reservation above is exact.
  for (const llm::Json &e : **failed) {
    MV_TRY(entry, element(value, e, "failure"));
    MV_TRY(screener, memberText(value, **entry, "screener"));
    MV_TRY(kind, memberText(value, **entry, "kind"));
    out.foundFailed.emplace_back(std::move(*screener), std::move(*kind));
  }
  return out;
}

namespace {

// The shortest round-trip digits of a positive finite double and the exponent e of the first
// digit: the value is d.ddd * 10^e.
std::pair<std::string, int> shortestDigits(double a) {
  // Without a precision, to_chars writes the shortest digits that round-trip. These need at most
  // 17 digits, a point and an exponent such as e-308, so the buffer cannot run out.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto ePos = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits: 1234.5 is written 1.2345e+03 and gives "12345" with
  // exponent 3, and 0.05 gives "5" with -2.
  for (const char c : sci.substr(0, ePos))
    if (c != '.')
      digits += c;
  const std::string_view exp = sci.substr(ePos + 1);
  int e = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(exp.data() + (exp.front() == '+' ? 1 : 0), exp.data() + exp.size(), e);
  return {digits, e};
}

} // namespace

void showsDouble(std::string &out, int prec, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  // signbit also sees the sign of a negative zero, which a comparison with 0 would miss; it prints
  // as -0.0.
  const bool negative = std::signbit(d);
  const bool paren = negative && prec > 6;
  if (paren)
    out += '(';
  if (negative)
    out += '-';
  const double a = std::fabs(d);
  // Infinity and zero are handled first because shortestDigits needs a positive finite number.
  if (std::isinf(a)) {
    out += "Infinity";
  } else if (a == 0) {
    out += "0.0";
  } else {
    const auto [digits, e] = shortestDigits(a);
    if (a >= 0.1 && a < 1e7) {
      // In this range a negative exponent can only be -1, so no zeros are added: 0.25 has digits
      // "25" and becomes 0.25.
      if (e < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += digits;
      } else {
        const auto whole = static_cast<std::size_t>(e) + 1;
        // Too few digits to reach the point are filled up with zeros: 1200 has digits "12" and
        // four whole places, giving 1200.0.
        if (digits.size() <= whole) {
          out += digits;
          out.append(whole - digits.size(), '0');
          out += ".0";
        } else {
          // With more digits than whole places the point goes between them: 12.5 has digits "125"
          // and two whole places.
          out.append(digits, 0, whole);
          out += '.';
          out.append(digits, whole);
        }
      }
    } else {
      // Exponent form always has a digit after the point, and to_string writes the exponent
      // without plus or padding: 0.05 becomes 5.0e-2 and ten million 1.0e7.
      out += digits[0];
      out += '.';
      out += digits.size() > 1 ? digits.substr(1) : std::string("0");
      out += 'e';
      out += std::to_string(e);
    }
  }
  if (paren)
    out += ')';
}

void showsPrec(std::string &out, int prec, Score score) {
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "Score ";
  // The number is itself an argument of "Score", so it is printed at argument precedence whatever
  // precedence the whole form has.
  showsDouble(out, llm::argPrec, score.value);
  if (paren)
    out += ')';
}

void PrintTo(Score score, std::ostream *os) { llm::printShown(os, llm::show(score)); }

void showsPrec(std::string &out, int prec, const Scores &scores) {
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "Scores (fromList [";
  bool first = true;
  for (const auto &entry : scores) {
    if (!first)
      out += ',';
    first = false;
    out += '(';
    // Key and score stand inside a pair, where commas already separate them, so both are printed
    // at precedence 0 and get no parentheses of their own.
    llm::showsPrec(out, 0, entry.first);
    out += ',';
    showsPrec(out, 0, entry.second);
    out += ')';
  }
  out += "])";
  if (paren)
    out += ')';
}

bool equalRule(const Rule &a, const Rule &b) { return a == b; }

// Take an earlier Block at 0.8. A later Block at 0.5 covers it; a later Block at 0.9 misses scores
// between the two, and a later Ask at 0.5 is too mild, so either of those alone gives true.
bool screensLess(const std::vector<Rule> &earlier, const std::vector<Rule> &later) {
  const auto covers = [](const Rule &l, const Rule &e) {
    // A comparison with a threshold that is not a number is false, so it covers nothing.
    return l.ruleScreener == e.ruleScreener && l.ruleCategory == e.ruleCategory &&
           l.ruleAt.value <= e.ruleAt.value && l.ruleDo >= e.ruleDo;
  };
  for (const Rule &e : earlier) {
    // An Allow rule cannot raise firedAction above its starting value, so dropping one does not
    // count as screening less.
    if (e.ruleDo == Action::Allow)
      continue;
    // One later rule has to cover the earlier one by itself. With no later rules none_of is true,
    // so any earlier rule stronger than Allow gives true.
    if (std::none_of(later.begin(), later.end(), [&](const Rule &l) { return covers(l, e); }))
      return true;
  }
  return false;
}

} // namespace gateway
