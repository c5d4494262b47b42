#pragma once

// The public API's routes: a request's intake (its Host and Origin), the access route, the
// site's routes (its backends, a backend's models, a question's exchange from its body to the
// page's answer), and the guard around them all (`serveRequest`); and the server's end
// (`Lifetime`), which waits for every piece of work handed out. A question's exchange goes
// through the other stages in order: `Admission`, then `Judgement` when screeners must run,
// then `Ask`. Each request is a coroutine on its connection's loop from its first byte to its
// answer; `Lifetime` ends on the thread that lets go of the server.

#include "Gateway/HttpServer.hpp"
#include "Gateway/Public/Core.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace gateway::pub {

// One request from start to answer, on its connection's loop (one thread), which awaits it. The
// guard around it: a history that cannot be written gives the 503 and nothing else, and so does
// memory that ran out before anything was done for the request (with its own sentence);
// whatever else escapes is reported and answered with the bare 500.
asio::awaitable<http::Response> serveRequest(std::shared_ptr<Core> core, http::Request httpRequest,
                                             http::Respond respond);

// The headers that the public API's answers to the request carry, for the answers that the
// server makes itself once its head is in: the cross-origin headers, by the same intake and
// routing as its own answers (none for a request that the intake refuses, or an unknown site's).
http::Headers ownAnswerHeaders(Core &core, const http::Request &head);

// Held by the application: when the server lets go of it, every wait ends, and the work that
// was handed out is waited for, so that nothing is posted to the server's loop once it is gone.
struct Lifetime {
  explicit Lifetime(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Lifetime(const Lifetime &) = delete;
  Lifetime &operator=(const Lifetime &) = delete;
  std::shared_ptr<Core> core;
  ~Lifetime();
};

} // namespace gateway::pub
