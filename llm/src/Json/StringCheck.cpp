// The string check in place: a string literal passed over as the parser would read it, without
// decoding it or copying a byte, sixty-four bytes at a time where the processor has AVX2; and the
// text of a body it passed, decoded. The parser that builds values is Json/Parse.cpp's.

#include "Json/StringCheck.hpp"

#include "Json/Chars.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace llm {

using namespace jsonchars;

namespace {

// The escape after a backslash, at `u` (before `end`), as the parser decodes it: the byte
// after it, or null where it does not decode.
const unsigned char *checkEscape(const unsigned char *u, const unsigned char *end) {
  unsigned char decoded[4];
  unsigned char *d = decoded;
  return decodeEscapeAt(u, end, d) ? u : nullptr;
}

// The end of the run of multi-byte sequences at `u`, as the parser checks them, or null where
// one is not well formed.
const unsigned char *sequencesEnd(const unsigned char *u, const unsigned char *end) {
  do {
    const std::size_t len = utf8Length(u, end);
    if (len == 0)
      return nullptr;
    u += len;
  } while (u < end && *u >= 0x80);
  return u;
}

// The same, a byte of note at a time: the parser's own steps.
std::optional<std::size_t> checkStringBytewise(std::string_view bytes, bool &escaped) {
  const char *const start = bytes.data();
  const char *const end = start + bytes.size();
  const auto *const uend = reinterpret_cast<const unsigned char *>(end);
  const char *p = start;
  escaped = false;
  for (;;) {
    p = plainRunEnd(p, end);
    if (p == end)
      return std::nullopt;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"')
      return static_cast<std::size_t>(p - start) + 1;
    if (c == '\\') {
      const auto *after = checkEscape(reinterpret_cast<const unsigned char *>(p) + 1, uend);
      if (!after)
        return std::nullopt;
      p = reinterpret_cast<const char *>(after);
      escaped = true;
      continue;
    }
    if (c < 0x20)
      return std::nullopt;
    const unsigned char *u = sequencesEnd(reinterpret_cast<const unsigned char *>(p), uend);
    if (!u)
      return std::nullopt;
    p = reinterpret_cast<const char *>(u);
  }
}

} // namespace

#if defined(__x86_64__) && !defined(MV_NO_AVX2)
// Sixty-four bytes at a time on processors with AVX2, every byte of note in them dealt with at
// once: the quotes, backslashes, control characters and bytes from 0x80 up as bit masks; the
// escaped bytes found from the runs of backslashes (a carry across blocks); an escape's letter
// checked against the mask of the letters allowed, \u escapes (rare: the writer makes them
// only for control characters) and multi-byte sequences by the steps above.
namespace {

struct Masks {
  std::uint64_t quote, backslash, control, high, letters;
};

[[gnu::target("avx2")]] inline std::uint64_t bits(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

[[gnu::target("avx2")]] inline std::uint64_t equal(__m256i lo, __m256i hi, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  return bits(_mm256_cmpeq_epi8(lo, v), _mm256_cmpeq_epi8(hi, v));
}

[[gnu::target("avx2")]] inline Masks masksOf(const char *p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
  const __m256i below = _mm256_set1_epi8(0x1F);
  Masks m;
  m.quote = equal(lo, hi, '"');
  m.backslash = equal(lo, hi, '\\');
  m.control = bits(_mm256_cmpeq_epi8(_mm256_min_epu8(lo, below), lo),
                   _mm256_cmpeq_epi8(_mm256_min_epu8(hi, below), hi));
  m.high = bits(lo, hi);
  m.letters = 0;
  return m;
}

[[gnu::target("avx2")]] inline std::uint64_t escapeLetters(const char *p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
  std::uint64_t m = 0;
  for (const char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't', 'u'})
    m |= equal(lo, hi, c);
  return m;
}

[[gnu::target("avx2")]] std::optional<std::size_t> checkStringWide(std::string_view bytes,
                                                                   bool &escaped) {
  const char *const start = bytes.data();
  const auto *const uend = reinterpret_cast<const unsigned char *>(start + bytes.size());
  constexpr std::uint64_t evenBits = 0x5555555555555555ull;
  std::uint64_t carried = 0;             // the first byte of the block is escaped
  std::size_t highsDone = 0;             // bytes of the block already checked as part of a sequence
  const unsigned char *paired = nullptr; // the second half of a surrogate pair checked
  escaped = false;
  char tail[64];
  for (std::size_t at = 0; at < bytes.size(); at += 64) {
    const char *block = start + at;
    const std::size_t left = bytes.size() - at;
    if (left < 64) {
      // The last bytes, with quotes after them: a string that does not end before them is
      // found to end past the input, which the parser refuses.
      std::memset(tail, '"', sizeof tail);
      std::memcpy(tail, block, left);
      block = tail;
    }
    Masks m = masksOf(block);
    if (highsDone >= 64) {
      highsDone -= 64;
      m.high = 0;
    } else if (highsDone != 0) {
      m.high &= ~std::uint64_t{0} << highsDone;
      highsDone = 0;
    }
    if ((m.quote | m.backslash | m.control | m.high | carried) == 0)
      continue;
    // The escaped bytes: the second of each pair in a run of backslashes, and the byte after.
    std::uint64_t escapedBytes = 0;
    if (m.backslash | carried) {
      const std::uint64_t backslash = m.backslash & ~carried;
      const std::uint64_t follows = backslash << 1 | carried;
      const std::uint64_t oddStarts = backslash & ~evenBits & ~follows;
      std::uint64_t evenStarts;
      carried = __builtin_add_overflow(oddStarts, backslash, &evenStarts) ? 1 : 0;
      escapedBytes = (evenBits ^ (evenStarts << 1)) & follows;
    }
    const std::uint64_t ends = m.quote & ~escapedBytes;
    const std::uint64_t before = ends ? (ends & -ends) - 1 : ~std::uint64_t{0};
    if (ends && at + static_cast<std::size_t>(__builtin_ctzll(ends)) >= bytes.size())
      return std::nullopt;
    if (m.control & before)
      return std::nullopt;
    if (const std::uint64_t inside = escapedBytes & before) {
      escaped = true;
      if (inside & ~escapeLetters(block))
        return std::nullopt;
      for (std::uint64_t us =
               inside & equal(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(block)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 32)),
                              'u');
           us != 0; us &= us - 1) {
        const auto *u = reinterpret_cast<const unsigned char *>(start + at + __builtin_ctzll(us));
        if (u == paired)
          continue;
        const unsigned char *after = checkEscape(u, uend);
        if (!after)
          return std::nullopt;
        if (after - u == 11) // a pair: its second escape is checked with it
          paired = u + 6;
      }
    } else if (m.backslash & before) {
      escaped = true;
    }
    for (std::uint64_t high = m.high & before; high != 0;) {
      const unsigned char *u = sequencesEnd(
          reinterpret_cast<const unsigned char *>(start + at + __builtin_ctzll(high)), uend);
      if (!u)
        return std::nullopt;
      const auto done =
          static_cast<std::size_t>(u - reinterpret_cast<const unsigned char *>(start)) - at;
      if (done >= 64) {
        highsDone = done - 64;
        break;
      }
      high &= ~std::uint64_t{0} << done;
    }
    if (ends)
      return at + static_cast<std::size_t>(__builtin_ctzll(ends)) + 1;
  }
  return std::nullopt;
}

bool wideChecks() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

} // namespace
#endif

std::optional<std::size_t> checkJsonString(std::string_view bytes, bool &escaped) {
#if defined(__x86_64__) && !defined(MV_NO_AVX2)
  if (wideChecks())
    return checkStringWide(bytes, escaped);
#endif
  return checkStringBytewise(bytes, escaped);
}

void appendJsonStringText(std::string &out, std::string_view body) {
  // Written in place into room for the whole body: a text is never longer than its escapes.
  const std::size_t before = out.size();
  out.resize_and_overwrite(before + body.size(), [&](char *buffer, std::size_t) {
    auto *d = reinterpret_cast<unsigned char *>(buffer + before);
    const auto *u = reinterpret_cast<const unsigned char *>(body.data());
    const auto *const end = u + body.size();
    while (u < end) {
      const auto *slash = static_cast<const unsigned char *>(std::memchr(u, '\\', end - u));
      const auto *const run = slash ? slash : end;
      std::memcpy(d, u, static_cast<std::size_t>(run - u));
      d += run - u;
      if (!slash)
        break;
      u = slash + 1;
      (void)decodeEscapeAt(u, end, d); // checked before
    }
    return static_cast<std::size_t>(reinterpret_cast<char *>(d) - buffer);
  });
}

} // namespace llm
