#pragma once

// The configuration's JSON values and compact texts, the configuration file's indented
// layout, and the indented layouts of backends and sites shown to a person. Everything here
// is a pure function of its arguments.

#include "Gateway/Config/Shape.hpp"
#include "Json.hpp"

#include <array>
#include <compare>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// ---- The two choices --------------------------------------------------------------------

llm::Json unlistedToJson(Unlisted value);
llm::Json onErrorToJson(OnError value);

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

// ---- The records' JSON values and compact texts ------------------------------------------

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
std::string screenerSpecToEncoding(const ScreenerSpec &value);
llm::Json screenerSpecsToJson(const std::vector<ScreenerSpec> &values);
std::string screenerSpecsToEncoding(const std::vector<ScreenerSpec> &values);
inline bool omitScreenerSpec(const ScreenerSpec &) { return false; }

// "rights" only when there is one, "policy" only when named; the empty scope is {}.
llm::Json scopeToJson(const Scope &value);
std::string scopeToEncoding(const Scope &value);
llm::Json scopesToJson(const std::vector<Scope> &values);
std::string scopesToEncoding(const std::vector<Scope> &values);
inline bool omitScope(const Scope &) { return false; }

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

// ---- The configuration file -----------------------------------------------------------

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

} // namespace gateway
