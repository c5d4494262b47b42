#pragma once

// The parser: one JSON value read from bytes, strict UTF-8, a nesting bound and the fixed failure
// sentences; and one string literal read as it reads strings. Values are Json/Value.hpp's.

#include "Json/Value.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

// A syntax failure of the parser, with its exact message ("Trailing garbage",
// "Unexpected end-of-input, expecting JSON value", ...).
struct JsonSyntaxError {
  std::string message;
  bool operator==(const JsonSyntaxError &) const = default;
};

// Nesting deeper than this is a syntax failure.
inline constexpr std::size_t jsonMaxDepth = 512;

// Parses one JSON value from the first non-white-space byte. On success, `rest` is set to the
// bytes after the value (unread), so that a caller can convert first and then refuse trailing
// bytes. A duplicated member name keeps its first value.
[[nodiscard]] std::expected<Json, JsonSyntaxError>
parseJsonPrefix(std::string_view bytes, std::string_view *rest = nullptr);

// Parses one JSON value surrounded only by white space (space, tab, line feed, carriage
// return); anything after it is "Trailing garbage".
[[nodiscard]] std::expected<Json, JsonSyntaxError> parseJson(std::string_view bytes);

// One string literal read as the parser reads it, `bytes` starting after its opening quote:
// the count of bytes read, the closing quote included, and in `text` the decoded text (a view
// of `bytes`, or of a buffer of the thread's that the next string read on the thread
// overwrites); nothing where the parser would refuse the string.
[[nodiscard]] std::optional<std::size_t> scanJsonString(std::string_view bytes,
                                                        std::string_view &text);

// Lets go of the thread's buffer that scanJsonString left a long string's text in, if it did:
// the views of it end. A reader calls it once done with them.
void releaseJsonScratch();

// Whether only JSON white space (space, tab, line feed, carriage return) remains.
bool isJsonWhiteSpaceOnly(std::string_view bytes);

} // namespace llm
