#include "Gateway/Config.hpp"

#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Policies.hpp"
#include "Gateway/Config/Retention.hpp"
#include "Json.hpp"
#include "Support/Text.hpp"
#include "Json/Read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace gateway {

// ---- The whole-configuration check ------------------------------------------------------

std::vector<std::string> repeatedEntries(const std::vector<std::string> &values) {
  // Taking out the first occurrence of each distinct value leaves exactly the entries that
  // were seen before, in their order.
  std::vector<std::string> repeats;
  std::set<std::string_view> seen;
  for (const auto &value : values)
    if (!seen.insert(value).second)
      repeats.push_back(value);
  return repeats;
}

// ---- Policies ---------------------------------------------------------------------------

bool screenerScores(const ScreenerSpec &spec, const Category &category) {
  if (const auto *patterns = std::get_if<PatternsSpec>(&spec))
    return patterns->patterns.contains(category);
  return std::get<ModelSpec>(spec).specCategories.contains(category);
}

std::optional<std::string> checkPolicyReference(const ScreenerMap &screeners,
                                                const std::string &policy,
                                                const std::string &screener,
                                                const Category &category) {
  auto found = screeners.find(screener);
  if (found == screeners.end())
    return "the policy " + policy + " names the screener " + screener + ", which is not defined";
  if (!screenerScores(found->second, category))
    return "the policy " + policy + " names " + category.name + " for the screener " + screener +
           ", which does not score it";
  return std::nullopt;
}

std::optional<std::string> checkPolicies(const ScreenerMap &screeners, const PolicyMap &policies) {
  for (const auto &[name, policy] : policies) {
    for (const auto &rule : policy.policyRules)
      if (auto problem = checkPolicyReference(screeners, name, rule.ruleOf.ruleScreener,
                                              rule.ruleOf.ruleCategory))
        return problem;
    for (const auto &override : policy.policyOverrides)
      if (auto problem = checkPolicyReference(screeners, name, override.overrideScreener,
                                              override.overrideCategory))
        return problem;
    if (auto resolved = effectiveRules(policies, name); !resolved)
      return std::move(resolved.error());
  }
  return std::nullopt;
}

// ---- Scopes -----------------------------------------------------------------------------

bool hasBlankScopeName(const ScopeMap &scopes) {
  return std::ranges::any_of(scopes,
                             [](const auto &entry) { return llm::isBlank(entry.first.text); });
}

std::optional<std::string> checkPoliciesAndScopes(const ScreenerMap &screeners,
                                                  const PolicyMap &policies,
                                                  const ScopeMap &scopes) {
  if (auto problem = checkPolicies(screeners, policies))
    return problem;
  return checkScopes(policies, scopes);
}

std::optional<std::string> checkScopes(const PolicyMap &policies, const ScopeMap &scopes) {
  if (auto problem = undefinedScopePolicy(policies, scopes))
    return problem;
  return scopeWithoutPolicy(scopes);
}

std::optional<std::string> undefinedScopePolicy(const PolicyMap &policies, const ScopeMap &scopes) {
  for (const auto &[name, scope] : scopes)
    if (scope.scopePolicy && !policies.contains(*scope.scopePolicy))
      return "the scope " + name.text + " has the policy " + *scope.scopePolicy +
             ", which is not defined";
  return std::nullopt;
}

std::optional<std::string> scopeWithoutPolicy(const ScopeMap &scopes) {
  for (const auto &[name, scope] : scopes)
    if (!scope.scopeRights.empty() && !scope.scopePolicy)
      return "the scope " + name.text +
             " gives rights and names no policy; name one, even one with no rules, to say what "
             "screens it";
  return std::nullopt;
}

// ---- Settings and disable lines ---------------------------------------------------------

std::string portWord(const std::optional<std::int64_t> &port) {
  return port ? std::to_string(*port) : std::string("default");
}

std::string_view unlistedChangeWord(const std::optional<Unlisted> &choice) {
  // An unset choice reads "ask", though it is not the same value as an explicit "ask".
  return choice ? unlistedWord(*choice) : askText;
}

std::optional<std::string> portChange(const std::optional<std::int64_t> &old,
                                      const std::optional<std::int64_t> &now) {
  if (old == now)
    return std::nullopt;
  return "~ port " + portWord(now) + " (was " + portWord(old) + ")";
}

std::optional<std::string> unlistedChange(const std::optional<Unlisted> &old,
                                          const std::optional<Unlisted> &now) {
  if (old == now)
    return std::nullopt;
  return fmt::format("~ unlistedSites {} (was {})", unlistedChangeWord(now),
                     unlistedChangeWord(old));
}

std::optional<std::string> lockedChange(bool old, bool now) {
  if (old == now)
    return std::nullopt;
  return std::string(now ? "~ locked true" : "~ locked false");
}

std::optional<std::string> retentionChange(const Retention &old, const Retention &now) {
  if (equalRetention(old, now))
    return std::nullopt;
  return std::string("~ retention");
}

std::optional<std::string> limitsChange(const PartialLimits &old, const PartialLimits &now) {
  if (old == now)
    return std::nullopt;
  return std::string("~ limits");
}

std::vector<std::string> disableChanges(const std::vector<std::string> &old,
                                        const std::vector<std::string> &now) {
  std::vector<std::string> lines;
  for (const auto &name : now)
    if (std::ranges::find(old, name) == old.end())
      lines.push_back("+ disable " + name);
  for (const auto &name : old)
    if (std::ranges::find(now, name) == now.end())
      lines.push_back("- disable " + name);
  return lines;
}

// ---- Sites ------------------------------------------------------------------------------

std::string grantSummary(const Grant &grant) {
  std::string text = grant.grantBackend.text;
  text += " (";
  text += grant.grantScope.text;
  if (grant.grantPolicy) {
    text += ", policy ";
    text += *grant.grantPolicy;
  }
  text += ')';
  return text;
}

std::string siteSummary(const std::vector<Grant> &grants, bool blocked) {
  if (blocked)
    return "blocked";
  if (grants.empty())
    return "no grants";
  std::string text;
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (i > 0)
      text += ", ";
    text += grantSummary(grants[i]);
  }
  return text;
}

std::string siteLine(const Origin &origin, const std::vector<Grant> &grants, bool blocked) {
  return origin.text() + ": " + siteSummary(grants, blocked);
}

std::string siteLine(const Site &site) {
  return siteLine(site.siteOrigin, site.siteGrants, site.siteBlocked);
}

std::map<Origin, Site> sitesByOrigin(const std::vector<Site> &sites) {
  std::map<Origin, Site> byOrigin;
  for (const auto &site : sites)
    byOrigin.insert_or_assign(site.siteOrigin, site);
  return byOrigin;
}

std::vector<std::string> siteChanges(const std::vector<Site> &old, const std::vector<Site> &now) {
  const auto oldSites = sitesByOrigin(old);
  const auto newSites = sitesByOrigin(now);
  std::vector<std::string> lines;
  for (const auto &[origin, site] : newSites)
    if (!oldSites.contains(origin))
      lines.push_back("+ " + siteLine(site));
  for (const auto &[origin, site] : oldSites)
    if (!newSites.contains(origin))
      lines.push_back("- " + siteLine(site));
  for (const auto &[origin, site] : newSites)
    if (auto it = oldSites.find(origin); it != oldSites.end() && !(it->second == site))
      lines.push_back("~ " + siteLine(site) + " (was " +
                      siteSummary(it->second.siteGrants, it->second.siteBlocked) + ")");
  return lines;
}

} // namespace gateway
