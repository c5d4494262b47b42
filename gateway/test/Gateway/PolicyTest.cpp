#include "Gateway/Policy.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace gateway {
namespace {

TEST(PolicyScore, PrintedInShortestDigits) {
  struct Case {
    double value;
    int prec;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, "0.0"},
      {1, 0, "1.0"},
      {0.7, 0, "0.7"},
      {0.85, 0, "0.85"},
      {0.1, 0, "0.1"},
      {0.05, 0, "5.0e-2"},
      {0.0123, 0, "1.23e-2"},
      {12.5, 0, "12.5"},
      {1234567, 0, "1234567.0"},
      {1e7, 0, "1.0e7"},
      {1.5e22, 0, "1.5e22"},
      {-0.5, 0, "-0.5"},
      {-0.5, 7, "(-0.5)"},
      {0.30000000000000004, 0, "0.30000000000000004"},
  };
  for (const auto &c : cases) {
    std::string out;
    showsDouble(out, c.prec, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  EXPECT_EQ(llm::show(Score{0.5}), "Score 0.5");
  EXPECT_EQ(llm::showArg(Category{"x"}), "(Category \"x\")");
}

TEST(PolicyScore, JsonHasTheFewestDigitsThatReadBack) {
  EXPECT_EQ(llm::writeJson(scoreToJson(Score{0.7})), "0.7");
  EXPECT_EQ(llm::writeJson(scoreToJson(Score{1})), "1");
  EXPECT_EQ(llm::writeJson(scoreToJson(Score{0})), "0");
  EXPECT_EQ(scoreToJson(Score{0.1 + 0.2}),
            llm::Json(*llm::JsonNumber::fromLiteral("0.30000000000000004")));
  EXPECT_EQ(llm::writeJson(actionToJson(Action::Allow)), "\"allow\"");
}

Rule rule(std::string screener, std::string category, double at, Action action) {
  return Rule{std::move(screener), Category{std::move(category)}, Score{at}, action};
}

TEST(PolicyRules, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(equalRule(rule("s", "c", 0.5, Action::Block), rule("s", "c", 0.5, Action::Block)));
  EXPECT_FALSE(equalRule(rule("s", "c", 0.5, Action::Block), rule("S", "c", 0.5, Action::Block)));
  EXPECT_FALSE(equalRule(rule("s", "c", 0.5, Action::Block), rule("s", "c", 0.5, Action::Ask)));
  EXPECT_FALSE(equalRule(rule("s", "c", nan, Action::Block), rule("s", "c", nan, Action::Block)));
}

TEST(PolicyRules, ScreensLess) {
  const auto block = [](double at) { return rule("s", "c", at, Action::Block); };
  struct Case {
    std::vector<Rule> earlier, later;
    bool less;
  };
  const std::vector<Case> cases = {
      {{}, {block(0.5)}, false},
      {{block(0.5)}, {}, true},
      {{block(0.5)}, {block(0.5)}, false},
      {{block(0.5)}, {block(0.4)}, false},
      {{block(0.5)}, {block(0.6)}, true},
      {{block(0.5)}, {rule("s", "c", 0.5, Action::Ask)}, true},
      {{rule("s", "c", 0.5, Action::Ask)}, {block(0.3)}, false},
      {{rule("s", "c", 0.5, Action::Allow)}, {}, false},
      {{rule("s", "c", 0.5, Action::Warn), rule("s", "d", 0.5, Action::Warn)},
       {rule("s", "c", 0.5, Action::Warn)},
       true},
      {{rule("s", "c", 0.5, Action::Warn), rule("s", "d", 0.5, Action::Warn)},
       {rule("s", "d", 0.1, Action::Block), rule("s", "c", 0.5, Action::Warn)},
       false},
      {{block(0.5)}, {rule("S", "c", 0.5, Action::Block)}, true},
      {{block(0.5)},
       {rule("s", "c", std::numeric_limits<double>::quiet_NaN(), Action::Block)},
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(screensLess(cases[i].earlier, cases[i].later), cases[i].less) << "case " << i;
}

} // namespace
} // namespace gateway
