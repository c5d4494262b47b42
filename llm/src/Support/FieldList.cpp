// The trimming of a field's element and the search of a token in a list.

#include "Support/FieldList.hpp"

#include "Support/Ascii.hpp"

namespace llm::fields {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const std::size_t from = text.find_first_not_of(blanks);
  if (from == std::string_view::npos)
    return {};
  return text.substr(from, text.find_last_not_of(blanks) - from + 1);
}

bool listHas(std::string_view list, std::string_view token) {
  return !eachElement(list, [token](std::string_view element) {
    return !ascii::equalIgnoringCase(element, token);
  });
}

} // namespace llm::fields
