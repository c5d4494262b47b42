#pragma once

// The quoted form in which messages show texts taken from input, and the character escapes
// it is made of.

#include <string>
#include <string_view>

namespace llm {

// The quoted form of a text: printable ASCII as itself, `\"` and `\\`, control characters by
// their letters or ASCII names, anything above U+007F as a backslash and its decimal code
// point, and `\&` where the next character would otherwise run into the escape. Ill-formed
// UTF-8 bytes are shown as U+FFFD.
std::string quotedText(std::string_view text);

// One character as the quoted form writes it, without the quote's own escape (the caller's
// quote character is its to escape): the backslash doubled, printable ASCII as itself, DEL
// and control characters by their names, anything above U+007F as its decimal code point.
void appendCharEscape(std::string &out, char32_t cp);

// Whether `\&` must follow the escape of `cp` when the next byte is `next`: after a decimal
// code point before a digit, and after \SO before an H.
bool escapeNeedsBreak(char32_t cp, unsigned char next);

} // namespace llm
