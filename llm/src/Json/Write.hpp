#pragma once

// The writers of values: the compact form, the indented form of the configuration file, the
// debugging text form and the tests' output. Values are Json/Value.hpp's.

#include "Json/Value.hpp"

#include <concepts>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace llm {

// The compact writer: no white space, members in key order, short escapes only for \" \\ \n
// \r \t, other control characters as \u00xx (lower-case hex), all else raw UTF-8.
// Numbers in their written form.
std::string writeJson(const Json &value);
void writeJson(std::string &out, const Json &value);

// A JSON string literal of the compact writer.
void writeJsonString(std::string &out, std::string_view text);

// The indented writer of the configuration file: two spaces a level, "key": value, {} and []
// for empty containers, a final line feed; the keys in `keyOrder` first, in that order, every
// other key after them in ascending code-point order, at every depth. Strings as the compact
// writer writes them; whole numbers up to 10^19 in magnitude as digits, every other number
// in the printed form (10^20 as 1.0e20), but for the "e1024" form of the written form.
std::string writeJsonIndented(const Json &value, std::span<const std::string_view> keyOrder);

// The debugging text form: JSON-like, with texts in their quoted form (Support/Quote.hpp);
// never needs parentheses. Exactly a JSON value: nothing converts to one here.
void showJson(std::string &out, const Json &json);
template <std::same_as<Json> J> void showsPrec(std::string &out, int, const J &json) {
  showJson(out, json);
}

// Test output: the compact form.
void PrintTo(const Json &value, std::ostream *os);
void PrintTo(const JsonNumber &value, std::ostream *os);

} // namespace llm
