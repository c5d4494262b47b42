#pragma once

// The check language of backend discovery: what a probe must see to count as found.

#include "Json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace llm {

struct Check;

// The server answered with this HTTP status.
struct Status {
  std::int64_t status = 0;
  bool operator==(const Status &) const = default;
};
// The server's answer lists models.
struct ListsModels {
  bool operator==(const ListsModels &) const = default;
};
struct ModelsInclude {
  std::string model;
  bool operator==(const ModelsInclude &) const = default;
};
// The program ended with this exit code.
struct ExitIs {
  std::int64_t code = 0;
  bool operator==(const ExitIs &) const = default;
};
struct StdoutContains {
  std::string text;
  bool operator==(const StdoutContains &) const = default;
};
// The probe's credential reference resolves.
struct Resolves {
  bool operator==(const Resolves &) const = default;
};
struct AllOf {
  std::vector<Check> parts;
  bool operator==(const AllOf &) const;
};
struct AnyOf {
  std::vector<Check> parts;
  bool operator==(const AnyOf &) const;
};
// The inner check does not hold. The inner check is shared, never null, and never changes.
struct Not {
  std::shared_ptr<const Check> inner;
  bool operator==(const Not &other) const;
};
// The named check of that name holds.
struct Named {
  std::string name;
  bool operator==(const Named &) const = default;
};

struct Check {
  std::variant<Status, ListsModels, ModelsInclude, ExitIs, StdoutContains, Resolves, AllOf, AnyOf,
               Not, Named>
      alternative;
  bool operator==(const Check &) const = default;
};

inline bool AllOf::operator==(const AllOf &other) const { return parts == other.parts; }
inline bool AnyOf::operator==(const AnyOf &other) const { return parts == other.parts; }
inline bool Not::operator==(const Not &other) const { return *inner == *other.inner; }

inline bool eqCheck(const Check &a, const Check &b) { return a == b; }

// Named checks, by name in byte order.
using CheckMap = std::map<std::string, Check>;

inline bool eqChecks(const CheckMap &a, const CheckMap &b) { return a == b; }

// "lists-models", "resolves", or an object of one key: "status", "models-include", "exit-is",
// "stdout-contains", "all", "any", "not" or "check".
Json checkToJson(const Check &check);
// An object from each name to its check.
Json checksToJson(const CheckMap &checks);

} // namespace llm
