#pragma once

// Base64 in its two alphabets: the standard one with its padding (a Basic credential), and the
// URL-safe one without (a JWT's parts).

#include <optional>
#include <string>
#include <string_view>

namespace llm {

enum class Base64 { Standard, Url };

// The text of `bytes`: padded with "=" in the standard alphabet, unpadded in the URL one.
[[nodiscard]] std::string base64Encoded(std::string_view bytes, Base64 alphabet);

// The bytes of base64url text, padded or not; none where it is not such text.
[[nodiscard]] std::optional<std::string> base64UrlDecoded(std::string_view text);

} // namespace llm
