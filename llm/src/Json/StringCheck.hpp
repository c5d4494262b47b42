#pragma once

// A string literal checked where it lies, as the parser would read it, and its text decoded
// later; for readers that take a document from its bytes without building its value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

// One string literal checked as the parser reads it, and not decoded: `bytes` starting after its
// opening quote, the count of bytes read, the closing quote included; `escaped` tells whether
// its body holds an escape (without one, the body is its text). Nothing where the parser would
// refuse the string. A long text is passed over at the speed of reading it, and nothing copied.
[[nodiscard]] std::optional<std::size_t> checkJsonString(std::string_view bytes, bool &escaped);

// The text of a string's body (between its quotes) that checkJsonString passed, appended.
void appendJsonStringText(std::string &out, std::string_view body);

} // namespace llm
