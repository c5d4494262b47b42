#pragma once

// Judging a check against what a look saw. Other names: evaluateCheck and judge are
// judgeCheck; eqVerdict is the equality, showVerdict the printed form.

#include "Llm/Discover/Check.hpp"
#include "Llm/Discover/Observation.hpp"
#include "Support/Show.hpp"

#include <string>
#include <variant>
#include <vector>

namespace llm {

struct Passed {
  bool operator==(const Passed &) const = default;
};
MV_SHOW_CONSTRUCTOR(Passed, ())

// The observation contradicts the check.
struct Failed {
  std::vector<std::string> reasons;
  bool operator==(const Failed &) const = default;
};
MV_SHOW_CONSTRUCTOR(Failed, (reasons))

// The observation lacks what the check asks about, or the check names no named check.
struct Undecided {
  std::vector<std::string> reasons;
  bool operator==(const Undecided &) const = default;
};
MV_SHOW_CONSTRUCTOR(Undecided, (reasons))

using Verdict = std::variant<Passed, Failed, Undecided>;

inline bool eqVerdict(const Verdict &a, const Verdict &b) { return a == b; }

// The reasons of every Failed (or Undecided) verdict, in list order, repeats kept.
std::vector<std::string> failedReasons(const std::vector<Verdict> &verdicts);
std::vector<std::string> undecidedReasons(const std::vector<Verdict> &verdicts);

// The reasons that judging gives.
namespace reason {
inline constexpr std::string_view serverNotAsked = "the server was not asked";
inline constexpr std::string_view notAListing = "the answer is not a listing of models";
inline constexpr std::string_view programNotRun = "the program was not run";
inline constexpr std::string_view couldNotRun = "the program could not be run";
inline constexpr std::string_view credentialNotLookedAt = "the credential was not looked at";
inline constexpr std::string_view doesNotResolve = "the credential does not resolve";
inline constexpr std::string_view nothingToHold = "there was nothing to hold";
std::string noAnswer(std::string_view why);
std::string statusIsNot(std::int64_t seen, std::int64_t wanted);
std::string modelsDoNotInclude(std::string_view model);
std::string endedWithNot(std::int64_t seen, std::int64_t wanted);
std::string didNotPrint(std::string_view text);
std::string holdsAndMustNot(const Check &inner);
std::string noCheckCalled(std::string_view name);
} // namespace reason

// The verdict of the check on the observation, `Named` checks looked up in `checks`. Pure
// and total; the checks are expected to have passed validation, so no name leads back to
// itself. AllOf judges every part, a failure outweighing the undecided; AnyOf stops at its
// first pass, the undecided outweighing failures; gathered reasons keep their first place.
Verdict judgeCheck(const Checks &checks, const Observation &seen, const Check &check);

} // namespace llm
