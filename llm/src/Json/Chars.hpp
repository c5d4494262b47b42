#pragma once

// The byte classes that the JSON parser, the string check and the writers share, and the steps
// on them that are hot in all three: the plain run of a string found sixteen or eight bytes at a
// time, a UTF-8 sequence's length, an escape decoded. Inline, so that each reader keeps them in
// its own loops; the readers and writers themselves are in the sources beside this header.

#include "Support/Ascii.hpp"
#include "Support/Bytes16.hpp"
#include "Support/WideLoads.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace llm::jsonchars {

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using ascii::isDigit;

// Bytes that end the plain run of a string: the quote, the backslash, control characters and
// everything from 0x80 up.
inline constexpr std::array<bool, 256> stringStops = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
  return t;
}();

// 0: the byte as it is; otherwise the letter of a short escape, or 'u'.
inline constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> t{};
  for (int i = 0; i < 0x20; ++i)
    t[i] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// Eight bytes at a time: whether any of them is below 0x20, a quote or a backslash, and
// whether any is from 0x80 up.
inline constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
inline std::uint64_t load8(const char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// The high bit of each byte that is zero; exact from the lowest byte up to the first one
// flagged, which is all a scan needs.
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return (w - ones) & ~w & highs; }
// The high bit of each byte below 0x20, a quote or a backslash (exact up to the first).
constexpr std::uint64_t escapeBytes(std::uint64_t w) {
  return ((w - 0x20 * ones) & ~w & highs) | zeroBytes(w ^ ('"' * ones)) |
         zeroBytes(w ^ ('\\' * ones));
}
// The same, and every byte from 0x80 up.
constexpr std::uint64_t stopBytes(std::uint64_t w) { return (w & highs) | escapeBytes(w); }
inline std::size_t firstFlagged(std::uint64_t mask) {
  return static_cast<std::size_t>(__builtin_ctzll(mask)) >> 3;
}

#if defined(__SSE2__)
// Sixteen bytes at a time where the processor has SSE2; bit i of a mask stands for byte i.
using bytes16::escapeMask16;
using bytes16::load16;
using bytes16::store16;
// The bytes from 0x80 up.
inline unsigned highMask16(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
inline std::size_t firstSet(unsigned mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }
// The bits of the first `n` bytes (n below 16).
inline unsigned firstBytes(std::size_t n) { return (1u << n) - 1; }

// Whether the last fewer than sixteen bytes of a text at `p` may be read as one load of
// sixteen: true when those sixteen bytes lie in one page, so that the load cannot fault
// whatever follows the text; the bytes after it are masked off.
inline constexpr std::uintptr_t pageSize = 4096;
inline bool wideTail([[maybe_unused]] const char *p) {
#if MV_WIDE_LOADS
  return (reinterpret_cast<std::uintptr_t>(p) & (pageSize - 1)) <= pageSize - 16;
#else
  return false;
#endif
}
#endif

// The first byte from `p` on that ends a string's plain run (a quote, a backslash, a control
// character or a byte from 0x80 up), or `end`: sixteen, then eight bytes at a time, then one.
[[gnu::always_inline]] inline const char *plainRunEnd(const char *p, const char *const end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = load16(p);
    if (const unsigned m = escapeMask16(v) | highMask16(v))
      return p + firstSet(m);
  }
  if (p < end && wideTail(p)) {
    const auto left = static_cast<std::size_t>(end - p);
    const __m128i v = load16(p);
    const unsigned m = (escapeMask16(v) | highMask16(v)) & firstBytes(left);
    return m != 0 ? p + firstSet(m) : end;
  }
#endif
  for (; end - p >= 8; p += 8)
    if (const std::uint64_t m = stopBytes(load8(p)))
      return p + firstFlagged(m);
  while (p < end && !stringStops[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

// The length of the well-formed UTF-8 sequence at `p` (before `end`), or 0.
inline std::size_t utf8Length(const unsigned char *p, const unsigned char *end) {
  const unsigned char b0 = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len)
    return 0;
  if (p[1] < lo || p[1] > hi)
    return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF)
      return 0;
  return len;
}

// Writes the UTF-8 encoding of a code point; gives the end.
inline unsigned char *putUtf8(unsigned char *d, char32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
    *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
    *d++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *d++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  return d;
}

inline bool readHex4(const unsigned char *at, const unsigned char *end, char32_t &cp) {
  if (end - at < 4)
    return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = ascii::hexValue(static_cast<char>(at[i]));
    if (h < 0)
      return false;
    cp = (cp << 4) | static_cast<char32_t>(h);
  }
  return true;
}

// The escape after a backslash, at `u` (before `end`), decoded to `d`: both advance; false
// where it does not decode.
inline bool decodeEscapeAt(const unsigned char *&u, const unsigned char *end, unsigned char *&d) {
  if (u == end)
    return false;
  switch (const unsigned char e = *u++) {
  case '"':
  case '\\':
  case '/':
    *d++ = e;
    return true;
  case 'b':
    *d++ = '\b';
    return true;
  case 'f':
    *d++ = '\f';
    return true;
  case 'n':
    *d++ = '\n';
    return true;
  case 'r':
    *d++ = '\r';
    return true;
  case 't':
    *d++ = '\t';
    return true;
  case 'u': {
    char32_t cp;
    if (!readHex4(u, end, cp))
      return false;
    u += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (end - u < 6 || u[0] != '\\' || u[1] != 'u' || !readHex4(u + 2, end, low) ||
          low < 0xDC00 || low > 0xDFFF)
        return false;
      u += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    d = putUtf8(d, cp);
    return true;
  }
  default:
    return false;
  }
}

} // namespace llm::jsonchars
