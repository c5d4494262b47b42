#include "Gateway/Config/Grants.hpp"

#include "Support/Overloaded.hpp"

#include <utility>

namespace gateway {

namespace {

using llm::Power;
using llm::Profile;
using llm::ProfileRef;

ProfileRef refOf(const Profile &profile) {
  return ProfileRef{profile.profileId, profile.profileVersion, profile.profilePower};
}

std::string profileText(const Profile &profile) { return llm::profileRefText(refOf(profile)); }

} // namespace

std::vector<Power> acceptedPowers(const Grant &grant) {
  if (!grant.grantAccepted)
    return {};
  return grant.grantAccepted->refPower;
}

Grant grantFromPlan(const GrantPlan &plan) {
  Grant grant{plan.planBackend, plan.planScope, std::nullopt, std::nullopt};
  if (!plan.planProfile.profilePower.empty())
    grant.grantAccepted = refOf(plan.planProfile);
  return grant;
}

std::string powersText(const std::vector<Power> &powers) {
  if (powers.empty())
    return "nothing";
  std::string out;
  for (const auto &power : powers) {
    if (!out.empty())
      out += "; ";
    out += llm::powerText(power);
  }
  return out;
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

} // namespace gateway
