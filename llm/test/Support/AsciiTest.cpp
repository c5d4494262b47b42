#include "Support/Ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace llm::ascii {
namespace {

// A whole number is digits of its base alone, fitting its type: the numbers of /proc and of the
// system's settings are read with it.
TEST(AsciiWholeNumber, DigitsAloneThatFit) {
  struct Case {
    std::string_view text;
    bool whole;
  };
  for (const Case c : {Case{"0", true}, Case{"2147483647", true}, Case{"2147483648", false},
                       Case{"-1", false}, Case{"+1", false}, Case{"", false}, Case{" 1", false},
                       Case{"1 ", false}, Case{"12x", false}}) {
    int value = 0;
    EXPECT_EQ(wholeNumber(c.text, value), c.whole) << c.text;
  }
  std::uint32_t hex = 0;
  EXPECT_TRUE(wholeNumber("0100007F", hex, 16));
  EXPECT_EQ(hex, 0x0100007Fu);
  EXPECT_FALSE(wholeNumber("0x7F", hex, 16));
  EXPECT_FALSE(wholeNumber("100000000", hex, 16));
}

} // namespace
} // namespace llm::ascii
