#pragma once

// Small tests and conversions of single ASCII characters, the same for every reader and writer
// of texts on the wire (JSON, URLs, header names). Nothing here looks at the locale.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace llm::ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// A character of an HTTP token (a field's name, a coding): letters, digits and "!#$%&'*+-.^_`|~".
constexpr bool isTokenChar(char c) {
  return isDigit(c) || isLetter(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// The lower-case hexadecimal digit of the low four bits.
constexpr char lowerHexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// Only A to Z change.
constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
inline void toLower(std::string &text) {
  for (char &c : text)
    c = toLower(c);
}
inline std::string lowered(std::string_view text) {
  std::string out(text);
  toLower(out);
  return out;
}

// Equal but for the case of A to Z.
constexpr bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i]))
      return false;
  return true;
}

// The whole text as a number in the base (digits only: no sign, no space, no prefix) that fits
// `value`'s type; false, leaving `value` unspecified, when it is anything else.
template <class Unsigned> bool wholeNumber(std::string_view text, Unsigned &value, int base = 10) {
  const char *end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value, base);
  return !text.empty() && text.front() != '-' && error == std::errc() && at == end;
}

} // namespace llm::ascii
