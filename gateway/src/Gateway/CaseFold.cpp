#include "Gateway/CaseFold.hpp"

#include "Support/Utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace gateway {

namespace {

struct Folding {
  char32_t from;
  std::uint8_t length;
  char bytes[12];
};

#include "Gateway/CaseFoldTable.inc"

static_assert(std::ranges::is_sorted(caseFoldings, {}, &Folding::from));

constexpr std::array<char, 128> asciiFolded = [] {
  std::array<char, 128> out{};
  for (int c = 0; c < 128; ++c)
    out[static_cast<std::size_t>(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}();

// For the characters of two UTF-8 bytes (Latin, Greek, Cyrillic, ...), the entry's index
// directly; -1 for none.
constexpr std::array<std::int16_t, 0x800> twoByteIndex = [] {
  std::array<std::int16_t, 0x800> out{};
  out.fill(-1);
  for (std::size_t i = 0; i < caseFoldings.size() && caseFoldings[i].from < 0x800; ++i)
    out[caseFoldings[i].from] = static_cast<std::int16_t>(i);
  return out;
}();

const Folding *foldingOf(char32_t cp) {
  if (cp < 0x800) {
    const auto i = twoByteIndex[cp];
    return i < 0 ? nullptr : &caseFoldings[static_cast<std::size_t>(i)];
  }
  const auto it = std::ranges::lower_bound(caseFoldings, cp, {}, &Folding::from);
  return it != caseFoldings.end() && it->from == cp ? &*it : nullptr;
}

} // namespace

std::string caseFold(std::string_view text) {
  const auto *in = reinterpret_cast<const unsigned char *>(text.data());
  const std::size_t size = text.size();
  std::string out;
  // No character's folding is more than three times as long as the character.
  out.resize_and_overwrite(size * 3, [&](char *buf, std::size_t) {
    char *o = buf;
    std::size_t i = 0;
    while (i < size) {
      const unsigned char b = in[i];
      if (b < 0x80) {
        *o++ = asciiFolded[b];
        ++i;
        continue;
      }
      const std::size_t start = i;
      char32_t cp;
      if (b >= 0xC2 && b <= 0xDF && i + 1 < size && (in[i + 1] & 0xC0) == 0x80) {
        cp = (char32_t(b & 0x1F) << 6) | char32_t(in[i + 1] & 0x3F);
        i += 2;
      } else {
        cp = llm::utf8::next(text, i);
      }
      // A well-formed character beyond ASCII takes at least two bytes; one byte is a stray.
      const Folding *f = i - start > 1 ? foldingOf(cp) : nullptr;
      if (f)
        o = std::copy_n(f->bytes, f->length, o);
      else
        o = std::copy(text.data() + start, text.data() + i, o);
    }
    return static_cast<std::size_t>(o - buf);
  });
  return out;
}

std::string_view caseFoldVersion() { return caseFoldingVersion; }

} // namespace gateway
