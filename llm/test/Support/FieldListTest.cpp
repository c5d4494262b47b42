/*
 * Checks how a comma-separated header-style list is split into elements and searched for a token,
 * with quoted strings kept whole.
 */
#include "Support/FieldList.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace llm::fields {
namespace {

std::vector<std::string> elements(std::string_view list) {
  std::vector<std::string> out;
  // The callback returns true to be given the next element, so the whole list is gathered.
  eachElement(list, [&out](std::string_view e) {
    out.emplace_back(e);
    return true;
  });
  return out;
}

TEST(FieldList, ElementsArePartedByCommasOutsideQuotedStrings) {
  using List = std::vector<std::string>;
  EXPECT_EQ(elements(" a ,\tb,, c "), (List{"a", "b", "", "c"}));
  EXPECT_EQ(elements(R"(x="a, b", close)"), (List{R"(x="a, b")", "close"}));
  // The escaped quote does not end the string, so the comma after it parts nothing.
  EXPECT_EQ(elements(R"(x="a\", close", y)"), (List{R"(x="a\", close")", "y"}));
  // An empty list yields one empty element, not none.
  EXPECT_EQ(elements(""), (List{""}));
}

TEST(FieldList, ATokenIsFoundInAnyCaseAndNeverInsideAQuotedString) {
  EXPECT_TRUE(listHas("keep-alive, Close", "close"));
  EXPECT_TRUE(listHas(" CLOSE ", "close"));
  // A token must match a whole element, not a part of one.
  EXPECT_FALSE(listHas("closed, x-close", "close"));
  EXPECT_FALSE(listHas(R"(x="a, close")", "close"));
  EXPECT_TRUE(listHas(R"(x="a, b", close)", "close"));
}

} // namespace
} // namespace llm::fields
