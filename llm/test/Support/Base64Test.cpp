/*
 * Checks Base64 encoding in the standard and the URL alphabet, and decoding of the URL one, by a
 * table that is run in both directions.
 */
#include "Support/Base64.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(Base64, BothAlphabetsEncodeAndTheUrlOneDecodes) {
  struct Case {
    std::string_view bytes;
    std::string standard, url;
  };
  // The last row's bits split into 62, 63, 62, 63, the two values whose characters differ between
  // the alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"user:p@ss", "dXNlcjpwQHNz", "dXNlcjpwQHNz"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encoded(c.bytes, Base64::Standard), c.standard);
    EXPECT_EQ(base64Encoded(c.bytes, Base64::Url), c.url);
    EXPECT_EQ(base64UrlDecoded(c.url), std::string(c.bytes));
  }
  // Padding is accepted when decoding, although the URL encoder leaves it out.
  EXPECT_EQ(base64UrlDecoded("Zg=="), "f");
  // A lone "a" carries six bits, too few for a byte; the others hold characters outside the URL
  // alphabet.
  for (const std::string_view bad : {"Zg+", "a", "Z g", "Zm9v."})
    EXPECT_EQ(base64UrlDecoded(bad), std::nullopt) << bad;
}

} // namespace
} // namespace llm
