#pragma once

// The OpenAI-compatible chat protocol: the settings of one server, the chat request, the
// reading of its chat completions and of its model list, and the provider and lister built
// from them. Everything is pure; the HTTP carrier performs the exchange.
//
// Other names of the same things: parseOaiEnvelope/parseOaiChoice/parseOaiMessage are the
// read* readers below, msgContent/msgRefusal/msgReasoning the message* fields,
// completionFromEnvelope is readFirstChoice, writeOaiRequestMessage is openAIMessageObject,
// parseListing/parseListingList/parseListed are readListing/readListingArray/readListed and
// listingToModelInfo is listingModelInfo.

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Http.hpp"
#include "Llm/Secret.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// Settings

// One server as a question or a listing sees it; built afresh for every request. The key is
// already resolved and shows as "<secret>" in every text form.
struct OpenAIChatConfig {
  std::string oaiUrl; // base url; the paths are appended with joinUrl
  std::optional<Secret> oaiKey;
  std::string oaiModel; // empty for a listing
  bool operator==(const OpenAIChatConfig &) const = default;
};
MV_SHOW_RECORD(OpenAIChatConfig, (oaiUrl, oaiKey, oaiModel))

inline constexpr std::string_view openAIChatName = "openai-chat";
inline constexpr std::string_view openAIModelsName = "openai-models";
inline constexpr std::string_view openAIChatPath = "/chat/completions";
inline constexpr std::string_view openAIModelsPath = "/models";

// Requests

// {"content": text, "role": role}; an assistant's replay data is never sent.
Json openAIMessageObject(const Message &message);

// The written text of {"messages", "model", "response_format": {"json_schema":
// {"description"?, "name", "schema", "strict": true}, "type": "json_schema"}}, the bytes that
// the compact writer makes of that object.
std::string openAIChatBody(std::string_view model, const Schema &schema,
                           const std::vector<Message> &messages);

// A POST to the chat path, with the bearer header only when there is a key.
HttpRequest openAIChatRequest(std::string_view url, const std::optional<Secret> &key,
                              std::string_view model, const Schema &schema,
                              const std::vector<Message> &messages);
HttpRequest openAIChatRequest(const OpenAIChatConfig &config, const Schema &schema,
                              const std::vector<Message> &messages);

// "openai-chat": the request above, and readOpenAIChatReply.
HttpProvider openAIChatProvider(const OpenAIChatConfig &config);

// Chat completions as read

struct OaiMessage {
  std::optional<std::string> messageContent;
  std::optional<std::string> messageRefusal;
  // "reasoning" when it is a string (even empty), else "reasoning_content".
  std::optional<std::string> messageReasoning;
  bool operator==(const OaiMessage &) const = default;
};
MV_SHOW_RECORD(OaiMessage, (messageContent, messageRefusal, messageReasoning))

struct OaiChoice {
  OaiMessage choiceMessage;
  std::optional<std::string> choiceFinishReason;
  bool operator==(const OaiChoice &) const = default;
};
MV_SHOW_RECORD(OaiChoice, (choiceMessage, choiceFinishReason))

struct OaiEnvelope {
  std::vector<OaiChoice> envelopeChoices;
  bool operator==(const OaiEnvelope &) const = default;
};
MV_SHOW_RECORD(OaiEnvelope, (envelopeChoices))

// "chat completion": "choices" missing or null is no choice; every choice must read.
[[nodiscard]] JsonResult<OaiEnvelope> readOaiEnvelope(const JsonCursor &value);
// "choice": "message" required and read first, then an optional text "finish_reason".
[[nodiscard]] JsonResult<OaiChoice> readOaiChoice(const JsonCursor &value);
// "message": optional texts "content", "refusal", "reasoning", "reasoning_content", in order.
[[nodiscard]] JsonResult<OaiMessage> readOaiMessage(const JsonCursor &value);

// The first choice only: a refusal wins over content; no content is `noContentError`; cut off
// exactly when it finished with "length".
[[nodiscard]] AskOutcome readFirstChoice(const OaiEnvelope &envelope);

// The provider's reading of a response.
[[nodiscard]] AskOutcome readOpenAIChatReply(const HttpResponse &response);

// The same, for a request that carried `key`: a partial content quoted in a `Truncated` error
// has the key hidden before it is cut, so no start of the key stays in the excerpt.
[[nodiscard]] AskOutcome readOpenAIChatReply(const HttpResponse &response,
                                             const std::optional<Secret> &key);

namespace detail {

// The two ways readOpenAIChatReply reads a reply. From its bytes alone: only a 2xx status and
// a body that this reader is sure to read as the whole way does, and nothing otherwise.
[[nodiscard]] std::optional<AskOutcome> readOpenAIChatReplyBytes(const HttpResponse &response,
                                                                 const std::optional<Secret> &key);
// The whole way: the body parsed, then its error member and its choices read from the tree.
[[nodiscard]] AskOutcome readOpenAIChatReplyWhole(const HttpResponse &response,
                                                  const std::optional<Secret> &key);

} // namespace detail

// Model lists

struct Listing {
  std::string listingId;
  std::optional<std::string> listingOwner;
  bool operator==(const Listing &) const = default;
};
MV_SHOW_RECORD(Listing, (listingId, listingOwner))

struct Listed {
  std::vector<Listing> listedModels;
  bool operator==(const Listed &) const = default;
};
MV_SHOW_RECORD(Listed, (listedModels))

// "model": "id" required, then an optional text "owned_by".
[[nodiscard]] JsonResult<Listing> readListing(const JsonCursor &value);
// "[]" of models.
[[nodiscard]] JsonResult<std::vector<Listing>> readListingArray(const JsonCursor &value);
// The members of the answer's object: "data" required.
[[nodiscard]] JsonResult<Listed> readListedFields(const JsonCursor &object);
// "model list": an object, then its fields.
[[nodiscard]] JsonResult<Listed> readListed(const JsonCursor &value);

// The name, and ("Owner", owner) when there is one.
ModelInfo listingModelInfo(const Listing &listing);

// The models sorted by name (stable, code-point order).
[[nodiscard]] ModelsOutcome readOpenAIModels(const HttpResponse &response);

// "openai-models": a GET of the models path, with the bearer header only when there is a key.
ModelLister openAIModelLister(const OpenAIChatConfig &config);

} // namespace llm
