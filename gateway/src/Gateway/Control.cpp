#include "Gateway/Control.hpp"

#include "Gateway/Config/Read.hpp"
#include "Gateway/Config/Write.hpp"
#include "Llm/Bridge.hpp"
#include "Llm/Json.hpp"
#include "Support/Fatal.hpp"
#include "Support/Try.hpp"

#include <ostream>

namespace gateway::control {

using llm::Json;
using llm::JsonCursor;
using llm::JsonObject;
using llm::JsonResult;

namespace {

JsonResult<std::string> requiredText(const JsonCursor &object, std::string_view key) {
  MV_TRY(member, llm::requiredKey(object, key));
  return llm::readText(*member);
}

// Absent or null gives none; any value but a string refuses.
JsonResult<std::optional<std::string>> optionalText(const JsonCursor &object,
                                                    std::string_view key) {
  auto member = llm::optionalKey(object, key);
  if (!member)
    return std::optional<std::string>();
  MV_TRY(text, llm::readText(*member));
  return std::optional<std::string>(std::move(*text));
}

template <class T, class F>
JsonResult<std::optional<T>> optionalWith(const JsonCursor &object, std::string_view key,
                                          const F &read) {
  auto member = llm::optionalKey(object, key);
  if (!member)
    return std::optional<T>();
  MV_TRY(value, read(*member));
  return std::optional<T>(std::move(*value));
}

template <class F>
auto requiredWith(const JsonCursor &object, std::string_view key, const F &read)
    -> std::invoke_result_t<const F &, const JsonCursor &> {
  MV_TRY(member, llm::requiredKey(object, key));
  return read(*member);
}

void putText(JsonObject &object, std::string_view key, const std::optional<std::string> &text) {
  if (text)
    object.emplace(key, Json(*text));
}

} // namespace

// ---- Lasting ------------------------------------------------------------------------------

std::string_view lastingWord(Lasting lasting) {
  switch (lasting) {
  case Lasting::ThisRun:
    return "this-run";
  case Lasting::Persisted:
    return "persisted";
  }
  llm::fatal("lastingWord", "not a lasting");
}

Json lastingToJson(Lasting lasting) { return Json(lastingWord(lasting)); }

JsonResult<Lasting> parseLasting(const JsonCursor &value) {
  return llm::enumFromJson("a lasting", allLastings, lastingWord, value);
}

// ---- Bodies -------------------------------------------------------------------------------

Json unreadableBodyJson() {
  JsonObject object;
  object.emplace("error", Json(unreadableBodyText));
  return object;
}

JsonResult<AllowBody> parseAllowBody(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "an allow request"));
  MV_TRY(origin, requiredWith(value, "origin", parseOriginValue));
  MV_TRY(backend, requiredText(value, "backend"));
  MV_TRY(scope, optionalText(value, "scope"));
  MV_TRY(lasting, requiredWith(value, "lasting", parseLasting));
  MV_TRY(accepts, optionalWith<llm::ProfileRef>(value, "accepts", llm::parseProfileRef));
  return AllowBody{std::move(*origin), BackendLabel{std::move(*backend)}, std::move(*scope),
                   *lasting, std::move(*accepts)};
}

JsonResult<SiteBody> parseSiteBody(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "a site request"));
  MV_TRY(origin, requiredWith(value, "origin", parseOriginValue));
  MV_TRY(lasting, requiredWith(value, "lasting", parseLasting));
  return SiteBody{std::move(*origin), *lasting};
}

JsonResult<AnswerBody> parseAnswerBody(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "an answer request"));
  MV_TRY(ref, requiredText(value, "ref"));
  MV_TRY(answerAt, llm::requiredKey(value, "answer"));
  // A word, not a JSON boolean: exactly "yes" or "no".
  const std::string *word = answerAt->json().asString();
  if (!word || (*word != "yes" && *word != "no"))
    return std::unexpected(answerAt->fail("an answer is yes or no"));
  return AnswerBody{std::move(*ref), *word == "yes"};
}

JsonResult<ScopeBody> parseScopeBody(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "a scope request"));
  MV_TRY(name, requiredText(value, "name"));
  MV_TRY(scope, optionalWith<Scope>(value, "scope", parseScope));
  return ScopeBody{std::move(*name), std::move(*scope)};
}

JsonResult<TestBody> parseTestBody(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "a screen-test request"));
  MV_TRY(scope, optionalText(value, "scope"));
  MV_TRY(ref, optionalText(value, "ref"));
  MV_TRY(text, optionalText(value, "text"));
  return TestBody{std::move(*scope), std::move(*ref), std::move(*text)};
}

JsonResult<AddBody> parseAddBody(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "a backends request"));
  MV_TRY(backends, requiredWith(value, "backends", parseBackends));
  return AddBody{std::move(*backends)};
}

Json allowBodyToJson(const AllowBody &body) {
  JsonObject object;
  object.emplace("origin", originToJson(body.allowBodyOrigin));
  object.emplace("backend", Json(body.allowBodyBackend.text));
  putText(object, "scope", body.allowBodyScope);
  object.emplace("lasting", lastingToJson(body.allowBodyLasting));
  if (body.allowBodyAccepts)
    object.emplace("accepts", llm::profileRefToJson(*body.allowBodyAccepts));
  return object;
}

Json siteBodyToJson(const SiteBody &body) {
  JsonObject object;
  object.emplace("origin", originToJson(body.siteBodyOrigin));
  object.emplace("lasting", lastingToJson(body.siteBodyLasting));
  return object;
}

Json answerBodyToJson(const AnswerBody &body) {
  JsonObject object;
  object.emplace("ref", Json(body.answerBodyRef));
  object.emplace("answer", Json(body.answerBodyAnswer ? "yes" : "no"));
  return object;
}

Json scopeBodyToJson(const ScopeBody &body) {
  JsonObject object;
  object.emplace("name", Json(body.scopeBodyName));
  object.emplace("scope", body.scopeBodyScope ? scopeToJson(*body.scopeBodyScope) : Json());
  return object;
}

Json testBodyToJson(const TestBody &body) {
  JsonObject object;
  putText(object, "scope", body.testBodyScope);
  putText(object, "ref", body.testBodyRef);
  putText(object, "text", body.testBodyText);
  return object;
}

Json addBodyToJson(const AddBody &body) {
  llm::JsonArray backends;
  backends.reserve(body.addBodyBackends.size());
  for (const auto &spec : body.addBodyBackends)
    backends.push_back(backendSpecToJson(spec));
  JsonObject object;
  object.emplace("backends", std::move(backends));
  return object;
}

// ---- The plan route's answer --------------------------------------------------------------

Json grantPlanViewToJson(const GrantPlanView &view) {
  llm::JsonArray lines;
  lines.reserve(view.planViewLines.size());
  for (const auto &line : view.planViewLines)
    lines.emplace_back(line);
  JsonObject object;
  object.emplace("scope", Json(view.planViewScope));
  object.emplace("accepts", llm::profileRefToJson(view.planViewAccepts));
  object.emplace("needsAcceptance", Json(view.planViewNeeds));
  object.emplace("description", std::move(lines));
  return object;
}

JsonResult<GrantPlanView> parseGrantPlanView(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "a grant plan"));
  MV_TRY(scope, requiredText(value, "scope"));
  MV_TRY(accepts, requiredWith(value, "accepts", llm::parseProfileRef));
  MV_TRY(needs, requiredWith(value, "needsAcceptance", llm::readBool));
  MV_TRY(descriptionAt, llm::requiredKey(value, "description"));
  MV_TRY(lines, llm::readList<std::string>(*descriptionAt, llm::readText));
  return GrantPlanView{std::move(*scope), std::move(*accepts), *needs, std::move(*lines)};
}

// ---- The status route's answer ------------------------------------------------------------

Json statusToJson(bool configured, std::int64_t sites) {
  JsonObject object;
  object.emplace("configured", Json(configured));
  object.emplace("protocol", Json(llm::bridge::protocolNumber));
  object.emplace("sites", Json(sites));
  return object;
}

Json statusToJson(const Status &status) {
  return statusToJson(status.statusConfigured, status.statusSites);
}

JsonResult<Status> parseStatus(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "status"));
  MV_TRY(configured, requiredWith(value, "configured", llm::readBool));
  MV_TRY(sites, requiredWith(value, "sites", llm::readInt64));
  return Status{*configured, *sites};
}

void PrintTo(Lasting lasting, std::ostream *os) { *os << lastingWord(lasting); }
void PrintTo(const AllowBody &body, std::ostream *os) {
  *os << llm::writeJson(allowBodyToJson(body));
}
void PrintTo(const ScopeBody &body, std::ostream *os) {
  *os << llm::writeJson(scopeBodyToJson(body));
}
void PrintTo(const AddBody &body, std::ostream *os) { *os << llm::writeJson(addBodyToJson(body)); }

} // namespace gateway::control
