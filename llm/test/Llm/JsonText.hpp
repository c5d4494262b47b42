#pragma once

// The JSON of a text a test writes, and what a strict reader makes of such a text.

#include "Json.hpp"
#include "Json/Read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace llm::test {

// The text's JSON; a text that does not parse fails the test and gives null.
inline Json parsed(std::string_view text) {
  auto json = parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// The failure text of a reader, or "ok".
template <class Read> std::string failureOf(const Read &read, std::string_view text) {
  const Json json = parsed(text);
  auto got = read(JsonCursor(json));
  return got ? "ok" : got.error().text();
}

} // namespace llm::test
