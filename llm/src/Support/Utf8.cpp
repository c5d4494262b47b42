/*
 * Decodes, checks and encodes UTF-8 around one decoder, `next`: `valid` walks a text with it, and
 * `sanitize` hands each code point it gives to `append`. Each call moves `pos` by at least one
 * byte, so these loops end.
 */
#include "Support/Utf8.hpp"

namespace llm::utf8 {

// `pos` must be below `text.size()`, as the first byte is read without a check.
char32_t next(std::string_view text, std::size_t &pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF; // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // Narrowing the second byte refuses overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4): E0 9F fails because 9F is below A0.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return replacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return replacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = at(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // Only the lead byte is passed, so the byte that broke the sequence is decoded afresh: E2 41
      // 42 gives U+FFFD, then "A", then "B".
      ++pos;
      return replacement;
    }
    // Six bits join per byte: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

bool valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const char32_t cp = next(text, pos);
    // U+FFFD may also stand in the text itself; it is a failure only when it did not come from its
    // own three bytes.
    if (cp == replacement && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

void append(std::string &out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize(std::string_view text) {
  if (valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) append(out, next(text, pos));
  return out;
}

void sanitizeInPlace(std::string &text) {
  if (!valid(text)) text = sanitize(text);
}

} // namespace llm::utf8
