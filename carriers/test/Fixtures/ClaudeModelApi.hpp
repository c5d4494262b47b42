#pragma once

// A loopback stand-in of the model API that the real claude program talks to (its address in
// ANTHROPIC_BASE_URL): HEAD /api/hello is answered empty, and every POST /v1/messages as a
// model would, streamed as server-sent events when asked. A request that offers the tool by
// which claude takes structured output gets that tool called with the stand-in's answer;
// any other gets a short text.

#include "FakeModelServer.hpp"
#include "Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace llm::testing {

namespace claudeapi {

inline const std::string structuredTool = "StructuredOutput";

// The tool that claude offers for its structured output, when the request has it.
inline std::optional<Json> offeredTool(const ServerRequest &request) {
  const auto body = parseJson(request.body);
  if (!body)
    return std::nullopt;
  const Json *tools = body->find("tools");
  if (!tools || !tools->asArray())
    return std::nullopt;
  for (const Json &tool : *tools->asArray())
    if (const Json *name = tool.find("name");
        name && name->asString() && *name->asString() == structuredTool)
      return tool;
  return std::nullopt;
}

inline bool streamed(const ServerRequest &request) {
  const auto body = parseJson(request.body);
  const Json *stream = body ? body->find("stream") : nullptr;
  return stream && stream->asBool() && *stream->asBool();
}

inline std::string event(const Json &data) {
  const Json *type = data.find("type");
  return "event: " + *type->asString() + "\ndata: " + writeJson(data) + "\n\n";
}

inline Json usage(int output) {
  return jsonObject({{"input_tokens", Json(3)}, {"output_tokens", Json(output)}});
}

// The one block of the answer as a stream of events, or as one message.
inline ServerAnswer answerWith(const ServerRequest &request, const Json &block,
                               const Json &streamedStart, const Json &delta,
                               const std::string &stop) {
  const Json message = jsonObject({{"id", "msg_standin"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", "claude-standin"},
                                   {"content", JsonArray{}},
                                   {"stop_reason", Json()},
                                   {"stop_sequence", Json()},
                                   {"usage", usage(1)}});
  if (!streamed(request)) {
    Json whole = message;
    (*whole.asObject())["content"] = JsonArray{block};
    (*whole.asObject())["stop_reason"] = Json(stop);
    return ServerAnswer{200, writeJson(whole)};
  }
  const Json zero = Json(0);
  std::string body = event(jsonObject({{"type", "message_start"}, {"message", message}}));
  body += event(jsonObject(
      {{"type", "content_block_start"}, {"index", zero}, {"content_block", streamedStart}}));
  body += event(jsonObject({{"type", "content_block_delta"}, {"index", zero}, {"delta", delta}}));
  body += event(jsonObject({{"type", "content_block_stop"}, {"index", zero}}));
  body += event(
      jsonObject({{"type", "message_delta"},
                  {"delta", jsonObject({{"stop_reason", Json(stop)}, {"stop_sequence", Json()}})},
                  {"usage", usage(5)}}));
  body += event(jsonObject({{"type", "message_stop"}}));
  return ServerAnswer{200, body, "text/event-stream"};
}

} // namespace claudeapi

// The handler of the stand-in: `answer` is the input it gives the structured-output tool.
inline FakeModelServer::Handler claudeModelApi(Json answer) {
  return [answer = std::move(answer)](const ServerRequest &request) {
    using namespace claudeapi;
    if (request.method == "HEAD")
      return ServerAnswer{200, "", "text/plain"};
    if (request.method != "POST" || !request.target.starts_with("/v1/messages"))
      return ServerAnswer{404, R"({"type":"error","error":{"type":"not_found_error"}})"};
    if (offeredTool(request)) {
      const Json block = jsonObject({{"type", "tool_use"},
                                     {"id", "toolu_standin"},
                                     {"name", structuredTool},
                                     {"input", answer}});
      const Json start = jsonObject({{"type", "tool_use"},
                                     {"id", "toolu_standin"},
                                     {"name", structuredTool},
                                     {"input", jsonObject({})}});
      const Json delta =
          jsonObject({{"type", "input_json_delta"}, {"partial_json", writeJson(answer)}});
      return answerWith(request, block, start, delta, "tool_use");
    }
    const Json block = jsonObject({{"type", "text"}, {"text", "Done."}});
    return answerWith(request, block, jsonObject({{"type", "text"}, {"text", ""}}),
                      jsonObject({{"type", "text_delta"}, {"text", "Done."}}), "end_turn");
  };
}

} // namespace llm::testing
