#pragma once

// The gateway's public /v1 protocol: its records, their JSON in both directions, the answers
// that the gateway builds from them, the ask exchange, and the client side (the "bridge"
// provider and the readers of the gateway's answers). All of it is pure.
//
// One implementation under several names that the protocol's texts use:
//   parseLlmError = errorObjectFromJson        parseAsked = answerFromJson
//   parseListed = modelsFromJson               parseModelInfo = modelObjectFromJson
//   parseGatewayStatus = statusFromJson        parseQuestion = questionFromJson
//   messageToJson = messageJson = messageObject
//   readAskAnswer = readBridgeAnswer           readModelsAnswer = readBridgeModels
//   readStatusAnswer = readGatewayStatus       accessRequest = bridgeAccessRequest
//   powerQueryItem = powerQueryItemBytes (texts are bytes here)

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Http.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace llm::bridge {

// ---- Constants ----------------------------------------------------------------------------

// The protocol that this side speaks and accepts.
inline constexpr std::int64_t protocolNumber = 1;

inline constexpr std::string_view errorKey = "error";
inline constexpr std::string_view messageKey = "message";
inline constexpr std::string_view kindKey = "kind";
inline constexpr std::string_view statusKey = "status";
inline constexpr std::string_view contentKey = "content";
inline constexpr std::string_view reasoningKey = "reasoning";
inline constexpr std::string_view replayKey = "replay";
inline constexpr std::string_view roleKey = "role";
inline constexpr std::string_view nameKey = "name";
inline constexpr std::string_view detailsKey = "details";
inline constexpr std::string_view modelsKey = "models";
inline constexpr std::string_view backendsKey = "backends";
inline constexpr std::string_view powersKey = "powers";
inline constexpr std::string_view protocolKey = "protocol";
inline constexpr std::string_view labelKey = "label";
inline constexpr std::string_view standingKey = "standing";
inline constexpr std::string_view offeredKey = "offered";
inline constexpr std::string_view gatewayKey = "gateway";
inline constexpr std::string_view versionKey = "version";
inline constexpr std::string_view conditionKey = "condition";
inline constexpr std::string_view defaultModelKey = "defaultModel";
inline constexpr std::string_view keepsConversationKey = "keepsConversation";

inline constexpr std::string_view invalidUrlWord = "invalid-url";
inline constexpr std::string_view transportWord = "transport";
inline constexpr std::string_view httpStatusWord = "http-status";
inline constexpr std::string_view apiErrorWord = "api-error";
inline constexpr std::string_view malformedWord = "malformed";
// Camel case, unlike the other nine: peers rely on it.
inline constexpr std::string_view refusalWord = "refusalResponse";
inline constexpr std::string_view undecodableWord = "undecodable";
inline constexpr std::string_view truncatedWord = "truncated";
inline constexpr std::string_view sessionLostWord = "session-lost";
inline constexpr std::string_view noCredentialWord = "no-credential";

inline constexpr std::string_view bridgeName = "bridge";
inline constexpr std::string_view malformedAnswerText = "The gateway's answer is malformed: ";
inline constexpr std::string_view malformedModelsText =
    "The gateway's list of models is malformed: ";
inline constexpr std::string_view malformedBackendsText =
    "The gateway's list of backends is malformed: ";

inline constexpr std::string_view accessPath = "/v1/access";
inline constexpr std::string_view waitParam = "wait";
inline constexpr std::string_view powerParam = "power";
inline constexpr std::string_view powerParamBytes = powerParam;
inline constexpr std::string_view notAPowerPrefix = "That is not a power: ";

// ---- Records ------------------------------------------------------------------------------

enum class Condition { Serving, Unconfigured, Busy };
BOOST_DESCRIBE_ENUM(Condition, Serving, Unconfigured, Busy)
inline constexpr std::array allConditions{Condition::Serving, Condition::Unconfigured,
                                          Condition::Busy};

enum class BackendStanding {
  BackendAllowed,
  BackendNeedsMore,
  BackendWaiting,
  BackendUnasked,
  BackendDenied,
  BackendLocked
};
BOOST_DESCRIBE_ENUM(BackendStanding, BackendAllowed, BackendNeedsMore, BackendWaiting,
                    BackendUnasked, BackendDenied, BackendLocked)
inline constexpr std::array allStandings{
    BackendStanding::BackendAllowed, BackendStanding::BackendNeedsMore,
    BackendStanding::BackendWaiting, BackendStanding::BackendUnasked,
    BackendStanding::BackendDenied,  BackendStanding::BackendLocked};

inline constexpr std::string_view conditionLabel = "whether a gateway can take a request";
inline constexpr std::string_view standingLabel = "where a site stands with a backend";

struct Offering {
  std::string offeringLabel;
  BackendStanding offeringStanding;
  bool operator==(const Offering &) const = default;
};
MV_SHOW_RECORD(Offering, (offeringLabel, offeringStanding))

struct GatewayStatus {
  std::string gsName;
  std::string gsVersion;
  std::int64_t gsProtocol;
  Condition gsCondition;
  std::vector<Offering> gsOffered;
  bool operator==(const GatewayStatus &) const = default;
};
MV_SHOW_RECORD(GatewayStatus, (gsName, gsVersion, gsProtocol, gsCondition, gsOffered))

// A status whose JSON reading is the status answer's, with no level of its own.
struct StatusJson {
  GatewayStatus status;
  bool operator==(const StatusJson &) const = default;
};

struct BackendInfo {
  std::string biLabel;
  std::optional<std::string> biDefaultModel;
  bool biKeepsConversation;
  bool operator==(const BackendInfo &) const = default;
};
MV_SHOW_RECORD(BackendInfo, (biLabel, biDefaultModel, biKeepsConversation))

// The client's settings; a concealed header prints as "<secret>".
struct BridgeConfig {
  std::string bridgeUrl;
  HttpHeaders bridgeHeaders;
  std::string bridgeBackend;
  std::string bridgeModel;
  bool operator==(const BridgeConfig &) const = default;
};
MV_SHOW_RECORD(BridgeConfig, (bridgeUrl, bridgeHeaders, bridgeBackend, bridgeModel))

struct Question {
  std::string questionBackend;
  std::string questionModel;
  Schema questionSchema;
  std::vector<Message> questionMessages;
  bool operator==(const Question &) const = default;
};

// A page's request for access: the backends asked for and the powers to run them with.
struct Asking {
  std::vector<std::string> accessBackends;
  std::vector<Power> accessPowers;
  bool operator==(const Asking &) const = default;
};

// The outcome of one ask and of one model listing, as they travel.
using Asked = AskOutcome;
using Listed = ModelsOutcome;

// Where a question's backend stands for the asking site. The gateway service binds it to
// the site; the exchange only reads it.
struct NoSuchBackend {};
struct NotAllowed {
  std::string sentence;
};
struct BackendFound {
  // The gateway's screening and policy: an answer to send instead of asking, or nothing.
  std::function<std::optional<HttpResponse>(const std::vector<Message> &)> bfCheck;
  std::function<Model(const std::string &)> bfModel;
};
using BackendLookup = std::variant<NoSuchBackend, NotAllowed, BackendFound>;

// ---- Reading whole documents --------------------------------------------------------------

// Reads the bytes as exactly one JSON value with a reader. A syntax failure gives the
// parser's message, a refusal the reader's "Error in $..." text, and only a value that read
// is then refused for bytes after it ("Trailing garbage").
template <class F>
std::expected<ReadValue<F>, std::string> readDocument(const F &read, std::string_view bytes) {
  std::string_view rest;
  auto parsed = parseJsonPrefix(bytes, &rest);
  if (!parsed)
    return std::unexpected(std::move(parsed.error().message));
  auto value = read(JsonCursor(*parsed));
  if (!value)
    return std::unexpected(value.error().text());
  if (!isJsonWhiteSpaceOnly(rest))
    return std::unexpected(std::string("Trailing garbage"));
  return std::move(*value);
}

// Reads a value that stands inside the document as if it stood at `place`: its failures
// carry `place`'s path, not the steps down to the value.
template <class F>
std::invoke_result_t<const F &, const JsonCursor &> readAt(const JsonCursor &place,
                                                           const Json &value, const F &read) {
  auto result = read(JsonCursor(value));
  if (!result) {
    JsonFailure failure = std::move(result.error());
    JsonPath path = place.path();
    path.insert(path.end(), failure.path.begin(), failure.path.end());
    failure.path = std::move(path);
    return std::unexpected(std::move(failure));
  }
  return result;
}

// ---- Error object -------------------------------------------------------------------------

std::string_view errorKindWord(const LlmErrorKind &kind);

// {"kind", "message"[, "status" for HttpStatus]}.
Json llmErrorToJson(const LlmError &error);
// The one member ("error", error object), as an object's member list.
JsonObject llmErrorMember(const LlmErrorKind &kind, const std::string &message);
JsonResult<LlmError> parseLlmError(const JsonCursor &value);

// ---- Ask answer ---------------------------------------------------------------------------

// {"error": ...}, or {"content"[, "reasoning"][, "replay"]}.
Json askedToJson(const Asked &asked);
Json decodedToJson(const Decoded &decoded);
JsonResult<Asked> parseAsked(const JsonCursor &value);

// ---- Model listing ------------------------------------------------------------------------

Json modelInfoToJson(const ModelInfo &model);
JsonArray modelInfoValues(const std::vector<ModelInfo> &models);
// {"models": [...]} or {"error": ...}.
Json listedToJson(const Listed &listed);
JsonResult<ModelInfo> parseModelInfo(const JsonCursor &value);
JsonResult<Listed> parseListed(const JsonCursor &value);

// ---- Standings and conditions -------------------------------------------------------------

std::string_view conditionWord(Condition condition);
std::string_view standingWord(BackendStanding standing);
JsonResult<Condition> parseCondition(const JsonCursor &value);
JsonResult<BackendStanding> parseStanding(const JsonCursor &value);

// ---- Access request -----------------------------------------------------------------------

// {"backends": [...], "powers": [...]}, both always.
Json askingToJson(const Asking &asking);
JsonResult<Asking> parseAsking(const JsonCursor &value);

// ---- Question -----------------------------------------------------------------------------

Json messageToJson(const Message &message);
Json schemaToJson(const Schema &schema);
Json questionToJson(const std::string &backend, const std::string &model, const Schema &schema,
                    const std::vector<Message> &messages);
JsonResult<Message> parseMessage(const JsonCursor &value);
JsonResult<Schema> parseSchema(const JsonCursor &value);
JsonResult<Question> parseQuestion(const JsonCursor &value);

// What readDocument(&parseQuestion, bytes) gives, for every document; the common question
// (its members, the schema's and the messages' known ones, each once, and texts only but for
// the schema's body) is read straight from the bytes, without a value for the whole document.
std::expected<Question, std::string> readQuestionDocument(std::string_view bytes);

// ---- Status answer ------------------------------------------------------------------------

JsonArray offeringToJson(const std::vector<Offering> &offerings);
Json gatewayStatusToJson(const GatewayStatus &status);
JsonResult<Offering> parseOffering(const JsonCursor &value);
JsonResult<GatewayStatus> parseGatewayStatus(const JsonCursor &value);
JsonResult<StatusJson> parseStatusJson(const JsonCursor &value);

// ---- The gateway's answers ----------------------------------------------------------------

// The compact body of one value.
HttpResponse jsonAnswer(std::int64_t status, const Json &body);

// The compact body of askedToJson(asked), written without making the value: a model's
// answer, however long, is copied once, into the body.
HttpResponse askedAnswer(std::int64_t status, const Asked &asked);

// {"error":{"message":text}} with the status given: the gateway's own refusals.
HttpResponse errorAnswer(std::int64_t status, std::string_view message);

Json backendInfoToJson(const BackendInfo &info);
// 200, {"backends":[...],"protocol":1}.
HttpResponse backendsAnswer(const std::vector<BackendInfo> &backends);

// 200 and the status object.
HttpResponse statusAnswer(const GatewayStatus &status);

// 200 whatever the outcome: a failure travels in the body.
HttpResponse modelsAnswer(const Listed &listed);

// The exchange of one question. The lookup is bound to the asking site; its check always
// runs before the model is asked. What the operations raise passes through.
HttpResponse serveQuestion(const std::function<BackendLookup(const std::string &)> &lookup,
                           std::string_view body);

// ---- Access request on the wire -----------------------------------------------------------

// A query item: a key and, when the item has "=", a value (bytes, percent-decoded).
struct QueryItem {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const QueryItem &) const = default;
};
MV_SHOW_RECORD(QueryItem, (key, value))

// Every byte outside [A-Za-z0-9-_.~] as %XX in upper-case hex.
std::string percentEncode(std::string_view bytes);
// Nothing for no items, else "?" and the items joined by "&" (a bare key without a value).
std::string renderQuery(const std::vector<QueryItem> &items);

// ("power", the power's compact JSON).
QueryItem powerQueryItem(const Power &power);
inline QueryItem powerQueryItemBytes(const Power &power) { return powerQueryItem(power); }

// "That is not a power: " and the value read as UTF-8, U+FFFD for ill-formed bytes.
std::string notAPowerMessage(std::string_view value);

// The powers of a GET access request, in order, or the sentence for the first value that is
// not one power in JSON. Items without a value or with another key are passed over.
std::expected<std::vector<Power>, std::string> parsePowerText(const std::vector<QueryItem> &query);

// POST /v1/access with the backends and powers.
HttpRequest accessRequest(std::string_view base, HttpHeaders headers,
                          std::vector<std::string> backends, std::vector<Power> powers);
inline HttpRequest bridgeAccessRequest(std::string_view base, HttpHeaders headers,
                                       std::vector<std::string> backends,
                                       std::vector<Power> powers) {
  return accessRequest(base, std::move(headers), std::move(backends), std::move(powers));
}
// GET /v1/access with one "power" item per power; the waiting form puts "wait" first.
HttpRequest accessQueryRequest(std::string_view base, HttpHeaders headers,
                               const std::vector<Power> &powers);
HttpRequest accessQueryRequestWaiting(std::string_view base, HttpHeaders headers,
                                      const std::vector<Power> &powers);

// ---- The client side ----------------------------------------------------------------------

// The answer to a question: a 2xx body read with parseAsked, any other status classified as
// a provider's error status.
AskOutcome readAskAnswer(const HttpResponse &response);
// The answer to a model listing, likewise with parseListed.
ModelsOutcome readModelsAnswer(const HttpResponse &response);

// "The gateway speaks protocol N, this page speaks 1."
std::string protocolMismatch(std::int64_t protocol);

// A 2xx status answer read and its protocol checked; any other status an HttpStatus error.
std::expected<GatewayStatus, LlmError> readStatusAnswer(const HttpResponse &response);
inline std::expected<GatewayStatus, LlmError> readGatewayStatus(const HttpResponse &response) {
  return readStatusAnswer(response);
}

// The backend list: through the provider framework's classification first, then
// decodeBackendList; the protocol is compared once the whole list has been read.
JsonResult<BackendInfo> parseBackendInfo(const JsonCursor &value);
std::expected<std::vector<BackendInfo>, LlmError> decodeBackendList(const Json &value);
std::expected<std::vector<BackendInfo>, LlmError> readBackendsAnswer(const HttpResponse &response);

// The backends and powers of an access request's body, or nothing when it is not one.
std::optional<Asking> decodeAccessRequest(std::string_view body);

// The client's requests.
ModelLister bridgeModelLister(const BridgeConfig &config);
HttpRequest bridgeBackendsRequest(std::string_view base, HttpHeaders headers);
HttpProvider bridgeProvider(const BridgeConfig &config);

void PrintTo(Condition condition, std::ostream *os);
void PrintTo(BackendStanding standing, std::ostream *os);
void PrintTo(const Question &question, std::ostream *os);
void PrintTo(const Asking &asking, std::ostream *os);

} // namespace llm::bridge
