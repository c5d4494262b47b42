#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace llm::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes the code point that starts at `pos` and advances `pos` past it. A byte that does
// not begin a well-formed sequence (overlong forms, surrogates and values above U+10FFFF
// included) gives U+FFFD and advances by one byte.
char32_t next(std::string_view text, std::size_t &pos);

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view text);

// The text with every ill-formed byte replaced by U+FFFD.
std::string sanitize(std::string_view text);

// The same in place: a well-formed text is left as it is, with no copy made.
void sanitizeInPlace(std::string &text);

// Appends the UTF-8 encoding of a code point (U+FFFD for a value that is none).
void append(std::string &out, char32_t cp);

} // namespace llm::utf8
