/*
 * Hands commands to the machine's runner and lets a request's coroutines wait for what comes of
 * them. `postCommand` decides a command ahead on the calling thread when it can, `record` makes
 * that awaitable, and the recording of a `Finish` builds on `record`. In the other direction,
 * `nextEvent` takes events from a subscription up to a deadline and `awaitAnswer` picks the answer
 * out of them. These waits and the pause between tries of a `Finish` share the request's one
 * timer, and setting it cancels a wait pending on it, so they must not overlap.
 */
#include "Gateway/Public/Record.hpp"

#include "Gateway/Public/Threads.hpp"
#include "Gateway/Server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <new>
#include <thread>
#include <utility>

namespace gateway::pub {

void postCommand(Core &core, Command command,
                 std::function<void(std::expected<MachineOutcome, std::exception_ptr>)> done,
                 Reads reads) {
  try {
    auto basis = core.machine.readState();
    std::optional<MachineOutcome> ahead;
    try {
      ahead = decideAhead(core.stepper, command, basis);
    } catch (...) {
      ahead.reset(); // the runner's turn raises it again
    }
    // Moves the command away, so `decideAhead`, which reads it, has to come first.
    auto work =
        applyCommand<State, Command>(core.stepper, core.machine.configPath(), std::move(command));
    if (!ahead)
      return core.machine.postJob<MachineOutcome>(std::move(work), std::move(done),
                                                  Batching::Batched);
    // A caller that reads the events keeps them in its outcome and a copy is posted; for others
    // they are moved out and the outcome's list is left empty.
    std::vector<Event> events =
        reads == Reads::Events ? ahead->events : std::exchange(ahead->events, {});
    core.machine.postAhead<MachineOutcome>({std::move(basis), std::move(*ahead), std::move(events)},
                                           std::move(work), std::move(done));
  } catch (...) {
    // The runner never took it (it takes `done` only once nothing more can throw).
    try {
      done(std::unexpected(std::current_exception()));
    } catch (...) {
    }
  }
}

asio::awaitable<std::optional<MachineOutcome>> record(Core &core, Command command) {
  // `record` is no coroutine and returns before the initiation runs, so the lambda owns the
  // command through this pointer.
  auto shared = std::make_shared<Command>(std::move(command));
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<MachineOutcome>>(
      [&core, shared](auto handler) {
        using Handler = decltype(handler);
        // The runner's completion is a std::function: it holds the handler through a pointer.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        // Comes before the post, as `postCommand` may call the completion before it returns, when
        // posting throws.
        core.leave();
        postCommand(core, std::move(*shared),
                    [&core, held](std::expected<MachineOutcome, std::exception_ptr> result) {
                      if (result)
                        resumeWith<MachineOutcome>(core, held, nullptr, std::move(*result));
                      else
                        resumeWith<MachineOutcome>(core, held, std::move(result.error()),
                                                   std::nullopt);
                    });
      },
      asio::use_awaitable);
}

asio::awaitable<SharedEvent> nextEvent(InFlight &request, Subscription &subscription,
                                       SteadyTime deadline) {
  for (;;) {
    if (request.over())
      co_return nullptr;
    // Looked for before the deadline is checked, so an event already queued is given even when the
    // time is up.
    if (SharedEvent event = subscription.tryNext())
      co_return event;
    if (std::chrono::steady_clock::now() >= deadline)
      co_return nullptr;
    boost::system::error_code ec;
    request.timer.expires_at(deadline);
    // The error is ignored: run out or cancelled, the next pass checks everything again and, if
    // nothing came, waits for the same deadline.
    co_await request.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<std::optional<MachineOutcome>> recordFinish(Core &core, const Admitted &q,
                                                            const UtcTime &start, Outcome outcome,
                                                            std::int64_t asked,
                                                            std::int64_t answered) {
  // Taken at the call, not at the await, so each retry records its own end and elapsed time.
  const UtcTime end = nowUtc();
  return record(core, cmd::Finish{end, q.origin, q.backend, std::move(outcome), asked, answered,
                                  server::elapsedMillis(start, end)});
}

asio::awaitable<void> recordFinishOnceItFits(Core &core, InFlight &request, const Admitted &q,
                                             const UtcTime &start, std::int64_t asked) {
  constexpr auto longestPause = std::chrono::milliseconds(100);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    try {
      (void)co_await recordFinish(core, q, start, server::askOutcome(outOfMemoryOutcome()), asked,
                                  0);
      co_return;
    } catch (const std::bad_alloc &) {
    }
    // Checked after a failed try, so one try is made even when the server is already stopping.
    if (core.services.stopWaits.stop_requested())
      co_return;
    bool waited = false;
    try {
      // The server's stop cancels the wait (`InFlight::end`).
      boost::system::error_code ec;
      request.timer.expires_after(pause);
      co_await request.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waited = true;
    } catch (const std::bad_alloc &) {
    }
    if (!waited) // no room even to wait on the loop: a short pause here
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Pauses run 1, 2, 4 and so on to 64 ms, then stay at 100, as 128 is capped.
    pause = std::min(pause * 2, longestPause);
  }
}

asio::awaitable<std::optional<AskAnswer>> awaitAnswer(InFlight &request, Subscription &subscription,
                                                      SteadyTime deadline) {
  // Other events are dropped; the deadline is a fixed moment, so they do not extend it.
  while (SharedEvent event = co_await nextEvent(request, subscription, deadline))
    if (const auto *answered = std::get_if<AskAnswered>(event.get()))
      co_return answered->answer;
  co_return std::nullopt;
}

} // namespace gateway::pub
