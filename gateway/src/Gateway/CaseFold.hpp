#pragma once

// Full Unicode case folding, for matching texts without regard to case: every character is
// replaced by its folding of status C or F (never S, the simple foldings, nor T, the Turkic
// ones), so that one character may become up to three. Pure; any thread.

#include <string>
#include <string_view>

namespace gateway {

// The folded text, again UTF-8. A byte that begins no well-formed sequence is kept as it is.
std::string caseFold(std::string_view text);

// The Unicode version of the folding table ("16.0.0").
std::string_view caseFoldVersion();

} // namespace gateway
