/*
 * Turns a JSON configuration document into the gateway's config records, one reader per record,
 * without judging what the values mean. parseConfig is the root: it checks the key set and the
 * version, then hands each section's cursor to that section's reader, which goes down to single
 * elements. The private helpers supply the shared shapes: flags, optional and required texts,
 * lists, named maps and key-checked records. MV_TRY leaves a reader at its first fault, so the
 * order of statements decides which fault a user sees. No state passes between readers other than
 * the cursor, which also carries the place a fault is reported at.
 */
#include "Gateway/Config/Read.hpp"

#include "Gateway/Config/Builtin.hpp"
#include "Llm/Json.hpp"
#include "Support/Try.hpp"

namespace gateway {

using llm::JsonCursor;
using llm::JsonObject;
using llm::JsonResult;

namespace {

// An optional flag: absent or null is false.
[[nodiscard]] JsonResult<bool> readFlag(const JsonCursor &object, std::string_view key) {
  return llm::readOptional(object, key, false, llm::readBool);
}

// An optional key through its reader: absent or null is nothing.
[[nodiscard]] JsonResult<std::optional<std::string>> readOptionalText(const JsonCursor &object,
                                                                      std::string_view key) {
  return llm::readOptionalMember(object, key, llm::readText);
}

// Absence is a fault here, unlike in readOptionalText. The text is read through the member's own
// cursor, so a value of the wrong type is reported at the member and not at the object around it.
[[nodiscard]] JsonResult<std::string> readRequiredText(const JsonCursor &object,
                                                       std::string_view key) {
  MV_TRY(k, llm::requiredKey(object, key));
  return llm::readText(*k);
}

// The element reader is a plain function pointer, so callers name T and can pass any free function
// of that signature. One bad element fails the whole list; a partial list is not returned.
template <class T>
[[nodiscard]] JsonResult<std::vector<T>> readListOf(const JsonCursor &value,
                                                    JsonResult<T> (*element)(const JsonCursor &)) {
  return llm::readList<T>(value, element);
}

// An optional list: absent or null is the empty list.
template <class T>
[[nodiscard]] JsonResult<std::vector<T>>
readOptionalList(const JsonCursor &object, std::string_view key,
                 JsonResult<T> (*element)(const JsonCursor &)) {
  // The lambda captures the element reader by reference, which holds because the call is over
  // before this function returns.
  return llm::readOptional(object, key, std::vector<T>(),
                           [&](const JsonCursor &c) { return readListOf(c, element); });
}

// An object whose member names are names ("Map ~Text"), each value read in name order.
template <class K, class V, class F>
[[nodiscard]] JsonResult<std::map<K, V>> readNamedMap(const JsonCursor &value, F &&read) {
  MV_TRY(obj, llm::readObject(value, "Map ~Text"));
  std::map<K, V> out;
  // Members are walked in name order, not in the order they were written. If scopes "b" and "a"
  // are both faulty and "b" is written first, the fault in "a" is still the one reported.
  for (const auto &[name, member] : **obj) {
    MV_TRY(v, read(value.at(name, member)));
    // Names arrive ascending, so the end is the right hint for each insertion. The hint affects
    // speed alone: the map would still be correct if K ordered its names differently.
    out.emplace_hint(out.end(), K{name}, std::move(*v));
  }
  return out;
}

// The object check, then the allowed keys.
[[nodiscard]] JsonResult<const JsonObject *>
readRecord(const JsonCursor &value, std::string_view label, std::string_view keysLabel,
           std::initializer_list<std::string_view> keys) {
  // The object check has to come first, since a key check makes sense only on an object. The two
  // labels serve the two sentences: the bare noun for a value of the wrong shape, the noun with
  // its article for a stray key. The pointer returned is not owning; the readers below use the
  // call for its checks and read members through the cursor.
  MV_TRY(obj, llm::readObject(value, label));
  MV_TRY(allowed, llm::onlyKeys(keysLabel, keys, value));
  return *obj;
}

} // namespace

JsonResult<Site> parseSite(const JsonCursor &value) {
  // A misspelt origin key is therefore refused as a stray key, before the origin is found to be
  // missing. A new member of a record must be added to this list as well as read below, or
  // documents using it are refused.
  MV_TRY(obj, readRecord(value, "site", "a site", {originKey, grantsKey, blockedKey, noteKey}));
  MV_TRY(originAt, llm::requiredKey(value, originKey));
  MV_TRY(origin, parseOriginValue(*originAt));
  MV_TRY(grants, readOptionalList<Grant>(value, grantsKey, parseGrant));
  MV_TRY(blocked, readFlag(value, blockedKey));
  MV_TRY(note, readOptionalText(value, noteKey));
  return Site{std::move(*origin), std::move(*grants), *blocked, std::move(*note)};
}

JsonResult<std::vector<Site>> parseSiteList(const JsonCursor &value) {
  return readListOf<Site>(value, parseSite);
}

// Backend and scope are required and are wrapped in their own types, so the two texts cannot be
// swapped unnoticed. Whether a backend or scope of that name exists is not looked up here.
JsonResult<Grant> parseGrant(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "grant", "a grant", {backendKey, scopeKey, acceptsKey, policyKey}));
  MV_TRY(backend, readRequiredText(value, backendKey));
  MV_TRY(scope, readRequiredText(value, scopeKey));
  MV_TRY(accepted, llm::readOptionalMember(value, acceptsKey, llm::parseProfileRef));
  MV_TRY(policy, readOptionalText(value, policyKey));
  return Grant{BackendLabel{std::move(*backend)}, ScopeName{std::move(*scope)},
               std::move(*accepted), std::move(*policy)};
}

JsonResult<std::vector<Grant>> parseGrantList(const JsonCursor &value) {
  return readListOf<Grant>(value, parseGrant);
}

JsonResult<Scope> parseScope(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "scope", "a scope", {rightsKey, policyKey}));
  // Absent rights become an empty list, while an absent policy stays nothing, which scopeRules
  // treats as no rules.
  MV_TRY(rights,
         llm::readOptional(value, rightsKey, std::vector<llm::Power>(), llm::parsePowerList));
  MV_TRY(policy, readOptionalText(value, policyKey));
  return Scope{std::move(*rights), std::move(*policy)};
}

JsonResult<BackendSpec> parseBackendSpec(const JsonCursor &value) {
  MV_TRY(obj, llm::readObject(value, "backend"));
  // Presence alone chooses the form, so "cli": null still selects the CLI form. An entry with both
  // cli and a URL is then refused for the extra key instead of one of them being ignored.
  if ((*obj)->contains(llm::cliKey)) {
    MV_TRY(allowed, llm::onlyKeys("a CLI backend", {labelKey, llm::cliKey}, value));
  } else {
    MV_TRY(allowed, llm::onlyKeys("a backend",
                                  {labelKey, llm::protocolKey, llm::urlKey, llm::credentialKey,
                                   llm::modelKey},
                                  value));
  }
  MV_TRY(label, readRequiredText(value, labelKey));
  // The kind is read from the same object as the label, so the key lists above must admit the
  // members it needs.
  MV_TRY(kind, llm::backendKindFromJson(value));
  return BackendSpec{BackendLabel{std::move(*label)}, std::move(*kind)};
}

JsonResult<std::vector<BackendSpec>>
parseBackendElements(const JsonCursor &array, const llm::JsonArray &elements, std::size_t first) {
  std::vector<BackendSpec> out;
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Elements are indexed from 0, but their places are counted from first. With first = 2,
    // elements[0] is reported as index 2 of the array, so the elements passed in must begin with
    // the one standing at that index.
    MV_TRY(spec, parseBackendSpec(array.at(first + i, elements[i])));
    out.push_back(std::move(*spec));
  }
  return out;
}

JsonResult<std::vector<BackendSpec>> parseBackends(const JsonCursor &value) {
  MV_TRY(array, llm::readArray(value));
  return parseBackendElements(value, **array);
}

namespace {

[[nodiscard]] JsonResult<std::optional<std::int64_t>> readOptionalInt(const JsonCursor &object,
                                                                      std::string_view key) {
  return llm::readOptionalMember(object, key, llm::readInt64);
}

// Each category maps to a list of texts, taken as written. The kind key stays in the allowed list
// because the object still holds it, although parseScreenerSpec has already read it.
[[nodiscard]] JsonResult<ScreenerSpec> parsePatternsSpec(const JsonCursor &value) {
  MV_TRY(allowed, llm::onlyKeys("a patterns screener", {kindKey, categoriesKey}, value));
  MV_TRY(at, llm::requiredKey(value, categoriesKey));
  MV_TRY(categories, readNamedMap<Category, std::vector<std::string>>(*at, [](const JsonCursor &c) {
           return readListOf<std::string>(c, llm::readText);
         }));
  return ScreenerSpec{PatternsSpec{std::move(*categories)}};
}

// Here each category maps to one text, where a patterns screener has a list. Absent timeout and
// limit stay nothing, so a later stage can tell them from a stated number.
[[nodiscard]] JsonResult<ScreenerSpec> parseModelSpec(const JsonCursor &value) {
  MV_TRY(allowed, llm::onlyKeys("a model screener",
                                {kindKey, backendKey, modelKey, categoriesKey, remoteKey,
                                 timeoutKey, limitKey, onErrorKey},
                                value));
  MV_TRY(backend, readRequiredText(value, backendKey));
  MV_TRY(model, readRequiredText(value, modelKey));
  MV_TRY(at, llm::requiredKey(value, categoriesKey));
  MV_TRY(categories, readNamedMap<Category, std::string>(*at, llm::readText));
  MV_TRY(remote, readFlag(value, remoteKey));
  MV_TRY(timeout, readOptionalInt(value, timeoutKey));
  MV_TRY(limit, readOptionalInt(value, limitKey));
  // With no word given, a failing screener refuses; any other behaviour has to be asked for.
  MV_TRY(onError, llm::readOptional(value, onErrorKey, OnError::RefuseOnError, parseOnError));
  return ScreenerSpec{ModelSpec{BackendLabel{std::move(*backend)}, std::move(*model),
                                std::move(*categories), *remote, *timeout, *limit, *onError}};
}

} // namespace

JsonResult<ScreenerSpec> parseScreenerSpec(const JsonCursor &value) {
  MV_TRY(obj, llm::readObject(value, "screener"));
  // The kind is read before the keys are checked because the allowed keys depend on it. A screener
  // of unknown kind is thus refused for its kind, whatever other members it has.
  MV_TRY(kind, readRequiredText(value, kindKey));
  if (*kind == patternsKind)
    return parsePatternsSpec(value);
  if (*kind == modelKind)
    return parseModelSpec(value);
  // The fault is placed at the screener, not at its kind member. The sentence lists the kinds by
  // hand, so a new branch above needs its word added here.
  return std::unexpected(value.fail("a screener of kind " + llm::quotedText(*kind) +
                                    " is not one this gateway has; it has patterns and model"));
}

JsonResult<Unlisted> parseUnlisted(const JsonCursor &value) {
  // The list is built on the first call and kept. It runs from the first value to the last, so a
  // value added between them is accepted as soon as unlistedWord has a word for it.
  static const auto values = valuesFromTo(firstValue<Unlisted>(), lastValue<Unlisted>());
  return llm::enumFromJson("what is done with an unlisted site", values, unlistedWord, value);
}

JsonResult<OnError> parseOnError(const JsonCursor &value) {
  static const auto values = valuesFromTo(firstValue<OnError>(), lastValue<OnError>());
  return llm::enumFromJson("what a screener's failure does", values, onErrorWord, value);
}

JsonResult<std::vector<Unlisted>> parseUnlisteds(const JsonCursor &value) {
  return readListOf<Unlisted>(value, parseUnlisted);
}

JsonResult<std::vector<OnError>> parseOnErrors(const JsonCursor &value) {
  return readListOf<OnError>(value, parseOnError);
}

// The extended names are only read, not followed: loops, missing policies and overrides that match
// nothing come to light in effectiveRules.
JsonResult<Policy> parsePolicy(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "policy", "a policy", {extendsKey, rulesKey, overridesKey}));
  MV_TRY(extends, readOptionalList<std::string>(value, extendsKey, llm::readText));
  MV_TRY(rules, readOptionalList<PolicyRule>(value, rulesKey, parsePolicyRule));
  MV_TRY(overrides, readOptionalList<Override>(value, overridesKey, parseOverride));
  return Policy{std::move(*extends), std::move(*rules), std::move(*overrides)};
}

JsonResult<PolicyRule> parsePolicyRule(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "rule", "a rule",
                         {screenerKey, categoryKey, thresholdKey, actionKey, finalKey}));
  MV_TRY(screener, readRequiredText(value, screenerKey));
  MV_TRY(category, readRequiredText(value, categoryKey));
  // Threshold and action are both required, so a rule cannot rest on a silent default. When both
  // are faulty, the threshold's fault is the one reported.
  MV_TRY(thresholdAt, llm::requiredKey(value, thresholdKey));
  MV_TRY(threshold, parseScore(*thresholdAt));
  MV_TRY(actionAt, llm::requiredKey(value, actionKey));
  MV_TRY(action, parseAction(*actionAt));
  MV_TRY(final, readFlag(value, finalKey));
  // The final flag sits beside the Rule and not in it: it matters while policies are combined,
  // where a final rule may not be overridden.
  return PolicyRule{Rule{std::move(*screener), Category{std::move(*category)}, *threshold, *action},
                    *final};
}

JsonResult<std::vector<PolicyRule>> parsePolicyRules(const JsonCursor &value) {
  return readListOf<PolicyRule>(value, parsePolicyRule);
}

// An override names a rule by screener and category alone, with no threshold or action, so it can
// match several inherited rules at once.
JsonResult<Override> parseOverride(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "override", "an override", {screenerKey, categoryKey}));
  MV_TRY(screener, readRequiredText(value, screenerKey));
  MV_TRY(category, readRequiredText(value, categoryKey));
  return Override{std::move(*screener), Category{std::move(*category)}};
}

JsonResult<std::vector<Override>> parseOverrides(const JsonCursor &value) {
  return readListOf<Override>(value, parseOverride);
}

// ---- The configuration document --------------------------------------------------------

JsonResult<Config> parseConfig(const JsonCursor &value) {
  MV_TRY(obj, llm::readObject(value, "configuration"));
  // Keys are checked before the version, so a document of another version that also has an unknown
  // key is refused for the key.
  MV_TRY(keys, llm::onlyKeys("the configuration", configKeys, value));
  MV_TRY(versionAt, llm::requiredKey(value, versionKey));
  MV_TRY(version, llm::readInt64(*versionAt));
  if (*version != configVersion)
    return std::unexpected(value.fail(versionRefusal(*version)));

  MV_TRY(port, readOptionalInt(value, portKey));
  // Absent or null gives the built-in backends, but an empty array is read as written and gives
  // none.
  MV_TRY(backends, llm::readOptional(value, backendsKey, builtInBackends(), parseBackends));
  // The lambda fixes the key and value types of the map, which readOptional could not choose for
  // the template by itself.
  MV_TRY(screeners, llm::readOptional(value, screenersKey, ScreenerMap(), [](const JsonCursor &c) {
           return readNamedMap<std::string, ScreenerSpec>(c, parseScreenerSpec);
         }));
  MV_TRY(policies, llm::readOptional(value, policiesKey, PolicyMap(), [](const JsonCursor &c) {
           return readNamedMap<std::string, Policy>(c, parsePolicy);
         }));
  MV_TRY(scopes, llm::readOptional(value, scopesKey, ScopeMap(), [](const JsonCursor &c) {
           return readNamedMap<ScopeName, Scope>(c, parseScope);
         }));
  MV_TRY(sites, llm::readOptional(value, sitesKey, std::vector<Site>(), parseSiteList));
  MV_TRY(discovery, llm::readOptional(value, discoveryKey, llm::emptyDiscoveryConfig,
                                      llm::parseDiscoveryConfig));
  // Kept optional instead of defaulted, so that an unstated choice stays distinct from a stated
  // one. The port is treated the same way.
  MV_TRY(unlisted, llm::readOptionalMember(value, unlistedSitesKey, parseUnlisted));
  // parseRetention accepts rules that checkRetention would refuse, such as a negative number of
  // days, so a Config returned from here still needs that check.
  MV_TRY(retention, llm::readOptional(value, retentionKey, Retention(), parseRetention));
  MV_TRY(limits, llm::readOptional(value, limitsKey, PartialLimits(), parsePartialLimits));
  MV_TRY(locked, readFlag(value, lockedKey));
  // The initialisers are positional and must follow the order of Config's fields.
  return Config{*port,
                std::move(*backends),
                std::move(*screeners),
                std::move(*policies),
                std::move(*scopes),
                std::move(*sites),
                std::move(*discovery),
                *unlisted,
                std::move(*retention),
                *limits,
                *locked};
}

} // namespace gateway
