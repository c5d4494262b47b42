#include "Gateway/Config/Shape.hpp"

#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"

#include <ostream>
#include <stdexcept>

namespace gateway {

using llm::Json;
using llm::JsonArray;
using llm::JsonObject;

namespace {

// The compact text of a list: "[]", or "[" the first element, each further one after a
// comma, "]"; written element by element, with no array value of the whole list.
template <class T, class F> std::string listEncoding(const std::vector<T> &values, F &&toJson) {
  if (values.empty())
    return "[]";
  std::string out = "[";
  llm::writeJson(out, toJson(values.front()));
  for (std::size_t i = 1; i < values.size(); ++i) {
    out.push_back(',');
    llm::writeJson(out, toJson(values[i]));
  }
  emptyEncoding(out);
  out.push_back(']');
  return out;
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

#define MV_TRY(var, expr)                                                                          \
  auto var = (expr);                                                                               \
  if (!var)                                                                                        \
  return std::unexpected(std::move(var.error()))

// An optional flag: absent or null is false; anything but a boolean is refused without the
// "parsing" prefix of the other readers.
JsonResult<bool> readFlag(const JsonCursor &object, std::string_view key) {
  auto k = llm::optionalKey(object, key);
  if (!k)
    return false;
  if (const bool *b = k->json().asBool())
    return *b;
  return std::unexpected(k->fail("expected Bool, but encountered " +
                                 std::string(llm::jsonTypeWord(k->json().type()))));
}

JsonResult<std::optional<std::string>> readOptionalText(const JsonCursor &object,
                                                        std::string_view key) {
  auto k = llm::optionalKey(object, key);
  if (!k)
    return std::optional<std::string>();
  MV_TRY(text, llm::readText(*k));
  return std::optional<std::string>(std::move(*text));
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
  auto k = llm::optionalKey(object, key);
  if (!k)
    return std::vector<T>();
  return readListOf(*k, element);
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
  std::optional<llm::ProfileRef> accepted;
  if (auto k = llm::optionalKey(value, acceptsKey)) {
    MV_TRY(ref, llm::parseProfileRef(*k));
    accepted = std::move(*ref);
  }
  MV_TRY(policy, readOptionalText(value, policyKey));
  return Grant{BackendLabel{std::move(*backend)}, ScopeName{std::move(*scope)}, std::move(accepted),
               std::move(*policy)};
}

JsonResult<std::vector<Grant>> parseGrantList(const JsonCursor &value) {
  return readListOf<Grant>(value, parseGrant);
}

JsonResult<Scope> parseScope(const JsonCursor &value) {
  MV_TRY(obj, readRecord(value, "scope", "a scope", {rightsKey, policyKey}));
  std::vector<llm::Power> rights;
  if (auto k = llm::optionalKey(value, rightsKey)) {
    MV_TRY(read, llm::parsePowerList(*k));
    rights = std::move(*read);
  }
  MV_TRY(policy, readOptionalText(value, policyKey));
  return Scope{std::move(rights), std::move(*policy)};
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
  auto k = llm::optionalKey(object, key);
  if (!k)
    return std::optional<std::int64_t>();
  MV_TRY(n, llm::readInt64(*k));
  return std::optional<std::int64_t>(*n);
}

// The members of a "categories" object in name order, each through `member`.
template <class V, class F>
JsonResult<std::map<Category, V>> readCategories(const JsonCursor &value, F &&member) {
  MV_TRY(obj, llm::readObject(value, "Map ~Text"));
  std::map<Category, V> out;
  for (const auto &[name, json] : **obj) {
    MV_TRY(v, member(value.at(name, json)));
    out.emplace_hint(out.end(), Category{name}, std::move(*v));
  }
  return out;
}

JsonResult<ScreenerSpec> parsePatternsSpec(const JsonCursor &value) {
  MV_TRY(allowed, llm::onlyKeys("a patterns screener", {kindKey, categoriesKey}, value));
  MV_TRY(at, llm::requiredKey(value, categoriesKey));
  MV_TRY(categories, readCategories<std::vector<std::string>>(*at, [](const JsonCursor &c) {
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
  MV_TRY(categories, readCategories<std::string>(*at, llm::readText));
  MV_TRY(remote, readFlag(value, remoteKey));
  MV_TRY(timeout, readOptionalInt(value, timeoutKey));
  MV_TRY(limit, readOptionalInt(value, limitKey));
  OnError onError = OnError::RefuseOnError;
  if (auto k = llm::optionalKey(value, onErrorKey)) {
    MV_TRY(word, parseOnError(*k));
    onError = *word;
  }
  return ScreenerSpec{ModelSpec{BackendLabel{std::move(*backend)}, std::move(*model),
                                std::move(*categories), *remote, *timeout, *limit, onError}};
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

#undef MV_TRY

// ---- Debugging text forms ---------------------------------------------------------------

void showsPrec(std::string &out, int prec, const BackendLabel &label) {
  llm::showsPrec(out, prec, label.text);
}
void showsPrec(std::string &out, int prec, const ScopeName &name) {
  llm::showsPrec(out, prec, name.text);
}
void PrintTo(const BackendLabel &label, std::ostream *os) { llm::printShown(os, llm::show(label)); }
void PrintTo(const ScopeName &name, std::ostream *os) { llm::printShown(os, llm::show(name)); }

} // namespace gateway
