/*
 * Writes the configuration and its parts as JSON, either as a Json value, as compact text or as
 * indented text. Each record has one function that builds its value, and its compact and indented
 * texts are written from that value, so the forms agree on which members appear. Lists of records
 * are encoded element by element through listText. Members that hold their default are mostly left
 * out, so a reader has to supply the same defaults. Only the two choices have ready-made compact
 * texts that bypass the Json value.
 */
#include "Gateway/Config/Write.hpp"

#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"

#include <algorithm>

namespace gateway {

using llm::Json;
using llm::JsonArray;
using llm::JsonObject;

namespace {

// The compact text of a list: "[]", or "[" the first element, each further one after a
// comma, "]"; each element's text appended in turn, with no array value of the whole list.
template <class T, class F> std::string listText(const std::vector<T> &values, F &&append) {
  // Needed before front() below, which is undefined on an empty vector.
  if (values.empty())
    return "[]";
  std::string out = "[";
  append(out, values.front());
  for (std::size_t i = 1; i < values.size(); ++i) {
    out.push_back(',');
    append(out, values[i]);
  }
  emptyEncoding(out);
  out.push_back(']');
  return out;
}

// The same with each element's text the compact writing of its value.
template <class T, class F> std::string listEncoding(const std::vector<T> &values, F &&toJson) {
  // Each element's Json value is built, written and dropped before the next one, so only one is
  // held at a time.
  return listText(values, [&](std::string &out, const T &v) { llm::writeJson(out, toJson(v)); });
}

// Keeps the order of the elements and gives an empty array for an empty list. Unlike listEncoding
// it holds all the element values at once, because the caller wants the tree.
template <class T, class F> Json listToJson(const std::vector<T> &values, F &&toJson) {
  std::vector<Json> out;
  out.reserve(values.size());
  for (const auto &v : values)
    out.push_back(toJson(v));
  return listToJsonArray(std::move(out));
}

// A key put twice keeps its later value. The loops over maps below use emplace instead, which
// would keep the earlier one.
void put(JsonObject &obj, std::string_view key, Json value) {
  obj.insert_or_assign(std::string(key), std::move(value));
}

Json textsToJson(const std::vector<std::string> &texts) {
  return listToJson(texts, [](const std::string &t) { return Json(t); });
}

} // namespace

// ---- The two choices ----------------------------------------------------------------

Json unlistedToJson(Unlisted value) { return Json(unlistedWord(value)); }
Json onErrorToJson(OnError value) { return Json(onErrorWord(value)); }

// ---- Policies ---------------------------------------------------------------------------

Json listToJsonArray(std::vector<Json> values) { return Json(JsonArray(std::move(values))); }

Json overrideToJson(const Override &value) {
  JsonObject obj;
  put(obj, screenerKey, Json(value.overrideScreener));
  put(obj, categoryKey, Json(value.overrideCategory.name));
  return Json(std::move(obj));
}

Json overridesToJson(const std::vector<Override> &values) {
  return listToJson(values, overrideToJson);
}

Json policyRuleToJson(const PolicyRule &value) {
  const Rule &rule = value.ruleOf;
  JsonObject obj;
  put(obj, screenerKey, Json(rule.ruleScreener));
  put(obj, categoryKey, Json(rule.ruleCategory.name));
  put(obj, thresholdKey, scoreToJson(rule.ruleAt));
  put(obj, actionKey, actionToJson(rule.ruleDo));
  // Written only when true, so a missing "final" stands for false, the default of PolicyRule.
  // Screener, category, threshold and action are always present.
  if (value.ruleFinal)
    put(obj, finalKey, Json(true));
  return Json(std::move(obj));
}

Json policyRulesToJson(const std::vector<PolicyRule> &values) {
  return listToJson(values, policyRuleToJson);
}

// Each empty list is left out, so a policy that only extends "base" becomes {"extends":["base"]}
// and an empty policy becomes {}.
Json policyToJson(const Policy &value) {
  JsonObject obj;
  if (!value.policyExtends.empty())
    put(obj, extendsKey, textsToJson(value.policyExtends));
  if (!value.policyRules.empty())
    put(obj, rulesKey, policyRulesToJson(value.policyRules));
  if (!value.policyOverrides.empty())
    put(obj, overridesKey, overridesToJson(value.policyOverrides));
  return Json(std::move(obj));
}

Json policiesToJson(const std::vector<Policy> &values) { return listToJson(values, policyToJson); }

std::string overrideToEncoding(const Override &value) {
  return llm::writeJson(overrideToJson(value));
}
std::string overridesToEncoding(const std::vector<Override> &values) {
  // Goes through listEncoding rather than writing overridesToJson's result, which avoids building
  // the array. The other list encodings of records do the same.
  return listEncoding(values, overrideToJson);
}
std::string policyRuleToEncoding(const PolicyRule &value) {
  return llm::writeJson(policyRuleToJson(value));
}
std::string policyRulesToEncoding(const std::vector<PolicyRule> &values) {
  return listEncoding(values, policyRuleToJson);
}
std::string policyToEncoding(const Policy &value) { return llm::writeJson(policyToJson(value)); }
std::string policiesToEncoding(const std::vector<Policy> &values) {
  return listEncoding(values, policyToJson);
}

// ---- Screeners --------------------------------------------------------------------------

Json screenerSpecToJson(const ScreenerSpec &value) {
  JsonObject obj;
  // There is one lambda for each alternative and no catch-all, so a further kind added to
  // ScreenerSpec does not compile until it is handled here.
  std::visit(llm::overloaded{
                 [&](const PatternsSpec &p) {
                   put(obj, kindKey, Json(patternsKind));
                   JsonObject cats;
                   for (const auto &[category, patterns] : p.patterns)
                     cats.emplace(category.name, textsToJson(patterns));
                   put(obj, categoriesKey, Json(std::move(cats)));
                 },
                 [&](const ModelSpec &m) {
                   // "model" is used twice in this object, as the value of "kind" and as the key
                   // of the model's name, as in {"kind":"model","model":"m"} among other members.
                   put(obj, kindKey, Json(modelKind));
                   put(obj, backendKey, Json(m.specBackend.text));
                   put(obj, modelKey, Json(m.specModel));
                   JsonObject cats;
                   for (const auto &[category, text] : m.specCategories)
                     cats.emplace(category.name, Json(text));
                   // Written even when there are no categories, as an empty object; the optional
                   // members below are left out instead.
                   put(obj, categoriesKey, Json(std::move(cats)));
                   if (m.specRemote)
                     put(obj, remoteKey, Json(true));
                   // Tests whether a value is set, not what it is: a timeout of 0 is still
                   // written, and only an unset one is left out. The limit works the same way.
                   if (m.specTimeout)
                     put(obj, timeoutKey, Json(*m.specTimeout));
                   if (m.specLimit)
                     put(obj, limitKey, Json(*m.specLimit));
                   // RefuseOnError is the default in ModelSpec, so only "pass" is ever written
                   // under this key. If that default changes, this condition has to change with
                   // it, or the value left out would be read as the other one.
                   if (m.specOnError == OnError::PassOnError)
                     put(obj, onErrorKey, onErrorToJson(m.specOnError));
                 },
             },
             value);
  return Json(std::move(obj));
}

// ---- Scopes, grants and sites -----------------------------------------------------------

Json scopeToJson(const Scope &value) {
  JsonObject obj;
  // A scope with no rights and no policy becomes {}, the same for an empty list of rights as for
  // one never filled.
  if (!value.scopeRights.empty())
    put(obj, rightsKey, llm::powersToJson(value.scopeRights));
  if (value.scopePolicy)
    put(obj, policyKey, Json(*value.scopePolicy));
  return Json(std::move(obj));
}

Json grantToJson(const Grant &value) {
  JsonObject obj;
  put(obj, backendKey, Json(value.grantBackend.text));
  put(obj, scopeKey, Json(value.grantScope.text));
  // The backend and scope names are always written; what was accepted and the extra policy appear
  // only when set.
  if (value.grantAccepted)
    put(obj, acceptsKey, llm::profileRefToJson(*value.grantAccepted));
  if (value.grantPolicy)
    put(obj, policyKey, Json(*value.grantPolicy));
  return Json(std::move(obj));
}

Json grantsToJson(const std::vector<Grant> &values) { return listToJson(values, grantToJson); }
std::string grantToEncoding(const Grant &value) { return llm::writeJson(grantToJson(value)); }
std::string grantsToEncoding(const std::vector<Grant> &values) {
  return listEncoding(values, grantToJson);
}

Json siteToJson(const Site &value) {
  JsonObject obj;
  // The origin is the one member each site has. A site with no grants, not blocked and without a
  // note is written with "origin" alone.
  put(obj, originKey, originToJson(value.siteOrigin));
  if (!value.siteGrants.empty())
    put(obj, grantsKey, grantsToJson(value.siteGrants));
  if (value.siteBlocked)
    put(obj, blockedKey, Json(true));
  // A note that is set but empty is still written, which keeps it apart from no note at all.
  if (value.siteNote)
    put(obj, noteKey, Json(*value.siteNote));
  return Json(std::move(obj));
}

Json sitesToJson(const std::vector<Site> &values) { return listToJson(values, siteToJson); }
std::string siteToEncoding(const Site &value) { return llm::writeJson(siteToJson(value)); }
std::string sitesToEncoding(const std::vector<Site> &values) {
  return listEncoding(values, siteToJson);
}

// ---- Backends ---------------------------------------------------------------------------

Json backendSpecToJson(const BackendSpec &value) {
  JsonObject obj;
  put(obj, labelKey, Json(value.specLabel.text));
  // The members of the kind are laid beside "label" in the same object, not nested under a key of
  // their own. Since insert_or_assign replaces, a pair whose key is "label" would overwrite the
  // name put above.
  for (auto &[key, member] : llm::backendKindPairs(value.specKind))
    obj.insert_or_assign(std::move(key), std::move(member));
  return Json(std::move(obj));
}

Json backendsToJson(const std::vector<BackendSpec> &values) {
  return listToJson(values, backendSpecToJson);
}
std::string backendSpecToEncoding(const BackendSpec &value) {
  return llm::writeJson(backendSpecToJson(value));
}
std::string backendsToEncoding(const std::vector<BackendSpec> &values) {
  return listEncoding(values, backendSpecToJson);
}
const BackendListWriter &backendListWriter() {
  // Built on the first call and shared by all callers; the language makes this initialization
  // happen once even with several threads. The last function answers false for each list, the
  // empty one included.
  static const BackendListWriter writer{backendsToJson, backendsToEncoding,
                                        [](const std::vector<BackendSpec> &) { return false; }};
  return writer;
}

// ---- The whole configuration -----------------------------------------------------------

Json configToJson(const Config &config) {
  // "version", "backends", "scopes" and "sites" are always written; the rest appears only when it
  // differs from its default. With nothing set and discovery equal to llm::emptyDiscoveryConfig,
  // the members are 1, [], {} and [].
  JsonObject obj;
  // Comes from the constant, not from the Config, which has no version field; each configuration
  // is thus written as version 1.
  put(obj, versionKey, Json(configVersion));
  if (config.cfgPort)
    put(obj, portKey, Json(*config.cfgPort));
  put(obj, backendsKey, backendsToJson(config.cfgBackends));
  if (!config.cfgScreeners.empty()) {
    JsonObject screeners;
    // The map's names are unique, so emplace never meets a key already there. The same holds for
    // policies, and for scopes, whose names are ordered by their text.
    for (const auto &[name, spec] : config.cfgScreeners)
      screeners.emplace(name, screenerSpecToJson(spec));
    put(obj, screenersKey, Json(std::move(screeners)));
  }
  if (!config.cfgPolicies.empty()) {
    JsonObject policies;
    for (const auto &[name, policy] : config.cfgPolicies)
      policies.emplace(name, policyToJson(policy));
    put(obj, policiesKey, Json(std::move(policies)));
  }
  JsonObject scopes;
  for (const auto &[name, scope] : config.cfgScopes)
    scopes.emplace(name.text, scopeToJson(scope));
  // Unlike screeners and policies, an empty map of scopes is written as {} and not left out.
  put(obj, scopesKey, Json(std::move(scopes)));
  put(obj, sitesKey, sitesToJson(config.cfgSites));
  // Discovery, retention and limits are each compared whole with an empty or default value. One
  // differing field is enough to write the object. Changing a default changes which configurations
  // leave the key out, and so what an existing document without it means.
  if (!llm::eqDiscoveryConfig(config.cfgDiscovery, llm::emptyDiscoveryConfig))
    put(obj, discoveryKey, llm::discoveryConfigToJson(config.cfgDiscovery));
  // Written whenever a choice is set, even "refuse", so that an unset choice stays distinct from
  // either word.
  if (config.cfgUnlisted)
    put(obj, unlistedSitesKey, unlistedToJson(*config.cfgUnlisted));
  if (!equalRetention(config.cfgRetention, Retention{}))
    put(obj, retentionKey, retentionToJson(config.cfgRetention));
  if (!(config.cfgLimits == PartialLimits{}))
    put(obj, limitsKey, partialLimitsToJson(config.cfgLimits));
  if (config.cfgLocked)
    put(obj, lockedKey, Json(true));
  return Json(std::move(obj));
}

// ---- Indented JSON ----------------------------------------------------------------------

std::string encodeConfigPretty(const Config &config) {
  // Writes the same value as the compact form, with configKeyOrder deciding the order of the keys;
  // only the layout is added here.
  return llm::writeJsonIndented(configToJson(config), configKeyOrder);
}

// ---- The two word sets as JSON ----------------------------------------------------------

std::string_view unlistedToEncoding(Unlisted value) {
  // Returns a view of a constant without building a Json value. It has to agree with unlistedWord,
  // which unlistedToJson uses, or the text and the value of one choice would differ.
  return value == Unlisted::AskUnlisted ? askEncoding : refuseEncoding;
}

Json unlistedsToJson(const std::vector<Unlisted> &values) {
  return listToJson(values, unlistedToJson);
}

std::string_view onErrorToEncoding(OnError value) {
  return value == OnError::RefuseOnError ? refuseEncoding : passEncoding;
}

Json onErrorsToJson(const std::vector<OnError> &values) {
  return listToJson(values, onErrorToJson);
}

// The words' texts are constants: each costs one append.
std::string unlistedsToEncoding(const std::vector<Unlisted> &values) {
  // Uses listText directly, not listEncoding, so no Json value is made for the elements.
  return listText(values, [](std::string &out, Unlisted v) { out += unlistedToEncoding(v); });
}

std::string onErrorsToEncoding(const std::vector<OnError> &values) {
  return listText(values, [](std::string &out, OnError v) { out += onErrorToEncoding(v); });
}

// ---- Compact texts of screeners and scopes ----------------------------------------------

std::string screenerSpecToEncoding(const ScreenerSpec &value) {
  return llm::writeJson(screenerSpecToJson(value));
}
Json screenerSpecsToJson(const std::vector<ScreenerSpec> &values) {
  return listToJson(values, screenerSpecToJson);
}
std::string screenerSpecsToEncoding(const std::vector<ScreenerSpec> &values) {
  return listEncoding(values, screenerSpecToJson);
}

std::string scopeToEncoding(const Scope &value) { return llm::writeJson(scopeToJson(value)); }
Json scopesToJson(const std::vector<Scope> &values) { return listToJson(values, scopeToJson); }
std::string scopesToEncoding(const std::vector<Scope> &values) {
  return listEncoding(values, scopeToJson);
}
// ---- Indented JSON shown to a person ----------------------------------------------------

std::weak_ordering compareByKeyOrder(std::span<const std::string_view> order, std::string_view a,
                                     std::string_view b) {
  // A key's rank is its index in `order`, found by a linear search; a key that is not listed gets
  // order.size(). With the order "label", "kind", the ranks are 0 and 1, and both "x" and "y" get
  // 2.
  const auto rank = [&](std::string_view key) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), key) - order.begin());
  };
  // Unlisted keys therefore come after all listed ones and are equivalent to each other though
  // their texts differ, which is why the result is a weak ordering. An empty order makes all keys
  // equivalent.
  return rank(a) <=> rank(b);
}

std::weak_ordering compareBackendKeys(std::string_view a, std::string_view b) {
  // Uses the same order as encodeBackendsPretty, so sorting with this comparison matches the order
  // that layout asks for. compareSiteKeys pairs with encodeSitePretty in the same way.
  return compareByKeyOrder(backendKeyOrder, a, b);
}

std::weak_ordering compareSiteKeys(std::string_view a, std::string_view b) {
  return compareByKeyOrder(siteKeyOrder, a, b);
}

std::string encodeBackendsPretty(const std::vector<BackendSpec> &backends) {
  // Takes the array from the shared writer, so the indented list follows whatever value function
  // that writer holds.
  return llm::writeJsonIndented(backendListWriter().value(backends), backendKeyOrder);
}

std::string encodeSitePretty(const Site &site) {
  return llm::writeJsonIndented(siteToJson(site), siteKeyOrder);
}

} // namespace gateway
