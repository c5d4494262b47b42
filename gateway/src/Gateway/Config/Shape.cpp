#include "Gateway/Config/Shape.hpp"
#include "Support/Try.hpp"

#include <set>

#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

namespace gateway {

using llm::Json;
using llm::JsonArray;
using llm::JsonObject;

namespace {

// The compact text of a list: "[]", or "[" the first element, each further one after a
// comma, "]"; each element's text appended in turn, with no array value of the whole list.
template <class T, class F> std::string listText(const std::vector<T> &values, F &&append) {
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
  return listText(values, [&](std::string &out, const T &v) { llm::writeJson(out, toJson(v)); });
}

template <class T, class F> Json listToJson(const std::vector<T> &values, F &&toJson) {
  std::vector<Json> out;
  out.reserve(values.size());
  for (const auto &v : values)
    out.push_back(toJson(v));
  return listToJsonArray(std::move(out));
}

void put(JsonObject &obj, std::string_view key, Json value) {
  obj.insert_or_assign(std::string(key), std::move(value));
}

Json textsToJson(const std::vector<std::string> &texts) {
  return listToJson(texts, [](const std::string &t) { return Json(t); });
}

} // namespace

// ---- Choices ----------------------------------------------------------------------------

std::string_view unlistedWord(Unlisted value) {
  return value == Unlisted::AskUnlisted ? askText : refuseText;
}

std::string_view onErrorWord(OnError value) {
  return value == OnError::RefuseOnError ? refuseText : passText;
}

Json unlistedToJson(Unlisted value) { return Json(unlistedWord(value)); }
Json onErrorToJson(OnError value) { return Json(onErrorWord(value)); }

std::string versionRefusal(std::int64_t version) {
  return "version " + std::to_string(version) + " is not one this gateway reads";
}

// ---- The choices in order ---------------------------------------------------------------

namespace {

template <class E> constexpr std::string_view typeName();
template <> constexpr std::string_view typeName<Unlisted>() { return "Unlisted"; }
template <> constexpr std::string_view typeName<OnError>() { return "OnError"; }

template <class E> std::int64_t position(E value) { return static_cast<std::int64_t>(value); }

template <class E> E at(std::int64_t p) {
  if (p < 0 || p > 1)
    throw std::logic_error("Enum.toEnum{" + std::string(typeName<E>()) + "}: tag (" +
                           std::to_string(p) + ") is outside of enumeration's range (0,1)");
  return static_cast<E>(p);
}

template <class E> E next(E value) {
  if (position(value) == 1)
    throw std::logic_error("Enum.succ{" + std::string(typeName<E>()) +
                           "}: tried to take `succ' of last tag in enumeration");
  return at<E>(position(value) + 1);
}

template <class E> E previous(E value) {
  if (position(value) == 0)
    throw std::logic_error("Enum.pred{" + std::string(typeName<E>()) +
                           "}: tried to take `pred' of first tag in enumeration");
  return at<E>(position(value) - 1);
}

template <class E> std::vector<E> fromTo(E from, E to) {
  std::vector<E> out;
  for (std::int64_t p = position(from); p <= position(to); ++p)
    out.push_back(at<E>(p));
  return out;
}

template <class E> std::vector<E> fromThenTo(E from, E then, E to) {
  const std::int64_t p = position(from), q = position(then), r = position(to);
  const std::int64_t d = q - p;
  std::vector<E> out;
  if (d >= 0) {
    if (r < q) {
      if (r >= p)
        out.push_back(from);
      return out;
    }
    // From here on the listing reaches q, so a step of 0 would repeat it without end.
    if (d == 0)
      throw std::logic_error("Enum.enumFromThenTo{" + std::string(typeName<E>()) +
                             "}: a step of 0 never ends");
    out.push_back(from);
    for (std::int64_t x = q; x <= r; x += d)
      out.push_back(at<E>(x));
  } else {
    if (r > q) {
      if (r <= p)
        out.push_back(from);
      return out;
    }
    out.push_back(from);
    for (std::int64_t x = q; x >= r; x += d)
      out.push_back(at<E>(x));
  }
  return out;
}

template <class E> std::vector<E> fromThen(E from, E then) {
  return fromThenTo(from, then, position(then) >= position(from) ? at<E>(1) : at<E>(0));
}

} // namespace

template <> Unlisted firstValue<Unlisted>() { return Unlisted::AskUnlisted; }
template <> Unlisted lastValue<Unlisted>() { return Unlisted::RefuseUnlisted; }
template <> OnError firstValue<OnError>() { return OnError::RefuseOnError; }
template <> OnError lastValue<OnError>() { return OnError::PassOnError; }
template <> Unlisted valueAt<Unlisted>(std::int64_t p) { return at<Unlisted>(p); }
template <> OnError valueAt<OnError>(std::int64_t p) { return at<OnError>(p); }

std::int64_t positionOf(Unlisted value) { return position(value); }
std::int64_t positionOf(OnError value) { return position(value); }
Unlisted nextValue(Unlisted value) { return next(value); }
OnError nextValue(OnError value) { return next(value); }
Unlisted previousValue(Unlisted value) { return previous(value); }
OnError previousValue(OnError value) { return previous(value); }
std::vector<Unlisted> valuesFrom(Unlisted from) { return fromTo(from, Unlisted::RefuseUnlisted); }
std::vector<OnError> valuesFrom(OnError from) { return fromTo(from, OnError::PassOnError); }
std::vector<Unlisted> valuesFromTo(Unlisted from, Unlisted to) { return fromTo(from, to); }
std::vector<OnError> valuesFromTo(OnError from, OnError to) { return fromTo(from, to); }
std::vector<Unlisted> valuesFromThen(Unlisted from, Unlisted then) { return fromThen(from, then); }
std::vector<OnError> valuesFromThen(OnError from, OnError then) { return fromThen(from, then); }
std::vector<Unlisted> valuesFromThenTo(Unlisted from, Unlisted then, Unlisted to) {
  return fromThenTo(from, then, to);
}
std::vector<OnError> valuesFromThenTo(OnError from, OnError then, OnError to) {
  return fromThenTo(from, then, to);
}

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
  if (value.ruleFinal)
    put(obj, finalKey, Json(true));
  return Json(std::move(obj));
}

Json policyRulesToJson(const std::vector<PolicyRule> &values) {
  return listToJson(values, policyRuleToJson);
}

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
  std::visit(llm::overloaded{
                 [&](const PatternsSpec &p) {
                   put(obj, kindKey, Json(patternsKind));
                   JsonObject cats;
                   for (const auto &[category, patterns] : p.patterns)
                     cats.emplace(category.name, textsToJson(patterns));
                   put(obj, categoriesKey, Json(std::move(cats)));
                 },
                 [&](const ModelSpec &m) {
                   put(obj, kindKey, Json(modelKind));
                   put(obj, backendKey, Json(m.specBackend.text));
                   put(obj, modelKey, Json(m.specModel));
                   JsonObject cats;
                   for (const auto &[category, text] : m.specCategories)
                     cats.emplace(category.name, Json(text));
                   put(obj, categoriesKey, Json(std::move(cats)));
                   if (m.specRemote)
                     put(obj, remoteKey, Json(true));
                   if (m.specTimeout)
                     put(obj, timeoutKey, Json(*m.specTimeout));
                   if (m.specLimit)
                     put(obj, limitKey, Json(*m.specLimit));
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
  put(obj, originKey, originToJson(value.siteOrigin));
  if (!value.siteGrants.empty())
    put(obj, grantsKey, grantsToJson(value.siteGrants));
  if (value.siteBlocked)
    put(obj, blockedKey, Json(true));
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

const std::vector<BackendSpec> &builtInBackends() {
  static const std::vector<BackendSpec> backends = {
      BackendSpec{BackendLabel{"claude"}, llm::CliBackend{llm::LlmCli::ClaudeCli}},
      BackendSpec{BackendLabel{"codex"}, llm::CliBackend{llm::LlmCli::CodexCli}},
      BackendSpec{BackendLabel{"agy"}, llm::CliBackend{llm::LlmCli::AgyCli}},
      BackendSpec{BackendLabel{"ollama"}, llm::ServerBackend{llm::ServerEndpoint{
                                              llm::Protocol::OllamaChat, "http://127.0.0.1:11434",
                                              std::nullopt, std::nullopt, std::nullopt}}},
  };
  return backends;
}

BackendSpec serverBackendSpec(const llm::ConnectionSpec &connection) {
  return BackendSpec{BackendLabel{connection.connLabel},
                     llm::ServerBackend{connection.connEndpoint}};
}

const BackendListWriter &backendListWriter() {
  static const BackendListWriter writer{backendsToJson, backendsToEncoding,
                                        [](const std::vector<BackendSpec> &) { return false; }};
  return writer;
}

// ---- The whole configuration -----------------------------------------------------------

Json configToJson(const Config &config) {
  JsonObject obj;
  put(obj, versionKey, Json(configVersion));
  if (config.cfgPort)
    put(obj, portKey, Json(*config.cfgPort));
  put(obj, backendsKey, backendsToJson(config.cfgBackends));
  if (!config.cfgScreeners.empty()) {
    JsonObject screeners;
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
  put(obj, scopesKey, Json(std::move(scopes)));
  put(obj, sitesKey, sitesToJson(config.cfgSites));
  if (!llm::eqDiscoveryConfig(config.cfgDiscovery, llm::emptyDiscoveryConfig))
    put(obj, discoveryKey, llm::discoveryConfigToJson(config.cfgDiscovery));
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
  return llm::writeJsonIndented(configToJson(config), configKeyOrder);
}

// ---- Reading ----------------------------------------------------------------------------

namespace {

using llm::JsonCursor;
using llm::JsonResult;


// An optional flag: absent or null is false.
JsonResult<bool> readFlag(const JsonCursor &object, std::string_view key) {
  return llm::readOptional(object, key, false, llm::readBool);
}

// An optional key through its reader: absent or null is nothing.
template <class F>
auto readOptionalValue(const JsonCursor &object, std::string_view key, F &&read)
    -> JsonResult<std::optional<typename std::invoke_result_t<F, const JsonCursor &>::value_type>> {
  using T = typename std::invoke_result_t<F, const JsonCursor &>::value_type;
  auto k = llm::optionalKey(object, key);
  if (!k)
    return std::optional<T>();
  MV_TRY(v, read(*k));
  return std::optional<T>(std::move(*v));
}

JsonResult<std::optional<std::string>> readOptionalText(const JsonCursor &object,
                                                        std::string_view key) {
  return readOptionalValue(object, key, llm::readText);
}

JsonResult<std::string> readRequiredText(const JsonCursor &object, std::string_view key) {
  MV_TRY(k, llm::requiredKey(object, key));
  return llm::readText(*k);
}

template <class T>
JsonResult<std::vector<T>> readListOf(const JsonCursor &value,
                                      JsonResult<T> (*element)(const JsonCursor &)) {
  return llm::readList<T>(value, element);
}

// An optional list: absent or null is the empty list.
template <class T>
JsonResult<std::vector<T>> readOptionalList(const JsonCursor &object, std::string_view key,
                                            JsonResult<T> (*element)(const JsonCursor &)) {
  return llm::readOptional(object, key, std::vector<T>(),
                           [&](const JsonCursor &c) { return readListOf(c, element); });
}

// An object whose member names are names ("Map ~Text"), each value read in name order.
template <class K, class V, class F>
JsonResult<std::map<K, V>> readNamedMap(const JsonCursor &value, F &&read) {
  MV_TRY(obj, llm::readObject(value, "Map ~Text"));
  std::map<K, V> out;
  for (const auto &[name, member] : **obj) {
    MV_TRY(v, read(value.at(name, member)));
    out.emplace_hint(out.end(), K{name}, std::move(*v));
  }
  return out;
}

// The object check, then the allowed keys.
JsonResult<const JsonObject *> readRecord(const JsonCursor &value, std::string_view label,
                                          std::string_view keysLabel,
                                          std::initializer_list<std::string_view> keys) {
  MV_TRY(obj, llm::readObject(value, label));
  MV_TRY(allowed, llm::onlyKeys(keysLabel, keys, value));
  return *obj;
}

} // namespace

JsonResult<Site> parseSite(const JsonCursor &value) {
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

JsonResult<Grant> parseGrant(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "grant", "a grant", {backendKey, scopeKey, acceptsKey, policyKey}));
  MV_TRY(backend, readRequiredText(value, backendKey));
  MV_TRY(scope, readRequiredText(value, scopeKey));
  MV_TRY(accepted, readOptionalValue(value, acceptsKey, llm::parseProfileRef));
  MV_TRY(policy, readOptionalText(value, policyKey));
  return Grant{BackendLabel{std::move(*backend)}, ScopeName{std::move(*scope)},
               std::move(*accepted), std::move(*policy)};
}

JsonResult<std::vector<Grant>> parseGrantList(const JsonCursor &value) {
  return readListOf<Grant>(value, parseGrant);
}

JsonResult<Scope> parseScope(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "scope", "a scope", {rightsKey, policyKey}));
  MV_TRY(rights,
         llm::readOptional(value, rightsKey, std::vector<llm::Power>(), llm::parsePowerList));
  MV_TRY(policy, readOptionalText(value, policyKey));
  return Scope{std::move(*rights), std::move(*policy)};
}

JsonResult<BackendSpec> parseBackendSpec(const JsonCursor &value) {
  MV_TRY(obj, llm::readObject(value, "backend"));
  if ((*obj)->contains(llm::cliKey)) {
    MV_TRY(allowed, llm::onlyKeys("a CLI backend", {labelKey, llm::cliKey}, value));
  } else {
    MV_TRY(allowed, llm::onlyKeys("a backend",
                                  {labelKey, llm::protocolKey, llm::urlKey, llm::credentialKey,
                                   llm::modelKey},
                                  value));
  }
  MV_TRY(label, readRequiredText(value, labelKey));
  MV_TRY(kind, llm::backendKindFromJson(value));
  return BackendSpec{BackendLabel{std::move(*label)}, std::move(*kind)};
}

JsonResult<std::vector<BackendSpec>>
parseBackendElements(const JsonCursor &array, const llm::JsonArray &elements, std::size_t first) {
  std::vector<BackendSpec> out;
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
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

JsonResult<std::optional<std::int64_t>> readOptionalInt(const JsonCursor &object,
                                                        std::string_view key) {
  return readOptionalValue(object, key, llm::readInt64);
}

JsonResult<ScreenerSpec> parsePatternsSpec(const JsonCursor &value) {
  MV_TRY(allowed, llm::onlyKeys("a patterns screener", {kindKey, categoriesKey}, value));
  MV_TRY(at, llm::requiredKey(value, categoriesKey));
  MV_TRY(categories, readNamedMap<Category, std::vector<std::string>>(*at, [](const JsonCursor &c) {
           return readListOf<std::string>(c, llm::readText);
         }));
  return ScreenerSpec{PatternsSpec{std::move(*categories)}};
}

JsonResult<ScreenerSpec> parseModelSpec(const JsonCursor &value) {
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
  MV_TRY(onError, llm::readOptional(value, onErrorKey, OnError::RefuseOnError, parseOnError));
  return ScreenerSpec{ModelSpec{BackendLabel{std::move(*backend)}, std::move(*model),
                                std::move(*categories), *remote, *timeout, *limit, *onError}};
}

} // namespace

JsonResult<ScreenerSpec> parseScreenerSpec(const JsonCursor &value) {
  MV_TRY(obj, llm::readObject(value, "screener"));
  MV_TRY(kind, readRequiredText(value, kindKey));
  if (*kind == patternsKind)
    return parsePatternsSpec(value);
  if (*kind == modelKind)
    return parseModelSpec(value);
  return std::unexpected(value.fail("a screener of kind " + llm::quotedText(*kind) +
                                    " is not one this gateway has; it has patterns and model"));
}

JsonResult<Unlisted> parseUnlisted(const JsonCursor &value) {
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
  MV_TRY(thresholdAt, llm::requiredKey(value, thresholdKey));
  MV_TRY(threshold, parseScore(*thresholdAt));
  MV_TRY(actionAt, llm::requiredKey(value, actionKey));
  MV_TRY(action, parseAction(*actionAt));
  MV_TRY(final, readFlag(value, finalKey));
  return PolicyRule{Rule{std::move(*screener), Category{std::move(*category)}, *threshold, *action},
                    *final};
}

JsonResult<std::vector<PolicyRule>> parsePolicyRules(const JsonCursor &value) {
  return readListOf<PolicyRule>(value, parsePolicyRule);
}

JsonResult<Override> parseOverride(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "override", "an override", {screenerKey, categoryKey}));
  MV_TRY(screener, readRequiredText(value, screenerKey));
  MV_TRY(category, readRequiredText(value, categoryKey));
  return Override{std::move(*screener), Category{std::move(*category)}};
}

JsonResult<std::vector<Override>> parseOverrides(const JsonCursor &value) {
  return readListOf<Override>(value, parseOverride);
}

// ---- Debugging text forms ---------------------------------------------------------------

void showsPrec(std::string &out, int prec, const BackendLabel &label) {
  llm::showsPrec(out, prec, label.text);
}
void showsPrec(std::string &out, int prec, const ScopeName &name) {
  llm::showsPrec(out, prec, name.text);
}
void PrintTo(const BackendLabel &label, std::ostream *os) { llm::printShown(os, llm::show(label)); }
void PrintTo(const ScopeName &name, std::ostream *os) { llm::printShown(os, llm::show(name)); }

// =========================================================================================
// The built-in configuration, the words' and records' compact texts, the document reader,
// lookups and edits, the whole configuration's text form, and the indented layouts of
// backends and sites shown to a person.
// =========================================================================================

namespace {

Origin builtInOrigin() {
  auto origin = parseOrigin(productWebOrigin);
  if (!origin) {
    // Only a wrong build setting gets here; nothing can run without the built-in value.
    std::fprintf(stderr, "Gateway.Config: the built-in site is not an origin: %s\n",
                 origin.error().c_str());
    std::abort();
  }
  return *origin;
}

Config makeBuiltInConfig() {
  Config config;
  config.cfgBackends = builtInBackends();
  config.cfgPolicies.emplace(std::string(openPolicy), Policy{});
  config.cfgScopes =
      namedMapFrom<ScopeName, Scope>({{ScopeName{std::string(everythingScope)},
                                       Scope{everythingRights(), std::string(openPolicy)}},
                                      {ScopeName{std::string(strictScope)}, Scope{}}});
  Site site{builtInOrigin(), {}, false, std::string(builtInNote)};
  for (const BackendSpec &backend : config.cfgBackends)
    site.siteGrants.push_back(builtInGrant(backend.specLabel, backend.specKind));
  config.cfgSites.push_back(std::move(site));
  return config;
}

} // namespace

// ---- Built-in configuration -------------------------------------------------------------

const Config &builtInConfig() {
  static const Config config = makeBuiltInConfig();
  return config;
}

Grant builtInGrant(const BackendLabel &label, const llm::BackendKind &kind) {
  const bool agent = std::holds_alternative<llm::CliBackend>(kind);
  return Grant{label, ScopeName{std::string(agent ? everythingScope : strictScope)}, std::nullopt,
               std::nullopt};
}

std::vector<llm::Power> everythingRights() {
  std::vector<llm::Power> rights;
  for (llm::CliTool tool : llm::allTools)
    rights.push_back(llm::Power{tool, llm::Anywhere{}});
  return rights;
}

// ---- The two word sets as JSON ----------------------------------------------------------

std::string_view unlistedToEncoding(Unlisted value) {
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

// ---- The configuration document --------------------------------------------------------

JsonResult<Config> parseConfig(const JsonCursor &value) {
  MV_TRY(obj, llm::readObject(value, "configuration"));
  MV_TRY(keys, llm::onlyKeys("the configuration", configKeys, value));
  MV_TRY(versionAt, llm::requiredKey(value, versionKey));
  MV_TRY(version, llm::readInt64(*versionAt));
  if (*version != configVersion)
    return std::unexpected(value.fail(versionRefusal(*version)));

  MV_TRY(port, readOptionalInt(value, portKey));
  MV_TRY(backends, llm::readOptional(value, backendsKey, builtInBackends(), parseBackends));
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
  MV_TRY(unlisted, readOptionalValue(value, unlistedSitesKey, parseUnlisted));
  MV_TRY(retention, llm::readOptional(value, retentionKey, Retention(), parseRetention));
  MV_TRY(limits, llm::readOptional(value, limitsKey, PartialLimits(), parsePartialLimits));
  MV_TRY(locked, readFlag(value, lockedKey));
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

// ---- Lookups and edits ------------------------------------------------------------------

std::vector<ScopeName> scopesWithoutRights(const ScopeMap &scopes) {
  std::vector<ScopeName> out;
  for (const auto &[name, scope] : scopes)
    if (scope.scopeRights.empty())
      out.push_back(name);
  return out;
}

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

std::string isoTimeText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  const int y = static_cast<int>(date.year());
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%s%04d-%02u-%02uT%02ld:%02ld:%02ldZ", y < 0 ? "-" : "",
                y < 0 ? -y : y, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return buffer;
}

// ---- Text forms -------------------------------------------------------------------------

namespace {

template <class T> void showsOptional(std::string &out, const std::optional<T> &value) {
  llm::showsPrec(out, 0, value);
}

void showsOptionalDuration(std::string &out, const std::optional<Duration> &value) {
  if (!value) {
    out += "Nothing";
    return;
  }
  out += "Just ";
  out += durationText(*value);
}

// Checks and probes have no text form of their own yet: their entries show the name and
// "_" for the value.
template <class M> void showsEntryNames(std::string &out, const M &map) {
  out += "fromList [";
  bool first = true;
  for (const auto &entry : map) {
    if (!first)
      out += ',';
    first = false;
    out += '(';
    llm::showsPrec(out, 0, entry.first);
    out += ",_)";
  }
  out += ']';
}

void showsDiscovery(std::string &out, const llm::DiscoveryConfig &discovery) {
  out += "DiscoveryConfig {configChecks = ";
  showsEntryNames(out, discovery.configChecks);
  out += ", configProbes = ";
  showsEntryNames(out, discovery.configProbes);
  out += ", configDisable = ";
  llm::showsPrec(out, 0, discovery.configDisable);
  out += '}';
}

template <class T> std::string showAt(int prec, const T &value, std::string_view rest) {
  using llm::showsPrec;
  std::string out;
  showsPrec(out, prec, value);
  out += rest;
  return out;
}

template <class T> std::string showList(const std::vector<T> &values, std::string_view rest) {
  std::string out;
  llm::showsPrec(out, 0, values);
  out += rest;
  return out;
}

} // namespace

void showsPrec(std::string &out, int prec, const PartialLimits &limits) {
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "PartialLimits {setAsk = ";
  showsOptionalDuration(out, limits.setAsk);
  out += ", setPending = ";
  showsOptionalDuration(out, limits.setPending);
  out += ", setWaiting = ";
  showsOptional(out, limits.setWaiting);
  out += ", setBody = ";
  showsOptional(out, limits.setBody);
  out += ", setScreenCharacters = ";
  showsOptional(out, limits.setScreenCharacters);
  out += ", setScreenSeconds = ";
  showsOptionalDuration(out, limits.setScreenSeconds);
  out += ", setDiscovery = ";
  showsOptionalDuration(out, limits.setDiscovery);
  out += ", setLogLines = ";
  showsOptional(out, limits.setLogLines);
  out += '}';
  if (paren)
    out += ')';
}

void showsPrec(std::string &out, int prec, const Config &config) {
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "Config {cfgPort = ";
  llm::showsPrec(out, 0, config.cfgPort);
  out += ", cfgBackends = ";
  llm::showsPrec(out, 0, config.cfgBackends);
  out += ", cfgScreeners = ";
  showsPrec(out, 0, config.cfgScreeners);
  out += ", cfgPolicies = ";
  showsPrec(out, 0, config.cfgPolicies);
  out += ", cfgScopes = ";
  showsPrec(out, 0, config.cfgScopes);
  out += ", cfgSites = ";
  llm::showsPrec(out, 0, config.cfgSites);
  out += ", cfgDiscovery = ";
  showsDiscovery(out, config.cfgDiscovery);
  out += ", cfgUnlisted = ";
  llm::showsPrec(out, 0, config.cfgUnlisted);
  out += ", cfgRetention = ";
  showsPrec(out, 0, config.cfgRetention);
  out += ", cfgLimits = ";
  showsPrec(out, 0, config.cfgLimits);
  out += ", cfgLocked = ";
  llm::showsPrec(out, 0, config.cfgLocked);
  out += '}';
  if (paren)
    out += ')';
}

void PrintTo(const Config &config, std::ostream *os) {
  std::string out;
  showsPrec(out, 0, config);
  llm::printShown(os, out);
}

std::string showConfig(int prec, const Config &config, std::string_view rest) {
  return showAt(prec, config, rest);
}
std::string showsConfig(const Config &config, std::string_view rest) {
  return showAt(0, config, rest);
}
std::string showConfigList(const std::vector<Config> &configs, std::string_view rest) {
  return showList(configs, rest);
}
std::string showConfigText(const Config &config) { return showAt(0, config, {}); }

std::string showSite(int prec, const Site &site, std::string_view rest) {
  return showAt(prec, site, rest);
}
std::string showsSite(const Site &site, std::string_view rest) { return showAt(0, site, rest); }
std::string showSiteList(const std::vector<Site> &sites, std::string_view rest) {
  return showList(sites, rest);
}
std::string showSiteText(const Site &site) { return showAt(0, site, {}); }

std::string showBackendSpec(int prec, const BackendSpec &spec, std::string_view rest) {
  return showAt(prec, spec, rest);
}
std::string showsBackendSpec(const BackendSpec &spec, std::string_view rest) {
  return showAt(0, spec, rest);
}
std::string showBackendSpecList(const std::vector<BackendSpec> &specs, std::string_view rest) {
  return showList(specs, rest);
}
std::string showBackendSpecText(const BackendSpec &spec) { return showAt(0, spec, {}); }

// ---- Indented JSON shown to a person ----------------------------------------------------

std::weak_ordering compareByKeyOrder(std::span<const std::string_view> order, std::string_view a,
                                     std::string_view b) {
  const auto rank = [&](std::string_view key) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), key) - order.begin());
  };
  return rank(a) <=> rank(b);
}

std::weak_ordering compareBackendKeys(std::string_view a, std::string_view b) {
  return compareByKeyOrder(backendKeyOrder, a, b);
}

std::weak_ordering compareSiteKeys(std::string_view a, std::string_view b) {
  return compareByKeyOrder(siteKeyOrder, a, b);
}

std::string encodeBackendsPretty(const std::vector<BackendSpec> &backends) {
  return llm::writeJsonIndented(backendListWriter().value(backends), backendKeyOrder);
}

std::string encodeSitePretty(const Site &site) {
  return llm::writeJsonIndented(siteToJson(site), siteKeyOrder);
}

#undef MV_TRY

// ---- Edits on a person's word ----------------------------------------------------------

Config withGrant(const Origin &origin, const Grant &grant, Config config) {
  bool found = false;
  for (Site &site : config.cfgSites) {
    if (site.siteOrigin != origin)
      continue;
    found = true;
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
  for (const BackendSpec &spec : backends)
    if (labels.insert(spec.specLabel).second)
      config.cfgBackends.push_back(spec);
  return config;
}

} // namespace gateway
