#include "Gateway/Form.hpp"

#include <gtest/gtest.h>

namespace gateway::form {
namespace {

TEST(Form, DecodesFieldsAsBrowsersPostThem) {
  using Fields = std::vector<FormField>;
  struct Case {
    std::string_view body;
    Fields fields;
  };
  const std::vector<Case> cases{
      {"", {}},
      {"?", {}},
      {"key=y", {{"key", "y"}}},
      {"?key=y", {{"key", "y"}}},
      {"??key=y", {{"?key", "y"}}},
      {"key=%79", {{"key", "y"}}},
      {"a=1;key=y", {{"a", "1"}, {"key", "y"}}},
      {"key", {{"key", std::nullopt}}},
      {"key=", {{"key", ""}}},
      {"key=y+", {{"key", "y "}}},
      {"k%65y=a%2Bb%3d", {{"key", "a+b="}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a&&b", {{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
      {"x=%zz%4&y=%", {{"x", "%zz%4"}, {"y", "%"}}},
      {"x=%ff%00", {{"x", std::string("\xff\0", 2)}}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(decodeForm(c.body), c.fields) << c.body;
}

TEST(Form, FirstFieldDecides) {
  EXPECT_EQ(firstFieldValue(decodeForm("key=n&key=y"), "key"), "n");
  EXPECT_EQ(firstFieldValue(decodeForm("key&key=y"), "key"), std::nullopt);
  EXPECT_EQ(firstFieldValue(decodeForm("Key=y"), "key"), std::nullopt);
  EXPECT_EQ(percentDecode("a+b%20", false), "a+b ");
}

} // namespace
} // namespace gateway::form
