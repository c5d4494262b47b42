#pragma once

// Grants: the profile a backend runs with under a scope, whether a site's grant holds an
// accepted profile that still covers what its backend needs, what stands in the way of a
// grant, and which scope to propose for a new one. Everything here is a pure function of its
// arguments; a problem is returned as one sentence.

#include "Gateway/Config/Shape.hpp"
#include "Llm/Backend.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gateway {

// ---- Records ----------------------------------------------------------------------------

// A grant proposed for a backend: the scope chosen and the profile it would run with there.
struct GrantPlan {
  BackendLabel planBackend;
  ScopeName planScope;
  llm::Profile planProfile;
  bool operator==(const GrantPlan &) const = default;
};

// The standing of a site's grant. Only Unneeded and Current may be used.
struct Unneeded {
  bool operator==(const Unneeded &) const = default;
};
struct Current {
  bool operator==(const Current &) const = default;
};
struct NotAccepted {
  llm::Profile needed;
  bool operator==(const NotAccepted &) const = default;
};
// The profile needed now first, the one accepted second.
struct Stale {
  llm::Profile needed;
  llm::ProfileRef accepted;
  bool operator==(const Stale &) const = default;
};
struct Unholdable {
  bool operator==(const Unholdable &) const = default;
};
using Acceptance = std::variant<Unneeded, Current, NotAccepted, Stale, Unholdable>;

// A configured backend with the profile the gateway runs it with.
struct ServedBackend {
  BackendSpec servedSpec;
  llm::Profile servedProfile;
  bool operator==(const ServedBackend &) const = default;
};

inline bool equalAcceptance(const Acceptance &a, const Acceptance &b) { return a == b; }
inline bool equalGrantPlan(const GrantPlan &a, const GrantPlan &b) { return a == b; }
inline bool equalServedBackend(const ServedBackend &a, const ServedBackend &b) { return a == b; }

// ---- Helpers of the rules ---------------------------------------------------------------

// The powers of the profile a person accepted for the grant; none when nothing was accepted.
std::vector<llm::Power> acceptedPowers(const Grant &grant);

// The grant a plan proposes: the plan's profile accepted unless it has no powers, no policy.
Grant grantFromPlan(const GrantPlan &plan);

// "nothing", or each power's compact text joined by "; ".
std::string powersText(const std::vector<llm::Power> &powers);

// What a person has to accept: a sentence for NotAccepted and Stale only.
std::optional<std::string> acceptanceProblem(const Acceptance &acceptance);

// ---- Debugging text forms ---------------------------------------------------------------

MV_SHOW_RECORD(GrantPlan, (planBackend, planScope, planProfile))
MV_SHOW_CONSTRUCTOR(Unneeded, ())
MV_SHOW_CONSTRUCTOR(Current, ())
MV_SHOW_CONSTRUCTOR(NotAccepted, (needed))
MV_SHOW_CONSTRUCTOR(Stale, (needed, accepted))
MV_SHOW_CONSTRUCTOR(Unholdable, ())
MV_SHOW_RECORD(ServedBackend, (servedSpec, servedProfile))

} // namespace gateway
