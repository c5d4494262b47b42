#include "Gateway/Form.hpp"

namespace gateway::form {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

FormField decodeField(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos)
    return {percentDecode(piece, true), std::nullopt};
  return {percentDecode(piece.substr(0, eq), true), percentDecode(piece.substr(eq + 1), true)};
}

} // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

std::vector<FormField> decodeForm(std::string_view body) {
  if (body.starts_with('?'))
    body.remove_prefix(1);
  std::vector<FormField> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto sep = body.find_first_of("&;", start);
    const auto end = sep == std::string_view::npos ? body.size() : sep;
    fields.push_back(decodeField(body.substr(start, end - start)));
    if (sep == std::string_view::npos)
      break;
    start = sep + 1;
  }
  return fields;
}

} // namespace gateway::form
