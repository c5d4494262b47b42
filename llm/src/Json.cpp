#include "Json.hpp"

#include "Support/Ascii.hpp"
#include "Support/Bytes16.hpp"
#include "Support/PerThread.hpp"
#include "Support/Quote.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <pthread.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>

namespace llm {

// ---------------------------------------------------------------------------------------------
// Numbers

// Exponents are held within this bound, so that no sum of exponents and digit counts can
// overflow; the literal's own exponent saturates at a larger bound, so that every form the
// writers give reads back to the same value.
constexpr std::int64_t exponentCap = 1'000'000'000'000'000'000;
constexpr std::int64_t literalExponentCap = 4 * exponentCap;

// What the parser builds in place.
struct JsonAccess {
  // Gives a null value another kind. Null needs no destructor, so the value is made right in
  // its storage, without the variant's own emplace visiting the old alternative first.
  template <class T, class... A> static T &become(Json &json, A &&...args) {
    ::new (static_cast<void *>(&json.value_))
        Json::Value(std::in_place_type<T>, std::forward<A>(args)...);
    return *std::get_if<T>(&json.value_);
  }

  static JsonNumber make(bool negative, std::string_view whole, std::string_view fraction,
                         std::int64_t exponent) {
    JsonNumber n;
    fill(n, negative, whole, fraction, exponent);
    return n;
  }

  // `whole` and `fraction` are runs of digits (either may be empty); the value is
  // whole.fraction * 10^exponent. `n` is zero before.
  static void fill(JsonNumber &n, bool negative, std::string_view whole, std::string_view fraction,
                   std::int64_t exponent) {
    const auto fractionDigits = static_cast<std::int64_t>(fraction.size());
    const std::int64_t written = exponent - fractionDigits;
    // Leading zeros go; they may run on into the fraction.
    std::size_t skip = 0;
    while (skip < whole.size() && whole[skip] == '0')
      ++skip;
    whole.remove_prefix(skip);
    if (whole.empty()) {
      skip = 0;
      while (skip < fraction.size() && fraction[skip] == '0')
        ++skip;
      fraction.remove_prefix(skip);
    }
    // Trailing zeros move into the exponent.
    std::int64_t moved = 0;
    if (!fraction.empty()) {
      std::size_t keep = fraction.size();
      while (keep > 0 && fraction[keep - 1] == '0')
        --keep;
      moved += static_cast<std::int64_t>(fraction.size() - keep);
      fraction = fraction.substr(0, keep);
    }
    if (fraction.empty()) {
      std::size_t keep = whole.size();
      while (keep > 0 && whole[keep - 1] == '0')
        --keep;
      moved += static_cast<std::int64_t>(whole.size() - keep);
      whole = whole.substr(0, keep);
    }
    if (whole.empty() && fraction.empty()) {
      // Zero, without sign and with exponent 0.
      n.moved_ =
          static_cast<std::int32_t>(std::clamp<std::int64_t>(-written, INT32_MIN, INT32_MAX));
      return;
    }
    n.negative_ = negative;
    if (fraction.empty()) {
      n.digits_ = std::string(whole);
    } else {
      n.digits_.clear();
      n.digits_.reserve(whole.size() + fraction.size());
      n.digits_.append(whole);
      n.digits_.append(fraction);
    }
    n.exponent_ = std::clamp(written + moved, -exponentCap, exponentCap);
    n.moved_ = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(n.exponent_ - written, INT32_MIN, INT32_MAX));
  }
};

JsonNumber::JsonNumber(std::int64_t value) {
  if (value == 0)
    return;
  negative_ = value < 0;
  // The magnitude of the smallest value does not fit the signed type.
  const std::uint64_t magnitude = negative_ ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                            : static_cast<std::uint64_t>(value);
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr;
  *this = JsonAccess::make(negative_, std::string_view(buffer, end - buffer), {}, 0);
}

JsonNumber JsonNumber::fromParts(bool negative, std::string_view digits, std::int64_t exponent) {
  return JsonAccess::make(negative, digits, {}, std::clamp(exponent, -exponentCap, exponentCap));
}

std::optional<JsonNumber> JsonNumber::fromDouble(double value) {
  if (!std::isfinite(value))
    return std::nullopt;
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  // d[.ddd]e±x
  std::string_view text(buffer, end - buffer);
  const bool negative = text.front() == '-';
  if (negative)
    text.remove_prefix(1);
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  std::string_view whole = mantissa.substr(0, 1), fraction;
  if (mantissa.size() > 2)
    fraction = mantissa.substr(2);
  return JsonAccess::make(negative, whole, fraction, exponent);
}

std::optional<std::int64_t> JsonNumber::toInt64() const {
  if (isZero())
    return 0;
  if (exponent_ < 0)
    return std::nullopt;
  if (static_cast<std::int64_t>(digits_.size()) + exponent_ > 19)
    return std::nullopt;
  // At most 19 digits: the magnitude fits an unsigned 64-bit integer.
  std::uint64_t magnitude = 0;
  for (char c : digits_)
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  for (std::int64_t i = 0; i < exponent_; ++i) {
    if (magnitude > std::numeric_limits<std::uint64_t>::max() / 10)
      return std::nullopt;
    magnitude *= 10;
  }
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative_) {
    if (magnitude > maxPositive + 1)
      return std::nullopt;
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  if (magnitude > maxPositive)
    return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

double JsonNumber::toDouble() const {
  // Digits and an exponent with no point: read the same in every locale.
  std::string text;
  text.reserve(digits_.size() + 24);
  if (negative_)
    text.push_back('-');
  text += digits_;
  text.push_back('e');
  text += std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

void JsonNumber::appendPrinted(std::string &out) const {
  if (isZero()) {
    out += "0.0";
    return;
  }
  if (negative_)
    out.push_back('-');
  // The value is 0.d1...dn times 10^e.
  const auto n = static_cast<std::int64_t>(digits_.size());
  const std::int64_t e = n + exponent_;
  if (e == 0) {
    out += "0.";
    out += digits_;
  } else if (e >= 1 && e <= 7) {
    if (e >= n) {
      out += digits_;
      out.append(static_cast<std::size_t>(e - n), '0');
      out += ".0";
    } else {
      out.append(digits_, 0, static_cast<std::size_t>(e));
      out.push_back('.');
      out.append(digits_, static_cast<std::size_t>(e));
    }
  } else {
    out.push_back(digits_[0]);
    out.push_back('.');
    if (n == 1)
      out.push_back('0');
    else
      out.append(digits_, 1);
    out.push_back('e');
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, e - 1).ptr;
    out.append(buffer, end);
  }
}

namespace {

// Whole numbers of up to this many digits are written as plain digits, as JavaScript writes
// them; a longer plain form would let a few bytes of exponent become kilobytes of zeros.
constexpr std::int64_t plainDigitsCap = 21;

// The largest exponent that the bounded readers (durations, model sizes) accept as written.
constexpr std::int64_t readableExponentCap = 1024;

} // namespace

void JsonNumber::appendWritten(std::string &out) const {
  const auto n = static_cast<std::int64_t>(digits_.size());
  if (exponent_ > readableExponentCap && writtenExponent() <= readableExponentCap) {
    // Read with the exponent within the readers' bound: written again within it, with the
    // zeros that it was read with, so that what a reader took it takes again.
    if (negative_)
      out.push_back('-');
    out += digits_;
    out.append(static_cast<std::size_t>(exponent_ - readableExponentCap), '0');
    out += "e1024";
  } else if (exponent_ >= 0 && n + exponent_ <= plainDigitsCap) {
    if (negative_)
      out.push_back('-');
    out += digits_;
    if (!isZero())
      out.append(static_cast<std::size_t>(exponent_), '0');
  } else {
    appendPrinted(out);
  }
}

std::string JsonNumber::written() const {
  std::string out;
  appendWritten(out);
  return out;
}

std::string JsonNumber::printed() const {
  std::string out;
  appendPrinted(out);
  return out;
}

std::strong_ordering JsonNumber::operator<=>(const JsonNumber &other) const {
  const auto sign = [](const JsonNumber &x) { return x.isZero() ? 0 : x.negative_ ? -1 : 1; };
  const int a = sign(*this), b = sign(other);
  if (a != b)
    return a <=> b;
  if (a == 0)
    return std::strong_ordering::equal;
  // Same sign: compare the magnitudes, then turn the answer for negative numbers.
  const auto size = [](const JsonNumber &x) {
    return static_cast<std::int64_t>(x.digits_.size()) + x.exponent_;
  };
  std::strong_ordering magnitude = size(*this) <=> size(other);
  if (magnitude == std::strong_ordering::equal) {
    // Normalised digits with the same leading power compare as texts.
    const int c = digits_.compare(other.digits_);
    magnitude = c <=> 0;
  }
  return a > 0 ? magnitude : 0 <=> magnitude;
}

// ---------------------------------------------------------------------------------------------
// Member nodes

namespace {

struct FreeNode {
  FreeNode *next;
};

// Under AddressSanitizer a node on the free list is poisoned but for its link, so a use
// after it was freed is still caught.
void poisonNode([[maybe_unused]] void *node, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(static_cast<char *>(node) + sizeof(FreeNode), size - sizeof(FreeNode));
#endif
}
void unpoisonNode([[maybe_unused]] void *node, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(node, size);
#endif
}

// The thread's free nodes, a list for each of the few node sizes that objects use. Trivially
// destructible, so that its first use registers nothing with the C library (which ends the
// program when it has no memory for that): the thread's end lets its nodes go through a key of
// the thread-specific data instead, whose registration can fail and then only leaves the thread
// without a cache.
struct NodeCache {
  struct List {
    std::size_t size = 0; // 0 while unused
    FreeNode *head = nullptr;
    std::size_t count = 0;
  };
  static constexpr std::size_t keep = 4096; // nodes of one size
  std::array<List, 2> lists;

  List *list(std::size_t size) {
    for (List &l : lists) {
      if (l.size == size)
        return &l;
      if (l.size == 0) {
        l.size = size;
        return &l;
      }
    }
    return nullptr;
  }

  void release() noexcept {
    for (List &l : lists) {
      while (l.head) {
        FreeNode *next = l.head->next;
        unpoisonNode(l.head, l.size);
        ::operator delete(l.head);
        l.head = next;
      }
      l.count = 0;
    }
  }
};

// Off once the thread's cache is gone (values destroyed later go back to the general
// allocator), or when its end could not be registered.
enum class Caching : unsigned char { NotYet, On, Off };

constinit thread_local Caching caching = Caching::NotYet;
constinit thread_local NodeCache nodeCache;

void releaseNodeCache(void *cache) noexcept {
  static_cast<NodeCache *>(cache)->release();
  caching = Caching::Off;
}

struct NodeCacheKey {
  NodeCacheKey() noexcept : made(::pthread_key_create(&key, &releaseNodeCache) == 0) {}
  pthread_key_t key{};
  bool made;
};

// The thread's first node kept registers the cache's end.
[[gnu::noinline]] bool startCaching() noexcept {
  static const NodeCacheKey key;
  caching =
      key.made && ::pthread_setspecific(key.key, &nodeCache) == 0 ? Caching::On : Caching::Off;
  return caching == Caching::On;
}

} // namespace

namespace detail {

void *takeJsonNode(std::size_t size) noexcept {
  if (caching != Caching::On)
    return nullptr;
  NodeCache::List *l = nodeCache.list(size);
  if (!l || !l->head)
    return nullptr;
  FreeNode *node = l->head;
  l->head = node->next;
  --l->count;
  unpoisonNode(node, size);
  return node;
}

bool keepJsonNode(void *p, std::size_t size) noexcept {
  if (caching != Caching::On && (caching == Caching::Off || !startCaching()))
    return false;
  if (size < sizeof(FreeNode))
    return false;
  NodeCache::List *l = nodeCache.list(size);
  if (!l || l->count >= NodeCache::keep)
    return false;
  auto *node = static_cast<FreeNode *>(p);
  node->next = l->head;
  l->head = node;
  ++l->count;
  poisonNode(node, size);
  return true;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Values

std::string_view jsonTypeWord(JsonType type) {
  switch (type) {
  case JsonType::Null:
    return "Null";
  case JsonType::Bool:
    return "Boolean";
  case JsonType::Number:
    return "Number";
  case JsonType::String:
    return "String";
  case JsonType::Array:
    return "Array";
  case JsonType::Object:
    return "Object";
  }
  return "Null";
}

const Json *Json::find(std::string_view key) const {
  const auto *object = asObject();
  if (!object)
    return nullptr;
  const auto it = object->find(JsonKeyLess::Probe(key));
  return it == object->end() ? nullptr : &it->second;
}

Json jsonObject(std::initializer_list<std::pair<const std::string, Json>> members) {
  return Json(JsonObject(members));
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// The rest of the input as the messages show it: at most 30 bytes, each as the character of
// that code, quoted.
std::string showBeginning(std::string_view rest) {
  rest = rest.substr(0, 30);
  std::string out = "\"";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto b = static_cast<unsigned char>(rest[i]);
    if (b == '"')
      out += "\\\"";
    else
      appendCharEscape(out, b);
    if (i + 1 < rest.size() && escapeNeedsBreak(b, static_cast<unsigned char>(rest[i + 1])))
      out += "\\&";
  }
  out.push_back('"');
  return out;
}

std::string showChar(unsigned char b) {
  std::string out = "'";
  if (b == '\'')
    out += "\\'";
  else
    appendCharEscape(out, b);
  out.push_back('\'');
  return out;
}

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using ascii::isDigit;

// Bytes that end the plain run of a string: the quote, the backslash, control characters and
// everything from 0x80 up.
constexpr std::array<bool, 256> stringStops = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
  return t;
}();

// 0: the byte as it is; otherwise the letter of a short escape, or 'u'.
constexpr std::array<char, 256> escapes = [] {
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
constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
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
constexpr std::uintptr_t pageSize = 4096;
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
std::size_t utf8Length(const unsigned char *p, const unsigned char *end) {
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

// Decodes the body of a string that holds escapes or bytes from 0x80 up; false when an escape
// or a byte sequence does not decode.
// Writes the UTF-8 encoding of a code point; gives the end.
unsigned char *putUtf8(unsigned char *d, char32_t cp) {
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

bool readHex4(const unsigned char *at, const unsigned char *end, char32_t &cp) {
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
bool decodeEscapeAt(const unsigned char *&u, const unsigned char *end, unsigned char *&d) {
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

// What is wrong with an escape that does not decode, `at` its backslash, the escape shown as it
// was written: its letter, or its hexadecimal digits as far as they go within the string.
std::string escapeProblem(const char *at, const char *end) {
  constexpr std::string_view inString = " while parsing string literal";
  std::size_t length = 2;
  if (at[1] == 'u') {
    char32_t cp = 0;
    if (readHex4(reinterpret_cast<const unsigned char *>(at) + 2,
                 reinterpret_cast<const unsigned char *>(end), cp) &&
        cp >= 0xD800 && cp <= 0xDFFF)
      return "Unpaired surrogate " + showBeginning(std::string_view(at, 6)) + std::string(inString);
    while (length < 6 && at + length < end && at[length] != '"' && at[length] != '\\')
      ++length;
  }
  return "Invalid escape " + showBeginning(std::string_view(at, length)) + std::string(inString);
}

// Where the text of a string with escapes or bytes from 0x80 up is decoded; the thread keeps
// it, so that its room is made once rather than for every string.
std::string &decodeScratch() {
  struct Scratch {
    std::string text;
  };
  Scratch *scratch = llm::PerThread<Scratch>::get();
  if (!scratch)
    throw std::bad_alloc();
  return scratch->text;
}

// Set while the scratch holds a long string's text that a reader was given a view of: the reader
// lets it go once done with the view (`releaseJsonScratch`), so that an idle thread keeps none.
thread_local bool longTextKept = false;

class Parser {
public:
  Parser(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), scratch_(decodeScratch()) {}
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;
  ~Parser() {
    // A very large document leaves no very large buffer behind; a string's text read alone,
    // which may lie in it, stays until its reader is done with it.
    if (scratch_.size() > (std::size_t{1} << 20)) {
      if (keepScratch_)
        longTextKept = true;
      else
        std::string().swap(scratch_);
    }
  }

  bool parse(Json &out) { return value(out); }
  // A string's text from after its opening quote, as a value's or a key's is read; the buffer
  // that may hold it stays, whatever its size, until the next document is parsed.
  bool stringText(std::string_view &text) {
    keepScratch_ = true;
    return readString(text);
  }
  std::string_view rest() const { return std::string_view(p_, end_ - p_); }
  std::string takeError() { return std::move(error_); }

private:
  const char *p_;
  const char *end_;
  std::size_t depth_ = 0;
  std::string error_;
  std::string &scratch_;
  bool keepScratch_ = false;

  [[gnu::cold, gnu::noinline]] bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool failEnd(std::string_view expecting) {
    return fail("Unexpected end-of-input, expecting " + std::string(expecting));
  }
  [[gnu::cold, gnu::noinline]] bool failAt(std::string_view expecting) {
    return fail("Unexpected " + showBeginning(rest()) + ", expecting " + std::string(expecting));
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_))
      ++p_;
  }

  // White space, then one value.
  bool value(Json &out) {
    skipSpace();
    if (p_ == end_)
      return failEnd("JSON value");
    return token(out);
  }

  template <std::size_t N> bool literal(const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n)
      return false;
    for (std::size_t i = 0; i < n; ++i)
      if (p_[i] != word[i])
        return false;
    p_ += n;
    return true;
  }

  // One value that starts at the current byte.
  bool token(Json &out) {
    switch (*p_) {
    case '{':
      ++p_;
      return object(out);
    case '[':
      ++p_;
      return array(out);
    case '"':
      ++p_;
      return string(out);
    case 'n':
      if (literal("null"))
        return true; // `out` is null already
      break;
    case 't':
      if (literal("true")) {
        JsonAccess::become<bool>(out, true);
        return true;
      }
      break;
    case 'f':
      if (literal("false")) {
        JsonAccess::become<bool>(out, false);
        return true;
      }
      break;
    default:
      if (*p_ == '-' || isDigit(*p_))
        return number(out);
      break;
    }
    return failAt("JSON value");
  }

  bool enter() {
    if (++depth_ > jsonMaxDepth)
      return fail("Nesting deeper than " + std::to_string(jsonMaxDepth) + " levels");
    return true;
  }

  bool array(Json &out) {
    if (!enter())
      return false;
    JsonArray &items = JsonAccess::become<JsonArray>(out);
    skipSpace();
    if (p_ == end_)
      return failEnd("JSON value or ]");
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    // Most arrays are short: one allocation for up to four elements.
    items.reserve(4);
    items.emplace_back();
    if (!token(items.back()))
      return false;
    for (;;) {
      skipSpace();
      if (p_ == end_)
        return failEnd(", or ]");
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',')
        return failAt(", or ]");
      ++p_;
      items.emplace_back();
      if (!value(items.back()))
        return false;
    }
  }

  bool object(Json &out) {
    if (!enter())
      return false;
    JsonObject &members = JsonAccess::become<JsonObject>(out);
    skipSpace();
    if (p_ == end_)
      return failEnd("record key literal or }");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    if (*p_ != '"')
      return failAt("record key literal or }");
    for (;;) {
      ++p_; // the key's opening quote
      std::string_view key;
      if (!readString(key))
        return false;
      skipSpace();
      if (p_ == end_)
        return failEnd(":");
      if (*p_ != ':')
        return failAt(":");
      ++p_;
      // The first of several members with one name counts. The hint makes keys that come
      // in order, as the writer puts them, cheap to insert.
      const std::size_t before = members.size();
      const auto it = members.emplace_hint(members.end(), std::piecewise_construct,
                                           std::forward_as_tuple(key), std::tuple<>());
      if (members.size() == before) {
        Json dropped;
        if (!value(dropped))
          return false;
      } else if (!value(it->second)) {
        return false;
      }
      skipSpace();
      if (p_ == end_)
        return failEnd(", or }");
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',')
        return failAt(", or }");
      ++p_;
      skipSpace();
      if (p_ == end_)
        return failEnd("key literal");
      if (*p_ != '"')
        return failAt("key literal");
    }
  }

  [[gnu::cold, gnu::noinline]] bool failStringEnd() {
    return fail("Unexpected end-of-input while parsing string literal");
  }

  // After the opening quote: the string's text, and the parser past its closing quote. The
  // text is a view of the input when it holds no escape and no byte from 0x80 up, and
  // otherwise of the scratch buffer, where it is decoded in the same pass (valid until the
  // next string).
  bool readString(std::string_view &text) {
    const char *const end = end_;
    const char *const start = p_;
    const char *const p = plainRunEnd(start, end);
    if (p == end)
      return failStringEnd();
    if (*p == '"') {
      text = std::string_view(start, static_cast<std::size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    return decodeString(start, p, text);
  }

  // The rest of a string from its first byte that needs a look, decoded into the scratch
  // buffer: runs without escapes are copied eight bytes at a time, whatever they hold, and
  // the string's bytes from 0x80 up are checked afterwards, all in one run.
  bool decodeString(const char *start, const char *p, std::string_view &text) {
    const char *const end = end_;
    const std::size_t room = 2 * static_cast<std::size_t>(p - start) + 64;
    if (scratch_.size() < room)
      scratch_.resize(room);
    char *d = scratch_.data();
    char *limit = d + scratch_.size();
    // At least `n` bytes of room after `d`.
    const auto ensure = [&](std::size_t n) {
      if (static_cast<std::size_t>(limit - d) >= n)
        return;
      const auto used = static_cast<std::size_t>(d - scratch_.data());
      scratch_.resize(std::max(2 * scratch_.size(), used + n + 64));
      d = scratch_.data() + used;
      limit = scratch_.data() + scratch_.size();
    };
    std::memcpy(d, start, static_cast<std::size_t>(p - start));
    d += p - start;
    // The high bits of the bytes copied (and of a few after them): whether any needs a check.
    std::uint64_t high = 0;
    for (;;) {
      for (;;) {
#if defined(__SSE2__)
        if (end - p >= 16) {
          ensure(16);
          const __m128i v = load16(p);
          store16(d, v);
          high |= highMask16(v);
          const unsigned m = escapeMask16(v);
          if (m == 0) {
            p += 16;
            d += 16;
            continue;
          }
          const std::size_t k = firstSet(m);
          p += k;
          d += k;
          break;
        }
        if (p < end && wideTail(p)) {
          ensure(16);
          const auto left = static_cast<std::size_t>(end - p);
          const __m128i v = load16(p);
          store16(d, v);
          high |= highMask16(v) & firstBytes(left);
          const unsigned m = escapeMask16(v) & firstBytes(left);
          const std::size_t k = m != 0 ? firstSet(m) : left;
          p += k;
          d += k;
          break;
        }
#endif
        if (end - p >= 8) {
          ensure(8);
          const std::uint64_t w = load8(p);
          std::memcpy(d, &w, 8);
          high |= w & highs;
          const std::uint64_t m = escapeBytes(w);
          if (m == 0) {
            p += 8;
            d += 8;
            continue;
          }
          const std::size_t k = firstFlagged(m);
          p += k;
          d += k;
        } else {
          ensure(8);
          while (p < end && escapes[static_cast<unsigned char>(*p)] == 0) {
            high |= static_cast<unsigned char>(*p) & 0x80;
            *d++ = *p++;
          }
        }
        break;
      }
      if (p == end)
        return failStringEnd();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"')
        break;
      if (c == '\\') {
        if (end - p < 2)
          return failStringEnd();
        ensure(4);
        if (!decodeEscape(p, d))
          return decodeFailed(p, p + 2); // the escaped byte, whatever it is, is passed over
        continue;
      }
      p_ = p;
      return fail("Unexpected control character while parsing string literal");
    }
    // Escapes are ASCII and give whole sequences, so the text is well-formed exactly when the
    // raw bytes are.
    if (high != 0)
      if (!wellFormed(start, p))
        return fail("Cannot decode input: Json.decodeString: Invalid UTF-8 stream");
    text = std::string_view(scratch_.data(), static_cast<std::size_t>(d - scratch_.data()));
    p_ = p + 1;
    return true;
  }

  // Whether the bytes are well-formed UTF-8: ASCII eight bytes at a time, runs of multi-byte
  // sequences one after another.
  static bool wellFormed(const char *p, const char *end) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    const auto *const uend = reinterpret_cast<const unsigned char *>(end);
    while (u < uend) {
      if (uend - u >= 8) {
        std::uint64_t w;
        std::memcpy(&w, u, 8);
        if ((w & highs) == 0) {
          u += 8;
          continue;
        }
        u += firstFlagged(w & highs);
      } else if (*u < 0x80) {
        ++u;
        continue;
      }
      do {
        const std::size_t len = utf8Length(u, uend);
        if (len == 0)
          return false;
        u += len;
      } while (u < uend && *u >= 0x80);
    }
    return true;
  }

  // The escape at `p` (a backslash and at least one byte) written to `d`; both advance.
  bool decodeEscape(const char *&p, char *&d) {
    const auto *u = reinterpret_cast<const unsigned char *>(p) + 1;
    auto *out = reinterpret_cast<unsigned char *>(d);
    if (!decodeEscapeAt(u, reinterpret_cast<const unsigned char *>(end_), out))
      return false;
    p = reinterpret_cast<const char *>(u);
    d = reinterpret_cast<char *>(out);
    return true;
  }

  // A string whose escape at `escape` does not decode: the failure of its syntax when the rest
  // of it has one (the end of the input, a control character), else what is wrong with the
  // escape.
  [[gnu::cold, gnu::noinline]] bool decodeFailed(const char *escape, const char *p) {
    const char *const end = end_;
    for (;;) {
      while (p < end && escapes[static_cast<unsigned char>(*p)] == 0)
        ++p;
      if (p == end)
        return failStringEnd();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"')
        break;
      if (c == '\\') {
        if (end - p < 2)
          return failStringEnd();
        p += 2;
      } else {
        p_ = p;
        return fail("Unexpected control character while parsing string literal");
      }
    }
    return fail(escapeProblem(escape, end));
  }

  bool string(Json &out) {
    std::string_view text;
    if (!readString(text))
      return false;
    JsonAccess::become<std::string>(out, text);
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool failNumberEnd() {
    return fail("Unexpected end-of-input while parsing number literal");
  }
  [[gnu::cold, gnu::noinline]] bool failNumberAt() {
    return fail("Unexpected " + showChar(static_cast<unsigned char>(*p_)) +
                " while parsing number literal");
  }

  bool digitsAfter(std::string_view &run) {
    if (p_ == end_)
      return failNumberEnd();
    if (!isDigit(*p_))
      return failNumberAt();
    const char *start = p_;
    while (p_ < end_ && isDigit(*p_))
      ++p_;
    run = std::string_view(start, p_ - start);
    return true;
  }

  bool number(Json &out) {
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_)
      return failNumberEnd();
    std::string_view whole, fraction;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && isDigit(*p_))
        return fail("Number literal with leading zero");
      whole = "0";
    } else if (isDigit(*p_)) {
      if (!digitsAfter(whole))
        return false;
    } else {
      return failNumberAt();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digitsAfter(fraction))
        return false;
    }
    std::int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negativeExponent = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
        negativeExponent = *p_ == '-';
        ++p_;
      }
      std::string_view run;
      if (!digitsAfter(run))
        return false;
      for (char c : run) {
        const int d = c - '0';
        if (exponent > (literalExponentCap - d) / 10) {
          exponent = literalExponentCap;
          break;
        }
        exponent = exponent * 10 + d;
      }
      if (negativeExponent)
        exponent = -exponent;
    }
    JsonAccess::fill(JsonAccess::become<JsonNumber>(out), negative, whole, fraction, exponent);
    return true;
  }
};

} // namespace

std::optional<JsonNumber> JsonNumber::fromLiteral(std::string_view text) {
  if (text.empty() || !(text.front() == '-' || isDigit(text.front())))
    return std::nullopt;
  Parser parser(text);
  Json value;
  if (!parser.parse(value) || !parser.rest().empty() || !value.isNumber())
    return std::nullopt;
  return *value.asNumber();
}

std::expected<Json, JsonSyntaxError> parseJsonPrefix(std::string_view bytes,
                                                     std::string_view *rest) {
  Parser parser(bytes);
  Json value;
  if (!parser.parse(value))
    return std::unexpected(JsonSyntaxError{parser.takeError()});
  if (rest)
    *rest = parser.rest();
  return value;
}

std::optional<std::size_t> scanJsonString(std::string_view bytes, std::string_view &text) {
  // A plain text is read as the parser reads it, without one.
  const char *const start = bytes.data();
  const char *const end = start + bytes.size();
  if (const char *p = plainRunEnd(start, end); p != end && *p == '"') {
    text = std::string_view(start, static_cast<std::size_t>(p - start));
    return static_cast<std::size_t>(p - start) + 1;
  }
  Parser parser(bytes);
  if (!parser.stringText(text))
    return std::nullopt;
  return bytes.size() - parser.rest().size();
}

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

void releaseJsonScratch() {
  if (!longTextKept)
    return;
  std::string().swap(decodeScratch());
  longTextKept = false;
}

std::expected<Json, JsonSyntaxError> parseJson(std::string_view bytes) {
  std::string_view rest;
  auto value = parseJsonPrefix(bytes, &rest);
  if (value && !isJsonWhiteSpaceOnly(rest))
    return std::unexpected(JsonSyntaxError{"Trailing garbage"});
  return value;
}

bool isJsonWhiteSpaceOnly(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), isSpace);
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

// An output buffer over the caller's string: room is made in large steps and the string is
// cut to what was written when the buffer goes, so that single bytes cost no checks of
// their own.
class Out {
public:
  explicit Out(std::string &s) : s_(s), start_(s.size()), used_(s.size()) {}
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;
  ~Out() { s_.resize(used_); }

  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (s_.size() - used_ < n) [[unlikely]]
      grow(n);
  }
  char *cursor() { return s_.data() + used_; }
  void advanceTo(char *p) { used_ = static_cast<std::size_t>(p - s_.data()); }
  [[gnu::always_inline]] void put(char c) {
    reserve(1);
    s_.data()[used_++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    reserve(text.size());
    std::memcpy(s_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void fill(std::size_t n, char c) {
    reserve(n);
    std::memset(s_.data() + used_, c, n);
    used_ += n;
  }

private:
  std::string &s_;
  std::size_t start_, used_;

  // Room the string already holds is taken first, so that a short value appended to a
  // reserved string moves nothing. Otherwise at least doubles what this buffer has written;
  // the string's own growth keeps its reallocations rare when many values are appended one
  // after another. The new room is left as it is (never read before it is written).
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t size =
        used_ + n <= s_.capacity() ? s_.capacity() : used_ + std::max(n + 256, used_ - start_);
    s_.resize_and_overwrite(size, [](char *, std::size_t size) { return size; });
  }
};

void putString(Out &o, std::string_view text) {
  const char *p = text.data();
  const char *const end = p + text.size();
  // Room for the text unescaped, both quotes and sixteen bytes written whole past its end;
  // each escape makes more room.
  o.reserve(text.size() + 2 + 16);
  char *d = o.cursor();
  *d++ = '"';
  for (;;) {
    // Sixteen or eight bytes at a time, the last few as one word too: a short text is
    // written in one step.
    const auto left = static_cast<std::size_t>(end - p);
    std::size_t k; // the bytes before the first that needs an escape
#if defined(__SSE2__)
    if (left >= 16) {
      const __m128i v = load16(p);
      store16(d, v);
      const unsigned m = escapeMask16(v);
      if (m == 0) {
        p += 16;
        d += 16;
        continue;
      }
      k = firstSet(m);
    } else if (left > 0 && wideTail(p)) {
      const __m128i v = load16(p);
      store16(d, v);
      const unsigned m = escapeMask16(v) & firstBytes(left);
      if (m == 0) {
        p = end;
        d += left;
        break;
      }
      k = firstSet(m);
    } else
#endif
    {
      std::uint64_t w, m;
      std::size_t n;
      if (left >= 8) {
        w = load8(p);
        m = escapeBytes(w);
        n = 8;
      } else {
        if (left == 0)
          break;
        w = 0;
        std::memcpy(&w, p, left);
        m = escapeBytes(w) & ((std::uint64_t{1} << (8 * left)) - 1);
        n = left;
      }
      std::memcpy(d, &w, 8);
      if (m == 0) {
        p += n;
        d += n;
        continue;
      }
      k = firstFlagged(m);
    }
    p += k;
    d += k;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = escapes[c];
    o.advanceTo(d);
    o.reserve(6 + static_cast<std::size_t>(end - p) + 1 + 16);
    d = o.cursor();
    *d++ = '\\';
    if (e == 'u') {
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = ascii::lowerHexDigit(c >> 4);
      *d++ = ascii::lowerHexDigit(c);
    } else {
      *d++ = e;
    }
  }
  *d++ = '"';
  o.advanceTo(d);
}

void putNumber(Out &o, const JsonNumber &n, bool indented) {
  // Most numbers are small whole ones.
  if (n.exponent() == 0 && n.digits().size() < 20) {
    if (n.negative())
      o.put('-');
    o.put(n.digits());
    return;
  }
  std::string text;
  const auto size = static_cast<std::int64_t>(n.digits().size()) + n.exponent();
  // The indented writer writes whole numbers above 10^19 in magnitude in the printed form.
  const bool huge = size > 20 || (size == 20 && n.digits() != "1");
  if (indented && n.isWhole() && huge && n.exponent() <= readableExponentCap)
    n.appendPrinted(text);
  else
    n.appendWritten(text);
  o.put(text);
}

void writeCompact(Out &o, const Json &value) {
  switch (value.type()) {
  case JsonType::Null:
    o.put("null");
    break;
  case JsonType::Bool:
    o.put(*value.asBool() ? std::string_view("true") : std::string_view("false"));
    break;
  case JsonType::Number:
    putNumber(o, *value.asNumber(), false);
    break;
  case JsonType::String:
    putString(o, *value.asString());
    break;
  case JsonType::Array: {
    o.put('[');
    bool first = true;
    for (const Json &item : *value.asArray()) {
      if (!first)
        o.put(',');
      first = false;
      writeCompact(o, item);
    }
    o.put(']');
    break;
  }
  case JsonType::Object: {
    o.put('{');
    bool first = true;
    for (const auto &[key, member] : *value.asObject()) {
      if (!first)
        o.put(',');
      first = false;
      putString(o, key);
      o.put(':');
      writeCompact(o, member);
    }
    o.put('}');
    break;
  }
  }
}

class IndentedWriter {
public:
  IndentedWriter(Out &out, std::span<const std::string_view> keyOrder)
      : out_(out), keyOrder_(keyOrder) {}

  void write(const Json &value, std::size_t level) {
    switch (value.type()) {
    case JsonType::Array: {
      const JsonArray &items = *value.asArray();
      if (items.empty()) {
        out_.put("[]");
        return;
      }
      out_.put("[\n");
      for (std::size_t i = 0; i < items.size(); ++i) {
        indent(level + 1);
        write(items[i], level + 1);
        out_.put(i + 1 < items.size() ? std::string_view(",\n") : std::string_view("\n"));
      }
      indent(level);
      out_.put(']');
      return;
    }
    case JsonType::Object: {
      const JsonObject &members = *value.asObject();
      if (members.empty()) {
        out_.put("{}");
        return;
      }
      // The map holds code-point order; a stable sort by rank puts the listed keys first,
      // in list order, and keeps the others in code-point order after them.
      std::vector<std::pair<std::size_t, const JsonObject::value_type *>> ordered;
      ordered.reserve(members.size());
      for (const auto &member : members)
        ordered.emplace_back(rank(member.first), &member);
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const auto &a, const auto &b) { return a.first < b.first; });
      out_.put("{\n");
      for (std::size_t i = 0; i < ordered.size(); ++i) {
        indent(level + 1);
        putString(out_, ordered[i].second->first);
        out_.put(": ");
        write(ordered[i].second->second, level + 1);
        out_.put(i + 1 < ordered.size() ? std::string_view(",\n") : std::string_view("\n"));
      }
      indent(level);
      out_.put('}');
      return;
    }
    case JsonType::Number:
      putNumber(out_, *value.asNumber(), true);
      return;
    default:
      writeCompact(out_, value);
      return;
    }
  }

private:
  Out &out_;
  std::span<const std::string_view> keyOrder_;

  std::size_t rank(std::string_view key) const {
    const auto it = std::find(keyOrder_.begin(), keyOrder_.end(), key);
    return static_cast<std::size_t>(it - keyOrder_.begin());
  }
  void indent(std::size_t level) { out_.fill(2 * level, ' '); }
};

} // namespace

void writeJsonString(std::string &out, std::string_view text) {
  Out o(out);
  putString(o, text);
}

void writeJson(std::string &out, const Json &value) {
  Out o(out);
  writeCompact(o, value);
}

std::string writeJson(const Json &value) {
  std::string out;
  writeJson(out, value);
  return out;
}

std::string writeJsonIndented(const Json &value, std::span<const std::string_view> keyOrder) {
  std::string out;
  {
    Out o(out);
    IndentedWriter(o, keyOrder).write(value, 0);
    o.put('\n');
  }
  return out;
}

namespace {

void showNumber(std::string &out, const JsonNumber &n) {
  if (n.negative())
    out += '-';
  out += n.digits();
  if (n.exponent() != 0) {
    out += 'e';
    out += std::to_string(n.exponent());
  }
}

} // namespace

void showJson(std::string &out, const Json &json) {
  std::visit(
      [&](const auto &v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, JsonNumber>) {
          showNumber(out, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out += quotedText(v);
        } else if constexpr (std::is_same_v<V, JsonArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out += ',';
            showJson(out, v[i]);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto &[key, member] : v) {
            if (!first)
              out += ',';
            first = false;
            out += quotedText(key);
            out += ':';
            showJson(out, member);
          }
          out += '}';
        }
      },
      json.value());
}

void PrintTo(const Json &value, std::ostream *os) { *os << writeJson(value); }

void PrintTo(const JsonNumber &value, std::ostream *os) { *os << value.written(); }

} // namespace llm
