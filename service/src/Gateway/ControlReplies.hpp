#pragma once

// The control API's replies: the JSON header, the error and value replies, and the fixed replies
// of the routes, the out-of-memory one among them, which the control socket's server sends
// itself. Which route answers what is ControlApp's; the socket is Transport's.

#include "Gateway/Event.hpp"
#include "Gateway/HttpServer.hpp"
#include "Json.hpp"

#include <string_view>
#include <vector>

namespace gateway {

// Statuses with their phrases: 200 "OK", 400 "Bad Request", 404 "Not Found", 422
// "Unprocessable Entity", 500 "Internal Server Error", 503 "Service Unavailable".
const http::Headers &jsonHeaders();

// The status, the one JSON header, {"error": message} compact.
http::Response errorReply(int status, std::string_view message);
// 200 with the value written compactly.
http::Response jsonReply(const llm::Json &value);
// 422 when a ConfigRejected, BackendsRefused or ScopeRefused is among the events, else 200;
// every event listed either way.
http::Response eventsReply(const std::vector<Event> &events);
// 404 with no header and an empty body.
const http::Response &noRouteReply();

inline constexpr std::string_view noConfigMessage = "No configuration is loaded.";
const http::Response &badBodyReply();          // 400
const http::Response &noConfigReply();         // 404
const http::Response &noBackendReply();        // 400 "Say which backend: ?backend=..."
const http::Response &noRequestReply();        // 404 "No request has that ref."
const http::Response &noQuestionReply();       // 404 "No question is waiting under that ref."
const http::Response &noRefReply();            // 400 "Say which request: ?ref=..."
const http::Response &nothingToScreenReply();  // 400
const http::Response &noRightlessScopeReply(); // 422

// What a command that memory ran out for is answered: the socket's server sends it, made at
// its start, whatever the route had done.
inline constexpr std::string_view outOfMemoryMessage =
    "The gateway ran out of memory for this command, so it did nothing with it. Try again.";
const http::Response &outOfMemoryReply(); // 503

} // namespace gateway
