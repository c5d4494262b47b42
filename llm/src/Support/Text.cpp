#include "Support/Text.hpp"

#include "Support/Ascii.hpp"
#include "Support/Utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace llm {

bool isWhiteSpace(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D)
    return true;
  switch (cp) {
  case 0x20:
  case 0xA0:
  case 0x1680:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimStart(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!isWhiteSpace(utf8::next(text, next)))
      break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trimEnd(std::string_view text) {
  // Walk forward, remembering where the last content ended: decoding backwards is not
  // well defined for ill-formed bytes.
  std::size_t pos = 0, end = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::next(text, pos);
    if (!isWhiteSpace(cp))
      end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trimEnd(trimStart(text)); }

bool isBlank(std::string_view text) { return trimStart(text).empty(); }

std::size_t codePointCount(std::string_view text) {
  // A model's answer may run to gigabytes: ASCII is counted eight bytes at a time, and the
  // well-formed two- and three-byte sequences of the common scripts are told without decoding.
  // Anything else takes the decoder's step, so an ill-formed byte still counts as one.
  const auto *const start = reinterpret_cast<const unsigned char *>(text.data());
  const auto *const end = start + text.size();
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  std::size_t n = 0;
  for (const unsigned char *p = start; p != end;) {
    for (std::uint64_t word; end - p >= 8; p += 8, n += 8) {
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080u)
        break;
    }
    if (p == end)
      break;
    const unsigned char b = *p;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (b < 0x80) {
      ++p;
    } else if (b >= 0xC2 && b <= 0xDF && left >= 2 && continuation(p[1])) {
      p += 2;
    } else if (b >= 0xE1 && b <= 0xEF && b != 0xED && left >= 3 && continuation(p[1]) &&
               continuation(p[2])) {
      p += 3;
    } else {
      std::size_t pos = static_cast<std::size_t>(p - start);
      utf8::next(text, pos);
      p = start + pos;
    }
    ++n;
  }
  return n;
}

std::string_view takeCodePoints(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i)
    utf8::next(text, pos);
  return text.substr(0, pos);
}

bool longerThan(std::string_view text, std::size_t n) {
  return takeCodePoints(text, n).size() < text.size();
}

std::string excerptOf(std::string_view text, std::size_t limit) {
  const std::string_view kept = takeCodePoints(text, limit);
  std::string out;
  out.reserve(kept.size() + 8);
  for (char c : kept) {
    if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  if (kept.size() < text.size())
    out += "...";
  return out;
}

std::string excerpt(std::string_view text) { return excerptOf(text, 200); }

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "Support/InvisibleTable.inc"

template <std::size_t N> bool inRanges(const std::array<CodePointRange, N> &ranges, char32_t cp) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                   [](char32_t c, const CodePointRange &r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

// Controls, and every character that draws nothing a person can rely on yet may move, hide
// or reorder what stands around it: format characters, separators, private use, unassigned
// and default-ignorable code points, variation selectors.
bool isEscapedCodePoint(char32_t cp) { return inRanges(escapedCharacters, cp); }

bool isCombiningMark(char32_t cp) { return cp >= 0x300 && inRanges(combiningMarks, cp); }

} // namespace

void appendEscape(std::string &out, char32_t cp) {
  const bool wide = cp > 0xFFFF;
  out += wide ? "\\U" : "\\u";
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
    out.push_back(ascii::lowerHexDigit(cp >> shift));
}

std::string shownEscaped(std::string_view text, LineBreaks breaks) {
  const bool kept = breaks == LineBreaks::Kept;
  // Printable ASCII (and kept breaks) is the common case and needs no decoding.
  const auto plain = [kept](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7F) || (kept && (c == '\n' || c == '\t'));
  };
  if (std::all_of(text.begin(), text.end(), plain))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  // The run of marks being walked: where it ends, and whether it piles too high to draw.
  std::size_t marksEnd = 0;
  bool pile = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8::next(text, pos);
    if (kept && (cp == '\n' || cp == '\t')) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      // A line end written with a carriage return stays one: it can rewrite nothing.
      if (kept && pos < text.size() && text[pos] == '\n')
        out.push_back('\r');
      else
        out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (isEscapedCodePoint(cp)) {
      appendEscape(out, cp);
    } else if (isCombiningMark(cp)) {
      if (start >= marksEnd) {
        std::size_t count = 1;
        marksEnd = pos;
        for (std::size_t next = pos; next < text.size() && isCombiningMark(utf8::next(text, next));
             marksEnd = next)
          ++count;
        pile = count > maxMarksOnOneCharacter;
      }
      if (pile)
        appendEscape(out, cp);
      else
        utf8::append(out, cp);
    } else {
      utf8::append(out, cp);
    }
  }
  return out;
}

std::string shownOnOneLine(std::string_view text) {
  return shownEscaped(text, LineBreaks::Escaped);
}

std::string lowerHostText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8::next(text, pos);
    if (cp < 0x80)
      out.push_back(ascii::toLower(static_cast<char>(cp)));
    else if (cp == 0x212A)
      out.push_back('k');
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

} // namespace llm
