#include "Llm/Json.hpp"

#include "Support/Utf8.hpp"

#include <array>

namespace llm {

namespace {

constexpr std::array<std::string_view, 32> controlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",  "b",  "t",  "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

} // namespace

std::string quotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::next(text, pos);
    // The first byte of what is written next decides whether `\&` must separate them.
    const auto nextIs = [&](auto pred) {
      return pos < text.size() && pred(static_cast<unsigned char>(text[pos]));
    };
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == 0x7F) {
      out += "\\DEL";
    } else if (cp < 0x20) {
      out.push_back('\\');
      out += controlNames[cp];
      if (cp == 0x0E && nextIs([](unsigned char c) { return c == 'H'; })) out += "\\&";
    } else {
      out.push_back('\\');
      out += std::to_string(static_cast<unsigned long>(cp));
      if (nextIs([](unsigned char c) { return c >= '0' && c <= '9'; })) out += "\\&";
    }
  }
  out.push_back('"');
  return out;
}

} // namespace llm
