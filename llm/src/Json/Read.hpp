#pragma once

// Readers with paths: a cursor that knows where it stands in the document and makes failures
// "Error in $" + path + ": " + reason.

#include "Json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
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

// A value with its place in the document. Cheap to copy; it refers to the value and the
// parent's steps, which must outlive it.
class JsonCursor {
public:
  explicit JsonCursor(const Json &root) : value_(&root) {}

  const Json &json() const { return *value_; }
  JsonPath path() const;

  // The member or element, with the step added to the path. The caller has checked that
  // the member or element exists.
  JsonCursor at(std::string_view key, const Json &member) const;
  JsonCursor at(std::size_t index, const Json &element) const;

  // A failure at this place.
  JsonFailure fail(std::string reason) const;

private:
  struct Step {
    std::shared_ptr<const Step> parent;
    JsonStep step;
  };
  const Json *value_;
  std::shared_ptr<const Step> steps_;
};

// "parsing " + label + " failed, expected " + expected + ", but encountered " + found.
std::string mismatchMessage(std::string_view label, std::string_view expected, const Json &found);

// The object check: the object, or the mismatch failure with the label and "Object".
JsonResult<const JsonObject *> readObject(const JsonCursor &c, std::string_view label);

// The array check (label "[]") and a list read with an element reader, in document order.
JsonResult<const JsonArray *> readArray(const JsonCursor &c);
template <class T>
JsonResult<std::vector<T>> readList(const JsonCursor &c,
                                    const std::function<JsonResult<T>(const JsonCursor &)> &elem) {
  auto arr = readArray(c);
  if (!arr)
    return std::unexpected(arr.error());
  std::vector<T> out;
  out.reserve((*arr)->size());
  for (std::size_t i = 0; i < (*arr)->size(); ++i) {
    auto v = elem(c.at(i, (**arr)[i]));
    if (!v)
      return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// A string ("parsing Text failed, expected String, but encountered ...").
JsonResult<std::string> readText(const JsonCursor &c);

// A boolean ("expected Bool, but encountered " + the kind found: this message has no
// "parsing" part, as every boolean of the system's documents is read).
JsonResult<bool> readBool(const JsonCursor &c);

// A number, exactly as read ("parsing " + label + " failed, expected Number, but encountered ...").
JsonResult<JsonNumber> readNumber(const JsonCursor &c, std::string_view label);

// A whole number within the signed 64-bit range ("parsing Int failed, ...", and the
// "value is either floating or will cause over or underflow " + printed form failure).
JsonResult<std::int64_t> readInt64(const JsonCursor &c);

// An object whose member names are names (label "Map ~Text") or words (label "Map"), read
// member by member in key order with a value reader; the first failure ends it.
template <class T>
JsonResult<std::map<std::string, T, std::less<>>>
readMap(const JsonCursor &c, std::string_view label,
        const std::function<JsonResult<T>(const JsonCursor &)> &member) {
  auto obj = readObject(c, label);
  if (!obj)
    return std::unexpected(obj.error());
  std::map<std::string, T, std::less<>> out;
  for (const auto &[key, value] : **obj) {
    auto v = member(c.at(key, value));
    if (!v)
      return std::unexpected(v.error());
    out.emplace_hint(out.end(), key, std::move(*v));
  }
  return out;
}

// A required key: its cursor, or "key " + quoted key + " not found" at the object's place.
JsonResult<JsonCursor> requiredKey(const JsonCursor &object, std::string_view key);

// An optional key: its cursor, or nothing when it is absent or null.
std::optional<JsonCursor> optionalKey(const JsonCursor &object, std::string_view key);

// Reads an optional key with a reader; absent or null gives `fallback`.
template <class T, class F>
JsonResult<T> readOptional(const JsonCursor &object, std::string_view key, T fallback, F reader) {
  if (auto k = optionalKey(object, key))
    return reader(*k);
  return fallback;
}

} // namespace llm
