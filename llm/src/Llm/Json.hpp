#pragma once

#include <string>
#include <string_view>

namespace llm {

// The quoted form in which a message shows a text taken from input: printable ASCII as
// itself, `\"` and `\\`, control characters by their letters or ASCII names, anything above
// U+007F as a backslash and its decimal code point, and `\&` where the next character would
// otherwise run into the escape. Ill-formed UTF-8 bytes are shown as U+FFFD.
std::string quotedText(std::string_view text);

} // namespace llm
