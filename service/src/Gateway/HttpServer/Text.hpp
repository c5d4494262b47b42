#pragma once

// The text rules of requests that the server core applies in more than one place: names
// compared without ASCII case, and the elements of a comma-separated field value. A target's
// decoding, a header's lookup and the standard phrases (Records.hpp) are Text.cpp's too.

#include "Support/Ascii.hpp"
#include "Support/FieldList.hpp"

#include <string_view>

namespace gateway::http {

// Whether the two are the same but for ASCII case.
inline bool sameAsciiCase(std::string_view a, std::string_view b) {
  return llm::ascii::equalIgnoringCase(a, b);
}

// Whether a comma-separated field value holds the element, compared without ASCII case: a
// comma in a quoted string parts nothing, and blanks around an element are not part of it.
inline bool listHolds(std::string_view list, std::string_view element) {
  return llm::fields::listHas(list, element);
}

} // namespace gateway::http
