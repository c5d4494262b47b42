/*
 * Non-template ends of the text form: the three text overloads ignore the precedence, as a quoted
 * text takes no parentheses.
 */
#include "Support/Show.hpp"

#include "Support/Quote.hpp"
#include "Support/Utf8.hpp"

#include <ostream>

namespace llm {

void showsPrec(std::string &out, int, std::string_view text) { out += quotedText(text); }
void showsPrec(std::string &out, int, const std::string &text) { out += quotedText(text); }
void showsPrec(std::string &out, int, const char *text) { out += quotedText(text); }

std::string quotedBytes(std::string_view bytes) {
  std::string chars;
  chars.reserve(bytes.size());
  // Byte 0xE9 becomes U+00E9, two bytes in `chars`; without the cast a negative char would turn
  // into U+FFFD.
  for (const char c : bytes)
    utf8::append(chars, static_cast<unsigned char>(c));
  return quotedText(chars);
}

void printShown(std::ostream *os, const std::string &text) { *os << text; }

} // namespace llm
