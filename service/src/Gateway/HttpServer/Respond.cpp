// The `Respond` handed to an application, and the application that blocks on a thread of its
// own for each request.

#include "Gateway/HttpServer/Respond.hpp"

#include "Gateway/Failure.hpp"
#include "Support/SpareThreads.hpp"

#include <new>
#include <utility>

namespace gateway::http {

void Respond::operator()(Response response) const {
  if (state_)
    state_->deliver(std::move(response));
}

void Respond::operator()(const ReadyAnswer &answer) const noexcept {
  if (state_)
    state_->deliverReady(answer.bytes());
}

asio::io_context &Respond::loop() const { return *state_->loop; }

std::stop_token Respond::clientGone() const {
  return state_ ? state_->slot->gone.get_token() : std::stop_token{};
}

Application blockingApplication(std::function<Response(Request &)> application,
                                std::function<void(std::string_view)> report,
                                const Response &outOfMemory) {
  auto shared = std::make_shared<std::function<Response(Request &)>>(std::move(application));
  const ReadyAnswer noRoom(outOfMemory);
  return [shared, report, noRoom](Request request, Respond respond) {
    try {
      // A thread kept for blocking work when one is idle: a new one may find no memory to work in.
      llm::onSpareThread([shared, report, noRoom, request = std::move(request), respond]() mutable {
        try {
          respond((*shared)(request));
          return;
        } catch (const std::bad_alloc &) {
        } catch (...) {
          // Telling it and the bare 500 need memory; without, the ready answer goes instead.
          try {
            const std::string what = currentFailure();
            if (report)
              report(what);
            else
              reportLine(what);
            respond(failureResponse());
            return;
          } catch (...) {
          }
        }
        respond(noRoom);
      });
    } catch (...) {
      respond(noRoom); // no thread, or no memory for one: answered now, on this loop
    }
  };
}

} // namespace gateway::http
