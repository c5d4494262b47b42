// The control API's replies, each fixed one made once.

#include "Gateway/ControlReplies.hpp"

#include "Gateway/Control.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace gateway {

// Built on the first call and kept until the program ends, so the reference stays good. Replies
// take a copy of it.
const http::Headers &jsonHeaders() {
  static const http::Headers headers{{"Content-Type", "application/json"}};
  return headers;
}

// The message goes through the JSON writer, so quotes or line breaks in it cannot break the body.
http::Response errorReply(int status, std::string_view message) {
  return http::Response{status, std::nullopt, jsonHeaders(),
                        llm::writeJson(control::errorJson(message))};
}

http::Response jsonReply(const llm::Json &value) {
  return http::Response{200, std::nullopt, jsonHeaders(), llm::writeJson(value)};
}

http::Response eventsReply(const std::vector<Event> &events) {
  http::Response reply = jsonReply(control::eventsAnswerToJson(events));
  // The body is already complete, so only the status changes. An empty list holds no refusal and
  // stays 200.
  if (std::ranges::any_of(events, control::isChangeRefusal))
    reply.status = 422;
  return reply;
}

const http::Response &noRouteReply() {
  static const http::Response reply{404, std::nullopt, {}, {}};
  return reply;
}

// Each use defines one function whose reply is built on its first call; later calls hand out the
// same object without building it again. The text must therefore be fixed. A route that returns
// the reply by value copies it, so changes to that copy do not reach the kept one.
#define MV_FIXED_REPLY(NAME, STATUS, TEXT)                                                         \
  const http::Response &NAME() {                                                                   \
    static const http::Response reply = errorReply(STATUS, TEXT);                                  \
    return reply;                                                                                  \
  }
// The names and parameters have to match the declarations in the header, as a search for a
// definition finds only these lines.
MV_FIXED_REPLY(badBodyReply, 400, control::unreadableBodyText)
MV_FIXED_REPLY(noConfigReply, 404, noConfigMessage)
MV_FIXED_REPLY(noBackendReply, 400, "Say which backend: ?backend=...")
MV_FIXED_REPLY(noRequestReply, 404, "No request has that ref.")
MV_FIXED_REPLY(noQuestionReply, 404, "No question is waiting under that ref.")
MV_FIXED_REPLY(noRefReply, 400, "Say which request: ?ref=...")
MV_FIXED_REPLY(nothingToScreenReply, 400, "Say what to screen: text, or the ref of a request.")
MV_FIXED_REPLY(noRightlessScopeReply, 422,
               "No scope gives nothing, so none is chosen for you: name a scope.")
MV_FIXED_REPLY(outOfMemoryReply, 503, outOfMemoryMessage)
#undef MV_FIXED_REPLY

} // namespace gateway
