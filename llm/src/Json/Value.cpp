// The value's own work: exact numbers (their forms, order and conversions), the threads' free
// lists of member nodes, and the small accessors of a value. Reading text into values is
// Json/Parse.cpp's, writing them Json/Write.cpp's.

#include "Json/Value.hpp"

#include "Json/Detail.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace llm {

// ---------------------------------------------------------------------------------------------
// Numbers

void JsonAccess::fill(JsonNumber &n, bool negative, std::string_view whole,
                      std::string_view fraction, std::int64_t exponent) {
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
    n.moved_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(-written, INT32_MIN, INT32_MAX));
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

} // namespace llm
