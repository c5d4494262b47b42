/*
 * Turns the callback-driven `startAsk` into something a coroutine can await, and tells exhausted
 * memory from other failures, so that `startAsk` can record it as an outcome.
 */
#include "Gateway/Public/Ask.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <new>

namespace gateway::pub {

// An exception pointer shows its type only when rethrown. It must not be null, which is undefined
// to rethrow: `startAsk` tests that first.
bool isOutOfMemory(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc &) {
    return true;
  } catch (...) {
  }
  return false;
}

asio::awaitable<std::optional<llm::AskOutcome>> askBackend(Core &core, asio::io_context &loop,
                                                           std::stop_token stop, const Admitted &q,
                                                           const llm::bridge::Question &question) {
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<llm::AskOutcome>>(
      [&core, &loop, stop, &q, &question](auto handler) {
        using Handler = decltype(handler);
        // The handler can only be moved, while `startAsk` copies its completion into several
        // callbacks: the copies share this one.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        // Counted before the start, so the server's end waits for this answer.
        core.leave();
        try {
          startAsk(core, loop, stop, q, question,
                   [&core, held](std::exception_ptr failure,
                                 std::shared_ptr<std::optional<llm::AskOutcome>> result) {
                     // Tested first, as `result` is null when `startAsk` fails before its
                     // `Finish`.
                     if (failure)
                       resumeWith<llm::AskOutcome>(core, held, std::move(failure), std::nullopt);
                     else
                       resumeWith<llm::AskOutcome>(core, held, nullptr, std::move(*result));
                   });
        } catch (...) { // out of memory before the call started
          resumeWith<llm::AskOutcome>(core, held, std::current_exception(), std::nullopt);
        }
      },
      asio::use_awaitable);
}

} // namespace gateway::pub
