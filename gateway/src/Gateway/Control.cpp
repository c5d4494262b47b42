/*
 * Turns the control routes' JSON bodies into typed values and back, and answers the smaller
 * questions around them: query parameters, log selection and whether an event is a refused change.
 * Parsers walk a cursor key by key and stop at the first failure; writers build a JSON object
 * under the same key names, so a key changed on one side must change on the other. An events
 * answer can be read two ways, through a parsed JSON value into a vector, or straight from its
 * bytes with each element handed to a callback as it is read. The functions keep no state between
 * calls.
 */
#include "Gateway/Control.hpp"

#include "Gateway/Config/Read.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/Event/Line.hpp"
#include "Llm/Bridge.hpp"
#include "Llm/Json.hpp"
#include "Support/Fatal.hpp"
#include "Support/Try.hpp"
#include "Json/Bytes.hpp"

#include <algorithm>
#include <functional>
#include <limits>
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

// T appears only in the return type, so callers must name it, while F is deduced from the reader
// passed. The reader runs only when there is a value, so its own refusal is passed on and not
// turned into none.
template <class T, class F>
JsonResult<std::optional<T>> optionalWith(const JsonCursor &object, std::string_view key,
                                          const F &read) {
  auto member = llm::optionalKey(object, key);
  if (!member)
    return std::optional<T>();
  MV_TRY(value, read(*member));
  return std::optional<T>(std::move(*value));
}

// The return type is the reader's own result type, so a missing key and a value the reader refuses
// reach the caller as the same kind of error.
template <class F>
auto requiredWith(const JsonCursor &object, std::string_view key, const F &read)
    -> std::invoke_result_t<const F &, const JsonCursor &> {
  MV_TRY(member, llm::requiredKey(object, key));
  return read(*member);
}

// None leaves the key out, which optionalText reads back as none. An empty string is still
// written, so the two stay distinct.
void putText(JsonObject &object, std::string_view key, const std::optional<std::string> &text) {
  if (text)
    object.emplace(key, Json(*text));
}

} // namespace

// ---- Bodies -------------------------------------------------------------------------------

Json unreadableBodyJson() {
  JsonObject object;
  object.emplace("error", Json(unreadableBodyText));
  return object;
}

// Members are read in the order written here and the first failure is the one reported. The result
// is filled by position, so the braces must follow the field order of AllowBody. The backend label
// and the scope are taken as plain text, not looked up in a configuration here.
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
  // The pointer is null for a value that is not a string, so a JSON true fails with the same
  // message as the word "maybe". The null test must come first, as the comparisons read through
  // the pointer.
  if (!word || (*word != "yes" && *word != "no"))
    return std::unexpected(answerAt->fail("an answer is yes or no"));
  return AnswerBody{Ref{std::move(*ref)}, *word == "yes"};
}

// A missing scope is a valid request with an empty optional; a scope that is present but malformed
// refuses the whole body.
JsonResult<ScopeBody> parseScopeBody(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "a scope request"));
  MV_TRY(name, requiredText(value, "name"));
  MV_TRY(scope, optionalWith<Scope>(value, "scope", parseScope));
  return ScopeBody{std::move(*name), std::move(*scope)};
}

// With three optional members, {} parses to a body of three nones; which combinations make sense
// is left to the caller.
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
  object.emplace("ref", Json(body.answerBodyRef.text));
  object.emplace("answer", Json(body.answerBodyAnswer ? "yes" : "no"));
  return object;
}

Json scopeBodyToJson(const ScopeBody &body) {
  JsonObject object;
  object.emplace("name", Json(body.scopeBodyName));
  // The key is written even without a scope, unlike the optional texts that putText leaves out.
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

// Reads back the four keys grantPlanViewToJson writes, and requires each of them.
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
  // "protocol" comes from the bridge's constant and not from the caller. Status has no field for
  // it, and parseStatus does not read it.
  JsonObject object;
  object.emplace("configured", Json(configured));
  object.emplace("protocol", Json(llm::bridge::protocolNumber));
  object.emplace("sites", Json(sites));
  return object;
}

Json statusToJson(const Status &status) {
  return statusToJson(status.statusConfigured, status.statusSites);
}

Json configFileToJson(std::string_view configPath) {
  JsonObject object;
  // A path's bytes need not be UTF-8, but a JSON string must be. Such a path leaves the object
  // empty, and configFileOf then finds no path.
  if (isStrictUtf8(configPath))
    object.emplace("config", Json(configPath));
  return object;
}

// Text that does not parse, a missing key and a value that is not a string all give nothing, so a
// caller cannot tell them apart.
std::optional<std::string> configFileOf(std::string_view body) {
  const auto json = llm::parseJson(body);
  if (!json)
    return std::nullopt;
  const Json *path = json->find("config");
  if (path == nullptr || !path->isString())
    return std::nullopt;
  return *path->asString();
}

JsonResult<Status> parseStatus(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "status"));
  MV_TRY(configured, requiredWith(value, "configured", llm::readBool));
  MV_TRY(sites, requiredWith(value, "sites", llm::readInt64));
  return Status{*configured, *sites};
}

// ---- Views and answers ----------------------------------------------------------------------

Status statusOf(const State &state) {
  // The site count comes from the state's sites and does not depend on a configuration being
  // present.
  return Status{state.stConfig != nullptr, static_cast<std::int64_t>(siteStates(state).size())};
}

// Acceptance is needed exactly when the profile holds at least one power. The profile reference
// carries id, version and powers together.
GrantPlanView grantPlanViewOf(const GrantPlan &plan) {
  const llm::Profile &profile = plan.planProfile;
  return GrantPlanView{
      plan.planScope.text,
      llm::ProfileRef{profile.profileId, profile.profileVersion, profile.profilePower},
      !profile.profilePower.empty(), llm::profileLines(profile)};
}

Json errorJson(std::string_view message) {
  JsonObject object;
  object.emplace("error", Json(std::string(message)));
  return Json(std::move(object));
}

Json eventsAnswerToJson(const std::vector<Event> &events) {
  JsonObject object;
  object.emplace("events", eventsToJson(events));
  return Json(std::move(object));
}

JsonResult<std::vector<Event>> parseEventsAnswer(const JsonCursor &value) {
  MV_TRY_VOID(llm::readObject(value, "events"));
  MV_TRY(list, llm::requiredKey(value, "events"));
  return parseEvents(*list);
}

namespace {

// The answer's object walked from its bytes: its first "events" element by element, every
// other member read as the parser reads it and dropped.
class EventsAnswerBytes : llm::JsonBytes {
public:
  using JsonBytes::JsonBytes;

  // `element(bytes, levels)` reads the element at the front of the bytes, which may nest
  // `levels` deep: the count of bytes read, or nothing.
  template <class F> bool read(const F &element) {
    // Set when the first "events" is met and tested after the walk, so {} is refused although it
    // is well formed. A second "events" is skipped like an unrelated key, and bytes after the
    // closing brace refuse the answer.
    bool seen = false;
    return take('{') && members([&](std::string_view key) {
             if (!named(key, "events") || !once(seen))
               return skip(memberLevels);
             return take('[') && items(']', [&] {
                      // The array takes one more level of nesting. With a parser bound of D, a
                      // member may nest D - 1 deep and an element of the array D - 2.
                      const std::optional<std::size_t> read = element(rest(), memberLevels - 1);
                      if (!read)
                        return false;
                      // The callback only reports how much it read; without this step the walk
                      // would look for the comma or bracket at the start of the same element.
                      passOver(*read);
                      return true;
                    });
           }) &&
           seen && atEnd();
  }

private:
  // The parser's bound on nesting, less the answer's own object.
  static constexpr std::size_t memberLevels = llm::jsonMaxDepth - 1;
};

} // namespace

// Events are handed over while the walk goes on, so false can come after some were delivered: if
// the third is malformed, the first two have already reached the callback. Callers that need all
// or nothing must hold them back until true is returned.
bool readEventsAnswer(std::string_view body, const std::function<void(Event &&)> &each) {
  return EventsAnswerBytes(body).read(
      [&](std::string_view bytes, std::size_t levels) -> std::optional<std::size_t> {
        auto event = takeEvent(bytes, levels);
        if (!event)
          return std::nullopt;
        each(std::move(event->first));
        return event->second;
      });
}

// Lines are appended to what the string already holds, and those written before a failure stay in
// it when false is returned.
bool readEventsAnswerLines(std::string_view body, std::string &out,
                           const std::function<void(std::size_t)> &written) {
  return EventsAnswerBytes(body).read([&](std::string_view bytes, std::size_t levels) {
    // Taken before the append, so the callback learns where its line starts: with 120 bytes
    // already there it gets 120, and the line runs to the string's end. An offset stays right when
    // the string grows and moves its buffer, where a pointer would not.
    const std::size_t from = out.size();
    const auto read = appendLineAt(out, bytes, levels);
    if (read)
      written(from);
    return read;
  });
}

Json changesToJson(const std::vector<std::string> &lines) {
  llm::JsonArray array;
  for (const auto &line : lines)
    array.push_back(Json(line));
  JsonObject object;
  object.emplace("changes", Json(std::move(array)));
  return Json(std::move(object));
}

// Both counts have the same type, so swapped arguments would compile; the order is before, then
// after.
Json compactionToJson(std::int64_t before, std::int64_t after) {
  JsonObject object;
  object.emplace("after", Json(after));
  object.emplace("before", Json(before));
  return Json(std::move(object));
}

// Tests for three event kinds by name. A new kind of refusal counts as one only once it is added
// here.
bool isChangeRefusal(const Event &event) {
  return std::holds_alternative<ConfigRejected>(event) ||
         std::holds_alternative<BackendsRefused>(event) ||
         std::holds_alternative<ScopeRefused>(event);
}

// ---- Query parameters ----------------------------------------------------------------------

bool isStrictUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes the sequence's length, its first payload bits and the smallest code that
    // needs that length. A stray continuation byte such as 0x80, or a lead of 0xF8 and above,
    // matches no branch and refuses.
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if ((b & 0xE0) == 0xC0) {
      length = 2, code = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, code = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, code = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, and keeps the loop below from reading
    // past it.
    if (n - i < length)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits. E2 82 AC starts at 2, becomes 130 and ends at 8364,
      // which is U+20AC.
      code = (code << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below 0x80), codes past the Unicode range (F4 90 80
    // 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

std::expected<std::optional<std::string>, InvalidQueryText>
queryParam(std::string_view name, const std::vector<QueryItem> &items) {
  // The first item of the name decides and later ones are not looked at. A first item without a
  // value gives none, even if a second one has a value. Only the deciding value is checked for
  // UTF-8.
  for (const auto &[itemName, value] : items) {
    if (itemName != name)
      continue;
    if (!value)
      return std::optional<std::string>();
    if (!isStrictUtf8(*value))
      return std::unexpected(InvalidQueryText{std::string(name)});
    return std::optional<std::string>(*value);
  }
  return std::optional<std::string>();
}

// Unlike queryParam, this gathers every "with" item that has a value, in query order and with
// repeats kept. Failures come in two layers: bytes that are not UTF-8 fail the outer result, while
// readable text that names no power fails the inner PowersRead. The first bad item ends the loop,
// so its kind decides which layer fails.
std::expected<PowersRead, InvalidQueryText> queryPowers(const std::vector<QueryItem> &items) {
  std::vector<llm::Power> powers;
  for (const auto &[itemName, value] : items) {
    if (itemName != "with" || !value)
      continue;
    if (!isStrictUtf8(*value))
      return std::unexpected(InvalidQueryText{"with"});
    auto power = llm::powerFromText(*value);
    if (!power)
      return PowersRead{std::unexpected(std::move(power.error()))};
    powers.push_back(std::move(*power));
  }
  return PowersRead{std::move(powers)};
}

// Accepts digits alone, so "-1", "+5" and " 5" give nothing and "007" gives 7.
std::optional<std::int64_t> parseLimit(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  std::int64_t limit = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const int digit = c - '0';
    // The test runs before the multiplication, since signed overflow is undefined. At
    // 922337203685477580 a next digit of 7 still fits and gives the maximum exactly, while 8
    // lowers the bound to 922337203685477579 and clamps. Once clamped the value stays there, but
    // the loop goes on, so a later letter still refuses the text.
    limit = limit > (most - digit) / 10 ? most : limit * 10 + digit;
  }
  return limit;
}

std::vector<Event> selectLogEvents(const std::vector<Event> &events,
                                   const std::optional<Origin> &origin, std::int64_t limit,
                                   bool withoutText) {
  // Pointers into the caller's list put off copying until the limit has been applied, so only the
  // events kept are copied.
  std::vector<const Event *> chosen;
  for (const auto &event : events)
    if (!origin || eventOrigin(event) == origin)
      chosen.push_back(&event);
  // Zero or a negative limit keeps nothing; the test comes before the cast, which would turn a
  // negative number into a huge one.
  const std::size_t keep =
      limit <= 0 ? 0 : std::min(chosen.size(), static_cast<std::size_t>(limit));
  std::vector<Event> out;
  out.reserve(keep);
  // Keeps the end of the list in its original order: with 5 chosen and a limit of 2, indexes 3 and
  // 4 are returned.
  for (std::size_t i = chosen.size() - keep; i < chosen.size(); ++i)
    out.push_back(withoutText ? eventWithoutText(*chosen[i]) : *chosen[i]);
  return out;
}

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print. A failed comparison then shows the body as JSON.
void PrintTo(const AllowBody &body, std::ostream *os) {
  *os << llm::writeJson(allowBodyToJson(body));
}
void PrintTo(const ScopeBody &body, std::ostream *os) {
  *os << llm::writeJson(scopeBodyToJson(body));
}
void PrintTo(const AddBody &body, std::ostream *os) { *os << llm::writeJson(addBodyToJson(body)); }

} // namespace gateway::control
