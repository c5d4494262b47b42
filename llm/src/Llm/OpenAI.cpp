#include "Llm/OpenAI.hpp"

#include "Llm/Carriers.hpp"
#include "Support/Try.hpp"

#include <algorithm>

namespace llm {

// Built member by member, each moved in: an object made from an initializer list would copy
// every member, the messages and the schema among them. The keys come in their order, each
// placed at the end without a search.
Json openAIMessageObject(const Message &message) {
  JsonObject object;
  object.emplace_hint(object.end(), "content", Json(messageText(message)));
  object.emplace_hint(object.end(), "role", Json(messageRole(message)));
  return object;
}

Json openAIChatBody(std::string_view model, const Schema &schema,
                    const std::vector<Message> &messages) {
  JsonArray encoded;
  encoded.reserve(messages.size());
  for (const auto &message : messages)
    encoded.push_back(openAIMessageObject(message));
  JsonObject jsonSchema;
  if (schema.schemaDescription)
    jsonSchema.emplace_hint(jsonSchema.end(), "description", Json(*schema.schemaDescription));
  jsonSchema.emplace_hint(jsonSchema.end(), "name", Json(schema.schemaName));
  jsonSchema.emplace_hint(jsonSchema.end(), "schema", schema.schemaBody);
  jsonSchema.emplace_hint(jsonSchema.end(), "strict", Json(true));
  JsonObject format;
  format.emplace_hint(format.end(), "json_schema", Json(std::move(jsonSchema)));
  format.emplace_hint(format.end(), "type", Json("json_schema"));
  JsonObject body;
  body.emplace_hint(body.end(), "messages", Json(std::move(encoded)));
  body.emplace_hint(body.end(), "model", Json(model));
  body.emplace_hint(body.end(), "response_format", Json(std::move(format)));
  return body;
}

namespace {

HttpHeaders keyHeaders(const std::optional<Secret> &key) {
  return key ? bearerHeader(*key) : HttpHeaders{};
}

} // namespace

HttpRequest openAIChatRequest(const OpenAIChatConfig &config, const Schema &schema,
                              const std::vector<Message> &messages) {
  return {joinUrl(config.oaiUrl, openAIChatPath), keyHeaders(config.oaiKey),
          openAIChatBody(config.oaiModel, schema, messages)};
}

HttpProvider openAIChatProvider(const OpenAIChatConfig &config) {
  return {std::string(openAIChatName),
          [config](const Schema &schema, const std::vector<Message> &messages) {
            return openAIChatRequest(config, schema, messages);
          },
          [key = config.oaiKey](const HttpResponse &response) {
            return readOpenAIChatReply(response, key);
          }};
}

JsonResult<OaiEnvelope> readOaiEnvelope(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "chat completion"));
  OaiEnvelope envelope;
  const auto choices = optionalKey(value, "choices");
  if (!choices)
    return envelope;
  MV_TRY(read, readList<OaiChoice>(*choices, readOaiChoice));
  envelope.envelopeChoices = std::move(*read);
  return envelope;
}

JsonResult<OaiChoice> readOaiChoice(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "choice"));
  MV_TRY(messageAt, requiredKey(value, "message"));
  MV_TRY(message, readOaiMessage(*messageAt));
  MV_TRY(finish, optionalTextKey(value, "finish_reason"));
  return OaiChoice{std::move(*message), std::move(*finish)};
}

JsonResult<OaiMessage> readOaiMessage(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "message"));
  MV_TRY(content, optionalTextKey(value, "content"));
  MV_TRY(refusal, optionalTextKey(value, "refusal"));
  MV_TRY(reasoning, optionalTextKey(value, "reasoning"));
  MV_TRY(reasoningContent, optionalTextKey(value, "reasoning_content"));
  return OaiMessage{std::move(*content), std::move(*refusal),
                    *reasoning ? std::move(*reasoning) : std::move(*reasoningContent)};
}

namespace {

AskOutcome firstChoice(const OaiEnvelope &envelope, const std::optional<Secret> &key) {
  if (envelope.envelopeChoices.empty())
    return std::unexpected(noContentError);
  const OaiChoice &choice = envelope.envelopeChoices.front();
  const OaiMessage &message = choice.choiceMessage;
  if (message.messageRefusal)
    return std::unexpected(LlmError{Refusal{}, *message.messageRefusal});
  if (!message.messageContent)
    return std::unexpected(noContentError);
  const bool cutOff = choice.choiceFinishReason == "length";
  // A cut-off content is only quoted in an error: hide the key before the excerpt cuts it.
  std::string content = cutOff && key ? hideKey(*message.messageContent, revealSecret(*key))
                                      : *message.messageContent;
  return checkCompletion(cutOff, std::move(content), message.messageReasoning, std::nullopt);
}

} // namespace

AskOutcome readFirstChoice(const OaiEnvelope &envelope) {
  return firstChoice(envelope, std::nullopt);
}

AskOutcome readOpenAIChatReply(const HttpResponse &response) {
  return readOpenAIChatReply(response, std::nullopt);
}

AskOutcome readOpenAIChatReply(const HttpResponse &response, const std::optional<Secret> &key) {
  return readProviderResponse(
      readOaiEnvelope, [&](const OaiEnvelope &envelope) { return firstChoice(envelope, key); },
      response);
}

JsonResult<Listing> readListing(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "model"));
  MV_TRY(idAt, requiredKey(value, "id"));
  MV_TRY(id, readText(*idAt));
  MV_TRY(owner, optionalTextKey(value, "owned_by"));
  return Listing{std::move(*id), std::move(*owner)};
}

JsonResult<std::vector<Listing>> readListingArray(const JsonCursor &value) {
  return readList<Listing>(value, readListing);
}

JsonResult<Listed> readListedFields(const JsonCursor &object) {
  MV_TRY(dataAt, requiredKey(object, "data"));
  MV_TRY(models, readListingArray(*dataAt));
  return Listed{std::move(*models)};
}

JsonResult<Listed> readListed(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "model list"));
  return readListedFields(value);
}

ModelInfo listingModelInfo(const Listing &listing) {
  ModelInfo info{listing.listingId, {}};
  if (listing.listingOwner)
    info.modelDetails.emplace_back("Owner", *listing.listingOwner);
  return info;
}

ModelsOutcome readOpenAIModels(const HttpResponse &response) {
  return readProviderResponse(
      readListed,
      [](const Listed &listed) -> ModelsOutcome {
        std::vector<ModelInfo> models;
        models.reserve(listed.listedModels.size());
        for (const auto &listing : listed.listedModels)
          models.push_back(listingModelInfo(listing));
        std::stable_sort(models.begin(), models.end(), [](const ModelInfo &a, const ModelInfo &b) {
          return a.modelName < b.modelName;
        });
        return models;
      },
      response);
}

ModelLister openAIModelLister(const OpenAIChatConfig &config) {
  return {std::string(openAIModelsName),
          requestWithoutBody(joinUrl(config.oaiUrl, openAIModelsPath), keyHeaders(config.oaiKey)),
          readOpenAIModels};
}

} // namespace llm
