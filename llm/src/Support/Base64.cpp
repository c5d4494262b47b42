/*
 * Converts bytes to Base64 in either of two alphabets, and reads the URL alphabet back. Both
 * directions collect bits in an integer, encoding by groups of three bytes and decoding digit by
 * digit.
 */
#include "Support/Base64.hpp"

#include <algorithm>
#include <cstdint>

namespace llm {

std::string base64Encoded(std::string_view bytes, Base64 alphabet) {
  const char *digits = alphabet == Base64::Standard
                           ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Missing bytes enter as zeros, and n bytes yield n + 1 digits. "M" gives "TQ==" in the
    // standard alphabet and "TQ" in the other, which takes no padding.
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      if (k <= n)
        out.push_back(digits[(group >> (18 - 6 * k)) & 63]);
      else if (alphabet == Base64::Standard)
        out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64UrlDecoded(std::string_view text) {
  while (text.ends_with('='))
    text.remove_suffix(1);
  std::string bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    int digit = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
    if (digit < 0)
      return std::nullopt;
    // Older bits fall off the top harmlessly, as only the lowest held bits are still needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // Two or three final digits leave 4 or 2 spare bits, which are dropped unchecked: "QQ" and "QR"
  // both give "A".
  if (held >= 6)
    return std::nullopt; // one digit alone holds no byte
  return bytes;
}

} // namespace llm
