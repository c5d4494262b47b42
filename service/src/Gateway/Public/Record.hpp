#pragma once

// A question's record: its commands handed to the runner (`postCommand`, `record`), the one
// request in flight on its connection's loop (`InFlight`: its timer, its stop), the events it
// waits for (`nextEvent`, `awaitAnswer`), and its one `Finish` (`recordFinish`, and
// `recordFinishOnceItFits` when memory ran out). It decides nothing: the decider does, on the
// runner's thread or ahead of it on the caller's. `postCommand` may be called from any thread;
// the coroutines run on the request's loop, and `record` resumes there.

#include "Gateway/PostBatch.hpp"
#include "Gateway/Public/Core.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace gateway::pub {

// Whether the submitter reads the events of the outcome it is given, or only waits for them to
// be written: then the events decided ahead are published without a copy, and the outcome it is
// given holds none.
enum class Reads { Events, NoEvents };

// Hands the command to the runner as a batched job; one that changes no state is decided here,
// ahead of its turn (`decideAhead`), so that its turn costs the runner only its lines and its
// answer. `done` gets the outcome on the draining thread, or, for a command decided ahead and
// posted from one of the server's loops, on that loop.
// Nothing is thrown: when memory runs out before the runner has the command, `done` is told so.
void postCommand(Core &core, Command command,
                 std::function<void(std::expected<MachineOutcome, std::exception_ptr>)> done,
                 Reads reads = Reads::Events);

// Hands the command to the runner and resumes once it has been applied; CannotRecord (and any
// other failure of the job) is thrown there.
asio::awaitable<std::optional<MachineOutcome>> record(Core &core, Command command);

// One request in flight: its timer on the request's strand, woken from any thread (an event of
// its subscription, its client gone, the server stopping), and its stop.
struct InFlight : std::enable_shared_from_this<InFlight> {
  InFlight(const Executor &e, asio::io_context &l) : executor(e), loop(&l), timer(e) {}

  Executor executor;
  asio::io_context *loop; // its connection's, which `executor` runs on
  asio::steady_timer timer;
  // Asked when the client has gone or the server stops: waits end, a backend call gives up.
  std::stop_source stop;
  const std::stop_token stopToken = stop.get_token();

  // Called from stop callbacks, which must not throw: memory that runs out is waited for.
  void wake() {
    postBack(executor, [self = weak_from_this()] {
      if (auto alive = self.lock())
        alive->timer.cancel();
    });
  }
  void end() {
    stop.request_stop();
    wake();
  }
  std::function<void()> waker() {
    return [self = weak_from_this()] {
      if (auto alive = self.lock())
        alive->wake();
    };
  }
  bool over() const { return stop.stop_requested(); }
};

// The subscription's next event; null when the deadline passed or the request's stop came.
asio::awaitable<SharedEvent> nextEvent(InFlight &request, Subscription &subscription,
                                       SteadyTime deadline);

// The question's one `Finish`, timed from its start.
asio::awaitable<std::optional<MachineOutcome>> recordFinish(Core &core, const Admitted &q,
                                                            const UtcTime &start, Outcome outcome,
                                                            std::int64_t asked,
                                                            std::int64_t answered);

// The `Finish` of a question let in whose answer did not fit in memory. Memory that runs out for
// it is waited for, a longer pause each time, as the other questions end and give theirs back:
// the finish is given up only when the server stops, which does not wait for it.
asio::awaitable<void> recordFinishOnceItFits(Core &core, InFlight &request, const Admitted &q,
                                             const UtcTime &start, std::int64_t asked);

// The first answer of the person for the reference before the deadline.
asio::awaitable<std::optional<AskAnswer>> awaitAnswer(InFlight &request, Subscription &subscription,
                                                      SteadyTime deadline);

} // namespace gateway::pub
