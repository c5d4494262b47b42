/*
 * Works out the profile a backend would run with, whether a scope allows it, and whether a
 * person's acceptance still matches it. A backend kind and a list of powers give a profile, which
 * profileUnderScope keeps only if the scope's rights cover it. For an existing grant, heldGrant
 * does the lookups, judge compares the acceptance with the profile, and servedGrant yields a
 * backend only if the outcome is usable. In the other direction planGrant finds a scope for wanted
 * powers, and grantFromPlan turns the plan into a grant with its acceptance.
 */
#include "Gateway/Config/Grants.hpp"

#include "Gateway/Config/Edits.hpp"
#include "Gateway/Config/Policies.hpp"
#include "Support/Overloaded.hpp"

#include <string_view>
#include <utility>

namespace gateway {

namespace {

using llm::Power;
using llm::Profile;
using llm::ProfileRef;

// Every rule finds a backend the same way: the first of the list with exactly the label.
// Later backends of the same label are never looked at.
const BackendSpec *findBackend(const std::vector<BackendSpec> &backends,
                               const BackendLabel &label) {
  // The pointer leads into the caller's vector, so it holds only while that vector lives and is
  // not changed.
  for (const auto &spec : backends)
    if (spec.specLabel == label)
      return &spec;
  return nullptr;
}

const Scope *findScope(const ScopeMap &scopes, const ScopeName &name) {
  const auto found = scopes.find(name);
  return found == scopes.end() ? nullptr : &found->second;
}

Profile profileOf(const llm::BackendKind &kind, const std::vector<Power> &given) {
  return llm::runsProfile(llm::backendRuns(kind), given);
}

ProfileRef refOf(const Profile &profile) {
  return ProfileRef{profile.profileId, profile.profileVersion, profile.profilePower};
}

std::string profileText(const Profile &profile) { return llm::profileRefText(refOf(profile)); }

// The powers a person accepted for the grant, not copied.
const std::vector<Power> &acceptedOf(const Grant &grant) {
  // The shared empty list lets both cases return a reference. Otherwise the reference leads into
  // the grant, which must outlive it.
  static const std::vector<Power> none;
  return grant.grantAccepted ? grant.grantAccepted->refPower : none;
}

// The grant's backend, its scope and the profile the backend needs there, or nothing when
// the grant cannot be held.
struct Held {
  // Points into the backend list given to heldGrant, so a Held must not outlive that list.
  const BackendSpec *spec;
  Profile needed;
};

std::optional<Held> heldGrant(const std::vector<BackendSpec> &backends, const ScopeMap &scopes,
                              const Grant &grant) {
  const BackendSpec *spec = findBackend(backends, grant.grantBackend);
  if (spec == nullptr)
    return std::nullopt;
  const Scope *scope = findScope(scopes, grant.grantScope);
  if (scope == nullptr)
    return std::nullopt;
  // The profile is computed from the accepted powers. A grant with no acceptance is therefore
  // tried with an empty list, and can still be held if the resulting profile fits the scope.
  auto needed = profileUnderScope(spec->specKind, acceptedOf(grant), *scope);
  if (!needed)
    return std::nullopt;
  return Held{spec, std::move(*needed)};
}

Acceptance judge(const Grant &grant, const Profile &needed) {
  // Comes before any look at the acceptance: a profile without powers needs none, even if the
  // grant carries one for another version.
  if (needed.profilePower.empty())
    return Unneeded{};
  if (!grant.grantAccepted)
    return NotAccepted{needed};
  const ProfileRef &accepted = *grant.grantAccepted;
  // The version must be equal, so an acceptance of version 1 is stale once the profile is at
  // version 2, even when the powers are the same.
  if (accepted.refProfile != needed.profileId || accepted.refVersion != needed.profileVersion)
    return Stale{needed, accepted};
  // The wider list is the first argument. Accepting more than the profile needs still counts as
  // current; needing one power beyond the accepted ones makes the grant stale.
  if (llm::narrowPowers(accepted.refPower, needed.profilePower))
    return Current{};
  return Stale{needed, accepted};
}

// Unholdable, NotAccepted and Stale all count as not usable.
bool usable(const Acceptance &acceptance) {
  return std::holds_alternative<Unneeded>(acceptance) ||
         std::holds_alternative<Current>(acceptance);
}

} // namespace

// ---- The profile a backend runs with ----------------------------------------------------

llm::BackendFacts specFacts(const BackendSpec &spec) { return llm::backendFacts(spec.specKind); }

std::optional<Profile> profileUnderScope(const llm::BackendKind &kind,
                                         const std::vector<Power> &given, const Scope &scope) {
  // The scope never trims the profile. Either all of its powers fit the scope's rights, or there
  // is no profile at all.
  Profile candidate = profileOf(kind, given);
  if (!llm::narrowPowers(scope.scopeRights, candidate.profilePower))
    return std::nullopt;
  return candidate;
}

std::optional<Profile> profileUnderScope(const BackendSpec &spec, const std::vector<Power> &given,
                                         const Scope &scope) {
  return profileUnderScope(spec.specKind, given, scope);
}

std::optional<Profile> narrowedProfile(const llm::BackendKind &kind) {
  // Nothing is given here and nothing is allowed below, so a profile comes back only for a backend
  // whose powers fit into an empty list of rights.
  Profile candidate = profileOf(kind, {});
  if (!llm::narrowPowers({}, candidate.profilePower))
    return std::nullopt;
  return candidate;
}

std::optional<Profile> narrowedProfile(const BackendSpec &spec) {
  return narrowedProfile(spec.specKind);
}

std::optional<ServedBackend> serveBackend(const std::vector<BackendSpec> &backends,
                                          const BackendLabel &label) {
  const BackendSpec *spec = findBackend(backends, label);
  if (spec == nullptr)
    return std::nullopt;
  // No grant or scope takes part here, so the label alone can obtain a backend only with its
  // narrowed profile.
  auto profile = narrowedProfile(spec->specKind);
  if (!profile)
    return std::nullopt;
  return ServedBackend{*spec, std::move(*profile)};
}

std::optional<ServedBackend> serveBackend(const Config &cfg, const BackendLabel &label) {
  return serveBackend(cfg.cfgBackends, label);
}

bool grantCovers(const std::vector<BackendSpec> &backends, const Grant &grant,
                 const std::vector<Power> &wanted) {
  const BackendSpec *spec = findBackend(backends, grant.grantBackend);
  if (spec == nullptr)
    return false;
  const llm::Runs runs = llm::backendRuns(spec->specKind);
  // Both lists go through runsProfile before they are compared, so the comparison is between what
  // the backend would really run with and not between the raw lists. Scope and accepted version
  // play no part, so a covered request does not show that the grant is usable.
  const Profile needed = llm::runsProfile(runs, wanted);
  const Profile accepted = llm::runsProfile(runs, acceptedOf(grant));
  return llm::narrowPowers(accepted.profilePower, needed.profilePower);
}

bool grantCovers(const Config &cfg, const Grant &grant, const std::vector<Power> &wanted) {
  return grantCovers(cfg.cfgBackends, grant, wanted);
}

// Returns a copy that may outlive the grant, where acceptedOf returns a reference.
std::vector<Power> acceptedPowers(const Grant &grant) {
  if (!grant.grantAccepted)
    return {};
  return grant.grantAccepted->refPower;
}

Grant grantFromPlan(const GrantPlan &plan) {
  Grant grant{plan.planBackend, plan.planScope, std::nullopt, std::nullopt};
  // A profile without powers is stored without an acceptance, which judge later answers with
  // Unneeded. Otherwise id, version and powers are recorded together, since judge compares all
  // three.
  if (!plan.planProfile.profilePower.empty())
    grant.grantAccepted = refOf(plan.planProfile);
  return grant;
}

// ---- Acceptance -------------------------------------------------------------------------

Acceptance grantAcceptance(const std::vector<BackendSpec> &backends, const ScopeMap &scopes,
                           const Grant &grant) {
  const auto held = heldGrant(backends, scopes, grant);
  if (!held)
    return Unholdable{};
  return judge(grant, held->needed);
}

Acceptance configGrantAcceptance(const Config &cfg, const Grant &grant) {
  return grantAcceptance(cfg.cfgBackends, cfg.cfgScopes, grant);
}

bool grantUsable(const Config &cfg, const Grant &grant) {
  return usable(configGrantAcceptance(cfg, grant));
}

std::optional<ServedBackend> servedGrant(const std::vector<BackendSpec> &backends,
                                         const ScopeMap &scopes, const Grant &grant) {
  auto held = heldGrant(backends, scopes, grant);
  // The judging has to come before the return below, which moves the profile out of `held`.
  if (!held || !usable(judge(grant, held->needed)))
    return std::nullopt;
  return ServedBackend{*held->spec, std::move(held->needed)};
}

std::optional<ServedBackend> configServedGrant(const Config &cfg, const Grant &grant) {
  return servedGrant(cfg.cfgBackends, cfg.cfgScopes, grant);
}

std::string powersText(const std::vector<Power> &powers) {
  if (powers.empty())
    return "nothing";
  std::string out;
  for (const auto &power : powers) {
    // The separator goes in front of every entry but the first, so two powers read "a; b".
    if (!out.empty())
      out += "; ";
    out += llm::powerText(power);
  }
  return out;
}

std::string backendPowersText(const llm::BackendKind &kind, const std::vector<Power> &granted) {
  return powersText(profileOf(kind, granted).profilePower);
}

std::string specPowersText(const BackendSpec &spec, const std::vector<Power> &granted) {
  return backendPowersText(spec.specKind, granted);
}

// ---- Problems ---------------------------------------------------------------------------

std::optional<std::string> checkGrant(const std::vector<BackendSpec> &backends,
                                      const PolicyMap &policies, const ScopeMap &scopes,
                                      const Grant &grant) {
  // The first problem wins, in the order backend, policy, scope, fit. Acceptance is not judged: a
  // grant nobody has accepted passes if its profile fits the scope. An unknown policy is a problem
  // here, while heldGrant does not look at policies.
  const BackendSpec *spec = findBackend(backends, grant.grantBackend);
  if (spec == nullptr)
    return std::string(noBackendCalled) + grant.grantBackend.text;
  if (grant.grantPolicy && !policies.contains(*grant.grantPolicy))
    return std::string(noPolicyCalled) + *grant.grantPolicy;
  const Scope *scope = findScope(scopes, grant.grantScope);
  if (scope == nullptr)
    return std::string(noScopeCalled) + grant.grantScope.text;
  const auto &accepted = acceptedOf(grant);
  if (!profileUnderScope(spec->specKind, accepted, *scope))
    return scopeProblem(spec->specLabel, spec->specKind, accepted, grant.grantScope);
  return std::nullopt;
}

std::optional<std::string> configCheckGrant(const Config &cfg, const Grant &grant) {
  return checkGrant(cfg.cfgBackends, cfg.cfgPolicies, cfg.cfgScopes, grant);
}

std::optional<std::string> acceptanceProblem(const Acceptance &acceptance) {
  return std::visit(llm::overloaded{
                        [](const NotAccepted &a) -> std::optional<std::string> {
                          return profileText(a.needed) +
                                 " can use something, which a person has to accept";
                        },
                        [](const Stale &s) -> std::optional<std::string> {
                          return "the grant accepted " + llm::profileRefText(s.accepted) +
                                 ", and the profile is now " + profileText(s.needed);
                        },
                        [](const auto &) -> std::optional<std::string> { return std::nullopt; },
                    },
                    acceptance);
}

std::string scopeProblem(const BackendLabel &label, const llm::BackendKind &kind,
                         const std::vector<Power> &granted, const ScopeName &scope) {
  // Only words the sentence and does not test it, so call it after the scope has been found too
  // narrow. The powers named are those of the resulting profile, not the raw granted list.
  return label.text + " can use " + backendPowersText(kind, granted) + ", which the scope " +
         scope.text + " does not give";
}

// ---- Planning ---------------------------------------------------------------------------

std::expected<GrantPlan, std::string> planGrant(const std::vector<BackendSpec> &backends,
                                                const ScopeMap &scopes, const BackendLabel &label,
                                                const std::vector<Power> &wanted,
                                                const std::optional<ScopeName> &scope) {
  const BackendSpec *spec = findBackend(backends, label);
  if (spec == nullptr)
    return std::unexpected(std::string(noBackendCalled) + label.text);
  const llm::BackendKind &kind = spec->specKind;

  // A scope that is named is the only one tried. If it is unknown or too narrow the plan fails,
  // even if another scope would do.
  if (scope) {
    const Scope *named = findScope(scopes, *scope);
    if (named == nullptr)
      return std::unexpected(std::string(noScopeCalled) + scope->text);
    if (auto profile = profileUnderScope(kind, wanted, *named))
      return GrantPlan{label, *scope, std::move(*profile)};
    return std::unexpected(scopeProblem(label, kind, wanted, *scope));
  }

  // The profile is the same under every scope; scopes differ only in whether they allow it.
  const Profile profile = profileOf(kind, wanted);
  // Points at the entries of `scopes`, so the names and rights are not copied while they are
  // compared.
  std::vector<const ScopeMap::value_type *> candidates;
  for (const auto &entry : scopes)
    if (llm::narrowPowers(entry.second.scopeRights, profile.profilePower))
      candidates.push_back(&entry);
  // Picks the first candidate, in map order, that has no strictly narrower one beside it. If the
  // profile needs X, "all" gives X and Y, and "one" gives X, both are candidates, but "all" is
  // passed over because of "one". Where neither of two scopes covers the other, the earlier name
  // wins.
  for (const auto *e : candidates) {
    const auto &rightsE = e->second.scopeRights;
    bool narrowerExists = false;
    for (const auto *o : candidates) {
      const auto &rightsO = o->second.scopeRights;
      // Strictly narrower means that E covers O but O does not cover E. Without the second half,
      // two scopes with equal rights would rule each other out and neither would be chosen.
      if (llm::narrowPowers(rightsE, rightsO) && !llm::narrowPowers(rightsO, rightsE)) {
        narrowerExists = true;
        break;
      }
    }
    if (!narrowerExists)
      return GrantPlan{label, e->first, profile};
  }
  // Reached when no scope covers the profile. Having no scopes at all gets its own sentence,
  // because the one below would blame the backend's powers.
  if (scopes.empty())
    return std::unexpected("the configuration has no scopes");
  return std::unexpected("no scope gives what " + label.text + " can use (" +
                         powersText(profile.profilePower) +
                         "); define one in the configuration's scopes");
}

std::expected<GrantPlan, std::string> planGrant(const Config &cfg, const BackendLabel &label,
                                                const std::vector<Power> &wanted,
                                                const std::optional<ScopeName> &scope) {
  return planGrant(cfg.cfgBackends, cfg.cfgScopes, label, wanted, scope);
}

} // namespace gateway
