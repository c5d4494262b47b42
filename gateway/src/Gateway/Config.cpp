/*
 * Turns the bytes of a configuration into a checked Config, and describes in words how one Config
 * differs from another. decodeConfig() parses, converts and then calls checkConfig(), which runs
 * its stages in a fixed order and returns the first problem as a sentence, or nothing when all
 * stages pass. configChanges() is separate: it compares two configurations section by section and
 * collects lines that start with + for added, - for removed and ~ for changed. The functions keep
 * no state between calls apart from a few constant texts and bounds.
 */
#include "Gateway/Config.hpp"

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Policies.hpp"
#include "Gateway/Config/Read.hpp"
#include "Gateway/Config/Retention.hpp"
#include "Gateway/Policy.hpp"
#include "Json.hpp"
#include "Llm/Backend.hpp"
#include "Llm/Discover/Catalogue.hpp"
#include "Llm/Discover/Discovery.hpp"
#include "Support/Text.hpp"
#include "Json/Read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace gateway {

// ---- Loading ----------------------------------------------------------------------------

std::expected<Config, std::string> decodeConfig(std::string_view bytes) {
  std::string_view rest;
  // Only the first JSON value is read here; what follows it lands in rest and is judged after the
  // conversion.
  auto root = llm::parseJsonPrefix(bytes, &rest);
  if (!root)
    return std::unexpected(std::move(root.error().message));
  // Conversion first: a value that does not convert is reported as such even when more
  // bytes follow it.
  auto config = parseConfig(llm::JsonCursor(*root));
  if (!config)
    return std::unexpected(config.error().text());
  // White space after the value, such as a final newline, is accepted; any other byte fails the
  // load even though the value itself converted.
  if (!llm::isJsonWhiteSpaceOnly(rest))
    return std::unexpected(std::string("Trailing garbage"));
  if (auto problem = checkConfig(*config))
    return std::unexpected(std::move(*problem));
  // The value is moved out into a new result because the conversion's error type is not the string
  // that this function returns.
  return std::move(*config);
}

// ---- The whole-configuration check ------------------------------------------------------

std::vector<std::string> repeatedEntries(const std::vector<std::string> &values) {
  // Taking out the first occurrence of each distinct value leaves exactly the entries that
  // were seen before, in their order.
  std::vector<std::string> repeats;
  // The set holds views into the strings of values, which outlive it, so no text is copied for the
  // lookup. For a, b, a, a the result is a, a.
  std::set<std::string_view> seen;
  for (const auto &value : values)
    if (!seen.insert(value).second)
      repeats.push_back(value);
  return repeats;
}

namespace {

// The first entry equal to an earlier one.
std::optional<std::string> firstRepeat(const std::vector<std::string> &values) {
  // For a, b, b, a the repeats are b, a, so b is reported: its second occurrence comes before that
  // of a.
  auto repeats = repeatedEntries(values);
  if (repeats.empty())
    return std::nullopt;
  return std::move(repeats.front());
}

std::optional<std::string> checkPort(const std::optional<std::int64_t> &port) {
  // An unset port passes. 1 and 65535 are accepted, 0 and 65536 are refused.
  if (port && (*port < 1 || *port > 65535))
    return fmt::format("the port {} is not a port", *port);
  return std::nullopt;
}

// Labels are compared as exact text, so two that differ only in case count as different backends.
std::optional<std::string> repeatedBackend(const std::vector<BackendSpec> &backends) {
  std::vector<std::string> labels;
  labels.reserve(backends.size());
  for (const auto &backend : backends)
    labels.push_back(backend.specLabel.text);
  if (auto label = firstRepeat(labels))
    return "the backend " + *label + " is listed twice";
  return std::nullopt;
}

std::optional<std::string> repeatedSite(const std::vector<Site> &sites) {
  std::vector<std::string> origins;
  origins.reserve(sites.size());
  // The comparison uses the text form of the origin, the same form that the message shows.
  for (const auto &site : sites)
    origins.push_back(site.siteOrigin.text());
  if (auto origin = firstRepeat(origins))
    return "the site " + *origin + " is listed twice";
  return std::nullopt;
}

std::optional<std::string> blockedWithGrants(const std::vector<Site> &sites) {
  for (const auto &site : sites)
    if (site.siteBlocked && !site.siteGrants.empty())
      return "the site " + site.siteOrigin.text() + " is blocked, and a blocked site has no grants";
  return std::nullopt;
}

// Stops at the first bad grant, in the order of the sites and then of each site's grants.
// checkGrant() knows nothing of the site, so its sentence gets the site and the backend put in
// front.
std::optional<std::string> grantProblem(const Config &config) {
  for (const auto &site : config.cfgSites)
    for (const auto &grant : site.siteGrants)
      if (auto problem =
              checkGrant(config.cfgBackends, config.cfgPolicies, config.cfgScopes, grant))
        return "the site " + site.siteOrigin.text() + " grants " + grant.grantBackend.text + ": " +
               *problem;
  return std::nullopt;
}

std::optional<std::string> discoveryProblem(const llm::DiscoveryConfig &discovery) {
  // The merge is run only to learn whether it fails; the effective discovery it yields is thrown
  // away.
  auto effective = llm::effectiveDiscovery(llm::catalogue(), discovery.configChecks,
                                           discovery.configProbes, discovery.configDisable);
  if (!effective)
    return "the discovery: " + effective.error();
  return std::nullopt;
}

// Gives the screener problems one opening: the name words with the wording "has no categories"
// reads "the screener words has no categories".
std::string screenerSentence(const std::string &name, std::string_view wording) {
  std::string sentence = "the screener ";
  sentence += name;
  sentence += ' ';
  sentence += wording;
  return sentence;
}

} // namespace

// The first problem ends the check, so the order of the stages decides which sentence a
// configuration with several faults gets. Repeated backend labels are refused before the screeners
// are checked, so a label looked up there stands for one backend. A new stage belongs after those
// whose results it relies on.
std::optional<std::string> checkConfig(const Config &config) {
  if (auto p = checkPort(config.cfgPort))
    return p;
  if (auto p = repeatedBackend(config.cfgBackends))
    return p;
  if (auto p = repeatedSite(config.cfgSites))
    return p;
  if (auto p = blockedWithGrants(config.cfgSites))
    return p;
  if (auto p = grantProblem(config))
    return p;
  if (hasBlankScopeName(config.cfgScopes))
    return std::string(blankScopeNameSentence);
  if (auto p = checkScreeners(config.cfgBackends, config.cfgScreeners))
    return p;
  if (auto p = checkPoliciesAndScopes(config.cfgScreeners, config.cfgPolicies, config.cfgScopes))
    return p;
  if (auto p = checkRetention(config.cfgRetention))
    return p;
  if (auto p = checkLimits(config.cfgLimits))
    return p;
  // The discovery stage lays the section over the built-in catalogue: the costliest, so last.
  return discoveryProblem(config.cfgDiscovery);
}

// ---- Screeners --------------------------------------------------------------------------

std::optional<std::string> checkScreeners(const std::vector<BackendSpec> &backends,
                                          const ScreenerMap &screeners) {
  // Screeners are visited in the map's order, not the order of the file, so with two bad ones the
  // map's first is reported.
  for (const auto &[name, spec] : screeners)
    if (auto problem = checkScreener(backends, name, spec))
      return problem;
  return std::nullopt;
}

std::optional<std::string> checkScreener(const std::vector<BackendSpec> &backends,
                                         const std::string &name, const ScreenerSpec &spec) {
  if (const auto *patterns = std::get_if<PatternsSpec>(&spec)) {
    if (patterns->patterns.empty())
      return screenerSentence(name, "has no categories");
    for (const auto &[category, strings] : patterns->patterns) {
      // A category needs at least one string, and none of its strings may be empty: a list holding
      // "a" and "" is refused as a whole.
      const bool bad = strings.empty() || std::ranges::any_of(strings, &std::string::empty);
      if (bad)
        return screenerSentence(name, "has no strings, or an empty one, for " + category.name);
    }
    return std::nullopt;
  }
  // Whatever is not a PatternsSpec is taken as a ModelSpec; std::get throws for a third kind, so a
  // new kind of screener needs its own branch above, and another in screenerScores().
  const auto &model = std::get<ModelSpec>(spec);
  if (model.specCategories.empty())
    return screenerSentence(name, "has no categories");
  return checkModelScreener(backends, name, model);
}

// Checks the screener's own numbers and model name first, then the backend it names: that it
// exists, that it can be held to no power, and that sending text elsewhere was allowed. The
// wordings are built once, at the first call, from the same bounds that the tests use, so message
// and test cannot drift apart.
std::optional<std::string> checkModelScreener(const std::vector<BackendSpec> &backends,
                                              const std::string &name, const ModelSpec &spec) {
  // The longest screening time is the same five minutes that bound "screenSeconds".
  static const std::int64_t timeoutHighest = *fiveMinutes.roundedSeconds();
  static const std::string timeWording = fmt::format("has a time that is not from {} to {} seconds",
                                                     screenerTimeoutLowest, timeoutHighest);
  static const std::string limitWording =
      fmt::format("has a limit that is not from {} to {} characters", screenerLimitLowest,
                  screenerLimitHighest);

  // Both ends of the range are allowed and an unset time passes: 300 seconds is accepted, 301 is
  // refused.
  if (spec.specTimeout &&
      (*spec.specTimeout < screenerTimeoutLowest || *spec.specTimeout > timeoutHighest))
    return screenerSentence(name, timeWording);
  if (spec.specLimit &&
      (*spec.specLimit < screenerLimitLowest || *spec.specLimit > screenerLimitHighest))
    return screenerSentence(name, limitWording);
  if (spec.specModel.empty())
    return screenerSentence(name, "names no model");

  const auto &label = spec.specBackend.text;
  // Takes the first backend with this label. When called through checkConfig(), repeated labels
  // have been refused already, so there is no second one to miss.
  auto found = std::ranges::find_if(
      backends, [&](const BackendSpec &backend) { return backend.specLabel.text == label; });
  if (found == backends.end())
    return screenerSentence(name, "uses the backend " + label + ", which is not defined");
  // A screener reads what a page sent: its backend must hold no power with no rights given.
  if (!narrowedProfile(found->specKind))
    return screenerSentence(name, "uses the backend " + label + ", which can use " +
                                      backendPowersText(found->specKind, {}) +
                                      "; a screener reads what a page sent, so its backend "
                                      "may use nothing");
  // The two settings must agree only in one direction: a remote backend needs "remote": true,
  // while that setting on a local backend does no harm and is not reported.
  if (!spec.specRemote && llm::backendFacts(found->specKind).factsRemote)
    return screenerSentence(name, "uses the backend " + label +
                                      ", which sends text off this machine; say \"remote\": "
                                      "true to allow it");
  return std::nullopt;
}

// ---- Policies ---------------------------------------------------------------------------

bool screenerScores(const ScreenerSpec &spec, const Category &category) {
  // A patterns screener scores the categories that have an entry in its map; a model screener
  // scores those in its category set.
  if (const auto *patterns = std::get_if<PatternsSpec>(&spec))
    return patterns->patterns.contains(category);
  return std::get<ModelSpec>(spec).specCategories.contains(category);
}

std::optional<std::string> checkPolicyReference(const ScreenerMap &screeners,
                                                const std::string &policy,
                                                const std::string &screener,
                                                const Category &category) {
  // The screener must exist before its categories can be asked for, so an unknown screener and an
  // unscored category get different sentences.
  auto found = screeners.find(screener);
  if (found == screeners.end())
    return "the policy " + policy + " names the screener " + screener + ", which is not defined";
  if (!screenerScores(found->second, category))
    return "the policy " + policy + " names " + category.name + " for the screener " + screener +
           ", which does not score it";
  return std::nullopt;
}

// For each policy the rules come first, then the overrides, then the resolution. A reference to an
// unknown screener is therefore reported before a failure to resolve the same policy.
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
    // The resolved rules are discarded; the call is there for its error, which is passed on
    // unchanged.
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
  // Policies are checked before the scopes that name them, so a faulty policy is reported itself
  // before any problem with a scope that uses it.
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

// Rights are what make a policy necessary: a scope with neither passes, and so does one with a
// policy and no rights. A policy without rules is enough, because the test asks only whether one
// is named.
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
  // A change from no port to 8080 reads "~ port 8080 (was default)".
  return "~ port " + portWord(now) + " (was " + portWord(old) + ")";
}

std::optional<std::string> unlistedChange(const std::optional<Unlisted> &old,
                                          const std::optional<Unlisted> &now) {
  // The optional values are compared, not their words, so going from unset to an explicit ask
  // still gives a line, with the same word on both sides.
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
  // Equality is left to equalRetention(), and the line names the section without its values.
  if (equalRetention(old, now))
    return std::nullopt;
  return std::string("~ retention");
}

std::optional<std::string> limitsChange(const PartialLimits &old, const PartialLimits &now) {
  if (old == now)
    return std::nullopt;
  return std::string("~ limits");
}

// Compares by membership, so a list that was only reordered gives no lines. Additions come before
// removals: from a, b to b, c the result is "+ disable c", then "- disable a".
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
  // The policy is shown only when the grant itself names one: "local (read, policy strict)",
  // otherwise "local (read)".
  if (grant.grantPolicy) {
    text += ", policy ";
    text += *grant.grantPolicy;
  }
  text += ')';
  return text;
}

// Blocked wins over grants, so a configuration that has not been through checkConfig() and holds
// both still reads "blocked".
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

// Of two sites with one origin the later replaces the earlier. The map also puts the change lines
// in order of origin, whatever the order in the file.
std::map<Origin, Site> sitesByOrigin(const std::vector<Site> &sites) {
  std::map<Origin, Site> byOrigin;
  for (const auto &site : sites)
    byOrigin.insert_or_assign(site.siteOrigin, site);
  return byOrigin;
}

// Three passes give the added sites first, then the removed, then the changed. A site in both maps
// is compared whole, and its line shows the new summary followed by the old one, as in "(was no
// grants)".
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

// ---- The change list --------------------------------------------------------------------

namespace {

// Of two backends with one label, the later counts.
std::map<BackendLabel, llm::BackendKind> backendsByLabel(const std::vector<BackendSpec> &list) {
  std::map<BackendLabel, llm::BackendKind> byLabel;
  for (const auto &backend : list)
    byLabel.insert_or_assign(backend.specLabel, backend.specKind);
  return byLabel;
}

// A scope's resolved rules; a scope whose policy cannot be resolved has none.
std::vector<Rule> rulesOrNone(const Config &config, const ScopeName &name) {
  // Falling back to no rules lets the comparison go on for configurations that were never checked,
  // where a policy may fail to resolve.
  auto rules = scopeRules(config, name);
  return rules ? std::move(*rules) : std::vector<Rule>{};
}

// An empty optional adds nothing, which is how an unchanged setting leaves no line in the list.
template <class T> void append(std::vector<std::string> &lines, std::optional<T> line) {
  if (line)
    lines.push_back(std::move(*line));
}

// Takes the lines by value so that the strings can be moved into the list instead of copied.
void append(std::vector<std::string> &lines, std::vector<std::string> more) {
  lines.insert(lines.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
}

// Every change test of the keyed sections compares the entries as written, field by field
// and lists position by position.
constexpr auto differ = [](const auto &a, const auto &b) { return !(a == b); };

} // namespace

// The sections follow one another in a fixed order, so the same pair of configurations gives the
// same list. Neither side is checked here; the helpers have to cope with repeated labels and
// origins and with policies that do not resolve.
std::vector<std::string> configChanges(const Config &old, const Config &now) {
  std::vector<std::string> lines;
  append(lines, portChange(old.cfgPort, now.cfgPort));
  append(lines, unlistedChange(old.cfgUnlisted, now.cfgUnlisted));
  append(lines, lockedChange(old.cfgLocked, now.cfgLocked));
  append(lines, retentionChange(old.cfgRetention, now.cfgRetention));
  append(lines, limitsChange(old.cfgLimits, now.cfgLimits));
  // Backends are compared as maps keyed by label, so moving one within the list is not a change.
  append(lines, keyedChangeLines("backend", backendsByLabel(old.cfgBackends),
                                 backendsByLabel(now.cfgBackends), differ));
  append(lines, keyedChangeLines("probe", old.cfgDiscovery.configProbes,
                                 now.cfgDiscovery.configProbes, differ));
  append(lines, keyedChangeLines("check", old.cfgDiscovery.configChecks,
                                 now.cfgDiscovery.configChecks, differ));
  append(lines, disableChanges(old.cfgDiscovery.configDisable, now.cfgDiscovery.configDisable));
  append(lines, keyedChangeLines("screener", old.cfgScreeners, now.cfgScreeners, differ));
  append(lines, keyedChangeLines("policy", old.cfgPolicies, now.cfgPolicies, differ));
  append(lines, keyedChangeLines("scope", old.cfgScopes, now.cfgScopes, differ));
  // Resolved rules, so that a weakened parent policy shows on the scopes that read it.
  for (const auto &[name, scope] : now.cfgScopes)
    if (old.cfgScopes.contains(name) && screensLess(rulesOrNone(old, name), rulesOrNone(now, name)))
      lines.push_back("~ " + name.text + " screens less than it did");
  append(lines, siteChanges(old.cfgSites, now.cfgSites));
  return lines;
}

} // namespace gateway
