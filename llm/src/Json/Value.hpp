#pragma once

// The JSON value: null, a bool, an exact number, a string, an array or an object whose members
// are kept in the byte order of their names. Reading it from text is Json/Parse.hpp's, writing
// it Json/Write.hpp's.

#include "Support/WideLoads.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// An exact decimal number: sign, coefficient digits and a base-10 exponent. Kept normalised
// (no leading zeros in the digits, no trailing zeros: they move into the exponent; zero is
// the digits "0" with exponent 0 and no sign), so equal values have equal representations
// and 80, 80.0 and 8e1 compare equal. Nothing passes through a double.
//
// Besides the value, a number remembers its written exponent: the exponent after e or E less
// the count of fraction digits (100e1023 has 1023, 1e1025 has 1025; for a number made from
// parts or an integer, the exponent of the parts given), which readers with exponent bounds
// test; it takes no part in equality or order. Exponents beyond 10^18 in magnitude are held
// as 10^18 (only such values are not exact), and a written exponent that differs from the
// value's by more than the 32-bit range is held at that distance.
class JsonNumber {
public:
  JsonNumber() = default; // zero
  JsonNumber(std::int64_t value);

  // `digits` is a non-empty run of ASCII digits (leading zeros allowed); the value is
  // (negative ? -1 : 1) * digits * 10^exponent.
  static JsonNumber fromParts(bool negative, std::string_view digits, std::int64_t exponent);

  // Reads a JSON number literal ("-12.5e3"); nothing when the text is not one.
  static std::optional<JsonNumber> fromLiteral(std::string_view text);

  // The shortest decimal that reads back as the same double; nothing for NaN and infinities.
  static std::optional<JsonNumber> fromDouble(double value);

  bool negative() const { return negative_; }
  const std::string &digits() const { return digits_; }
  std::int64_t exponent() const { return exponent_; }
  std::int64_t writtenExponent() const { return exponent_ - moved_; }
  bool isZero() const { return digits_ == "0"; }

  // Whole: the exponent is at least 0.
  bool isWhole() const { return exponent_ >= 0; }

  // The value when it is whole and within the signed 64-bit range.
  std::optional<std::int64_t> toInt64() const;

  // The nearest double (only where a caller asks for it).
  double toDouble() const;

  // The written form: whole values of up to 21 digits as plain digits, others in the printed
  // form; except that a value with an exponent above 1024 that was written with one of 1024
  // or less (1200e1023) is written as its digits, zeros and "e1024", so that a reader which
  // bounds the written exponent reads it again.
  std::string written() const;

  // The printed form: 5.5, 0.5, 120.0, 1.0e-3, 1.23456785e7.
  std::string printed() const;

  // The same forms appended to `out`.
  void appendWritten(std::string &out) const;
  void appendPrinted(std::string &out) const;

  // Equal values, however they were written.
  bool operator==(const JsonNumber &other) const {
    return negative_ == other.negative_ && exponent_ == other.exponent_ && digits_ == other.digits_;
  }
  // Numeric order.
  std::strong_ordering operator<=>(const JsonNumber &other) const;

private:
  friend struct JsonAccess;
  std::string digits_ = "0";
  std::int64_t exponent_ = 0;
  // The written exponent less the normalised one, kept small so that a value fits in 56
  // bytes and a member node in the allocator's smallest bins.
  std::int32_t moved_ = 0;
  bool negative_ = false;
};

class Json;

namespace detail {

// Member nodes are freed and made again by the thousand when history lines are read one
// after another; the general allocator keeps only a few of each size at hand, so each thread
// keeps its own list of free nodes. Both are out of line, so that the sanitizer's checks of
// the list live in one object file only.

// A node of `size` bytes from the thread's free list, or null when it has none.
void *takeJsonNode(std::size_t size) noexcept;
// Puts a node on the thread's free list; false when the list is full or gone (at thread
// exit), and the caller frees the node itself.
bool keepJsonNode(void *node, std::size_t size) noexcept;

} // namespace detail

// The allocator of an object's members: single nodes from the thread's free list.
template <class T> struct JsonNodeAllocator {
  using value_type = T;
  JsonNodeAllocator() noexcept = default;
  template <class U> JsonNodeAllocator(const JsonNodeAllocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n == 1)
      if (void *node = detail::takeJsonNode(sizeof(T)))
        return static_cast<T *>(node);
    return static_cast<T *>(::operator new(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept {
    if (n == 1 && detail::keepJsonNode(p, sizeof(T)))
      return;
    ::operator delete(p);
  }
  template <class U> bool operator==(const JsonNodeAllocator<U> &) const noexcept { return true; }
};

// The byte order of member names, as std::less<> gives it on std::string; most names differ
// in their first byte, which is compared in line before any call of memcmp.
//
// A name looked up (Json::find) is given as a Probe: its first eight bytes as one big-endian
// number, zeros past its end, so that each step down the tree compares one number with the
// same number of the member's name, loaded whole from its buffer (a string's buffer holds
// at least eight bytes in every library this is built with; where it does not, the bytes
// are copied one by one).
struct JsonKeyLess {
  using is_transparent = void;

  struct Probe {
    std::string_view text;
    std::uint64_t head;
    explicit Probe(std::string_view name) : text(name), head(0) {
      const std::size_t n = name.size() < 8 ? name.size() : 8;
      if (wideLoads && n != 0 &&
          (reinterpret_cast<std::uintptr_t>(name.data()) & 4095) <= 4096 - 8) {
        // Eight bytes loaded whole where they cannot leave the page; those past the name are
        // masked off. The pointer passes through an empty asm statement, so that the compiler,
        // which may see the object it points into (a literal), takes nothing from the load.
        const char *p = name.data();
        __asm__("" : "+r"(p));
        std::uint64_t w;
        __builtin_memcpy(&w, p, 8);
        if (n < 8)
          w &= (std::uint64_t{1} << (8 * n)) - 1;
        head = __builtin_bswap64(w);
        return;
      }
      for (std::size_t i = 0; i < n; ++i)
        head |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    }
  };

  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }
  bool operator()(const std::string &a, const Probe &b) const noexcept { return compare(a, b) < 0; }
  bool operator()(const Probe &a, const std::string &b) const noexcept { return compare(b, a) > 0; }

private:
  // Whether names may be loaded with bytes past their end.
  static constexpr bool wideLoads = MV_WIDE_LOADS;

  // The order of `a` to `b`: below, equal to or above 0.
  static int compare(const std::string &a, const Probe &b) noexcept {
    const std::uint64_t x = head(a);
    if (x != b.head)
      return x < b.head ? -1 : 1;
    const std::size_t n = a.size() < b.text.size() ? a.size() : b.text.size();
    if (n > 8)
      if (const int c = std::char_traits<char>::compare(a.data() + 8, b.text.data() + 8, n - 8))
        return c;
    return a.size() < b.text.size() ? -1 : a.size() > b.text.size() ? 1 : 0;
  }
  static std::uint64_t head(const std::string &name) noexcept {
    if (name.capacity() < 7 || !wideLoads)
      return Probe(name).head;
    std::uint64_t w;
    __builtin_memcpy(&w, name.data(), 8);
    if (name.size() < 8)
      w &= (std::uint64_t{1} << (8 * name.size())) - 1;
    return __builtin_bswap64(w);
  }
};

using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json, JsonKeyLess,
                            JsonNodeAllocator<std::pair<const std::string, Json>>>; // byte order

enum class JsonType { Null, Bool, Number, String, Array, Object };

// "Object", "Array", "String", "Number", "Boolean" or "Null", as messages name the kinds.
std::string_view jsonTypeWord(JsonType type);

class Json {
public:
  using Value = std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject>;

  Json() : value_(nullptr) {}
  Json(std::nullptr_t) : value_(nullptr) {}
  Json(bool b) : value_(b) {}
  Json(JsonNumber n) : value_(std::move(n)) {}
  Json(int n) : value_(JsonNumber(std::int64_t{n})) {}
  Json(std::int64_t n) : value_(JsonNumber(n)) {}
  Json(std::string s) : value_(std::move(s)) {}
  Json(std::string_view s) : value_(std::string(s)) {}
  Json(const char *s) : value_(std::string(s)) {}
  Json(JsonArray a) : value_(std::move(a)) {}
  Json(JsonObject o) : value_(std::move(o)) {}

  JsonType type() const { return static_cast<JsonType>(value_.index()); }
  bool isNull() const { return type() == JsonType::Null; }
  bool isBool() const { return type() == JsonType::Bool; }
  bool isNumber() const { return type() == JsonType::Number; }
  bool isString() const { return type() == JsonType::String; }
  bool isArray() const { return type() == JsonType::Array; }
  bool isObject() const { return type() == JsonType::Object; }

  // Null when the value is of another type.
  const bool *asBool() const { return std::get_if<bool>(&value_); }
  const JsonNumber *asNumber() const { return std::get_if<JsonNumber>(&value_); }
  const std::string *asString() const { return std::get_if<std::string>(&value_); }
  const JsonArray *asArray() const { return std::get_if<JsonArray>(&value_); }
  const JsonObject *asObject() const { return std::get_if<JsonObject>(&value_); }
  JsonArray *asArray() { return std::get_if<JsonArray>(&value_); }
  JsonObject *asObject() { return std::get_if<JsonObject>(&value_); }

  // The member of an object, or null when the value is no object or lacks the key.
  const Json *find(std::string_view key) const;

  const Value &value() const { return value_; }

  bool operator==(const Json &) const = default;

private:
  friend struct JsonAccess;
  Value value_;
};

// Builds an object from pairs, e.g. jsonObject({{"a", 1}, {"b", "x"}}).
Json jsonObject(std::initializer_list<std::pair<const std::string, Json>> members);

} // namespace llm
