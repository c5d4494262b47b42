#pragma once

// Form data as browsers post it (application/x-www-form-urlencoded), and query strings read
// by the same rules. Pure; the decoded bytes need not be UTF-8, and reading them as text is
// the caller's step.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::form {

// One field: its name, and its value when the field was written with "=".
struct FormField {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const FormField &) const = default;
};

// One leading "?" dropped; the rest cut at every "&" and ";" (a separator at the end adds
// nothing, an empty piece elsewhere is a field with an empty name and no value); each piece
// cut at its first "="; name and value percent-decoded with "+" as a space.
std::vector<FormField> decodeForm(std::string_view body);

} // namespace gateway::form
