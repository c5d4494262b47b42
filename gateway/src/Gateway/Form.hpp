#pragma once

// Form data as browsers post it (application/x-www-form-urlencoded): the one decoder of the
// gateway's pages. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::form {

// One field: its name, and its value when the field was written with "=". Both are the
// decoded bytes, which need not be UTF-8.
struct FormField {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const FormField &) const = default;
};

// "%XX" as the byte it names (either case of hex digits), and with `plusIsSpace` each "+" as
// a space. A "%" not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// One leading "?" dropped; fields split at every "&" and ";", each at its first "=" into
// name and value; both percent-decoded with "+" as a space. An empty body has no fields;
// an empty piece between two separators is a field with an empty name and no value.
std::vector<FormField> decodeForm(std::string_view body);

// The value of the first field with exactly this name that has one; nothing when the first
// such field has no value or there is none.
std::optional<std::string> firstFieldValue(const std::vector<FormField> &fields,
                                           std::string_view name);

} // namespace gateway::form
