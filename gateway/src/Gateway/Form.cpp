#include "Gateway/Form.hpp"

#include "Support/Ascii.hpp"

namespace gateway::form {

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = llm::ascii::hexValue(text[i + 1]);
      const int low = llm::ascii::hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<FormField> decodeForm(std::string_view body) {
  if (body.starts_with('?'))
    body.remove_prefix(1);
  std::vector<FormField> fields;
  if (body.empty())
    return fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = body.find_first_of("&;", start);
    const std::string_view piece =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos)
      fields.push_back({percentDecode(piece, true), std::nullopt});
    else
      fields.push_back({percentDecode(piece.substr(0, equals), true),
                        percentDecode(piece.substr(equals + 1), true)});
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return fields;
}

std::optional<std::string> firstFieldValue(const std::vector<FormField> &fields,
                                           std::string_view name) {
  for (const FormField &field : fields)
    if (field.name == name)
      return field.value;
  return std::nullopt;
}

} // namespace gateway::form
