/*
 * Cuts a form body into pieces at its separators and decodes each piece only afterwards, so an
 * escaped separator or equals sign stays data.
 */
#include "Gateway/Form.hpp"

#include "Support/Percent.hpp"

namespace gateway::form {

namespace {

FormField decodeField(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos)
    return {llm::percentDecoded(piece, true), std::nullopt};
  return {llm::percentDecoded(piece.substr(0, eq), true),
          llm::percentDecoded(piece.substr(eq + 1), true)};
}

} // namespace

std::vector<FormField> decodeForm(std::string_view body) {
  if (body.starts_with('?'))
    body.remove_prefix(1);
  std::vector<FormField> fields;
  std::size_t start = 0;
  // "a=1&" ends here with one field, since start has reached the size; "a&&b" still gives three.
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
