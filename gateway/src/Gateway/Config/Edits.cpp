/*
 * Answers small questions about scopes, backends and screeners, and derives changed configurations
 * while the caller's own stays as it was. The edits work on a copy or on a by-value parameter,
 * which a caller may move in to save copying. None of them checks the configuration it returns.
 */
#include "Gateway/Config/Edits.hpp"

#include <set>

namespace gateway {

// ---- Lookups and edits ------------------------------------------------------------------

std::vector<ScopeName> scopesWithoutRights(const ScopeMap &scopes) {
  std::vector<ScopeName> out;
  for (const auto &[name, scope] : scopes)
    if (scope.scopeRights.empty())
      out.push_back(name);
  return out;
}

// Uses the same test and order as scopesWithoutRights, so the answer is the first element of that
// list, found without building it.
std::optional<ScopeName> firstScopeWithoutRights(const ScopeMap &scopes) {
  for (const auto &[name, scope] : scopes)
    if (scope.scopeRights.empty())
      return name;
  return std::nullopt;
}

std::optional<ScopeName> firstScopeWithoutRights(const Config &config) {
  return firstScopeWithoutRights(config.cfgScopes);
}

Config withoutSite(const Origin &origin, const Config &config) {
  Config out = config;
  std::erase_if(out.cfgSites, [&](const Site &site) { return site.siteOrigin == origin; });
  return out;
}

Config withScope(const ScopeName &name, std::optional<Scope> scope, const Config &config) {
  Config out = config;
  // The callback ignores the scope already there and moves the new one out, so it can give the
  // value only once.
  out.cfgScopes = alterByName([&](const std::optional<Scope> &) { return std::move(scope); }, name,
                              config.cfgScopes);
  return out;
}

std::optional<std::string> backendProblem(const std::vector<BackendSpec> &backends,
                                          const BackendLabel &label) {
  for (const BackendSpec &backend : backends)
    if (backend.specLabel == label)
      return std::nullopt;
  return std::string(noBackendCalled) + label.text;
}

std::vector<Category> screenerCategories(const ScreenerSpec &spec) {
  std::vector<Category> out;
  std::visit(
      [&](const auto &s) {
        using S = std::decay_t<decltype(s)>;
        // Pattern screeners keep their categories as the keys of `patterns`. Any other alternative
        // must have `specCategories`, or this does not compile.
        if constexpr (std::is_same_v<S, PatternsSpec>) {
          for (const auto &entry : s.patterns)
            out.push_back(entry.first);
        } else {
          for (const auto &entry : s.specCategories)
            out.push_back(entry.first);
        }
      },
      spec);
  return out;
}

// ---- Edits on a person's word ----------------------------------------------------------

Config withGrant(const Origin &origin, const Grant &grant, Config config) {
  bool found = false;
  for (Site &site : config.cfgSites) {
    if (site.siteOrigin != origin)
      continue;
    found = true;
    // Granting codex on a site with claude and codex gives codex, claude: the old codex grant is
    // dropped and the rest keep their order. The old grants are moved from, so the site's list has
    // to be replaced straight afterwards.
    std::vector<Grant> grants{grant};
    for (Grant &old : site.siteGrants)
      if (old.grantBackend != grant.grantBackend)
        grants.push_back(std::move(old));
    site.siteGrants = std::move(grants);
    site.siteBlocked = false;
  }
  if (!found)
    config.cfgSites.push_back(Site{origin, {grant}, false, std::nullopt});
  return config;
}

Config withSiteBlocked(const Origin &origin, Config config) {
  bool found = false;
  for (Site &site : config.cfgSites) {
    if (site.siteOrigin != origin)
      continue;
    found = true;
    // The grants are really dropped, so a later withGrant unblocks the site with the new grant
    // alone.
    site.siteGrants.clear();
    site.siteBlocked = true;
  }
  if (!found)
    config.cfgSites.push_back(Site{origin, {}, true, std::nullopt});
  return config;
}

Config withBackendsAdded(const std::vector<BackendSpec> &backends, Config config) {
  std::set<BackendLabel> labels;
  for (const BackendSpec &spec : config.cfgBackends)
    labels.insert(spec.specLabel);
  // The set starts with the configured labels and grows with each addition. With a configured and
  // a, b, b given, only the first b is appended; the configured a is not replaced.
  for (const BackendSpec &spec : backends)
    if (labels.insert(spec.specLabel).second)
      config.cfgBackends.push_back(spec);
  return config;
}

} // namespace gateway
