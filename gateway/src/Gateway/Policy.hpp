#pragma once

// The screening vocabulary that policies are written in: actions, categories, scores and
// rules.

#include "Json.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <compare>
#include <string>
#include <string_view>

namespace gateway {

// What a rule does when it fires, mildest first.
enum class Action { Allow, Warn, Ask, Block };
BOOST_DESCRIBE_ENUM(Action, Allow, Warn, Ask, Block)

inline constexpr std::string_view allowWord = "allow";
inline constexpr std::string_view warnWord = "warn";
inline constexpr std::string_view askWord = "ask";
inline constexpr std::string_view blockWord = "block";

inline constexpr std::array<Action, 4> allActions{Action::Allow, Action::Warn, Action::Ask,
                                                  Action::Block};

std::string_view actionWord(Action action);
llm::Json actionToJson(Action action);

// One of the four words (label "an action").
llm::JsonResult<Action> parseAction(const llm::JsonCursor &value);

// A screening category's name; ordered by its UTF-8 bytes.
struct Category {
  std::string name;
  auto operator<=>(const Category &) const = default;
};

// A number from 0 to 1; compared exactly.
struct Score {
  double value = 0;
  bool operator==(const Score &) const = default;
};

// The number with the fewest decimal digits that read back as the same double.
llm::Json scoreToJson(Score score);

inline constexpr std::string_view scoreRange = "A score is a number from 0 to 1.";

// A number from 0 to 1 (the nearest double); null and the strings "+inf" and "-inf" read as
// not-a-number and the infinities and so fail the range.
llm::JsonResult<Score> parseScore(const llm::JsonCursor &value);

struct Rule {
  std::string ruleScreener;
  Category ruleCategory;
  Score ruleAt;
  Action ruleDo = Action::Allow;
  bool operator==(const Rule &) const = default;
};

// Printed forms: "Category \"x\"", "Score 0.5" (the shortest digits of the double, as 1.0,
// 0.7 or 5.0e-2), "Rule {ruleScreener = ...}".
MV_SHOW_CONSTRUCTOR(Category, (name))
void showsPrec(std::string &out, int prec, Score score);
void PrintTo(Score score, std::ostream *os);
MV_SHOW_RECORD(Rule, (ruleScreener, ruleCategory, ruleAt, ruleDo))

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
