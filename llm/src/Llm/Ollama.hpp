#pragma once

// The Ollama protocol: the settings of one server, the chat request to "/api/chat" and the
// reading of its reply, and the model list of "/api/tags" with the details people see. Pure;
// the HTTP carrier performs the exchange.
//
// Other names of the same things: ollamaChatProvider is ollamaProvider, and the tags reading
// of the lister (parseTags with tagModelInfo) is readOllamaTags.

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Http.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// Settings

struct ThinkDefault {
  bool operator==(const ThinkDefault &) const = default;
};
MV_SHOW_CONSTRUCTOR(ThinkDefault, ())
struct ThinkOff {
  bool operator==(const ThinkOff &) const = default;
};
MV_SHOW_CONSTRUCTOR(ThinkOff, ())
struct ThinkOn {
  bool operator==(const ThinkOn &) const = default;
};
MV_SHOW_CONSTRUCTOR(ThinkOn, ())
// A named level, sent as the string.
struct ThinkLevel {
  std::string level;
  bool operator==(const ThinkLevel &) const = default;
};
MV_SHOW_CONSTRUCTOR(ThinkLevel, (level))

// Whether and how the model is told to think first; the default sends nothing.
using OllamaThink = std::variant<ThinkDefault, ThinkOff, ThinkOn, ThinkLevel>;

// Options compare as JSON values: members as a set, numbers by value.
struct OllamaConfig {
  std::string ollamaUrl;
  std::string ollamaModel;
  OllamaThink ollamaThink;
  std::optional<Json> ollamaOptions; // sent as "options" when present, null included
  bool operator==(const OllamaConfig &) const = default;
};
MV_SHOW_RECORD(OllamaConfig, (ollamaUrl, ollamaModel, ollamaThink, ollamaOptions))

// The members of a reply's message kept as replay data, and written back into that assistant
// turn later. Empty: nothing is kept.
struct ReplayQuirks {
  std::vector<std::string> qReplayFields;
  bool operator==(const ReplayQuirks &) const = default;
};
MV_SHOW_RECORD(ReplayQuirks, (qReplayFields))

inline constexpr std::string_view ollamaChatName = "ollama-chat";
inline constexpr std::string_view ollamaTagsName = "ollama-tags";
inline constexpr std::string_view ollamaChatPath = "/api/chat";
inline constexpr std::string_view ollamaTagsPath = "/api/tags";

// The chat exchange

// {"content", "role"}; an assistant turn adds the listed members of its replay object, never
// over its own "role" and "content".
Json ollamaMessageObject(const ReplayQuirks &quirks, const Message &message);

// The "think" and "options" members the settings give, in that order, those present.
std::vector<std::pair<std::string, Json>> ollamaThinkAndOptions(const OllamaConfig &config);

// {"format": schema body, "messages", "model", "options"?, "stream": false, "think"?}.
Json ollamaChatBody(const ReplayQuirks &quirks, const OllamaConfig &config, const Schema &schema,
                    const std::vector<Message> &messages);

// A POST of the body to the chat path, with no headers: no credential is ever sent.
HttpRequest ollamaChatRequest(const ReplayQuirks &quirks, const OllamaConfig &config,
                              const Schema &schema, const std::vector<Message> &messages);

// A chat reply as read: the message object whole, and why the server stopped.
struct OllamaEnvelope {
  JsonObject envelopeMessage;
  std::optional<std::string> envelopeDoneReason;
  bool operator==(const OllamaEnvelope &) const = default;
};

// "chat response": "message" required and kept as a "KeyMap", then an optional text
// "done_reason".
[[nodiscard]] JsonResult<OllamaEnvelope> parseOllamaEnvelope(const JsonCursor &value);

// The listed members of the message; nothing when none is there.
std::optional<Json> ollamaReplayData(const ReplayQuirks &quirks, const JsonObject &message);

// "content" must be a string; "thinking" as a string is the reasoning; cut off exactly when
// the server stopped for "length".
[[nodiscard]] AskOutcome ollamaDecoded(const ReplayQuirks &quirks, const OllamaEnvelope &envelope);

[[nodiscard]] AskOutcome readOllamaChat(const ReplayQuirks &quirks, const HttpResponse &response);

// "ollama-chat".
HttpProvider ollamaProvider(const ReplayQuirks &quirks, const OllamaConfig &config);

// The model list

using ByteCount = boost::multiprecision::cpp_int;

// One entry of the model list.
struct Tag {
  std::string tagName;
  std::optional<ByteCount> tagSize; // any whole number, beyond 64 bits too
  std::optional<JsonObject> tagDetails;
  bool operator==(const Tag &) const = default;
};

struct Tags {
  std::vector<Tag> tagsModels;
  bool operator==(const Tags &) const = default;
};

// "tag": "name" required; "size" a whole number (read as "Integer", its exponent within
// -1024 to 1024); "details" an object kept whole ("KeyMap").
[[nodiscard]] JsonResult<Tag> parseTag(const JsonCursor &value);
// "[]" of tags.
[[nodiscard]] JsonResult<std::vector<Tag>> parseTagList(const JsonCursor &value);
// "tags": "models" required.
[[nodiscard]] JsonResult<Tags> parseTags(const JsonCursor &value);

// A count of tenths as "<whole>.<digit>", floor division.
std::string tenthsText(const ByteCount &tenths);

// Decimal units, tenths cut off: "999999 B", "1.0 MB", "4.6 GB", "1000.0 GB"; negative in B.
std::string modelSizeText(const ByteCount &bytes);

// ("Parameters", "Quantization", "Size", "Family"), each only when its source is a string (or
// the size is present).
std::vector<std::pair<std::string, std::string>> tagDetails(const Tag &tag);

ModelInfo tagModelInfo(const Tag &tag);

// One model for every tag, in the server's order.
std::vector<ModelInfo> ollamaTagModels(const std::vector<Tag> &tags);

[[nodiscard]] ModelsOutcome readOllamaTags(const HttpResponse &response);

// "ollama-tags": a GET of the tags path, with no headers; only the url is read.
ModelLister ollamaModelLister(const OllamaConfig &config);

// Test output.
void PrintTo(const OllamaEnvelope &envelope, std::ostream *os);
void PrintTo(const Tag &tag, std::ostream *os);

} // namespace llm
