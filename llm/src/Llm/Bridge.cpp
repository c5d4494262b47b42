/*
 * Converts between the bridge's values and the JSON that a gateway and its client exchange, and
 * serves both ends of that exchange. On the gateway side, serveQuestion reads a question, finds
 * its backend, lets the check speak first and then asks the model. On the client side,
 * bridgeProvider and bridgeModelLister pair a request with the reader of its answer, and the
 * readers judge the HTTP status before they parse the body. A backend's own failure travels as an
 * error object inside a 200 answer, so its kind reaches the client, while a status outside 200 to
 * 299 becomes an HttpStatus error. The writers and the parsers share the key and word constants,
 * so a change to the shape of one side has to be made on the other too.
 */
#include "Llm/Bridge.hpp"

#include "Llm/Json.hpp"
#include "Support/Fatal.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"
#include "Support/Utf8.hpp"
#include "Json/Bytes.hpp"

#include <ostream>

namespace llm::bridge {

namespace {

// The ten words in the kinds' order.
constexpr std::array<std::string_view, 10> kindWords{
    invalidUrlWord, transportWord,   httpStatusWord, apiErrorWord,    malformedWord,
    refusalWord,    undecodableWord, truncatedWord,  sessionLostWord, noCredentialWord};
// The position of httpStatusWord in kindWords, and the case of kindAt that uses a status.
// parseLlmError needs it because this kind alone cannot be built from its word.
constexpr std::size_t httpStatusIndex = 2;

// The inverse of errorKindWord: the cases must follow the order of kindWords, which is also the
// order of the alternatives in LlmErrorKind. Only case 2 uses the status. The default stands for
// index 9, since parseLlmError passes no index beyond the table; a new word would need its own
// case here, or it would come out as NoCredential.
LlmErrorKind kindAt(std::size_t index, std::int64_t status) {
  switch (index) {
  case 0:
    return InvalidUrl{};
  case 1:
    return Transport{};
  case 2:
    return HttpStatus{status};
  case 3:
    return ApiError{};
  case 4:
    return Malformed{};
  case 5:
    return Refusal{};
  case 6:
    return Undecodable{};
  case 7:
    return Truncated{};
  case 8:
    return SessionLost{};
  default:
    return NoCredential{};
  }
}

Json textArray(const std::vector<std::string> &texts) {
  JsonArray out;
  out.reserve(texts.size());
  for (const auto &text : texts)
    out.emplace_back(text);
  return out;
}

bool isSuccess(std::int64_t status) { return status >= 200 && status <= 299; }

// What a status outside 200 to 299 becomes, whatever the body holds.
LlmError statusError(const HttpResponse &response) {
  return {HttpStatus{response.resStatus}, errorBodyMessage(response.resBody)};
}

} // namespace

// ---- Error object -------------------------------------------------------------------------

std::string_view errorKindWord(const LlmErrorKind &kind) { return kindWords[kind.index()]; }

// The status member is written for HttpStatus alone. parseLlmError depends on it: the HTTP status
// word without a status is refused there as an unknown kind.
Json llmErrorToJson(const LlmError &error) {
  JsonObject object;
  object.emplace(kindKey, Json(errorKindWord(error.errorKind)));
  object.emplace(messageKey, Json(error.errorMessage));
  if (const auto *status = std::get_if<HttpStatus>(&error.errorKind))
    object.emplace(statusKey, Json(status->status));
  return object;
}

// Wraps the error under errorKey, the member that parseAsked and parseListed look for before they
// read anything else of the answer.
JsonObject llmErrorMember(const LlmErrorKind &kind, const std::string &message) {
  JsonObject members;
  members.emplace(errorKey, llmErrorToJson(LlmError{kind, message}));
  return members;
}

// Failures come in a fixed order: kind missing or not a text, then a bad status, then an unknown
// kind, then the message. When an object has several faults, only the first in this order is
// reported.
JsonResult<LlmError> parseLlmError(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "error"));
  MV_TRY(word, requiredTextKey(value, kindKey));
  // The status is judged before the word, whatever the word is.
  std::optional<std::int64_t> status;
  // A status that is present must be an integer even when the kind makes no use of it; such a
  // status is read and then dropped.
  if (auto member = optionalKey(value, statusKey)) {
    MV_TRY(number, readInt64(*member));
    status = *number;
  }
  std::optional<LlmErrorKind> kind;
  // Stops at the first word that matches. The HTTP status word with status 503 gives
  // HttpStatus{503}; the same word with no status is skipped at index 2, matches nothing later,
  // and ends in the unknown kind failure below.
  for (std::size_t i = 0; i < kindWords.size() && !kind; ++i) {
    if (*word != kindWords[i] || (i == httpStatusIndex && !status))
      continue;
    kind = kindAt(i, status.value_or(0));
  }
  if (!kind)
    return std::unexpected(value.fail("unknown error kind " + quotedText(*word)));
  MV_TRY(message, requiredTextKey(value, messageKey));
  return LlmError{std::move(*kind), std::move(*message)};
}

// ---- Ask answer ---------------------------------------------------------------------------

Json decodedToJson(const Decoded &decoded) {
  // Absent reasoning and replay are left out rather than written as null. askedAnswer writes the
  // same shape by hand, so a member added here has to be added there too.
  JsonObject object;
  object.emplace(contentKey, Json(decoded.dContent));
  if (decoded.dReasoning)
    object.emplace(reasoningKey, Json(*decoded.dReasoning));
  if (decoded.dReplay)
    object.emplace(replayKey, *decoded.dReplay);
  return object;
}

Json askedToJson(const Asked &asked) {
  if (!asked)
    return llmErrorMember(asked.error().errorKind, asked.error().errorMessage);
  return decodedToJson(*asked);
}

// The result has two layers. The outer one fails when the JSON does not have the shape of an
// answer; the inner Asked holds either the decoded answer or the failure that the gateway
// reported. A well-formed error object is therefore a successful parse.
JsonResult<Asked> parseAsked(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "answer"));
  // An error member that is not null wins, even beside a content member. A null error counts as no
  // error, and the answer is then read as a success.
  if (const Json *error = value.json().find(errorKey); error && !error->isNull()) {
    // Read where the answer stands: its failures carry no "error" step.
    MV_TRY(failure, readAt(value, *error, &parseLlmError));
    // Building in place puts the failure in the inner Asked. Returned as a plain std::unexpected,
    // it would be aimed at the outer layer, which stands for unreadable JSON.
    return JsonResult<Asked>(std::in_place, std::unexpected(std::move(*failure)));
  }
  MV_TRY(content, requiredTextKey(value, contentKey));
  MV_TRY(reasoning, optionalTextKey(value, reasoningKey));
  std::optional<Json> replay;
  if (auto member = optionalKey(value, replayKey))
    replay = member->json();
  return JsonResult<Asked>(std::in_place,
                           Decoded{std::move(*content), std::move(*reasoning), std::move(replay)});
}

// ---- Model listing ------------------------------------------------------------------------

Json modelInfoToJson(const ModelInfo &model) {
  // Each detail becomes an array of two texts, label first, so the details keep their order and
  // may repeat a label, which the keys of an object could not express.
  JsonArray details;
  details.reserve(model.modelDetails.size());
  for (const auto &[label, value] : model.modelDetails)
    details.emplace_back(JsonArray{Json(label), Json(value)});
  JsonObject object;
  object.emplace(detailsKey, std::move(details));
  object.emplace(nameKey, Json(model.modelName));
  return object;
}

JsonArray modelInfoValues(const std::vector<ModelInfo> &models) {
  JsonArray out;
  out.reserve(models.size());
  for (const auto &model : models)
    out.push_back(modelInfoToJson(model));
  return out;
}

// Either a models member or an error member, never both. A failure has the same shape as in
// askedToJson, so parseLlmError reads both.
Json listedToJson(const Listed &listed) {
  if (!listed)
    return llmErrorMember(listed.error().errorKind, listed.error().errorMessage);
  JsonObject object;
  object.emplace(modelsKey, modelInfoValues(*listed));
  return object;
}

// The name is read before the details, and the details must be present, though the array may be
// empty. One bad pair fails the whole model.
JsonResult<ModelInfo> parseModelInfo(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "model"));
  MV_TRY(name, requiredTextKey(value, nameKey));
  MV_TRY(detailsAt, requiredKey(value, detailsKey));
  MV_TRY(array, readArray(*detailsAt));
  std::vector<std::pair<std::string, std::string>> details;
  details.reserve((*array)->size());
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    // This cursor is made from detailsAt with the index, so a failure in a pair can say which
    // entry it concerns, unlike the models themselves in parseListed.
    const JsonCursor pairAt = detailsAt->at(i, (**array)[i]);
    const JsonArray *pair = pairAt.json().asArray();
    if (!pair)
      return std::unexpected(pairAt.fail(mismatchMessage("(a, b)", "Array", pairAt.json())));
    // Exactly two elements are accepted. A detail with three gives "cannot unpack array of length
    // 3 into a tuple of length 2". The check also has to come before the reads of elements 0 and 1
    // below.
    if (pair->size() != 2)
      return std::unexpected(pairAt.fail("parsing (a, b) failed, cannot unpack array of length " +
                                         std::to_string(pair->size()) +
                                         " into a tuple of length 2"));
    MV_TRY(label, readText(pairAt.at(std::size_t{0}, (*pair)[0])));
    MV_TRY(text, readText(pairAt.at(std::size_t{1}, (*pair)[1])));
    details.emplace_back(std::move(*label), std::move(*text));
  }
  return ModelInfo{std::move(*name), std::move(details)};
}

// Two layers as in parseAsked: an error object in the body is a successful parse that holds a
// failed listing. One model that cannot be read fails the whole listing, so no partial list is
// returned.
JsonResult<Listed> parseListed(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "models"));
  if (const Json *error = value.json().find(errorKey); error && !error->isNull()) {
    MV_TRY(failure, readAt(value, *error, &parseLlmError));
    return JsonResult<Listed>(std::in_place, std::unexpected(std::move(*failure)));
  }
  MV_TRY(modelsAt, requiredKey(value, modelsKey));
  MV_TRY(array, readArray(*modelsAt));
  std::vector<ModelInfo> models;
  models.reserve((*array)->size());
  // Each model is read where the listing stands: no "models" step, no position.
  for (const Json &element : **array) {
    MV_TRY(model, readAt(value, element, &parseModelInfo));
    models.push_back(std::move(*model));
  }
  return JsonResult<Listed>(std::in_place, std::move(models));
}

// ---- Standings and conditions -------------------------------------------------------------

std::string_view conditionWord(Condition condition) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a condition is added. The fatal call after the switch is reached only by a value that is
  // none of the enumerators.
  switch (condition) {
  case Condition::Serving:
    return "serving";
  case Condition::Unconfigured:
    return "unconfigured";
  case Condition::Busy:
    return "busy";
  }
  fatal("conditionWord", "not a condition");
}

std::string_view standingWord(BackendStanding standing) {
  switch (standing) {
  case BackendStanding::BackendAllowed:
    return "allowed";
  case BackendStanding::BackendNeedsMore:
    return "needs-more";
  case BackendStanding::BackendWaiting:
    return "waiting";
  case BackendStanding::BackendUnasked:
    return "unasked";
  case BackendStanding::BackendDenied:
    return "denied";
  case BackendStanding::BackendLocked:
    return "locked";
  }
  fatal("standingWord", "not a standing");
}

// Reads through conditionWord itself, so the words accepted are those that are written. A new
// condition must also be in allConditions to be readable.
JsonResult<Condition> parseCondition(const JsonCursor &value) {
  return enumFromJson(conditionLabel, allConditions, conditionWord, value);
}

// Works as parseCondition does, with standingWord and allStandings as the source of the accepted
// words.
JsonResult<BackendStanding> parseStanding(const JsonCursor &value) {
  return enumFromJson(standingLabel, allStandings, standingWord, value);
}

// ---- Access request -----------------------------------------------------------------------

Json askingToJson(const Asking &asking) {
  // Both members are written even when their lists are empty, although parseAsking accepts a
  // request that has no powers member.
  JsonObject object;
  object.emplace(backendsKey, textArray(asking.accessBackends));
  object.emplace(powersKey, powersToJson(asking.accessPowers));
  return object;
}

// The backends are required, the powers are not: without a powers member the request holds an
// empty list. A powers member that cannot be read still fails the whole request.
JsonResult<Asking> parseAsking(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "request"));
  MV_TRY(backendsAt, requiredKey(value, backendsKey));
  MV_TRY(names, readList<std::string>(*backendsAt, readText));
  std::vector<Power> powers;
  if (auto powersAt = optionalKey(value, powersKey)) {
    MV_TRY(read, parsePowerList(*powersAt));
    powers = std::move(*read);
  }
  return Asking{std::move(*names), std::move(powers)};
}

// ---- Question -----------------------------------------------------------------------------

Json messageToJson(const Message &message) {
  // Only an assistant message can carry a replay, and it is written only when there is one. The
  // role text comes from messageRole and has to be one that parseMessage knows.
  JsonObject object;
  object.emplace(contentKey, Json(messageText(message)));
  object.emplace(roleKey, Json(messageRole(message)));
  if (const auto *assistant = std::get_if<Assistant>(&message); assistant && assistant->replay)
    object.emplace(replayKey, *assistant->replay);
  return object;
}

// The body goes in as the JSON value it already is, not as text. A missing description is left
// out, which parseSchema reads back as no description.
Json schemaToJson(const Schema &schema) {
  JsonObject object;
  object.emplace("body", schema.schemaBody);
  if (schema.schemaDescription)
    object.emplace("description", Json(*schema.schemaDescription));
  object.emplace(nameKey, Json(schema.schemaName));
  return object;
}

Json questionToJson(const std::string &backend, const std::string &model, const Schema &schema,
                    const std::vector<Message> &messages) {
  JsonArray list;
  list.reserve(messages.size());
  for (const auto &message : messages)
    list.push_back(messageToJson(message));
  JsonObject object;
  object.emplace("backend", Json(backend));
  object.emplace("messages", std::move(list));
  object.emplace("model", Json(model));
  object.emplace("schema", schemaToJson(schema));
  return object;
}

namespace {

// The members of an object with the names given, found in one pass over its members rather
// than by one search each; null where a name is absent.
template <std::size_t N>
std::array<const Json *, N> membersNamed(const JsonObject &object,
                                         const std::array<std::string_view, N> &names) {
  // The empty braces set every pointer to null, so a name that is never met stays null. The
  // pointers lead into the object itself and are valid only as long as it lives unchanged.
  std::array<const Json *, N> found{};
  for (const auto &[key, member] : object)
    for (std::size_t i = 0; i < N; ++i)
      if (std::string_view(key) == names[i]) {
        found[i] = &member;
        break;
      }
  return found;
}

// A member found in place read as the key readers read it: on success the same value, and
// on failure the failure that they give, made by them.
JsonResult<std::string> requiredText(const JsonCursor &object, const Json *member,
                                     std::string_view key) {
  if (member)
    if (const std::string *text = member->asString())
      return *text;
  // Reached when the member is absent or is not a text, so the search by key is repeated only on
  // the way to a failure.
  return requiredTextKey(object, key);
}

JsonResult<std::optional<std::string>> optionalText(const JsonCursor &object, const Json *member,
                                                    std::string_view key) {
  // Absent and null mean the same here: no text, and no failure. Any other value that is not a
  // text goes on to optionalTextKey for its failure.
  if (!member || member->isNull())
    return std::optional<std::string>{};
  if (const std::string *text = member->asString())
    return std::optional<std::string>{*text};
  return optionalTextKey(object, key);
}

// Checks only that the member is there. A member that is null counts as present and is handed on,
// so its kind is for the caller to judge.
JsonResult<JsonCursor> requiredMember(const JsonCursor &object, const Json *member,
                                      std::string_view key) {
  if (member)
    return object.at(key, *member);
  return requiredKey(object, key);
}

} // namespace

JsonResult<Message> parseMessage(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "message"));
  // The bindings take their meaning from position alone, so they must stand in the same order as
  // the names in the list below. The same holds in parseSchema and parseQuestion.
  const auto [contentAt, replayAt, roleAt] =
      membersNamed<3>(**object, {contentKey, replayKey, roleKey});
  // The order of these reads decides which failure is reported: a message with neither role nor
  // content fails for its role.
  MV_TRY(role, requiredText(value, roleAt, roleKey));
  MV_TRY(content, requiredText(value, contentAt, contentKey));
  std::optional<Json> replay;
  if (replayAt && !replayAt->isNull())
    replay = *replayAt;
  // The role is matched only once every member has been read.
  if (*role == roleSystem)
    return Message(System{std::move(*content)});
  // A replay given with a system or user message is accepted and dropped; only the assistant
  // branch below keeps it.
  if (*role == roleUser)
    return Message(User{std::move(*content)});
  if (*role == roleAssistant)
    return Message(Assistant{std::move(*content), std::move(replay)});
  return std::unexpected(value.fail("unknown role " + quotedText(*role)));
}

// Name, description and body are read in that order, which settles which failure comes first. The
// body may be any JSON value and is kept as it is.
JsonResult<Schema> parseSchema(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "schema"));
  const auto [bodyAt, descriptionAt, nameAt] =
      membersNamed<3>(**object, {"body", "description", nameKey});
  MV_TRY(name, requiredText(value, nameAt, nameKey));
  MV_TRY(description, optionalText(value, descriptionAt, "description"));
  MV_TRY(body, requiredMember(value, bodyAt, "body"));
  return Schema{std::move(*name), std::move(*description), body->json()};
}

// Reads backend, model, schema and messages in that order and reports the first failure. An empty
// messages array is accepted. QuestionBytes reads the same shape from bytes, so a change to what
// is accepted here has to be weighed there as well.
JsonResult<Question> parseQuestion(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "question"));
  const auto [backendAt, messagesAt, modelAt, schemaAt] =
      membersNamed<4>(**object, {"backend", "messages", "model", "schema"});
  MV_TRY(backend, requiredText(value, backendAt, "backend"));
  MV_TRY(model, requiredText(value, modelAt, "model"));
  MV_TRY(schemaCursor, requiredMember(value, schemaAt, "schema"));
  // Reading at value rather than at schemaCursor means that a failure inside the schema is
  // reported where the question stands, with no "schema" step. The messages below are read the
  // same way.
  MV_TRY(schema, readAt(value, schemaCursor->json(), &parseSchema));
  MV_TRY(messagesCursor, requiredMember(value, messagesAt, "messages"));
  MV_TRY(array, readArray(*messagesCursor));
  std::vector<Message> messages;
  messages.reserve((*array)->size());
  for (const Json &element : **array) {
    MV_TRY(message, readAt(value, element, &parseMessage));
    messages.push_back(std::move(*message));
  }
  return Question{std::move(*backend), std::move(*model), std::move(*schema), std::move(messages)};
}

namespace {

// A question read from its bytes as the parser and parseQuestion read it, but only where both
// are sure to take it: the four members, the schema's "name", "description" (a text) and
// "body", the messages' "role" (one of the three) and "content", each once and no other, texts
// wherever the readers take texts, and white space only after the question. Anything else,
// well-formed or not, gives nothing, and the document is to be read the whole way; a failure's
// text is always the whole way's.
class QuestionBytes : JsonBytes {
public:
  using JsonBytes::JsonBytes;

  // The question into `question`; false when this reader gives up (and `question` holds
  // whatever was read).
  bool read(Question &question) {
    // One flag for each member, set when its key is met. They serve twice: a key met again makes
    // the reader give up, and the return below requires all four. The members may come in any
    // order.
    bool backend = false, model = false, schema = false, messages = false;
    const bool taken = take('{') && members([&](std::string_view key) {
                         if (named(key, "backend"))
                           return once(backend) && text(question.questionBackend);
                         if (named(key, "model"))
                           return once(model) && text(question.questionModel);
                         if (named(key, "schema"))
                           return once(schema) && readSchema(question.questionSchema);
                         if (named(key, "messages"))
                           return once(messages) && readMessages(question.questionMessages);
                         return false;
                       });
    // atEnd comes last because a complete question followed by further text must be refused as
    // well; readQuestionDocument then leaves the verdict to the full parser.
    return taken && backend && model && schema && messages && atEnd();
  }

private:
  // Succeeds without a description but not without a name and a body, which matches what
  // parseSchema requires.
  bool readSchema(Schema &schema) {
    bool name = false, description = false, body = false;
    return take('{') && members([&](std::string_view key) {
             if (named(key, nameKey))
               return once(name) && text(schema.schemaName);
             // The optional is filled only once its key is met, so a schema without a description
             // keeps none. A null description is not a text and makes this reader give up, after
             // which parseSchema takes the null as no description.
             if (named(key, "description"))
               return once(description) && text(schema.schemaDescription.emplace());
             // Two levels down: in the schema, in the question.
             if (named(key, "body"))
               return once(body) && value(schema.schemaBody, jsonMaxDepth - 2);
             return false;
           }) &&
           name && body;
  }

  // Messages are appended one by one as they are read, so giving up at the third leaves two in the
  // vector. The caller has to discard them.
  bool readMessages(std::vector<Message> &messages) {
    return take('[') && items(']', [&] { return readMessage(messages); });
  }

  // Holds the role until the whole message has been read, because the content may come before the
  // role and the message type can be chosen only when both are known.
  enum class Role { System, User, Assistant };

  // A word that is none of the three leaves the role empty and returns false. The full parser then
  // reads the document and words the "unknown role" failure.
  bool readRole(std::optional<Role> &role) {
    std::string_view word;
    if (!string(word))
      return false;
    if (named(word, roleSystem))
      role = Role::System;
    else if (named(word, roleUser))
      role = Role::User;
    else if (named(word, roleAssistant))
      role = Role::Assistant;
    return role.has_value();
  }

  // Appends a message only after its closing brace, with both role and content seen. A "replay"
  // key is not among the names taken here, so an assistant message that carries one sends the
  // whole document to the full parser.
  bool readMessage(std::vector<Message> &messages) {
    std::optional<Role> role;
    bool content = false;
    std::string text;
    // The role needs no flag of its own, since a role already set shows that the key was met
    // before. The local text hides the inherited method of that name, hence the call through this.
    const bool taken = take('{') && members([&](std::string_view key) {
                         if (named(key, roleKey))
                           return !role && readRole(role);
                         if (named(key, contentKey))
                           return once(content) && this->text(text);
                         return false;
                       });
    if (!taken || !role || !content)
      return false;
    switch (*role) {
    case Role::System:
      messages.emplace_back(System{std::move(text)});
      break;
    case Role::User:
      messages.emplace_back(User{std::move(text)});
      break;
    case Role::Assistant:
      // The replay is certainly absent here, as any key other than role and content has already
      // made the reader give up.
      messages.emplace_back(Assistant{std::move(text), std::nullopt});
      break;
    }
    return true;
  }
};

} // namespace

// Tries the direct reader first and the full parser only when that gives up, so a document with a
// fault is gone through twice, and the error text comes from the full parser.
std::expected<Question, std::string> readQuestionDocument(std::string_view bytes) {
  // Starts out holding an empty Question rather than an error, which is what allows the reader to
  // fill it in place through the dereference. When the reader gives up, the assignment replaces
  // the whole value, so nothing half read is left behind.
  std::expected<Question, std::string> question;
  if (!QuestionBytes(bytes).read(*question))
    question = readDocument(&parseQuestion, bytes);
  return question;
}

// ---- Status answer ------------------------------------------------------------------------

JsonArray offeringToJson(const std::vector<Offering> &offerings) {
  JsonArray out;
  out.reserve(offerings.size());
  for (const auto &offering : offerings) {
    JsonObject object;
    object.emplace(labelKey, Json(offering.offeringLabel));
    object.emplace(standingKey, Json(standingWord(offering.offeringStanding)));
    out.emplace_back(std::move(object));
  }
  return out;
}

// The name, version, protocol and condition go into a nested gateway object, and the offerings
// stand beside it. parseGatewayStatus expects this same nesting.
Json gatewayStatusToJson(const GatewayStatus &status) {
  JsonObject gateway;
  gateway.emplace(nameKey, Json(status.gsName));
  gateway.emplace(versionKey, Json(status.gsVersion));
  gateway.emplace(protocolKey, Json(status.gsProtocol));
  gateway.emplace(conditionKey, Json(conditionWord(status.gsCondition)));
  JsonObject object;
  object.emplace(gatewayKey, std::move(gateway));
  object.emplace(offeredKey, offeringToJson(status.gsOffered));
  return object;
}

JsonResult<Offering> parseOffering(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "offering"));
  MV_TRY(label, requiredTextKey(value, labelKey));
  MV_TRY(standingAt, requiredKey(value, standingKey));
  // A standing word is judged where the offering stands, with no step of its own.
  MV_TRY(standing, readAt(value, standingAt->json(), &parseStanding));
  return Offering{std::move(*label), *standing};
}

namespace {

// Carries the fields of the nested gateway object out of its parser, until parseGatewayStatus
// joins them with the offerings into one flat GatewayStatus.
struct GatewayPart {
  std::string name;
  std::string version;
  std::int64_t protocol;
  Condition condition;
};

JsonResult<GatewayPart> parseGatewayPart(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "gateway"));
  MV_TRY(name, requiredTextKey(value, nameKey));
  MV_TRY(version, requiredTextKey(value, versionKey));
  MV_TRY(protocolAt, requiredKey(value, protocolKey));
  MV_TRY(protocol, readInt64(*protocolAt));
  MV_TRY(conditionAt, requiredKey(value, conditionKey));
  MV_TRY(condition, readAt(value, conditionAt->json(), &parseCondition));
  return GatewayPart{std::move(*name), std::move(*version), *protocol, *condition};
}

} // namespace

// The protocol is read as a number but not compared with protocolNumber. That is left to
// readStatusAnswer, so this parser also accepts the status of a gateway that speaks another
// protocol.
JsonResult<GatewayStatus> parseGatewayStatus(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "status"));
  MV_TRY(gatewayAt, requiredKey(value, gatewayKey));
  // The gateway object and each offering are read where the status stands.
  MV_TRY(gateway, readAt(value, gatewayAt->json(), &parseGatewayPart));
  MV_TRY(offeredAt, requiredKey(value, offeredKey));
  MV_TRY(array, readArray(*offeredAt));
  std::vector<Offering> offered;
  offered.reserve((*array)->size());
  for (const Json &element : **array) {
    MV_TRY(offering, readAt(value, element, &parseOffering));
    offered.push_back(std::move(*offering));
  }
  return GatewayStatus{std::move(gateway->name), std::move(gateway->version), gateway->protocol,
                       gateway->condition, std::move(offered)};
}

JsonResult<StatusJson> parseStatusJson(const JsonCursor &value) {
  MV_TRY(status, parseGatewayStatus(value));
  return StatusJson{std::move(*status)};
}

// ---- The gateway's answers ----------------------------------------------------------------

HttpResponse jsonAnswer(std::int64_t status, const Json &body) { return {status, writeJson(body)}; }

// Writes a successful answer straight into a string, without building a JsonObject and its copies
// of the texts first. A failure takes the ordinary way through askedToJson. The key texts are
// spelled out here, so they must be kept equal to contentKey, reasoningKey and replayKey, which
// parseAsked reads.
HttpResponse askedAnswer(std::int64_t status, const Asked &asked) {
  if (!asked)
    return jsonAnswer(status, askedToJson(asked));
  const Decoded &decoded = *asked;
  std::string body;
  // Only a first estimate. Braces, key and quotes take 14 bytes, so a plain content of 100 bytes
  // gives 114 of the 124 reserved. Escapes, reasoning or a replay may need more, and the string
  // then grows by itself.
  body.reserve(decoded.dContent.size() + 24);
  // The members in the order of their keys, as the object would hold them.
  body += "{\"content\":";
  writeJsonString(body, decoded.dContent);
  // Each optional member brings its own leading comma. That works because content is always
  // written first, so there is always a member before it.
  if (decoded.dReasoning) {
    body += ",\"reasoning\":";
    writeJsonString(body, *decoded.dReasoning);
  }
  if (decoded.dReplay) {
    body += ",\"replay\":";
    writeJson(body, *decoded.dReplay);
  }
  body += '}';
  return {status, std::move(body)};
}

// The error object holds a message and no kind, so parseLlmError would refuse it. It suits
// statuses outside 200 to 299, where the client's readers take the message through statusError and
// do not parse the body as an answer.
HttpResponse errorAnswer(std::int64_t status, std::string_view message) {
  JsonObject inner;
  inner.emplace(messageKey, Json(message));
  JsonObject outer;
  outer.emplace(errorKey, std::move(inner));
  return jsonAnswer(status, outer);
}

// The default model is left out when there is none, while the flag is written whether true or
// false. parseBackendInfo also accepts a backend without the flag and reads it as false.
Json backendInfoToJson(const BackendInfo &info) {
  JsonObject object;
  if (info.biDefaultModel)
    object.emplace(defaultModelKey, Json(*info.biDefaultModel));
  object.emplace(keepsConversationKey, Json(info.biKeepsConversation));
  object.emplace(labelKey, Json(info.biLabel));
  return object;
}

// The protocol number goes out with the list, because decodeBackendList refuses a list whose
// number differs from its own.
HttpResponse backendsAnswer(const std::vector<BackendInfo> &backends) {
  JsonArray list;
  list.reserve(backends.size());
  for (const auto &info : backends)
    list.push_back(backendInfoToJson(info));
  JsonObject object;
  object.emplace(backendsKey, std::move(list));
  object.emplace(protocolKey, Json(protocolNumber));
  return jsonAnswer(200, object);
}

HttpResponse statusAnswer(const GatewayStatus &status) {
  return jsonAnswer(200, gatewayStatusToJson(status));
}

// Answers 200 even when the listing failed. With another status readModelsAnswer would turn the
// failure into an HttpStatus error and lose its kind.
HttpResponse modelsAnswer(const Listed &listed) { return jsonAnswer(200, listedToJson(listed)); }

// Settles each request in a fixed order: 400 for a body that is not a question, 404 for an unknown
// backend, 403 for one that is not allowed, then whatever answer the check gives, and only then
// the model. The lookup runs once, and only for a question that was read whole.
HttpResponse serveQuestion(const std::function<BackendLookup(const std::string &)> &lookup,
                           std::string_view body) {
  auto question = readQuestionDocument(body);
  if (!question)
    return errorAnswer(400, "Not a question: " + question.error());
  const BackendLookup found = lookup(question->questionBackend);
  return std::visit(
      overloaded{
          [&](const NoSuchBackend &) {
            return errorAnswer(404, "No backend called " + question->questionBackend + ".");
          },
          [&](const NotAllowed &refusal) { return errorAnswer(403, refusal.sentence); },
          [&](const BackendFound &backend) {
            // Screening and policy come first; the model is asked only when they let it.
            if (auto answer = backend.bfCheck(question->questionMessages))
              return std::move(*answer);
            const Model model = backend.bfModel(question->questionModel);
            const Asked outcome =
                model.modelAsk(question->questionSchema, question->questionMessages);
            // The status is 200 whether the model answered or failed. A failure goes into the body
            // as an error object, from which readAskAnswer recovers its kind and message.
            return jsonAnswer(200, askedToJson(outcome));
          },
      },
      found);
}

// ---- Access request on the wire -----------------------------------------------------------

std::string percentEncode(std::string_view bytes) {
  // Letters, digits and the four marks tested below stay as they are; any other byte becomes a
  // percent sign and two upper-case hex digits. The work is done byte by byte, so a character of
  // several bytes gives several groups: é in UTF-8 becomes %C3%A9.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, a byte above 0x7F would be negative, and the shift and table lookup
    // below would go wrong. As an unsigned value it lies between 0 and 255.
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' || b == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // The high half comes first: a space is 0x20, so the shift gives 2, the mask gives 0, and
      // the output is %20.
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

// An empty list gives an empty string, without a question mark, so the result can be appended to a
// URL in either case.
std::string renderQuery(const std::vector<QueryItem> &items) {
  std::string out;
  for (const auto &item : items) {
    // The output is empty only before the first item, so that one gets the question mark and the
    // later ones an ampersand.
    out += out.empty() ? '?' : '&';
    out += percentEncode(item.key);
    // No value and an empty value differ: the first gives the bare key, the second gives the key
    // followed by an equals sign.
    if (item.value) {
      out += '=';
      out += percentEncode(*item.value);
    }
  }
  return out;
}

QueryItem powerQueryItem(const Power &power) {
  return {std::string(powerParam), powerToEncoding(power)};
}

std::string notAPowerMessage(std::string_view value) {
  return std::string(notAPowerPrefix) + utf8::sanitize(value);
}

// Keeps the powers in query order, repeats included. Items with another key, or without a value,
// are passed over, so a query with no power in it gives an empty list and not a failure. The first
// value that is not a power ends the reading, and the powers found before it are dropped.
std::expected<std::vector<Power>, std::string> parsePowerText(const std::vector<QueryItem> &query) {
  std::vector<Power> powers;
  for (const auto &item : query) {
    if (!item.value || item.key != powerParamBytes)
      continue;
    auto power = powerFromText(*item.value);
    if (!power)
      return std::unexpected(notAPowerMessage(*item.value));
    powers.push_back(std::move(*power));
  }
  return powers;
}

// Sends the request as a JSON body, which decodeAccessRequest reads back. accessQuery puts the
// powers in the URL instead and names no backends.
HttpRequest accessRequest(std::string_view base, HttpHeaders headers,
                          std::vector<std::string> backends, std::vector<Power> powers) {
  return {joinUrl(base, accessPath), std::move(headers),
          writeJson(askingToJson(Asking{std::move(backends), std::move(powers)}))};
}

namespace {

// Shared by the two public forms, which differ only in the wait item. The query is appended with
// its own question mark, so the base must not already carry one.
HttpRequest accessQuery(std::string_view base, HttpHeaders headers,
                        const std::vector<Power> &powers, bool wait) {
  std::vector<QueryItem> items;
  // The wait item has no value, so renderQuery writes its bare key. Being first in the list, it
  // follows the question mark directly.
  if (wait)
    items.push_back({std::string(waitParam), std::nullopt});
  for (const auto &power : powers)
    items.push_back(powerQueryItem(power));
  return {joinUrl(base, accessPath) + renderQuery(items), std::move(headers), std::nullopt};
}

} // namespace

HttpRequest accessQueryRequest(std::string_view base, HttpHeaders headers,
                               const std::vector<Power> &powers) {
  return accessQuery(base, std::move(headers), powers, false);
}

HttpRequest accessQueryRequestWaiting(std::string_view base, HttpHeaders headers,
                                      const std::vector<Power> &powers) {
  return accessQuery(base, std::move(headers), powers, true);
}

// ---- The client side ----------------------------------------------------------------------

AskOutcome readAskAnswer(const HttpResponse &response) {
  // The status is judged before the body is parsed, so a body that looks like a valid answer is
  // not taken as one under an error status.
  if (!isSuccess(response.resStatus))
    return std::unexpected(statusError(response));
  // Here too there are two layers: a failure of asked itself means that the body could not be read
  // and becomes Malformed, while the Asked inside may hold the gateway's reported failure, which
  // is returned untouched.
  auto asked = readDocument(&parseAsked, response.resBody);
  if (!asked)
    return std::unexpected(
        LlmError{Malformed{}, std::string(malformedAnswerText) + std::move(asked.error())});
  // The gateway's own classification of a backend's failure survives the trip.
  return std::move(*asked);
}

// Follows the steps of readAskAnswer: status first, then the shape, and a failure reported inside
// the body is passed on as it came.
ModelsOutcome readModelsAnswer(const HttpResponse &response) {
  if (!isSuccess(response.resStatus))
    return std::unexpected(statusError(response));
  auto listed = readDocument(&parseListed, response.resBody);
  if (!listed)
    return std::unexpected(
        LlmError{Malformed{}, std::string(malformedModelsText) + std::move(listed.error())});
  return std::move(*listed);
}

std::string protocolMismatch(std::int64_t protocol) {
  return "The gateway speaks protocol " + std::to_string(protocol) + ", this page speaks " +
         std::to_string(protocolNumber) + ".";
}

// Three checks in turn: the status, the shape, the protocol. Because the shape comes first, a
// gateway of another protocol whose status has a different form is reported as malformed and not
// as a mismatch.
std::expected<GatewayStatus, LlmError> readStatusAnswer(const HttpResponse &response) {
  if (!isSuccess(response.resStatus))
    return std::unexpected(statusError(response));
  auto status = readDocument(&parseGatewayStatus, response.resBody);
  if (!status)
    return std::unexpected(
        LlmError{Malformed{}, std::string(malformedAnswerText) + std::move(status.error())});
  // The numbers must be equal; a higher one is refused just as a lower one is.
  if (status->gsProtocol != protocolNumber)
    return std::unexpected(LlmError{Malformed{}, protocolMismatch(status->gsProtocol)});
  return std::move(*status);
}

// Only the label is required. A missing keepsConversation flag means false, but one that is
// present has to be a boolean, or the backend fails to parse.
JsonResult<BackendInfo> parseBackendInfo(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "backend"));
  MV_TRY(label, requiredTextKey(value, labelKey));
  MV_TRY(defaultModel, optionalTextKey(value, defaultModelKey));
  bool keeps = false;
  if (auto member = optionalKey(value, keepsConversationKey)) {
    MV_TRY(flag, readBool(*member));
    keeps = *flag;
  }
  return BackendInfo{std::move(*label), std::move(*defaultModel), keeps};
}

namespace {

// Keeps the protocol beside the entries, so that decodeBackendList can compare it after the parse
// and then hand out the entries alone.
struct BackendList {
  std::int64_t protocol;
  std::vector<BackendInfo> backends;
};

JsonResult<BackendList> parseBackendList(const JsonCursor &value) {
  MV_TRY_VOID(readObject(value, "backends"));
  MV_TRY(protocolAt, requiredKey(value, protocolKey));
  MV_TRY(protocol, readInt64(*protocolAt));
  MV_TRY(backendsAt, requiredKey(value, backendsKey));
  MV_TRY(array, readArray(*backendsAt));
  std::vector<BackendInfo> backends;
  backends.reserve((*array)->size());
  // Entries are read where the answer stands: no "backends" step, no position.
  for (const Json &element : **array) {
    MV_TRY(info, readAt(value, element, &parseBackendInfo));
    backends.push_back(std::move(*info));
  }
  return BackendList{*protocol, std::move(backends)};
}

} // namespace

// Both kinds of failure come back as Malformed and are told apart by their text: one carries the
// parser's failure, the other names the two protocol numbers.
std::expected<std::vector<BackendInfo>, LlmError> decodeBackendList(const Json &value) {
  auto list = parseBackendList(JsonCursor(value));
  if (!list)
    return std::unexpected(
        LlmError{Malformed{}, std::string(malformedBackendsText) + list.error().text()});
  // Only a whole list is checked for its protocol; the entries go with a mismatch.
  if (list->protocol != protocolNumber)
    return std::unexpected(LlmError{Malformed{}, protocolMismatch(list->protocol)});
  return std::move(list->backends);
}

std::expected<std::vector<BackendInfo>, LlmError> readBackendsAnswer(const HttpResponse &response) {
  // Passes the parsed document on unchanged, which leaves the judgement of its shape, and the
  // wording of that failure, to decodeBackendList.
  const auto whole = [](const JsonCursor &c) -> JsonResult<Json> { return c.json(); };
  return readProviderResponse(whole, decodeBackendList, response);
}

// The reason for a failure is dropped here: the caller learns only that the body was not an access
// request. A request that names no backends at all, with an empty list, is still a value.
std::optional<Asking> decodeAccessRequest(std::string_view body) {
  auto asking = readDocument(&parseAsking, body);
  if (!asking)
    return std::nullopt;
  return std::move(*asking);
}

ModelLister bridgeModelLister(const BridgeConfig &config) {
  // The backend's name goes into the path as it stands.
  return {std::string(bridgeName),
          requestWithoutBody(joinUrl(config.bridgeUrl, "/v1/models/" + config.bridgeBackend),
                             config.bridgeHeaders),
          readModelsAnswer};
}

HttpRequest bridgeBackendsRequest(std::string_view base, HttpHeaders headers) {
  return requestWithoutBody(joinUrl(base, "/v1/backends"), std::move(headers));
}

// The lambda holds its own copy of the config, because it is called later, when the caller's
// config may be gone. Each call builds a new request with the backend and model of that copy, and
// readAskAnswer reads the answer to it.
HttpProvider bridgeProvider(const BridgeConfig &config) {
  return {std::string(bridgeName),
          [config](const Schema &schema, const std::vector<Message> &messages) {
            return HttpRequest{joinUrl(config.bridgeUrl, "/v1/ask"), config.bridgeHeaders,
                               writeJson(questionToJson(config.bridgeBackend, config.bridgeModel,
                                                        schema, messages))};
          },
          readAskAnswer};
}

// GoogleTest finds these PrintTo overloads by argument-dependent lookup when it prints a value, so
// they have to stay in the namespace of their types.
void PrintTo(Condition condition, std::ostream *os) { printShown(os, show(condition)); }
void PrintTo(BackendStanding standing, std::ostream *os) { printShown(os, show(standing)); }

void PrintTo(const Question &question, std::ostream *os) {
  std::string out;
  showRecord(out, 0, "Question", ShowField{"questionBackend", question.questionBackend},
             ShowField{"questionModel", question.questionModel},
             ShowField{"questionSchema", question.questionSchema},
             ShowField{"questionMessages", question.questionMessages});
  printShown(os, out);
}

void PrintTo(const Asking &asking, std::ostream *os) {
  std::string out;
  showRecord(out, 0, "Asking", ShowField{"accessBackends", asking.accessBackends},
             ShowField{"accessPowers", asking.accessPowers});
  printShown(os, out);
}

} // namespace llm::bridge
