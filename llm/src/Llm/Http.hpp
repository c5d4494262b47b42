#pragma once

// HTTP work as data: requests with plain and concealed header values, responses, the
// providers and model listers that turn a model server into a `Model`, and the rules that
// classify a server's answer. Nothing here performs a request: the HTTP carrier does.

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Secret.hpp"
#include "Llm/Wire.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// Records

// A key prints as "<secret>", whatever its text.
void showsPrec(std::string &out, int d, const Secret &secret);

struct Plain {
  std::string text;
  bool operator==(const Plain &) const = default;
};
MV_SHOW_CONSTRUCTOR(Plain, (text))

// A header value that carries a credential: the visible prefix, then the key.
struct Concealed {
  std::string prefix;
  Secret secret;
  bool operator==(const Concealed &) const = default;
};
MV_SHOW_CONSTRUCTOR(Concealed, (prefix, secret))

// Plain and Concealed values are never equal, whatever they would send.
using HeaderValue = std::variant<Plain, Concealed>;

// Names and values in the order they are sent; names keep their case.
using HttpHeaders = std::vector<std::pair<std::string, HeaderValue>>;

// Without a body a GET, with one a POST of that JSON text, sent as it stands: a body is
// written once, where it is made, and never held as a tree.
struct HttpRequest {
  std::string reqUrl;
  HttpHeaders reqHeaders;
  std::optional<std::string> reqBody;
  bool operator==(const HttpRequest &) const = default;
};
MV_SHOW_RECORD(HttpRequest, (reqUrl, reqHeaders, reqBody))

// Any answer the server completed, whatever its status; the body as received.
struct HttpResponse {
  std::int64_t resStatus;
  std::string resBody;
  bool operator==(const HttpResponse &) const = default;
};

// The failure of a request whose answer, or the reading of it, ran out of memory.
inline const std::string outOfMemoryText = "The answer did not fit in memory.";

// The body is shown byte by byte: no character set is assumed.
void showsPrec(std::string &out, int d, const HttpResponse &response);
void PrintTo(const HttpResponse &response, std::ostream *os);
void PrintTo(const HeaderValue &value, std::ostream *os);

// [("Authorization", Concealed "Bearer " secret)].
HttpHeaders bearerHeader(Secret secret);

// The text sent as the header's value: the one place where a key joins its prefix.
std::string headerText(const HeaderValue &value);

// Providers, listers and turns

// The time limit, in seconds, of carriers that are given none.
inline constexpr std::int64_t defaultSeconds = 600;

using HttpOutcome = std::expected<HttpResponse, LlmError>;

// Performs one request; a request that was not carried out is an `LlmError`, any answer an
// `HttpResponse`.
using HttpCarrier = std::function<HttpOutcome(const HttpRequest &)>;

using ProviderRequest = std::function<HttpRequest(const Schema &, const std::vector<Message> &)>;

struct HttpProvider {
  std::string providerName;
  ProviderRequest providerRequest;
  std::function<AskOutcome(const HttpResponse &)> providerRead;
};

using ModelsOutcome = std::expected<std::vector<ModelInfo>, LlmError>;

struct ModelLister {
  std::string listerName;
  HttpRequest listerRequest;
  std::function<ModelsOutcome(const HttpResponse &)> listerRead;
};

struct UserTurn {
  std::string text;
  bool operator==(const UserTurn &) const = default;
};

struct AssistantTurn {
  std::string text;
  std::optional<Json> replay;
  bool operator==(const AssistantTurn &) const = default;
};

using Turn = std::variant<UserTurn, AssistantTurn>;

// Builds the request, hands it to the carrier once, and reads the response. The carrier's
// error comes back unchanged and the reader is then not called.
[[nodiscard]] AskOutcome askHttpProvider(const HttpCarrier &carrier, const HttpProvider &provider,
                                         const Schema &schema,
                                         const std::vector<Message> &messages);

Model httpModel(HttpCarrier carrier, HttpProvider provider);

// An error unchanged; a decoded answer read into the reader's type.
template <class F>
[[nodiscard]] std::expected<Reply<ReadValue<F>>, LlmError> decodeAnswer(const F &read,
                                                                        const AskOutcome &answer) {
  if (!answer)
    return std::unexpected(answer.error());
  return decodeReply(read, *answer);
}

template <class F>
[[nodiscard]] std::expected<Reply<ReadValue<F>>, LlmError>
askHttpReply(const F &read, const HttpCarrier &carrier, const HttpProvider &provider,
             const Schema &schema, const std::vector<Message> &messages) {
  return decodeAnswer(read, askHttpProvider(carrier, provider, schema, messages));
}

[[nodiscard]] ModelsOutcome runModelLister(const HttpCarrier &carrier, const ModelLister &lister);

WireCodec<HttpRequest, HttpResponse> providerCodec(HttpProvider provider);

// A POST whose body is made from the two values.
template <class F, class A, class B>
HttpRequest requestWithBody(std::string url, HttpHeaders headers, const F &makeBody, const A &a,
                            const B &b) {
  return {std::move(url), std::move(headers), writeJson(Json(makeBody(a, b)))};
}

// The provider's request: a POST whose body is made from the schema and the conversation.
ProviderRequest
requestWithBody(std::string url, HttpHeaders headers,
                std::function<Json(const Schema &, const std::vector<Message> &)> makeBody);

// A GET.
HttpRequest requestWithoutBody(std::string url, HttpHeaders headers);

// The base without its trailing "/" characters, then the path as it stands.
std::string joinUrl(std::string_view base, std::string_view path);

// {"role": role, "content": content} with the members of a replay object added, its own
// "role" and "content" excepted.
Json turnObject(std::string_view role, std::string_view content, const std::optional<Json> &replay);

// The member's text when it is a JSON string.
std::optional<std::string> textMember(std::string_view name, const JsonObject &members);

// No turn for a system message.
std::optional<Turn> messageTurn(const Message &message);

// The system texts joined with blank lines (absent without any), and the other turns.
std::pair<std::optional<std::string>, std::vector<Turn>>
splitConversation(const std::vector<Message> &messages);

// Classification of answers

// A cut-off answer is `Truncated`, a blank content `Malformed`; anything else is decoded.
[[nodiscard]] AskOutcome checkCompletion(bool cutOff, std::string content,
                                         std::optional<std::string> reasoning,
                                         std::optional<Json> replay);

// The text of a top-level "error" string, or of its "message" string when it is an object.
std::optional<std::string> errorMemberMessage(const Json &value);

// An answer that passed the reader but holds no content.
extern const LlmError noContentError;

// The object's members whose names are listed; nothing when none is there.
std::optional<Json> pickMembers(const std::vector<std::string> &names, const JsonObject &members);

// The message of a status error, made from the body alone.
std::string errorBodyMessage(std::string_view body);

// "a web page, not an API: " and the page's title, or "untitled" without one.
std::string webPageMessage(std::string_view page);

// The steps before a protocol's own reading: a status outside 200 to 299, a body that is not
// one JSON value, an error that the server reports in its JSON.
[[nodiscard]] std::expected<Json, LlmError> providerJson(const HttpResponse &response);

// The `Malformed` error for JSON that the protocol's reader refuses.
LlmError unexpectedShape(const JsonFailure &failure);

// Classifies the response, reads the protocol's record from it and finishes with it.
template <class Read, class Finish>
[[nodiscard]] auto readProviderResponse(const Read &read, const Finish &finish,
                                        const HttpResponse &response)
    -> std::invoke_result_t<const Finish &, ReadValue<Read>> {
  auto json = providerJson(response);
  if (!json)
    return std::unexpected(std::move(json.error()));
  auto value = read(JsonCursor(*json));
  if (!value)
    return std::unexpected(unexpectedShape(value.error()));
  return finish(std::move(*value));
}

} // namespace llm
