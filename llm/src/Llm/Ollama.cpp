/*
 * Builds the JSON of a chat request and reads the reply back, and separately turns a server's
 * model list into names with labelled details. ollamaProvider ties the chat half together: one
 * function writes a request from a schema and messages, the other parses the reply into an
 * OllamaEnvelope and then judges it. The members named in ReplayQuirks travel in a loop, picked
 * from a reply by ollamaDecoded and written back into a later request by ollamaMessageObject.
 * ollamaModelLister holds the list half, which runs from parseTags through Tag to ModelInfo. No
 * mutable state is shared between calls.
 */
#include "Llm/Ollama.hpp"

#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"

#include <ostream>

namespace llm {

Json ollamaMessageObject(const ReplayQuirks &quirks, const Message &message) {
  if (const auto *assistant = std::get_if<Assistant>(&message)) {
    // Stays empty when the turn has no replay data or the data is not a JSON object, so such a
    // turn is sent with its role and text alone.
    std::optional<Json> replayed;
    if (assistant->replay)
      if (const JsonObject *replay = assistant->replay->asObject())
        replayed = pickMembers(quirks.qReplayFields, *replay);
    return turnObject(roleAssistant, assistant->text, replayed);
  }
  return jsonObject(
      {{"role", Json(messageRole(message))}, {"content", Json(messageText(message))}});
}

std::vector<std::pair<std::string, Json>> ollamaThinkAndOptions(const OllamaConfig &config) {
  std::vector<std::pair<std::string, Json>> members;
  // The default adds no member at all, which differs from ThinkOff: that one sends an explicit
  // false.
  std::visit(overloaded{
                 [](const ThinkDefault &) {},
                 [&](const ThinkOff &) { members.emplace_back("think", Json(false)); },
                 [&](const ThinkOn &) { members.emplace_back("think", Json(true)); },
                 [&](const ThinkLevel &t) { members.emplace_back("think", Json(t.level)); },
             },
             config.ollamaThink);
  if (config.ollamaOptions)
    members.emplace_back("options", *config.ollamaOptions);
  return members;
}

Json ollamaChatBody(const ReplayQuirks &quirks, const OllamaConfig &config, const Schema &schema,
                    const std::vector<Message> &messages) {
  JsonArray encoded;
  encoded.reserve(messages.size());
  for (const auto &message : messages)
    encoded.push_back(ollamaMessageObject(quirks, message));
  // With "stream" false the answer comes as one JSON document, which is what parseOllamaEnvelope
  // expects. Of the schema only the body is sent, not its name or description.
  JsonObject body{{"model", Json(config.ollamaModel)},
                  {"messages", Json(std::move(encoded))},
                  {"stream", Json(false)},
                  {"format", schema.schemaBody}};
  // The pairs belong to a temporary vector that lives as long as the loop, so keys and values can
  // be moved out of it.
  for (auto &[key, value] : ollamaThinkAndOptions(config))
    body.insert_or_assign(std::move(key), std::move(value));
  return Json(std::move(body));
}

HttpRequest ollamaChatRequest(const ReplayQuirks &quirks, const OllamaConfig &config,
                              const Schema &schema, const std::vector<Message> &messages) {
  return {joinUrl(config.ollamaUrl, ollamaChatPath),
          {},
          writeJson(ollamaChatBody(quirks, config, schema, messages))};
}

JsonResult<OllamaEnvelope> parseOllamaEnvelope(const JsonCursor &value) {
  // Checks only that the value is an object; the members are then looked up through the cursor,
  // not through this result.
  MV_TRY(object, readObject(value, "chat response"));
  MV_TRY(messageAt, requiredKey(value, "message"));
  MV_TRY(message, readObject(*messageAt, "KeyMap"));
  OllamaEnvelope envelope{**message, std::nullopt};
  // A missing reason leaves the field empty, but one that is present and not text fails the whole
  // reply.
  if (const auto reason = optionalKey(value, "done_reason")) {
    MV_TRY(text, readText(*reason));
    envelope.envelopeDoneReason = std::move(*text);
  }
  return envelope;
}

// The same field list picks here and in ollamaMessageObject, so a member must be listed both when
// the reply is read and when the turn is sent again.
std::optional<Json> ollamaReplayData(const ReplayQuirks &quirks, const JsonObject &message) {
  return pickMembers(quirks.qReplayFields, message);
}

AskOutcome ollamaDecoded(const ReplayQuirks &quirks, const OllamaEnvelope &envelope) {
  const auto content = envelope.envelopeMessage.find("content");
  if (content == envelope.envelopeMessage.end() || !content->second.isString())
    return std::unexpected(noContentError);
  // An absent done reason compares unequal to "length", so it counts as a finished answer.
  return checkCompletion(envelope.envelopeDoneReason == "length", *content->second.asString(),
                         textMember("thinking", envelope.envelopeMessage),
                         ollamaReplayData(quirks, envelope.envelopeMessage));
}

AskOutcome readOllamaChat(const ReplayQuirks &quirks, const HttpResponse &response) {
  return readProviderResponse(
      parseOllamaEnvelope,
      [&](const OllamaEnvelope &envelope) { return ollamaDecoded(quirks, envelope); }, response);
}

HttpProvider ollamaProvider(const ReplayQuirks &quirks, const OllamaConfig &config) {
  // Both functions capture copies, so the provider does not depend on the arguments outliving this
  // call.
  return {std::string(ollamaChatName),
          [quirks, config](const Schema &schema, const std::vector<Message> &messages) {
            return ollamaChatRequest(quirks, config, schema, messages);
          },
          [quirks](const HttpResponse &response) { return readOllamaChat(quirks, response); }};
}

namespace {

// The exponent of a size, as written less its fraction digits, stays within this bound.
constexpr std::int64_t sizeExponentBound = 1024;

JsonResult<ByteCount> readByteCount(const JsonCursor &c) {
  MV_TRY(number, readNumber(c, "Integer"));
  // Checked before any digits are expanded: a size written 1e2000 is refused here rather than
  // becoming a string of two thousand zeros.
  const std::int64_t written = number->writtenExponent();
  if (written > sizeExponentBound)
    return std::unexpected(c.fail("parsing Integer failed, found a number with exponent " +
                                  std::to_string(written) +
                                  ", but it must not be greater than 1024"));
  if (written < -sizeExponentBound)
    return std::unexpected(c.fail("parsing Integer failed, found a number with exponent " +
                                  std::to_string(written) +
                                  ", but it must not be less than -1024"));
  // Must come before the zeros are appended: a fraction would have a negative exponent, which the
  // cast to size_t would turn into a huge count.
  if (!number->isWhole())
    return std::unexpected(
        c.fail("parsing Integer failed, unexpected floating number " + number->printed()));
  // Whole and normalised: the digits, then as many zeros as the exponent, which the bound
  // above keeps to about a thousand.
  std::string digits = number->digits();
  // For example 1.5e3 has the digits 15 and the exponent 2, giving "1500".
  digits.append(static_cast<std::size_t>(number->exponent()), '0');
  // cpp_int takes a leading 0 in its text as the mark of octal, so the digits must not begin with
  // a zero unless the number is zero.
  ByteCount count(digits);
  if (number->negative())
    count = -count;
  return count;
}

} // namespace

JsonResult<Tag> parseTag(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "tag"));
  MV_TRY(nameAt, requiredKey(value, "name"));
  MV_TRY(name, readText(*nameAt));
  Tag tag{std::move(*name), std::nullopt, std::nullopt};
  // Without a size the tag still reads; a size that is not a whole number fails the tag.
  if (const auto size = optionalKey(value, "size")) {
    MV_TRY(count, readByteCount(*size));
    tag.tagSize = std::move(*count);
  }
  if (const auto details = optionalKey(value, "details")) {
    MV_TRY(members, readObject(*details, "KeyMap"));
    tag.tagDetails = **members;
  }
  return tag;
}

JsonResult<std::vector<Tag>> parseTagList(const JsonCursor &value) {
  return readList<Tag>(value, parseTag);
}

JsonResult<Tags> parseTags(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "tags"));
  MV_TRY(modelsAt, requiredKey(value, "models"));
  MV_TRY(models, parseTagList(*modelsAt));
  return Tags{std::move(*models)};
}

std::string tenthsText(const ByteCount &tenths) {
  ByteCount whole = tenths / 10;
  ByteCount digit = tenths % 10;
  // Floor division: the remainder is a digit from 0 to 9 whatever the sign.
  if (digit < 0) {
    whole -= 1;
    digit += 10;
  }
  return whole.str() + "." + digit.str();
}

// Dividing by a tenth of the unit leaves a count of tenths: 4661224676 / 100000000 is 46, shown as
// "4.6 GB". The division cuts rather than rounds, so 999999999 shows as "999.9 MB" and never as
// "1000.0 MB".
std::string modelSizeText(const ByteCount &bytes) {
  static const ByteCount million = 1000000;
  static const ByteCount billion = 1000000000;
  if (bytes >= billion)
    return tenthsText(bytes / 100000000) + " GB";
  if (bytes >= million)
    return tenthsText(bytes / 100000) + " MB";
  // Zero and negative counts end here too, so tenthsText gets only positive values from this
  // function.
  return bytes.str() + " B";
}

std::vector<std::pair<std::string, std::string>> tagDetails(const Tag &tag) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Adds nothing when the tag has no details or the member is not a string, so a label never
  // appears without a value.
  const auto detail = [&](std::string_view label, std::string_view member) {
    if (tag.tagDetails)
      if (auto text = textMember(member, *tag.tagDetails))
        pairs.emplace_back(std::string(label), std::move(*text));
  };
  detail("Parameters", "parameter_size");
  detail("Quantization", "quantization_level");
  // Comes from the tag itself, not its details, and stands between the calls because the order of
  // the pairs is the order of the result.
  if (tag.tagSize)
    pairs.emplace_back("Size", modelSizeText(*tag.tagSize));
  detail("Family", "family");
  return pairs;
}

ModelInfo tagModelInfo(const Tag &tag) { return {tag.tagName, tagDetails(tag)}; }

std::vector<ModelInfo> ollamaTagModels(const std::vector<Tag> &tags) {
  std::vector<ModelInfo> models;
  models.reserve(tags.size());
  for (const auto &tag : tags)
    models.push_back(tagModelInfo(tag));
  return models;
}

ModelsOutcome readOllamaTags(const HttpResponse &response) {
  return readProviderResponse(
      parseTags, [](const Tags &tags) -> ModelsOutcome { return ollamaTagModels(tags.tagsModels); },
      response);
}

// The request is fixed when the lister is made, unlike the provider's, which is built for each
// question.
ModelLister ollamaModelLister(const OllamaConfig &config) {
  return {std::string(ollamaTagsName),
          requestWithoutBody(joinUrl(config.ollamaUrl, ollamaTagsPath), {}), readOllamaTags};
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// type it prints.
void PrintTo(const OllamaEnvelope &envelope, std::ostream *os) {
  *os << "OllamaEnvelope {envelopeMessage = " << writeJson(Json(envelope.envelopeMessage))
      << ", envelopeDoneReason = " << show(envelope.envelopeDoneReason) << "}";
}

void PrintTo(const Tag &tag, std::ostream *os) {
  *os << "Tag {tagName = " << show(tag.tagName)
      << ", tagSize = " << (tag.tagSize ? tag.tagSize->str() : std::string("Nothing"))
      << ", tagDetails = "
      << (tag.tagDetails ? writeJson(Json(*tag.tagDetails)) : std::string("Nothing")) << "}";
}

} // namespace llm
