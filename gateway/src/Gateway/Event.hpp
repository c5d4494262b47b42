#pragma once

// The values the gateway's history records.

#include <string>
#include <variant>

namespace gateway {

// Whether the configuration file can be written, and if not, why (a short lower-case clause:
// "it is a symbolic link", "the file is read-only", "its directory is not writable").
struct Writable {
  bool operator==(const Writable &) const = default;
};
struct Unwritable {
  std::string why;
  bool operator==(const Unwritable &) const = default;
};
using Writability = std::variant<Writable, Unwritable>;

} // namespace gateway
