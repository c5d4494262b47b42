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

// ---- Records -------------------------------------------------------------------------------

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

// ---- The profile a backend runs with -------------------------------------------------------

llm::BackendFacts specFacts(const BackendSpec &spec);

// The profile the kind makes of the given powers, when the scope's rights allow it. The given
// powers themselves are not held against the scope: only the profile made of them is.
std::optional<llm::Profile> profileUnderScope(const llm::BackendKind &kind,
                                              const std::vector<llm::Power> &given,
                                              const Scope &scope);
std::optional<llm::Profile> profileUnderScope(const BackendSpec &spec,
                                              const std::vector<llm::Power> &given,
                                              const Scope &scope);

// The profile the kind makes of no powers, when it uses none: a server always has one, an
// agent whose profile always reaches somewhere never.
std::optional<llm::Profile> narrowedProfile(const llm::BackendKind &kind);
std::optional<llm::Profile> narrowedProfile(const BackendSpec &spec);

// The first backend with the label (exact text), served with nothing given.
std::optional<ServedBackend> serveBackend(const std::vector<BackendSpec> &backends,
                                          const BackendLabel &label);
std::optional<ServedBackend> serveBackend(const Config &cfg, const BackendLabel &label);

// Whether the profile made of the grant's accepted powers allows the profile made of the
// wanted ones. Only powers count; no scope is consulted. False when the backend is unknown.
bool grantCovers(const std::vector<BackendSpec> &backends, const Grant &grant,
                 const std::vector<llm::Power> &wanted);
bool grantCovers(const Config &cfg, const Grant &grant, const std::vector<llm::Power> &wanted);

// The powers of the profile a person accepted for the grant; none when nothing was accepted.
std::vector<llm::Power> acceptedPowers(const Grant &grant);

// The grant a plan proposes: the plan's profile accepted unless it has no powers, no policy.
Grant grantFromPlan(const GrantPlan &plan);

// ---- Acceptance ----------------------------------------------------------------------------

// The verdict on a grant against the configured backends and scopes. The needed profile is
// the one the backend makes of what the person accepted, under the grant's scope.
Acceptance grantAcceptance(const std::vector<BackendSpec> &backends, const ScopeMap &scopes,
                           const Grant &grant);
Acceptance configGrantAcceptance(const Config &cfg, const Grant &grant);
bool grantUsable(const Config &cfg, const Grant &grant);

// The backend and the profile a request under the grant runs with; nothing unless the grant
// is Unneeded or Current.
std::optional<ServedBackend> servedGrant(const std::vector<BackendSpec> &backends,
                                         const ScopeMap &scopes, const Grant &grant);
std::optional<ServedBackend> configServedGrant(const Config &cfg, const Grant &grant);

// "nothing", or each power's compact text joined by "; ".
std::string powersText(const std::vector<llm::Power> &powers);

// The powers text of the profile the kind runs with for the granted powers; no scope counts.
std::string backendPowersText(const llm::BackendKind &kind, const std::vector<llm::Power> &granted);
std::string specPowersText(const BackendSpec &spec, const std::vector<llm::Power> &granted);

// ---- Problems ------------------------------------------------------------------------------

// The first problem of the grant's references and rights: its backend, the policy it names,
// its scope, then whether the scope gives what the backend would run with. Whether the
// accepted profile still matches is acceptanceProblem's part.
std::optional<std::string> checkGrant(const std::vector<BackendSpec> &backends,
                                      const PolicyMap &policies, const ScopeMap &scopes,
                                      const Grant &grant);
std::optional<std::string> configCheckGrant(const Config &cfg, const Grant &grant);

// What a person has to accept: a sentence for NotAccepted and Stale only.
std::optional<std::string> acceptanceProblem(const Acceptance &acceptance);

// "L can use TEXT, which the scope S does not give".
std::string scopeProblem(const BackendLabel &label, const llm::BackendKind &kind,
                         const std::vector<llm::Power> &granted, const ScopeName &scope);

// ---- Planning ------------------------------------------------------------------------------

// A grant for the backend and the wanted powers: under the named scope, or else under the
// narrowest scope that gives what the backend would run with (the first by name among
// equally narrow ones). Or the sentence that says why none can be planned.
[[nodiscard]] std::expected<GrantPlan, std::string>
planGrant(const std::vector<BackendSpec> &backends, const ScopeMap &scopes,
          const BackendLabel &label, const std::vector<llm::Power> &wanted,
          const std::optional<ScopeName> &scope);
[[nodiscard]] std::expected<GrantPlan, std::string>
planGrant(const Config &cfg, const BackendLabel &label, const std::vector<llm::Power> &wanted,
          const std::optional<ScopeName> &scope);

// ---- Debugging text forms ------------------------------------------------------------------

MV_SHOW_RECORD(GrantPlan, (planBackend, planScope, planProfile))
MV_SHOW_CONSTRUCTOR(Unneeded, ())
MV_SHOW_CONSTRUCTOR(Current, ())
MV_SHOW_CONSTRUCTOR(NotAccepted, (needed))
MV_SHOW_CONSTRUCTOR(Stale, (needed, accepted))
MV_SHOW_CONSTRUCTOR(Unholdable, ())
MV_SHOW_RECORD(ServedBackend, (servedSpec, servedProfile))

} // namespace gateway
