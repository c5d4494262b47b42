#pragma once

// The check language of backend discovery: what a probe must see to count as found.
//
// Other names of these operations: checkUses = checkReferences, stepsToJudge = checkSteps,
// problemSentence and checkProblemSentence = problemText, eqChecks compares `Checks`.

#include "Json.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The words of the check language that the writer and the reader share, matched exactly.
inline constexpr std::string_view checkWord = "check";
inline constexpr std::string_view notWord = "not";
inline constexpr std::string_view anyWord = "any";
inline constexpr std::string_view allWord = "all";
inline constexpr std::string_view resolvesWord = "resolves";

// The printed form: "Status 200", "Not (ExitIs (-1))", "AllOf [ListsModels,Named \"x\"]".
void showsPrec(std::string &out, int d, const Check &check);
void showsPrec(std::string &out, int d, const Not &check);
// The same, appended to `out`: a check at a precedence, a list of checks as "[a,b]".
inline void showCheck(std::string &out, int d, const Check &check) { showsPrec(out, d, check); }
inline void showCheckList(std::string &out, const std::vector<Check> &checks) {
  showsPrec(out, 0, checks);
}
void PrintTo(const Check &check, std::ostream *os);
void PrintTo(const Not &check, std::ostream *os);
MV_SHOW_CONSTRUCTOR(Status, (status))
MV_SHOW_CONSTRUCTOR(ListsModels, ())
MV_SHOW_CONSTRUCTOR(ModelsInclude, (model))
MV_SHOW_CONSTRUCTOR(ExitIs, (code))
MV_SHOW_CONSTRUCTOR(StdoutContains, (text))
MV_SHOW_CONSTRUCTOR(Resolves, ())
MV_SHOW_CONSTRUCTOR(AllOf, (parts))
MV_SHOW_CONSTRUCTOR(AnyOf, (parts))
MV_SHOW_CONSTRUCTOR(Named, (name))

// A map of names in byte order, as the section of a configuration holds its checks.
using CheckMap = std::map<std::string, Check>;

// The named checks: a type of its own, so that its printed form names it. Names are any
// texts, ordered and compared byte by byte.
struct Checks {
  CheckMap byName;
  bool operator==(const Checks &) const = default;
};

inline bool eqChecks(const Checks &a, const Checks &b) { return a == b; }

// "fromList [(\"a\",v),...]", in parentheses at precedence 11 and above.
template <class V>
void showsFromList(std::string &out, int d, const std::map<std::string, V> &map) {
  if (d >= argPrec)
    out += '(';
  out += "fromList [";
  bool first = true;
  for (const auto &[key, value] : map) {
    if (!first)
      out += ',';
    first = false;
    out += '(';
    showsPrec(out, 0, key);
    out += ',';
    showsPrec(out, 0, value);
    out += ')';
  }
  out += ']';
  if (d >= argPrec)
    out += ')';
}

// "Checks (fromList [...])".
void showsPrec(std::string &out, int d, const Checks &checks);
void PrintTo(const Checks &checks, std::ostream *os);

// The check stored under exactly that name, or null for none. A pointer rather than a copy:
// `Checks` never changes once built, so the check stays valid as long as the map.
const Check *lookupCheck(const std::string &name, const Checks &checks);

// The names of the check's `Named` parts, depth first and left to right, repeats kept.
std::vector<std::string> checkReferences(const Check &check);

// The names the check uses that the named checks do not define, each once, in order of first
// use. The definitions of the names it uses are not followed.
std::vector<std::string> undefinedReferences(const Checks &checks, const Check &check);

// The names a resolution of named checks has finished with, in byte order.
using CheckNames = std::set<std::string, std::less<>>;

// The set with the name in it; a name already there leaves it as it was.
inline CheckNames insertCheckName(std::string name, CheckNames names) {
  names.insert(std::move(name));
  return names;
}

// Judging a check may take at most this many steps.
inline constexpr std::int64_t stepLimit = 1000;

// Counts the steps that judging a check takes, named checks expanded: one per node, one per use
// of a name plus the steps of its definition (an undefined name counts 1). Counts stop at
// stepLimit + 1. The count of each name is worked out once per counter, so names used many
// times over cost linear time. A path of more than stepLimit nodes already makes a check too
// large, so the walk goes no deeper than that: a long chain of names, or one that leads back
// to itself, ends as too large instead of exhausting the stack.
class StepCounter {
public:
  explicit StepCounter(const Checks &checks) : checks_(&checks.byName) {}
  std::int64_t operator()(const Check &check);

private:
  std::int64_t count(const Check &check, std::int64_t depth, bool &cut);
  const CheckMap *checks_;
  std::map<std::string, std::int64_t, std::less<>> memo_;
};

// A counter for the named checks, which must outlive it.
inline StepCounter checkSteps(const Checks &checks) { return StepCounter(checks); }

// Why a set of named checks is unusable.
struct Undefined {
  std::string check; // the named check that uses the name
  std::string used;  // the name that is not defined
  bool operator==(const Undefined &) const = default;
};
// The names that lead back to themselves, the first repeated at the end.
struct Cyclic {
  std::vector<std::string> names;
  bool operator==(const Cyclic &) const = default;
};
struct TooLarge {
  std::string check;
  bool operator==(const TooLarge &) const = default;
};
using CheckProblem = std::variant<Undefined, Cyclic, TooLarge>;

// The first problem of the named checks: an undefined name, then a loop, then a check of more
// than stepLimit steps, each looked for in ascending name order. Nothing when they are sound.
std::optional<CheckProblem> validateChecks(const Checks &checks);

// "the check c uses u, which is not defined", "the checks lead back to themselves: a -> b -> a",
// "the check c would take more than 1000 steps to judge". Names stand as they are.
std::string problemText(const CheckProblem &problem);

// "lists-models", "resolves", or an object of one key: "status", "models-include", "exit-is",
// "stdout-contains", "all", "any", "not" or "check".
Json checkToJson(const Check &check);
// An array of `checkToJson` of each check, in order: the value of "all" and "any".
Json checkListToJson(const std::vector<Check> &checks);

// An object from each name to its check.
Json checksToJson(const CheckMap &checks);
inline Json checksToJson(const Checks &checks) { return checksToJson(checks.byName); }

// What the check expects, in plain words: "the status is 200", "not (the check listing)".
// Only `Not` looks inside; texts stand unchanged.
std::string describeCheck(const Check &check);

// A check in the form `checkToJson` writes. A failure inside a member's value stands at the
// check object itself; only the elements of "all" and "any" add a step (their index).
[[nodiscard]] JsonResult<Check> parseCheck(const JsonCursor &value);
// The value of "all" or "any": an array of checks.
[[nodiscard]] JsonResult<std::vector<Check>> parseCheckList(const JsonCursor &value);

// An object of named checks, each member read by `parseCheck` at its own position, then the
// whole validated: a problem fails at the object with its `problemText`.
[[nodiscard]] JsonResult<Checks> parseChecks(const JsonCursor &value);

} // namespace llm
