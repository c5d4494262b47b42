#pragma once

// The HTTP carrier on an asio loop: the requests of performRequest (Llm/Req.hpp) performed on
// an executor without blocking, so that a server's own I/O threads ask a backend without
// handing the question to another thread. Plain HTTP to this machine's servers the client
// speaks itself, over connections that it keeps; everything else goes through curl's multi
// interface. Either way the outcome and its texts are those of performRequest.

#include "Llm/Http.hpp"
#include "Llm/HttpAnswer.hpp"
#include "Llm/Req.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

namespace llm {

// HTTP requests performed on an asio executor: nothing blocks the loop's threads. Every handler,
// every callback of curl and every `done` runs on the client's strand.
// Connections stay open between requests and are reused by the next ones to the same server,
// while they are idle for less than their idle life and hold nothing that came after their
// last answer; the clients of the process keep a bounded number between them.
// The answer with its body joined, or the failure that memory ran out while it was joined (the
// body let go of first, so that the failure's own few bytes can be had).
[[nodiscard]] std::expected<HttpResponse, LlmError>
joinAnswer(std::expected<HeldResponse, LlmError> held);

class LoopHttpClient {
public:
  // How many threads run the executor's handlers.
  enum class Threads { Many, One };
  // Makes its own strand on the executor, unless one thread runs its handlers (which keeps them
  // apart already): an event loop of its own thread.
  explicit LoopHttpClient(boost::asio::any_io_executor executor, Threads threads = Threads::Many);
  // Closes first. The executor's context must still stand.
  ~LoopHttpClient();
  LoopHttpClient(const LoopHttpClient &) = delete;
  LoopHttpClient &operator=(const LoopHttpClient &) = delete;

  using Done = std::function<void(std::expected<HttpResponse, LlmError>)>;

  // Performs the request as performRequest(limits, request) would, with the same outcome and
  // the same texts, and calls `done` exactly once, on the strand and never inside start().
  // When `stop` is asked before the end, the transfer ends at once and `done` gets a
  // Transport error with stoppedText. May be called from any thread.
  void start(Limits limits, HttpRequest request, std::stop_token stop, Done done);

  // The same with the answer's body as it was held, not yet joined: a large one that came in
  // pieces (of no known length) takes a while to join, which its reader may do off the loop.
  using HeldDone = std::function<void(std::expected<HeldResponse, LlmError>)>;
  void startHeld(Limits limits, HttpRequest request, std::stop_token stop, HeldDone done);

  // Ends every request in flight (each `done` gets stoppedText, posted to the strand) and
  // refuses later ones the same way; closes the kept connections. Idempotent, from any
  // thread. After it, no socket, timer or stop of curl's reaches the executor any more.
  void close();

  // How long a kept connection may stay idle before it is closed, from now on: a minute unless
  // set. From any thread.
  void setIdleLife(std::chrono::steady_clock::duration life);

private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

} // namespace llm
