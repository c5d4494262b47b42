#pragma once

// Lookups in a configuration and the edits that give a new one. Everything here is a pure
// function of its arguments.

#include "Gateway/Config/Shape.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// ---- Lookups ----------------------------------------------------------------------------

// The scopes that give no rights (whatever their policy), in name order.
std::vector<ScopeName> scopesWithoutRights(const ScopeMap &scopes);
std::optional<ScopeName> firstScopeWithoutRights(const ScopeMap &scopes);
std::optional<ScopeName> firstScopeWithoutRights(const Config &config);

// The configuration without any site of that origin; the rest as it was.
Config withoutSite(const Origin &origin, const Config &config);

// The configuration with the scope set under the name, or the name removed when none is
// given; grants naming a removed scope stay as they are.
Config withScope(const ScopeName &name, std::optional<Scope> scope, const Config &config);

inline constexpr std::string_view noBackendCalled = "there is no backend called ";

// Nothing when a backend has exactly that label, else noBackendCalled + the label.
std::optional<std::string> backendProblem(const std::vector<BackendSpec> &backends,
                                          const BackendLabel &label);

// The categories a screener judges, in name order.
std::vector<Category> screenerCategories(const ScreenerSpec &spec);

// ---- Edits on a person's word ----------------------------------------------------------
// Each gives a new configuration in which one field differs. Origins, labels and backends
// are matched exactly, with no folding.

// Every site of the origin becomes unblocked, keeping its note, with the grant first and its
// other grants after it, less those for the same backend; with no such site, one is appended.
Config withGrant(const Origin &origin, const Grant &grant, Config config);

// Every site of the origin becomes blocked with no grants, keeping its note; with no such
// site, one is appended.
Config withSiteBlocked(const Origin &origin, Config config);

// The configured backends, then the given ones whose label is new (the first of each label).
Config withBackendsAdded(const std::vector<BackendSpec> &backends, Config config);

} // namespace gateway
