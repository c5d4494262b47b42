#include "Llm/OpenAI.hpp"

#include "Llm/Carriers.hpp"
#include "Support/Try.hpp"
#include "Json/Bytes.hpp"

#include <algorithm>
#include <utility>

namespace llm {

using namespace std::string_view_literals;

// Built member by member, each moved in: an object made from an initializer list would copy
// every member, the messages and the schema among them. The keys come in their order, each
// placed at the end without a search.
Json openAIMessageObject(const Message &message) {
  JsonObject object;
  object.emplace_hint(object.end(), "content", Json(messageText(message)));
  object.emplace_hint(object.end(), "role", Json(messageRole(message)));
  return object;
}

std::string openAIChatBody(std::string_view model, const Schema &schema,
                           const std::vector<Message> &messages) {
  // Written straight into its text, the members in the order of their keys, as the object's
  // writer puts them: no tree is built, and neither the schema nor a text is copied into one.
  std::size_t room = 160 + model.size() + schema.schemaName.size() +
                     (schema.schemaDescription ? schema.schemaDescription->size() : 0);
  for (const auto &message : messages)
    room += 32 + messageText(message).size();
  std::string body;
  body.reserve(room);
  body += R"({"messages":[)"sv;
  bool first = true;
  for (const auto &message : messages) {
    body += first ? R"({"content":)"sv : R"(,{"content":)"sv;
    first = false;
    writeJsonString(body, messageText(message));
    // A role is one of three plain words: nothing in it is escaped.
    body += R"(,"role":")"sv;
    body += messageRole(message);
    body += R"("})"sv;
  }
  body += R"(],"model":)"sv;
  writeJsonString(body, model);
  body += R"(,"response_format":{"json_schema":{)"sv;
  if (schema.schemaDescription) {
    body += R"("description":)"sv;
    writeJsonString(body, *schema.schemaDescription);
    body += ',';
  }
  body += R"("name":)"sv;
  writeJsonString(body, schema.schemaName);
  body += R"(,"schema":)"sv;
  writeJson(body, schema.schemaBody);
  body += R"(,"strict":true},"type":"json_schema"}})"sv;
  return body;
}

namespace {

HttpHeaders keyHeaders(const std::optional<Secret> &key) {
  return key ? bearerHeader(*key) : HttpHeaders{};
}

} // namespace

HttpRequest openAIChatRequest(std::string_view url, const std::optional<Secret> &key,
                              std::string_view model, const Schema &schema,
                              const std::vector<Message> &messages) {
  return {joinUrl(url, openAIChatPath), keyHeaders(key), openAIChatBody(model, schema, messages)};
}

HttpRequest openAIChatRequest(const OpenAIChatConfig &config, const Schema &schema,
                              const std::vector<Message> &messages) {
  return openAIChatRequest(config.oaiUrl, config.oaiKey, config.oaiModel, schema, messages);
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

// The texts of a choice, where they stand in the envelope or in the document.
struct ChoiceTexts {
  const std::string *content = nullptr;
  const std::string *refusal = nullptr;
  const std::string *reasoning = nullptr;
  const std::string *finishReason = nullptr;
  // The texts' own copies of the content and the reasoning, when they hold them: the answer
  // takes them rather than copying them again.
  std::string *ownContent = nullptr;
  std::string *ownReasoning = nullptr;
};

const std::string *textOf(const std::optional<std::string> &text) {
  return text ? &*text : nullptr;
}

AskOutcome answerOf(const ChoiceTexts &choice, const std::optional<Secret> &key) {
  if (choice.refusal)
    return std::unexpected(LlmError{Refusal{}, *choice.refusal});
  if (!choice.content)
    return std::unexpected(noContentError);
  const bool cutOff = choice.finishReason && *choice.finishReason == "length";
  // A cut-off content is only quoted in an error: hide the key before the excerpt cuts it.
  std::string content = cutOff && key       ? hideKey(*choice.content, revealSecret(*key))
                        : choice.ownContent ? std::move(*choice.ownContent)
                                            : *choice.content;
  std::optional<std::string> reasoning;
  if (choice.ownReasoning)
    reasoning = std::move(*choice.ownReasoning);
  else if (choice.reasoning)
    reasoning = *choice.reasoning;
  return checkCompletion(cutOff, std::move(content), std::move(reasoning), std::nullopt);
}

AskOutcome firstChoice(const OaiEnvelope &envelope, const std::optional<Secret> &key) {
  if (envelope.envelopeChoices.empty())
    return std::unexpected(noContentError);
  const OaiChoice &choice = envelope.envelopeChoices.front();
  const OaiMessage &message = choice.choiceMessage;
  return answerOf({textOf(message.messageContent), textOf(message.messageRefusal),
                   textOf(message.messageReasoning), textOf(choice.choiceFinishReason)},
                  key);
}

// A reply's body read from its bytes as the parser, the error member's reader and the envelope's
// readers read it, but only where all of them are sure to take it: an object whose "choices"
// is missing, null or an array of choices with a message object whose texts are null or texts,
// every member that the readers look at present at most once, no "error" at all, every other
// member read by the parser (a text by the string reader) and dropped, and white space only
// after the object. Anything else, well-formed or not, gives nothing, and the body is to be read
// the whole way; a failure's text is always the whole way's.
class ReplyBytes : JsonBytes {
public:
  using JsonBytes::JsonBytes;

  // The outcome that the whole way gives, or nothing when this reader gives up.
  std::optional<AskOutcome> read(const std::optional<Secret> &key) {
    bool choices = false;
    std::size_t count = 0;
    const bool taken = take('{') && members([&](std::string_view name) {
                         if (named(name, "choices"))
                           return once(choices) && readChoices(count);
                         // An error member, whatever its value, is left to the whole way.
                         if (named(name, "error"))
                           return false;
                         return skip(jsonMaxDepth - 1);
                       });
    if (!taken || !atEnd())
      return std::nullopt;
    if (count == 0)
      return std::unexpected(noContentError);
    std::string *content = content_ ? &*content_ : nullptr;
    std::string *reasoning = reasoning_          ? &*reasoning_
                             : reasoningContent_ ? &*reasoningContent_
                                                 : nullptr;
    return answerOf(
        {content, textOf(refusal_), reasoning, textOf(finishReason_), content, reasoning}, key);
  }

private:
  // The first choice's texts.
  std::optional<std::string> content_, refusal_, reasoning_, reasoningContent_, finishReason_;

  // "choices": null, or an array of choices; `count` of them.
  bool readChoices(std::size_t &count) {
    if (null())
      return true;
    return take('[') && items(']', [&] {
             if (!readChoice(count == 0))
               return false;
             ++count;
             return true;
           });
  }

  // A choice, three levels down; its texts kept when it is the first.
  bool readChoice(bool first) {
    bool message = false, finishReason = false;
    return take('{') && members([&](std::string_view name) {
             if (named(name, "message"))
               return once(message) && readMessage(first);
             if (named(name, "finish_reason"))
               return once(finishReason) && optionalText(first ? &finishReason_ : nullptr);
             return skip(jsonMaxDepth - 3);
           }) &&
           message;
  }

  // A choice's message, four levels down.
  bool readMessage(bool first) {
    bool content = false, refusal = false, reasoning = false, reasoningContent = false;
    const auto keep = [first](std::optional<std::string> &text) { return first ? &text : nullptr; };
    return take('{') && members([&](std::string_view name) {
             if (named(name, "content"))
               return once(content) && optionalText(keep(content_));
             if (named(name, "refusal"))
               return once(refusal) && optionalText(keep(refusal_));
             if (named(name, "reasoning"))
               return once(reasoning) && optionalText(keep(reasoning_));
             if (named(name, "reasoning_content"))
               return once(reasoningContent) && optionalText(keep(reasoningContent_));
             return skip(jsonMaxDepth - 4);
           });
  }
};

} // namespace

AskOutcome readFirstChoice(const OaiEnvelope &envelope) {
  return firstChoice(envelope, std::nullopt);
}

AskOutcome readOpenAIChatReply(const HttpResponse &response) {
  return readOpenAIChatReply(response, std::nullopt);
}

namespace detail {

std::optional<AskOutcome> readOpenAIChatReplyBytes(const HttpResponse &response,
                                                   const std::optional<Secret> &key) {
  if (response.resStatus < 200 || response.resStatus >= 300)
    return std::nullopt;
  return ReplyBytes(response.resBody).read(key);
}

AskOutcome readOpenAIChatReplyWhole(const HttpResponse &response,
                                    const std::optional<Secret> &key) {
  return readProviderResponse(
      readOaiEnvelope, [&key](const OaiEnvelope &envelope) { return firstChoice(envelope, key); },
      response);
}

} // namespace detail

AskOutcome readOpenAIChatReply(const HttpResponse &response, const std::optional<Secret> &key) {
  if (auto answer = detail::readOpenAIChatReplyBytes(response, key))
    return std::move(*answer);
  return detail::readOpenAIChatReplyWhole(response, key);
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
