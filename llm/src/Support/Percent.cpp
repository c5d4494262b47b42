/*
 * Decodes in a single pass that never reads its own output again, so "%2541" gives "%41".
 */
#include "Support/Percent.hpp"

#include "Support/Ascii.hpp"

namespace llm {

std::string percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The bound keeps both digits inside the text: a final "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size() && ascii::isHexDigit(text[i + 1]) &&
        ascii::isHexDigit(text[i + 2])) {
      out.push_back(
          static_cast<char>(ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2])));
      i += 2;
    } else {
      // Only a literal "+" becomes a space; one written as "%2B" stays a plus.
      out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return out;
}

} // namespace llm
