#pragma once

// The lists of HTTP field values, read alike by the gateway's server and by its client of model
// servers: elements parted by commas outside quoted strings, blanks around each not part of it,
// tokens compared without ASCII case.

#include <string_view>

namespace llm::fields {

// Without the blanks (spaces and tabs) at either end.
std::string_view trimmed(std::string_view text);

// Calls `visit` with each element of a comma-separated field value, trimmed, empty ones
// included, until it returns false; a comma inside a quoted string parts nothing. False when a
// call stopped it.
template <class Visit> bool eachElement(std::string_view list, Visit visit) {
  bool quoted = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= list.size(); ++at) {
    if (at < list.size()) {
      const char c = list[at];
      if (escaped)
        escaped = false;
      else if (quoted && c == '\\')
        escaped = true;
      else if (c == '"')
        quoted = !quoted;
      if (quoted || c != ',')
        continue;
    }
    if (!visit(trimmed(list.substr(start, at - start))))
      return false;
    start = at + 1;
  }
  return true;
}

// Whether the list holds the token, in any case.
bool listHas(std::string_view list, std::string_view token);

} // namespace llm::fields
