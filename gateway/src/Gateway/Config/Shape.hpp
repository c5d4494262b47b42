#pragma once

// The configuration's records, their key words, their JSON values and texts, their equality,
// their debugging text forms, the two choices and the change of one entry of a named map.
// Everything here is a pure function of its arguments.

#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Retention.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Policy.hpp"
#include "Json.hpp"
#include "Llm/Backend.hpp"
#include "Llm/Discover/Discovery.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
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
llm::Json unlistedToJson(Unlisted value);
llm::Json onErrorToJson(OnError value);

// The choices in order (position 0 first). The failures are program errors, which no input
// reaches: they throw std::logic_error.
template <class E> E firstValue();
template <class E> E lastValue();
template <class E> E valueAt(std::int64_t position); // throws outside 0 and 1
template <> Unlisted firstValue<Unlisted>();
template <> Unlisted lastValue<Unlisted>();
template <> Unlisted valueAt<Unlisted>(std::int64_t position);
template <> OnError firstValue<OnError>();
template <> OnError lastValue<OnError>();
template <> OnError valueAt<OnError>(std::int64_t position);
std::int64_t positionOf(Unlisted value);
std::int64_t positionOf(OnError value);
Unlisted nextValue(Unlisted value); // throws for the last
OnError nextValue(OnError value);
Unlisted previousValue(Unlisted value); // throws for the first
OnError previousValue(OnError value);
std::vector<Unlisted> valuesFrom(Unlisted from);
std::vector<OnError> valuesFrom(OnError from);
std::vector<Unlisted> valuesFromTo(Unlisted from, Unlisted to);
std::vector<OnError> valuesFromTo(OnError from, OnError to);
// Stepped listings; a step of zero that would never end throws instead.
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

// claude, codex, agy and the local ollama server, in this order; none has a context size.
const std::vector<BackendSpec> &builtInBackends();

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

// ---- JSON values and texts --------------------------------------------------------------

// One array of the values, in list order, each unchanged.
llm::Json listToJsonArray(std::vector<llm::Json> values);

// The end of every list text's run of further elements: appends nothing.
inline void emptyEncoding(std::string &) {}

llm::Json overrideToJson(const Override &value);
llm::Json overridesToJson(const std::vector<Override> &values);
llm::Json policyRuleToJson(const PolicyRule &value);
llm::Json policyRulesToJson(const std::vector<PolicyRule> &values);
llm::Json policyToJson(const Policy &value);
llm::Json policiesToJson(const std::vector<Policy> &values);

// Compact texts: members in ascending key order, no white space; a list is "[]" or
// "[" a "," b "]".
std::string overrideToEncoding(const Override &value);
std::string overridesToEncoding(const std::vector<Override> &values);
std::string policyRuleToEncoding(const PolicyRule &value);
std::string policyRulesToEncoding(const std::vector<PolicyRule> &values);
std::string policyToEncoding(const Policy &value);
std::string policiesToEncoding(const std::vector<Policy> &values);

// Whether an absent field of the type may be left out of an enclosing object: never.
inline bool overrideMayBeOmitted(const Override &) { return false; }
inline bool policyRuleMayBeOmitted(const PolicyRule &) { return false; }
inline bool omitPolicy(const Policy &) { return false; }

llm::Json screenerSpecToJson(const ScreenerSpec &value);

// "rights" only when there is one, "policy" only when named; the empty scope is {}.
llm::Json scopeToJson(const Scope &value);

llm::Json grantToJson(const Grant &value);
llm::Json grantsToJson(const std::vector<Grant> &values);
std::string grantToEncoding(const Grant &value);
std::string grantsToEncoding(const std::vector<Grant> &values);
inline bool grantMayBeOmitted(const Grant &) { return false; }

llm::Json siteToJson(const Site &value);
llm::Json sitesToJson(const std::vector<Site> &values);
std::string siteToEncoding(const Site &value);
std::string sitesToEncoding(const std::vector<Site> &values);
inline bool siteMayBeOmitted(const Site &) { return false; }

// One flat object: "label" beside the kind's members ("cli", or "protocol", "url" and the
// endpoint's "credential", "model" and "context" when set).
llm::Json backendSpecToJson(const BackendSpec &value);
llm::Json backendsToJson(const std::vector<BackendSpec> &values);
std::string backendSpecToEncoding(const BackendSpec &value);
std::string backendsToEncoding(const std::vector<BackendSpec> &values);
inline bool backendSpecMayBeOmitted(const BackendSpec &) { return false; }

// The writer of a whole list of backends taken as one value.
struct BackendListWriter {
  llm::Json (*value)(const std::vector<BackendSpec> &);
  std::string (*text)(const std::vector<BackendSpec> &);
  bool (*mayBeOmitted)(const std::vector<BackendSpec> &);
};
const BackendListWriter &backendListWriter();

// The configuration's JSON value: "version" 1, "backends", "scopes" and "sites" always; every
// other key only when it holds something other than what the reader takes for it missing.
llm::Json configToJson(const Config &config);

// ---- Indented JSON ----------------------------------------------------------------------

// The configuration file's order; "limits" and "locked" are not in it.
inline constexpr std::array<std::string_view, 56> configKeyOrder = {
    "version",    "port",    "unlistedSites", "retention", "backends", "discovery", "screeners",
    "policies",   "scopes",  "sites",         "label",     "protocol", "url",       "credential",
    "model",      "kind",    "backend",       "remote",    "timeout",  "limit",     "onError",
    "categories", "extends", "rules",         "overrides", "screener", "category",  "threshold",
    "action",     "final",   "origin",        "grants",    "blocked",  "note",      "scope",
    "accepts",    "rights",  "tool",          "in",        "policy",   "checks",    "probes",
    "disable",    "host",    "ports",         "path",      "insecure", "program",   "args",
    "cli",        "profile", "power",         "check",     "offer",    "after",     "then"};

// The configuration file's bytes: every object's listed keys first, in list order, the others
// after them in code-point order, at every depth; two spaces a level and a final line feed.
std::string encodeConfigPretty(const Config &config);

// ---- Reading ----------------------------------------------------------------------------

// Every reader checks the object, then its keys against a fixed list before any value is
// read, then reads the keys in a fixed order; an optional key that is absent or null takes
// its default. The first fault is the only one, with its place in the document.

llm::JsonResult<Site> parseSite(const llm::JsonCursor &value);
llm::JsonResult<std::vector<Site>> parseSiteList(const llm::JsonCursor &value);
llm::JsonResult<Grant> parseGrant(const llm::JsonCursor &value);
llm::JsonResult<std::vector<Grant>> parseGrantList(const llm::JsonCursor &value);
llm::JsonResult<Scope> parseScope(const llm::JsonCursor &value);

// The form follows the presence of "cli": {label, cli} or {label, protocol, url, credential,
// model}. "context" is in neither, so no entry read here has a context size.
llm::JsonResult<BackendSpec> parseBackendSpec(const llm::JsonCursor &value);
// The elements of an array from `first` on, each at the array's place and its index; the
// caller has checked that the value is an array.
llm::JsonResult<std::vector<BackendSpec>> parseBackendElements(const llm::JsonCursor &array,
                                                               const llm::JsonArray &elements,
                                                               std::size_t first = 0);
llm::JsonResult<std::vector<BackendSpec>> parseBackends(const llm::JsonCursor &value);

// "kind" is read first: "patterns" {kind, categories} or "model" {kind, backend, model,
// categories, remote, timeout, limit, onError}.
llm::JsonResult<ScreenerSpec> parseScreenerSpec(const llm::JsonCursor &value);

// The words, tried and named in their order (labels "what is done with an unlisted site" and
// "what a screener's failure does").
llm::JsonResult<Unlisted> parseUnlisted(const llm::JsonCursor &value);
llm::JsonResult<OnError> parseOnError(const llm::JsonCursor &value);
llm::JsonResult<std::vector<Unlisted>> parseUnlisteds(const llm::JsonCursor &value);
llm::JsonResult<std::vector<OnError>> parseOnErrors(const llm::JsonCursor &value);

llm::JsonResult<Policy> parsePolicy(const llm::JsonCursor &value);
llm::JsonResult<PolicyRule> parsePolicyRule(const llm::JsonCursor &value);
llm::JsonResult<std::vector<PolicyRule>> parsePolicyRules(const llm::JsonCursor &value);
llm::JsonResult<Override> parseOverride(const llm::JsonCursor &value);
llm::JsonResult<std::vector<Override>> parseOverrides(const llm::JsonCursor &value);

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

// =========================================================================================
// The built-in configuration, the words' and records' compact texts, the document reader,
// lookups and edits, the whole configuration's text form, and the indented layouts of
// backends and sites shown to a person.
// =========================================================================================

// ---- Built-in configuration -------------------------------------------------------------

// The origin of the product's own web page: https, no port, no path. The built-in site.
inline constexpr std::string_view productWebOrigin = "https://marrowvane.app";

inline constexpr std::string_view everythingScope = "everything";
inline constexpr std::string_view strictScope = "strict";
inline constexpr std::string_view openPolicy = "open";
inline constexpr std::string_view builtInNote = "built-in default";

// The configuration in force when there is no file: the built-in backends, the policy
// "open" (no rules), the scopes "everything" and "strict", and the product's site granted
// every built-in backend. The grants carry no accepted profile, so the site's first request
// is put to the person rather than running an agent with every power unasked. Made once, on
// first use, by whichever thread comes first.
const Config &builtInConfig();

// The built-in site's grant of one backend: "everything" for a command-line agent,
// "strict" for a server; nothing accepted, no policy of its own.
Grant builtInGrant(const BackendLabel &label, const llm::BackendKind &kind);

// Every tool, in tool order, anywhere.
std::vector<llm::Power> everythingRights();

// ---- The two word sets as JSON ----------------------------------------------------------

// The words' compact texts; "refuse" is one text for both sets.
inline constexpr std::string_view askEncoding = "\"ask\"";
inline constexpr std::string_view refuseEncoding = "\"refuse\"";
inline constexpr std::string_view passEncoding = "\"pass\"";

std::string_view unlistedToEncoding(Unlisted value);
llm::Json unlistedsToJson(const std::vector<Unlisted> &values);
std::string unlistedsToEncoding(const std::vector<Unlisted> &values);
inline bool omitUnlisted(Unlisted) { return false; }

std::string_view onErrorToEncoding(OnError value);
llm::Json onErrorsToJson(const std::vector<OnError> &values);
std::string onErrorsToEncoding(const std::vector<OnError> &values);
inline bool omitOnError(OnError) { return false; }

inline bool equalUnlisted(Unlisted a, Unlisted b) { return a == b; }

// ---- Compact texts of screeners and scopes ----------------------------------------------

std::string screenerSpecToEncoding(const ScreenerSpec &value);
llm::Json screenerSpecsToJson(const std::vector<ScreenerSpec> &values);
std::string screenerSpecsToEncoding(const std::vector<ScreenerSpec> &values);
inline bool omitScreenerSpec(const ScreenerSpec &) { return false; }

std::string scopeToEncoding(const Scope &value);
llm::Json scopesToJson(const std::vector<Scope> &values);
std::string scopesToEncoding(const std::vector<Scope> &values);
inline bool omitScope(const Scope &) { return false; }

// ---- The configuration document --------------------------------------------------------

// The configuration document at its place: its form only, version 1, twelve keys; an absent
// or null "backends" is the built-in backends, every other absent section is empty. What the
// values mean is the whole-configuration check's affair.
llm::JsonResult<Config> parseConfig(const llm::JsonCursor &value);

// ---- Lookups and edits ------------------------------------------------------------------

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

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (a fraction is dropped).
std::string isoTimeText(std::chrono::system_clock::time_point time);

// ---- Text forms -------------------------------------------------------------------------

// The limits as set: durations in seconds with an "s", counts plain.
void showsPrec(std::string &out, int prec, const PartialLimits &limits);
void showsPrec(std::string &out, int prec, const Config &config);
void PrintTo(const Config &config, std::ostream *os);

// Each form at a precedence followed by `rest`; at precedence 0; a list; the form alone.
std::string showConfig(int prec, const Config &config, std::string_view rest = {});
std::string showsConfig(const Config &config, std::string_view rest = {});
std::string showConfigList(const std::vector<Config> &configs, std::string_view rest = {});
std::string showConfigText(const Config &config);
std::string showSite(int prec, const Site &site, std::string_view rest = {});
std::string showsSite(const Site &site, std::string_view rest = {});
std::string showSiteList(const std::vector<Site> &sites, std::string_view rest = {});
std::string showSiteText(const Site &site);
std::string showBackendSpec(int prec, const BackendSpec &spec, std::string_view rest = {});
std::string showsBackendSpec(const BackendSpec &spec, std::string_view rest = {});
std::string showBackendSpecList(const std::vector<BackendSpec> &specs, std::string_view rest = {});
std::string showBackendSpecText(const BackendSpec &spec);

// ---- Indented JSON shown to a person ----------------------------------------------------

inline constexpr std::array<std::string_view, 5> backendKeyOrder = {
    labelKey, llm::protocolKey, llm::urlKey, llm::credentialKey, llm::modelKey};
// "backend" and "scope" lead each grant.
inline constexpr std::array<std::string_view, 6> siteKeyOrder = {originKey, grantsKey,  blockedKey,
                                                                 noteKey,   backendKey, scopeKey};

// A key's place under a key list: listed keys by their position, every other key after them
// and equal to each other.
std::weak_ordering compareByKeyOrder(std::span<const std::string_view> order, std::string_view a,
                                     std::string_view b);
std::weak_ordering compareBackendKeys(std::string_view a, std::string_view b);
std::weak_ordering compareSiteKeys(std::string_view a, std::string_view b);

// Two spaces a level, the list's keys first, a final line feed.
std::string encodeBackendsPretty(const std::vector<BackendSpec> &backends);
std::string encodeSitePretty(const Site &site);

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
