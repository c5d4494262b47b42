#pragma once

// Percent-decoding, as URLs, query strings and form data are decoded.

#include <string>
#include <string_view>

namespace llm {

// "%" and two hexadecimal digits (either case) as the byte they name; a "%" not followed by two
// stays as it is, and decoding goes on with the byte after it: "%%41" gives "%A". With
// `plusIsSpace` (query strings and form data) every "+" is a space. The bytes need not be UTF-8.
std::string percentDecoded(std::string_view text, bool plusIsSpace = false);

} // namespace llm
