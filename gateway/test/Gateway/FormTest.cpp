#include "Gateway/Form.hpp"

#include <gtest/gtest.h>

namespace gateway::form {
namespace {

TEST(FormDecoding, PiecesNamesAndValues) {
  struct Case {
    std::string_view body;
    std::vector<FormField> fields;
  };
  const Case cases[] = {
      {"", {}},
      {"?", {}},
      {"a=1", {{"a", "1"}}},
      // Both separators; a piece without "=" has no value; an empty piece between two
      // separators is an empty name without a value; the separator at the end adds nothing.
      {"a=1;b&&c=%zz+1&", {{"a", "1"}, {"b", std::nullopt}, {"", std::nullopt}, {"c", "%zz 1"}}},
      {"&x=", {{"", std::nullopt}, {"x", ""}}},
      // Only the first "=" cuts; only one leading "?" goes.
      {"??a=b=c", {{"?a", "b=c"}}},
      // Names are decoded like values; repeated names all stay, in order.
      {"do=set&do=block&given%2DRead=in", {{"do", "set"}, {"do", "block"}, {"given-Read", "in"}}},
      // An escaped separator or "=" is content, not structure.
      {"a%3Db=c%26d%3Be", {{"a=b", "c&d;e"}}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(decodeForm(c.body), c.fields) << c.body;
}

} // namespace
} // namespace gateway::form
