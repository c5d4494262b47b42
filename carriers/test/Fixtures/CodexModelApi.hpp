#pragma once

// A loopback stand-in of the responses API that the real codex program talks to (its address in
// OPENAI_BASE_URL): every POST to .../responses is answered as a model would, as a stream of
// server-sent events that holds one assistant message, the stand-in's answer as its text. And
// the tokens of a codex login, as the login server makes them.

#include "FakeModelServer.hpp"
#include "Json.hpp"
#include "Support/Base64.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace llm::testing {

namespace codexapi {

inline std::string event(const Json &data) {
  const Json *type = data.find("type");
  return "event: " + *type->asString() + "\ndata: " + writeJson(data) + "\n\n";
}

} // namespace codexapi

// A token as the login server signs one (the signature is never checked by the gateway).
inline std::string jwt(const Json &claims) {
  return base64Encoded(R"({"alg":"RS256","typ":"JWT"})", Base64::Url) + "." +
         base64Encoded(writeJson(claims), Base64::Url) + ".c2lnbmVk";
}

// The claims of codex's id_token for a user of an account, as the login server writes them.
inline Json idClaims(const std::string &account, const std::string &user) {
  return jsonObject(
      {{"sub", "auth0|" + user},
       {"email", user + "@x.test"},
       {"https://api.openai.com/auth", jsonObject({{"chatgpt_account_id", account},
                                                   {"chatgpt_plan_type", "plus"},
                                                   {"chatgpt_user_id", "user-" + user},
                                                   {"user_id", "user-" + user}})}});
}

// The handler of the stand-in: `answer` is the text of its one message.
inline FakeModelServer::Handler codexModelApi(std::string answer) {
  return [answer = std::move(answer)](const ServerRequest &request) {
    using namespace codexapi;
    if (request.method != "POST" || !request.target.ends_with("/responses"))
      return ServerAnswer{404, R"({"error":{"message":"not found"}})"};
    const Json response =
        jsonObject({{"id", "resp_standin"}, {"object", "response"}, {"status", "in_progress"}});
    const Json message = jsonObject(
        {{"type", "message"},
         {"id", "msg_standin"},
         {"role", "assistant"},
         {"status", "completed"},
         {"content",
          JsonArray{jsonObject(
              {{"type", "output_text"}, {"text", answer}, {"annotations", JsonArray{}}})}}});
    const Json usage = jsonObject({{"input_tokens", Json(3)},
                                   {"input_tokens_details", Json()},
                                   {"output_tokens", Json(5)},
                                   {"output_tokens_details", Json()},
                                   {"total_tokens", Json(8)}});
    std::string body = event(jsonObject({{"type", "response.created"}, {"response", response}}));
    body += event(jsonObject(
        {{"type", "response.output_item.done"}, {"output_index", Json(0)}, {"item", message}}));
    body +=
        event(jsonObject({{"type", "response.completed"},
                          {"response", jsonObject({{"id", "resp_standin"}, {"usage", usage}})}}));
    return ServerAnswer{200, body, "text/event-stream"};
  };
}

} // namespace llm::testing
