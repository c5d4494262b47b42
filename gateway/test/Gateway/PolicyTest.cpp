#include "Gateway/Policy.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace gateway
