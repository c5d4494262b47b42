/*
 * Writes text as a quoted literal, one code point at a time: each is escaped, then the byte after
 * it decides whether a break must part the two.
 */
#include "Support/Quote.hpp"

#include "Support/Ascii.hpp"
#include "Support/Utf8.hpp"

#include <array>

namespace llm {

namespace {

// The names of the control characters, by the letters of their short escapes where they
// have one.
constexpr std::array<std::string_view, 32> controlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

} // namespace

void appendCharEscape(std::string &out, char32_t cp) {
  if (cp == '\\') {
    out += "\\\\";
  } else if (cp >= 0x20 && cp < 0x7F) {
    out.push_back(static_cast<char>(cp));
  } else if (cp == 0x7F) {
    out += "\\DEL";
  } else if (cp < 0x20) {
    out.push_back('\\');
    // The branch's bound of 0x20 keeps the index within the table's 32 names.
    out += controlNames[cp];
  } else {
    out.push_back('\\');
    out += std::to_string(static_cast<unsigned long>(cp));
  }
}

bool escapeNeedsBreak(char32_t cp, unsigned char next) {
  // U+00E9 before "1" gives "\233\&1", as "\2331" would read as another code point; "\SO" before
  // "H" would read as "\SOH".
  return (cp >= 0x80 && ascii::isDigit(static_cast<char>(next))) || (cp == 0x0E && next == 'H');
}

std::string quotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::next(text, pos);
    // Handled here because appendCharEscape would write the quote bare and end the literal early.
    if (cp == '"')
      out += "\\\"";
    else
      appendCharEscape(out, cp);
    // After the last character there is no next byte to look at.
    if (pos < text.size() && escapeNeedsBreak(cp, static_cast<unsigned char>(text[pos])))
      out += "\\&";
  }
  out.push_back('"');
  return out;
}

} // namespace llm
