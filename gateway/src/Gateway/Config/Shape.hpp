#pragma once

// The configuration's records and their words: the name types, the two choices and their
// order, the records of policies, screeners, scopes, grants, sites and backends, the whole
// configuration, the change of one entry of a named map, the JSON key words, equality and
// the debugging text forms. Everything here is a pure function of its arguments.
//
// Beside it: Gateway/Config/Write.hpp (JSON values, compact texts, indented layouts),
// Gateway/Config/Read.hpp (the strict readers and the document reader),
// Gateway/Config/Builtin.hpp (the configuration in force without a file),
// Gateway/Config/Edits.hpp (lookups and edits) and Gateway/Config/Text.hpp (text forms).

#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Retention.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Policy.hpp"
#include "Llm/Backend.hpp"
#include "Llm/Discover/Discovery.hpp"
#include "Llm/Profile.hpp"
#include "Support/Enumeration.hpp"
#include "Support/Show.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gateway {

// ---- Name types -------------------------------------------------------------------------

// A backend's name; compared, ordered and written as its text.
struct BackendLabel {
  std::string text;
  auto operator<=>(const BackendLabel &) const = default;
};

// A scope's name; compared, ordered and written as its text.
struct ScopeName {
  std::string text;
  auto operator<=>(const ScopeName &) const = default;
};

// ---- The two choices --------------------------------------------------------------------

// What is done with a site that the configuration does not list.
enum class Unlisted { AskUnlisted, RefuseUnlisted };

// What a model screener's failure does.
enum class OnError { RefuseOnError, PassOnError };

inline constexpr std::string_view askText = "ask";
inline constexpr std::string_view refuseText = "refuse"; // the word of both refusals
inline constexpr std::string_view passText = "pass";

std::string_view unlistedWord(Unlisted value);
std::string_view onErrorWord(OnError value);

} // namespace gateway

template <> struct llm::Enumeration<gateway::Unlisted> {
  static constexpr std::string_view name = "Unlisted";
  static constexpr std::int64_t last = 1;
};
template <> struct llm::Enumeration<gateway::OnError> {
  static constexpr std::string_view name = "OnError";
  static constexpr std::int64_t last = 1;
};

namespace gateway {

// The choices in order (position 0 first). The failures are program errors, which no input
// reaches: they stop the program with their text (llm::fatal). `valueAt` stops outside 0 and
// 1, `nextValue` for the last, `previousValue` for the first.
using llm::firstValue;
using llm::lastValue;
using llm::nextValue;
using llm::positionOf;
using llm::previousValue;
using llm::valueAt;
std::vector<Unlisted> valuesFrom(Unlisted from);
std::vector<OnError> valuesFrom(OnError from);
std::vector<Unlisted> valuesFromTo(Unlisted from, Unlisted to);
std::vector<OnError> valuesFromTo(OnError from, OnError to);
// Stepped listings, held whole: a step of zero that would never end stops instead.
std::vector<Unlisted> valuesFromThen(Unlisted from, Unlisted then);
std::vector<OnError> valuesFromThen(OnError from, OnError then);
std::vector<Unlisted> valuesFromThenTo(Unlisted from, Unlisted then, Unlisted to);
std::vector<OnError> valuesFromThenTo(OnError from, OnError then, OnError to);

// ---- Policies ---------------------------------------------------------------------------

// Names the inherited rules, by screener and category, that a policy overrides.
struct Override {
  std::string overrideScreener;
  Category overrideCategory;
  bool operator==(const Override &) const = default;
};

struct PolicyRule {
  Rule ruleOf;
  bool ruleFinal = false;
  bool operator==(const PolicyRule &) const = default;
};

struct Policy {
  std::vector<std::string> policyExtends;
  std::vector<PolicyRule> policyRules;
  std::vector<Override> policyOverrides;
  bool operator==(const Policy &) const = default;
};

// ---- Screeners --------------------------------------------------------------------------

using CategoryPatterns = std::map<Category, std::vector<std::string>>;
using CategoryTexts = std::map<Category, std::string>;

// Scores a category 1 when one of its patterns occurs in the conversation.
struct PatternsSpec {
  CategoryPatterns patterns;
  bool operator==(const PatternsSpec &) const = default;
};

// A classifier model asked to score the conversation.
struct ModelSpec {
  BackendLabel specBackend;
  std::string specModel;
  CategoryTexts specCategories;
  bool specRemote = false;
  std::optional<std::int64_t> specTimeout;
  std::optional<std::int64_t> specLimit;
  OnError specOnError = OnError::RefuseOnError;
  bool operator==(const ModelSpec &) const = default;
};

using ScreenerSpec = std::variant<PatternsSpec, ModelSpec>;

// ---- Scopes, grants and sites -----------------------------------------------------------

// A named set of rights.
struct Scope {
  std::vector<llm::Power> scopeRights;
  std::optional<std::string> scopePolicy;
  bool operator==(const Scope &) const = default;
};

// A site's permission to use one backend within a scope.
struct Grant {
  BackendLabel grantBackend;
  ScopeName grantScope;
  std::optional<llm::ProfileRef> grantAccepted; // what the person accepted
  std::optional<std::string> grantPolicy;       // besides the scope's policy
  bool operator==(const Grant &) const = default;
};

struct Site {
  Origin siteOrigin;
  std::vector<Grant> siteGrants;
  bool siteBlocked = false;
  std::optional<std::string> siteNote;
  bool operator==(const Site &) const = default;
};

// ---- Backends ---------------------------------------------------------------------------

// A configured backend: its name and what it is.
struct BackendSpec {
  BackendLabel specLabel;
  llm::BackendKind specKind;
  bool operator==(const BackendSpec &) const = default;
};

// The backend of a found server: the connection's label and endpoint, unchanged.
BackendSpec serverBackendSpec(const llm::ConnectionSpec &connection);

// ---- Named maps -------------------------------------------------------------------------

// Names are ordered by their UTF-8 bytes (std::string's order), which is code-point order.
using ScreenerMap = std::map<std::string, ScreenerSpec>;
using PolicyMap = std::map<std::string, Policy>;
using ScopeMap = std::map<ScopeName, Scope>;

// ---- The whole configuration -----------------------------------------------------------

// One immutable value, replaced whole; nothing in it is checked here (the whole-configuration
// check judges names, duplicates and ranges). "version" exists only in the JSON object.
struct Config {
  std::optional<std::int64_t> cfgPort;
  std::vector<BackendSpec> cfgBackends;
  ScreenerMap cfgScreeners;
  PolicyMap cfgPolicies;
  ScopeMap cfgScopes;
  std::vector<Site> cfgSites;
  llm::DiscoveryConfig cfgDiscovery;
  std::optional<Unlisted> cfgUnlisted;
  Retention cfgRetention;
  PartialLimits cfgLimits;
  bool cfgLocked = false;
  bool operator==(const Config &) const = default;
};

inline bool equalConfig(const Config &a, const Config &b) { return a == b; }

// Adds, replaces or removes the entry of one name as `change` decides: it is called exactly
// once, with the value held under the name or nothing, and gives the value to hold or nothing.
// The given map is left as it was.
template <class K, class V, class F>
std::map<K, V> alterByName(F &&change, const K &name, const std::map<K, V> &map) {
  std::map<K, V> out = map;
  auto it = out.find(name);
  std::optional<V> next =
      change(it == out.end() ? std::optional<V>() : std::optional<V>(it->second));
  if (it == out.end()) {
    if (next)
      out.emplace(name, std::move(*next));
  } else if (next) {
    it->second = std::move(*next);
  } else {
    out.erase(it);
  }
  return out;
}

// Adds the entry, or replaces the value held under the name.
template <class K, class V>
std::map<K, V> insertByName(const K &name, V value, const std::map<K, V> &map) {
  std::map<K, V> out = map;
  out.insert_or_assign(name, std::move(value));
  return out;
}

// The map of the pairs put in one by one: a name given twice keeps its later value.
template <class K, class V> std::map<K, V> namedMapFrom(std::vector<std::pair<K, V>> pairs) {
  std::map<K, V> out;
  for (auto &[k, v] : pairs)
    out.insert_or_assign(std::move(k), std::move(v));
  return out;
}

// ---- Key words --------------------------------------------------------------------------

inline constexpr std::string_view versionKey = "version";
inline constexpr std::string_view portKey = "port";
inline constexpr std::string_view backendsKey = "backends";
inline constexpr std::string_view screenersKey = "screeners";
inline constexpr std::string_view policiesKey = "policies";
inline constexpr std::string_view scopesKey = "scopes";
inline constexpr std::string_view sitesKey = "sites";
inline constexpr std::string_view discoveryKey = "discovery";
inline constexpr std::string_view unlistedSitesKey = "unlistedSites";
inline constexpr std::string_view retentionKey = "retention";
inline constexpr std::string_view limitsKey = "limits";
inline constexpr std::string_view lockedKey = "locked";

// The configuration object's keys, in this order and no others.
inline constexpr std::array<std::string_view, 12> configKeys = {
    versionKey, portKey,      backendsKey,      screenersKey, policiesKey, scopesKey,
    sitesKey,   discoveryKey, unlistedSitesKey, retentionKey, limitsKey,   lockedKey};

// The version this gateway reads, and the refusal of any other.
inline constexpr std::int64_t configVersion = 1;
std::string versionRefusal(std::int64_t version);

inline constexpr std::string_view rightsKey = "rights";

inline constexpr std::string_view extendsKey = "extends";
inline constexpr std::string_view rulesKey = "rules";
inline constexpr std::string_view overridesKey = "overrides";
inline constexpr std::string_view screenerKey = "screener";
inline constexpr std::string_view categoryKey = "category";
inline constexpr std::string_view thresholdKey = "threshold";
inline constexpr std::string_view actionKey = "action";
inline constexpr std::string_view finalKey = "final";

inline constexpr std::string_view originKey = "origin";
inline constexpr std::string_view grantsKey = "grants";
inline constexpr std::string_view blockedKey = "blocked";
inline constexpr std::string_view noteKey = "note";
inline constexpr std::string_view backendKey = "backend";
inline constexpr std::string_view scopeKey = "scope";
inline constexpr std::string_view acceptsKey = "accepts";
inline constexpr std::string_view policyKey = "policy";

inline constexpr std::string_view labelKey = "label";

// A screener object's keys and its two kind words ("model" is both).
inline constexpr std::string_view kindKey = "kind";
inline constexpr std::string_view modelKey = "model";
inline constexpr std::string_view categoriesKey = "categories";
inline constexpr std::string_view remoteKey = "remote";
inline constexpr std::string_view timeoutKey = "timeout";
inline constexpr std::string_view limitKey = "limit";
inline constexpr std::string_view onErrorKey = "onError";
inline constexpr std::string_view patternsKind = "patterns";
inline constexpr std::string_view modelKind = "model";

// ---- Equality ---------------------------------------------------------------------------

inline bool equalOverride(const Override &a, const Override &b) { return a == b; }
inline bool equalPolicyRule(const PolicyRule &a, const PolicyRule &b) { return a == b; }
inline bool equalPolicy(const Policy &a, const Policy &b) { return a == b; }
inline bool equalScreenerSpec(const ScreenerSpec &a, const ScreenerSpec &b) { return a == b; }
inline bool equalCategoryPatterns(const CategoryPatterns &a, const CategoryPatterns &b) {
  return a == b;
}
inline bool equalCategoryTexts(const CategoryTexts &a, const CategoryTexts &b) { return a == b; }
inline bool equalScreenerMap(const ScreenerMap &a, const ScreenerMap &b) { return a == b; }
inline bool equalPolicyMap(const PolicyMap &a, const PolicyMap &b) { return a == b; }
inline bool equalScope(const Scope &a, const Scope &b) { return a == b; }
inline bool equalScopeMap(const ScopeMap &a, const ScopeMap &b) { return a == b; }
inline bool equalGrant(const Grant &a, const Grant &b) { return a == b; }
inline bool equalSite(const Site &a, const Site &b) { return a == b; }
inline bool equalBackendSpec(const BackendSpec &a, const BackendSpec &b) { return a == b; }

// ---- Debugging text forms ---------------------------------------------------------------

// A record is "Name {field = value, ...}", a positional constructor "Name a b" with its
// arguments at precedence 11, a name type its quoted text, a map "fromList [(k,v),...]" in
// key order; `llm::show` gives the value alone and the list of values.
void showsPrec(std::string &out, int prec, const BackendLabel &label);
void showsPrec(std::string &out, int prec, const ScopeName &name);
void PrintTo(const BackendLabel &label, std::ostream *os);
void PrintTo(const ScopeName &name, std::ostream *os);

template <class K, class V> void showsPrec(std::string &out, int prec, const std::map<K, V> &m) {
  using llm::showsPrec;
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "fromList [";
  bool first = true;
  for (const auto &[key, value] : m) {
    if (!first)
      out += ',';
    first = false;
    out += '(';
    showsPrec(out, 0, key);
    out += ',';
    showsPrec(out, 0, value);
    out += ')';
  }
  out += "]";
  if (paren)
    out += ')';
}

BOOST_DESCRIBE_ENUM(Unlisted, AskUnlisted, RefuseUnlisted)
BOOST_DESCRIBE_ENUM(OnError, RefuseOnError, PassOnError)
MV_SHOW_CONSTRUCTOR(Override, (overrideScreener, overrideCategory))
MV_SHOW_RECORD(PolicyRule, (ruleOf, ruleFinal))
MV_SHOW_RECORD(Policy, (policyExtends, policyRules, policyOverrides))
MV_SHOW_RECORD(Scope, (scopeRights, scopePolicy))
MV_SHOW_RECORD(Grant, (grantBackend, grantScope, grantAccepted, grantPolicy))
MV_SHOW_RECORD(Site, (siteOrigin, siteGrants, siteBlocked, siteNote))
MV_SHOW_RECORD(BackendSpec, (specLabel, specKind))
MV_SHOW_CONSTRUCTOR(PatternsSpec, (patterns))
MV_SHOW_RECORD(ModelSpec, (specBackend, specModel, specCategories, specRemote, specTimeout,
                           specLimit, specOnError))

// The limits as set: durations in seconds with an "s", counts plain.
void showsPrec(std::string &out, int prec, const PartialLimits &limits);
void showsPrec(std::string &out, int prec, const Config &config);
void PrintTo(const Config &config, std::ostream *os);

} // namespace gateway
