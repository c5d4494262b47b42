#pragma once

// Judging and loading whole configurations, and telling what a new configuration changes
// against the one in force. Everything here is a pure function of its arguments.

#include "Gateway/Config/Shape.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// ---- Loading ----------------------------------------------------------------------------

// The bytes of a configuration document to a configuration that passed the check, or the
// one sentence of the first failure: the JSON syntax message, the conversion's
// "Error in $..." message, "Trailing garbage", or the check's sentence, in that order.
[[nodiscard]] std::expected<Config, std::string> decodeConfig(std::string_view bytes);

// ---- The whole-configuration check ------------------------------------------------------

// The sentence of the configuration's first problem, or nothing. Stages run in a fixed
// order and a later stage is not computed once an earlier one has found a problem.
std::optional<std::string> checkConfig(const Config &config);

// Every entry that equals an earlier entry, in list order.
std::vector<std::string> repeatedEntries(const std::vector<std::string> &values);

// Screeners in name order; a model screener with categories goes on to its model checks.
std::optional<std::string> checkScreeners(const std::vector<BackendSpec> &backends,
                                          const ScreenerMap &screeners);
std::optional<std::string> checkScreener(const std::vector<BackendSpec> &backends,
                                         const std::string &name, const ScreenerSpec &spec);
std::optional<std::string> checkModelScreener(const std::vector<BackendSpec> &backends,
                                              const std::string &name, const ModelSpec &spec);

// The bounds of a model screener's "timeout" (seconds) and "limit" (characters).
inline constexpr std::int64_t screenerTimeoutLowest = 1;
inline constexpr std::int64_t screenerLimitLowest = 1;
inline constexpr std::int64_t screenerLimitHighest = 1'000'000;

// Policies in name order: their rules, then their overrides, then their resolution.
std::optional<std::string> checkPolicies(const ScreenerMap &screeners, const PolicyMap &policies);
std::optional<std::string> checkPolicyReference(const ScreenerMap &screeners,
                                                const std::string &policy,
                                                const std::string &screener,
                                                const Category &category);
bool screenerScores(const ScreenerSpec &spec, const Category &category);

// Whether some scope's name is empty or white space only.
bool hasBlankScopeName(const ScopeMap &scopes);
inline constexpr std::string_view blankScopeNameSentence = "a scope needs a name";

std::optional<std::string> checkPoliciesAndScopes(const ScreenerMap &screeners,
                                                  const PolicyMap &policies,
                                                  const ScopeMap &scopes);
std::optional<std::string> checkScopes(const PolicyMap &policies, const ScopeMap &scopes);
std::optional<std::string> undefinedScopePolicy(const PolicyMap &policies, const ScopeMap &scopes);
std::optional<std::string> scopeWithoutPolicy(const ScopeMap &scopes);

// ---- The change list --------------------------------------------------------------------

// One line per difference between the configuration in force and a new one, each beginning
// "+ ", "- " or "~ ", in a fixed order of sections; equal configurations give none.
std::vector<std::string> configChanges(const Config &old, const Config &now);

// The settings lines: at most one each.
std::string portWord(const std::optional<std::int64_t> &port);
std::string_view unlistedChangeWord(const std::optional<Unlisted> &choice);
std::optional<std::string> portChange(const std::optional<std::int64_t> &old,
                                      const std::optional<std::int64_t> &now);
std::optional<std::string> unlistedChange(const std::optional<Unlisted> &old,
                                          const std::optional<Unlisted> &now);
std::optional<std::string> lockedChange(bool old, bool now);
std::optional<std::string> retentionChange(const Retention &old, const Retention &now);
std::optional<std::string> limitsChange(const PartialLimits &old, const PartialLimits &now);

// "+ disable " for each new name the old list lacks (new-list order), then "- disable " for
// each old name the new list lacks (old-list order); every element counts.
std::vector<std::string> disableChanges(const std::vector<std::string> &old,
                                        const std::vector<std::string> &now);

// The keyed runs of one section: added names, removed names, then names whose entries
// `differ`, each run in ascending order of names.
template <class K, class V, class Differ>
std::vector<std::string> keyedChangeLines(std::string_view kind, const std::map<K, V> &old,
                                          const std::map<K, V> &now, Differ differ);

// A site as people read it: "backend (scope[, policy P])", the grants joined by ", ", or
// "blocked", or "no grants"; the line puts the origin and ": " in front.
std::string grantSummary(const Grant &grant);
std::string siteSummary(const std::vector<Grant> &grants, bool blocked);
std::string siteLine(const Site &site);
std::string siteLine(const Origin &origin, const std::vector<Grant> &grants, bool blocked);

// The sites keyed by origin; of two with one origin the later counts.
std::map<Origin, Site> sitesByOrigin(const std::vector<Site> &sites);

// Added sites, removed sites, then changed sites, each run in ascending order of origins.
std::vector<std::string> siteChanges(const std::vector<Site> &old, const std::vector<Site> &now);

// ---- Template definitions ---------------------------------------------------------------

namespace detail {
inline const std::string &nameText(const std::string &name) { return name; }
inline const std::string &nameText(const ScopeName &name) { return name.text; }
inline const std::string &nameText(const BackendLabel &name) { return name.text; }
} // namespace detail

template <class K, class V, class Differ>
std::vector<std::string> keyedChangeLines(std::string_view kind, const std::map<K, V> &old,
                                          const std::map<K, V> &now, Differ differ) {
  std::vector<std::string> lines;
  auto line = [&](std::string_view sign, const K &name) {
    std::string text(sign);
    text += kind;
    text += ' ';
    text += detail::nameText(name);
    lines.push_back(std::move(text));
  };
  for (const auto &[name, entry] : now)
    if (!old.contains(name))
      line("+ ", name);
  for (const auto &[name, entry] : old)
    if (!now.contains(name))
      line("- ", name);
  for (const auto &[name, entry] : now)
    if (auto it = old.find(name); it != old.end() && differ(it->second, entry))
      line("~ ", name);
  return lines;
}

} // namespace gateway
