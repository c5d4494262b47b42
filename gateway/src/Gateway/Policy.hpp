#pragma once

// The screening vocabulary that policies are written in: the action and ruling scales with
// their words, categories, scores, rules and the findings of one screening, with their JSON
// forms. Pure values; every function may be called from any thread.
//
// Aliases: `combineActions` is `moreSevere` on actions; `unionScores` is `combineScores`.

#include "Json.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <compare>
#include <concepts>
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

// The two scales. Values compare and combine by their position in the declaration, mildest
// first; the built-in comparisons of the enumerations are exactly that.

// What a rule does when it fires.
enum class Action { Allow, Warn, Ask, Block };
BOOST_DESCRIBE_ENUM(Action, Allow, Warn, Ask, Block)

// What a screened request came to. `Unscreened` (a screener that the policy reads gave no
// result) outranks a question and is outranked by a fired block.
enum class Ruling { Allowed, Warned, Asked, Unscreened, Flagged };
BOOST_DESCRIBE_ENUM(Ruling, Allowed, Warned, Asked, Unscreened, Flagged)

template <class E>
concept Severity = std::same_as<E, Action> || std::same_as<E, Ruling>;

// The lowest value of a scale is also the neutral value of its combination.
inline constexpr Action lowestAction = Action::Allow;
inline constexpr Action highestAction = Action::Block;
inline constexpr Ruling lowestRuling = Ruling::Allowed;
inline constexpr Ruling highestRuling = Ruling::Flagged;

template <Severity E> constexpr std::strong_ordering compareSeverity(E a, E b) {
  return std::to_underlying(a) <=> std::to_underlying(b);
}

template <Severity E> constexpr E moreSevere(E a, E b) { return a < b ? b : a; }

constexpr Action combineActions(Action a, Action b) { return moreSevere(a, b); }

// The most severe value; the lowest one for an empty list.
Action combineAll(std::span<const Action> actions);
Ruling combineAll(std::span<const Ruling> rulings);

// The values from `first` to `last`, both included, in scale order; empty when `first` is
// above `last`.
template <Severity E> std::vector<E> enumerateFromTo(E first, E last) {
  std::vector<E> out;
  for (auto i = std::to_underlying(first); i <= std::to_underlying(last); ++i)
    out.push_back(static_cast<E>(i));
  return out;
}

inline constexpr std::array<Action, 4> allActions{Action::Allow, Action::Warn, Action::Ask,
                                                  Action::Block};
inline constexpr std::array<Ruling, 5> allRulings{Ruling::Allowed, Ruling::Warned, Ruling::Asked,
                                                  Ruling::Unscreened, Ruling::Flagged};

// The enumeration of both scales: a value's position (from 0), the value at a position, the
// first and the last; `allActions` and `allRulings` list them first to last, the order in
// which the word readers try them and name them. A position outside the scale is a program
// error that no input reaches: it stops the program.
constexpr std::int64_t positionOf(Action action) { return std::to_underlying(action); }
constexpr std::int64_t positionOf(Ruling ruling) { return std::to_underlying(ruling); }
template <class E> E firstValue();
template <class E> E lastValue();
template <class E> E valueAt(std::int64_t position);
template <> inline Action firstValue<Action>() { return lowestAction; }
template <> inline Action lastValue<Action>() { return highestAction; }
template <> Action valueAt<Action>(std::int64_t position);
template <> inline Ruling firstValue<Ruling>() { return lowestRuling; }
template <> inline Ruling lastValue<Ruling>() { return highestRuling; }
template <> Ruling valueAt<Ruling>(std::int64_t position);

// Words: the only written form of actions and rulings.

inline constexpr std::string_view allowWord = "allow";
inline constexpr std::string_view warnWord = "warn";
inline constexpr std::string_view askWord = "ask";
inline constexpr std::string_view blockWord = "block";

inline constexpr std::string_view allowedWord = "allowed";
inline constexpr std::string_view warnedWord = "warned";
inline constexpr std::string_view askedWord = "asked";
inline constexpr std::string_view unavailableWord = "unavailable"; // Unscreened
inline constexpr std::string_view blockedWord = "blocked";         // Flagged

std::string_view actionWord(Action action);
llm::Json actionToJson(Action action);

std::string_view rulingWord(Ruling ruling);
llm::Json rulingToJson(Ruling ruling);

// One of the words, compared byte for byte (labels "an action" and "a ruling").
[[nodiscard]] llm::JsonResult<Action> parseAction(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<Ruling> parseRuling(const llm::JsonCursor &value);

// A screening category's name. Ordered by its UTF-8 bytes as unsigned values, a prefix
// first (std::string compares that way), which is code-point order.
struct Category {
  std::string name;
  auto operator<=>(const Category &) const = default;
};

// A category as a JSON value is the string of its name; as an object key, the name itself.
llm::Json categoryToJson(const Category &category);

// A number from 0 to 1, compared as a double (not-a-number equals nothing, -0 equals 0).
struct Score {
  double value = 0;
  bool operator==(const Score &) const = default;
  auto operator<=>(const Score &) const = default;
};

inline constexpr std::string_view scoreRange = "A score is a number from 0 to 1.";

// The score holding the number, or the range sentence for not-a-number, below 0 or above 1.
[[nodiscard]] std::expected<Score, std::string> scoreFromNumber(double number);

// A double as JSON: the fewest digits that read back as the same double (whole values as
// plain digits, 0.1 to below 10^7 in fixed notation, others as 5.0e-2), not-a-number as
// null, the infinities as the strings "+inf" and "-inf".
llm::Json doubleToJson(double number);

// A double from JSON: a number as the nearest double (ties to even; beyond the range an
// infinity, below it a zero, of the number's sign; a decimal zero is +0), null as
// not-a-number, "+inf" and "-inf" as the infinities; anything else fails with "parsing
// Double failed, unexpected " and its kind.
[[nodiscard]] llm::JsonResult<double> parseDouble(const llm::JsonCursor &value);

llm::Json scoreToJson(Score score);

// `parseDouble`, then the range check; every failure stands at the value's own place.
[[nodiscard]] llm::JsonResult<Score> parseScore(const llm::JsonCursor &value);

struct Rule {
  std::string ruleScreener;
  Category ruleCategory;
  Score ruleAt;
  Action ruleDo = Action::Allow;
  bool operator==(const Rule &) const = default;
};

// The scores of one screening, keyed by screener name, then category.
using ScoreKey = std::pair<std::string, Category>;
using Scores = std::map<ScoreKey, Score>;

// A screener that gave no scores: its name and its failure kind ("timed-out",
// "refusalResponse", ...), kept as text.
using Failure = std::pair<std::string, std::string>;

struct Findings {
  Scores foundScores;
  std::vector<Failure> foundFailed; // in the order recorded, repeats kept
  // The scores first, stopping at the first difference; then the failures in order.
  bool operator==(const Findings &) const = default;
};

struct ScoreTriple {
  std::string screener;
  Category category;
  Score score;
  bool operator==(const ScoreTriple &) const = default;
};

bool equalScoreMaps(const Scores &a, const Scores &b);
bool equalFailure(const Failure &a, const Failure &b);
bool equalFindings(const Findings &a, const Findings &b);

// One triple per entry, in key order.
std::vector<ScoreTriple> scoreTriples(const Scores &scores);

// Entries in any order; a repeated key keeps its largest score.
Scores scoresFromEntries(std::span<const ScoreTriple> entries);

// {"failed":[{"kind","screener"}...],"scores":[{"category","score","screener"}...]}: both
// arrays always present, scores in key order, failures in list order.
llm::Json findingsObject(const Scores &scores, std::span<const Failure> failed);
llm::Json findingsToJson(const Findings &findings);

// The findings object back. Unknown keys are ignored; a repeated score key keeps the larger
// score. A missing key or an element that is no object is reported at the findings object;
// a bad member of an element at the findings object and that member's key (no index).
[[nodiscard]] llm::JsonResult<Findings> parseFindings(const llm::JsonCursor &value);

// Combining. Each combination is associative with a neutral value (`Allow`, the empty map,
// `noFindings`); a list combines to the same value whichever way it is grouped.

// Every key of either map; a key in both takes the larger score, the second's on a tie.
Scores combineScores(const Scores &first, const Scores &second);
inline Scores unionScores(const Scores &first, const Scores &second) {
  return combineScores(first, second);
}

// The scores combined; the first's failures, then the second's, none merged or removed.
Findings combineFindings(const Findings &first, const Findings &second);

inline const Findings noFindings{};

// A list combined from its first element to its last; the neutral value for an empty list.
Scores combineAll(std::span<const Scores> scores);
Findings combineAll(std::span<const Findings> findings);

// Ruling. Keys match byte for byte; a missing score never fires; a comparison with a number
// that is not a number never fires.

// The score stored under exactly this screener and category.
std::optional<Score> ruleScore(std::string_view screener, const Category &category,
                               const Scores &scores);

// The rules whose score is present and at or above their threshold, in list order.
std::vector<Rule> firedRules(std::span<const Rule> rules, const Scores &scores);

// The most severe action of the fired rules; `Allow` when none fires.
Action firedAction(std::span<const Rule> rules, const Scores &scores);

// A fired block is `Flagged`; else a failure of any screener that any rule reads is
// `Unscreened`; else the fired action as `Asked`, `Warned` or `Allowed`. Once findings rule
// `Flagged`, more scores or failures cannot change that.
Ruling rulingOf(std::span<const Rule> rules, const Findings &findings);

// Printed forms: "Category \"x\"", "Score 0.5" (the shortest digits of the double, as 1.0,
// 0.7 or 5.0e-2), "Scores (fromList [((\"s\",Category \"c\"),Score 0.5)])", "Rule
// {ruleScreener = ...}", "Findings {foundScores = Scores (fromList [...]), foundFailed =
// [(\"t\",\"timed-out\")]}". A form with an argument stands in parentheses as another's.
MV_SHOW_CONSTRUCTOR(Category, (name))
void showsPrec(std::string &out, int prec, Score score);
void PrintTo(Score score, std::ostream *os);
MV_SHOW_RECORD(Rule, (ruleScreener, ruleCategory, ruleAt, ruleDo))
void showsPrec(std::string &out, int prec, const Scores &scores);
MV_SHOW_RECORD(Findings, (foundScores, foundFailed))
MV_SHOW_RECORD(ScoreTriple, (screener, category, score))

// The shortest digits that read back as the same double, in the form 1.0, 0.7, 5.0e-2, 1.0e7;
// a negative number at precedence 7 or more stands in parentheses.
void showsDouble(std::string &out, int prec, double value);

// Whether two rules are the same rule: screener and category by their bytes, thresholds as
// numbers with no tolerance (a threshold that is not a number equals none), the same action.
bool equalRule(const Rule &a, const Rule &b);

// Whether the later rules screen less than the earlier ones: some earlier rule that does more
// than allow is covered by no later rule of the same screener and category, with a threshold
// at or below its own and an action at least as severe.
bool screensLess(const std::vector<Rule> &earlier, const std::vector<Rule> &later);

} // namespace gateway
