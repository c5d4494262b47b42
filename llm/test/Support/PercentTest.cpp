#include "Support/Percent.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(PercentDecoding, EscapesAndPlus) {
  struct Case {
    std::string_view text;
    bool plusIsSpace;
    std::string decoded;
  };
  const Case cases[] = {
      {"%41%62+c", true, "Ab c"},
      {"%41%62+c", false, "Ab+c"},
      {"%%41", true, "%A"},
      {"%zz%4", true, "%zz%4"},
      {"%", true, "%"},
      {"a%4", false, "a%4"},
      {"a%41", false, "aA"},
      {"%-1%+1", false, "%-1%+1"},
      {"%e2%82%AC", true, "\xE2\x82\xAC"},
      // Any byte, also ones that are no UTF-8 and the zero byte.
      {"%FF%00x", true, std::string("\xFF\0x", 3)},
      {"%2B", true, "+"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(percentDecoded(c.text, c.plusIsSpace), c.decoded) << c.text;
}

} // namespace
} // namespace llm
