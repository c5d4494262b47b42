/*
 * Checks quotedText, which writes a string as a quoted literal with named or decimal escapes,
 * against a table of inputs and expected literals.
 */
#include "Support/Quote.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(QuotedText, Table) {
  // An escape is followed by \& where the next character would be read as part of it: byte 14
  // before H would turn into \SOH, and 233 before the digit 1 into 2331. The ill-formed byte FF
  // comes out as 65533, the replacement character.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain ~ text", R"("plain ~ text")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\x01\x06\x0f\x10\x1b\x1f", 7), R"("\NUL\SOH\ACK\SI\DLE\ESC\US")"},
      {"\x7f", R"("\DEL")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0eh", R"("\SOh")"},
      {"\x0e", R"("\SO")"},
      {"\u00e91", R"("\233\&1")"},
      {"\u00e9", R"("\233")"},
      {"\u00fcber", R"("\252ber")"},
      {"\U0001F600", R"("\128512")"},
      {"\u00e9\u00e9", R"("\233\233")"},
      {"\x01"
       "2",
       R"("\SOH2")"},
      {"\xff", R"("\65533")"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(quotedText(c.in), c.out) << c.out;
}

} // namespace
} // namespace llm
