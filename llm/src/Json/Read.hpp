#pragma once

// Readers with paths: a cursor that knows where it stands in the document and makes failures
// "Error in $" + path + ": " + reason.

#include "Json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace llm {

// One step from a value to a part of it: an object's key or an array's index.
using JsonStep = std::variant<std::string, std::size_t>;
using JsonPath = std::vector<JsonStep>;

// The path text: "" for the root, ".name" for a key that is a letter followed by letters and
// digits (in the Unicode sense), "['...']" with ' and \ escaped for any other key, "[n]".
std::string jsonPathText(const JsonPath &path);

// A reader failure: where, and why.
struct JsonFailure {
  JsonPath path;
  std::string reason;

  // "Error in $" + path + ": " + reason.
  std::string text() const;
  bool operator==(const JsonFailure &) const = default;
};

// Test output: the text.
void PrintTo(const JsonFailure &failure, std::ostream *os);

template <class T> using JsonResult = std::expected<T, JsonFailure>;

// A value with its place in the document. It costs nothing while reading succeeds: it holds
// the value, its parent and the document's root, and the path is found from the root only
// when a failure is made. Cheap to copy; it refers to the document (and, for a member that
// is not the parent's own, to the key given), which must outlive it.
class JsonCursor {
public:
  explicit JsonCursor(const Json &root) : root_(&root), value_(&root) {}

  const Json &json() const { return *value_; }
  JsonPath path() const;

  // The member or element, with the step added to the path. The caller has checked that
  // the member or element exists.
  JsonCursor at(std::string_view key, const Json &member) const {
    return JsonCursor(root_, &member, value_, key, true, 0);
  }
  JsonCursor at(std::size_t index, const Json &element) const {
    return JsonCursor(root_, &element, value_, {}, false, index);
  }

  // A failure at this place.
  [[nodiscard]] JsonFailure fail(std::string reason) const;

private:
  JsonCursor(const Json *root, const Json *value, const Json *parent, std::string_view key,
             bool byKey, std::size_t index)
      : root_(root), value_(value), parent_(parent), key_(key), index_(index), byKey_(byKey) {}
  const Json *root_;
  const Json *value_;
  const Json *parent_ = nullptr; // null at the root
  // The step from the parent, as given: a key or an index.
  std::string_view key_;
  std::size_t index_ = 0;
  bool byKey_ = false;
};

// "parsing " + label + " failed, expected " + expected + ", but encountered " + found.
std::string mismatchMessage(std::string_view label, std::string_view expected, const Json &found);

// The object check: the object, or the mismatch failure with the label and "Object".
[[nodiscard]] JsonResult<const JsonObject *> readObject(const JsonCursor &c,
                                                        std::string_view label);

// The array check (label "[]") and a list read with an element reader (any callable from a
// cursor to a JsonResult<T>), in document order.
[[nodiscard]] JsonResult<const JsonArray *> readArray(const JsonCursor &c);
template <class T, class F>
[[nodiscard]] JsonResult<std::vector<T>> readList(const JsonCursor &c, F &&elem) {
  auto arr = readArray(c);
  if (!arr)
    return std::unexpected(std::move(arr.error()));
  std::vector<T> out;
  out.reserve((*arr)->size());
  for (std::size_t i = 0; i < (*arr)->size(); ++i) {
    JsonResult<T> v = elem(c.at(i, (**arr)[i]));
    if (!v)
      return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// A string ("parsing Text failed, expected String, but encountered ...").
[[nodiscard]] JsonResult<std::string> readText(const JsonCursor &c);

// A boolean ("expected Bool, but encountered " + the kind found: this message has no
// "parsing" part, as every boolean of the system's documents is read).
[[nodiscard]] JsonResult<bool> readBool(const JsonCursor &c);

// A number, exactly as read ("parsing " + label + " failed, expected Number, but encountered ...").
[[nodiscard]] JsonResult<JsonNumber> readNumber(const JsonCursor &c, std::string_view label);

// A whole number within the signed 64-bit range ("parsing Int failed, ...", and the
// "value is either floating or will cause over or underflow " + printed form failure).
[[nodiscard]] JsonResult<std::int64_t> readInt64(const JsonCursor &c);

// An object whose member names are names (label "Map ~Text") or words (label "Map"), read
// member by member in key order with a value reader; the first failure ends it.
template <class T, class F>
[[nodiscard]] JsonResult<std::map<std::string, T, std::less<>>>
readMap(const JsonCursor &c, std::string_view label, F &&member) {
  auto obj = readObject(c, label);
  if (!obj)
    return std::unexpected(std::move(obj.error()));
  std::map<std::string, T, std::less<>> out;
  for (const auto &[key, value] : **obj) {
    JsonResult<T> v = member(c.at(key, value));
    if (!v)
      return std::unexpected(std::move(v.error()));
    out.emplace_hint(out.end(), key, std::move(*v));
  }
  return out;
}

// A required key: its cursor, or "key " + quoted key + " not found" at the object's place.
[[nodiscard]] JsonResult<JsonCursor> requiredKey(const JsonCursor &object, std::string_view key);

// An optional key: its cursor, or nothing when it is absent or null.
std::optional<JsonCursor> optionalKey(const JsonCursor &object, std::string_view key);

// The text of a required key (its failures as `requiredKey`'s and `readText`'s).
[[nodiscard]] JsonResult<std::string> requiredTextKey(const JsonCursor &object,
                                                      std::string_view key);

// The text of an optional key: absent or null gives nothing.
[[nodiscard]] JsonResult<std::optional<std::string>> optionalTextKey(const JsonCursor &object,
                                                                     std::string_view key);

// Reads an optional key with a reader; absent or null gives `fallback`.
template <class T, class F>
[[nodiscard]] JsonResult<T> readOptional(const JsonCursor &object, std::string_view key, T fallback,
                                         F reader) {
  if (auto k = optionalKey(object, key))
    return reader(*k);
  return fallback;
}

// A required member read by `reader`: the missing-member failure at the object, or the
// reader's failure at the member.
template <class F>
[[nodiscard]] auto readRequired(const JsonCursor &object, std::string_view key, F &&reader)
    -> decltype(reader(object)) {
  auto member = requiredKey(object, key);
  if (!member)
    return std::unexpected(std::move(member.error()));
  return reader(*member);
}

// An optional member: absent or null gives nothing, any other value goes to `reader`.
template <class F>
[[nodiscard]] auto readOptionalMember(const JsonCursor &object, std::string_view key, F &&reader)
    -> JsonResult<std::optional<typename decltype(reader(object))::value_type>> {
  auto member = optionalKey(object, key);
  if (!member)
    return std::nullopt;
  auto value = reader(*member);
  if (!value)
    return std::unexpected(std::move(value.error()));
  return std::move(*value);
}

} // namespace llm
