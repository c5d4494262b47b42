#pragma once

// The runner's machinery, whatever state it owns: one worker thread that holds the open
// history and the current state, one first-in-first-out queue of jobs, the state that readers
// see without waiting, and a broadcast of every event a job hands back. Gateway.Machine
// instantiates it with the decider's state; tests use a small state of their own.
//
// A job's work runs on the worker with no lock held. When it returns, the worker stores the
// new state, then publishes the events, then hands the answer to the submitter: so whoever
// has received an event or an answer finds at least that job's state in `readState`. A work
// that throws leaves the state as it was and publishes nothing; the submitter gets the same
// exception. Aliases: submitJob = submitToMachine.

#include "Gateway/Event.hpp"
#include "Gateway/Log.hpp"
#include "Support/IoFailure.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace gateway {

// The history cannot be written: the one failure a job raises on purpose. Its text is the
// input/output failure's sentence.
class CannotRecord : public std::exception {
public:
  explicit CannotRecord(std::string description) : description_(std::move(description)) {}
  const std::string &description() const { return description_; }
  const char *what() const noexcept override { return description_.c_str(); }

private:
  std::string description_;
};

// CannotRecord "disk full": the description as a quoted literal.
std::string show(const CannotRecord &failure);

// A failure of the file system raised out of a job (reading or rewriting the history), with
// its sentence as `what()`.
class IoError : public std::runtime_error {
public:
  explicit IoError(llm::IoFailure failure)
      : std::runtime_error(llm::describeIoFailure(failure)), failure_(std::move(failure)) {}
  const llm::IoFailure &failure() const { return failure_; }

private:
  llm::IoFailure failure_;
};

// Submitting to a runner that has taken its stop: failed at once instead of waiting forever.
class RunnerStopped : public std::logic_error {
public:
  RunnerStopped() : std::logic_error("the runner has stopped") {}
};

// ---- The broadcast --------------------------------------------------------------------

using SharedEvent = std::shared_ptr<const Event>;

// What a subscriber waits for. A publish reaches only the subscribers whose filter matches, so
// it costs the number of those concerned, never the number of all subscribers.
struct EventFilter {
  enum class Kind {
    All,  // every event: the person loop, a status that follows everything
    Site, // the events of one site, and those of no site (which may change any site's state)
    Ref,  // the person's answer for one reference
  };
  Kind kind = Kind::All;
  std::string key; // the origin's text, or the reference

  static EventFilter all() { return {}; }
  static EventFilter site(const Origin &origin) { return {Kind::Site, origin.text()}; }
  static EventFilter ref(const Ref &ref) { return {Kind::Ref, ref.text}; }
};

// Whether the event concerns a subscriber with that filter.
bool eventMatches(const EventFilter &filter, const Event &event);

namespace runner_detail {
struct SubscriberQueue;
struct Registry;
} // namespace runner_detail

// One subscriber's position in the broadcast: every matching event published after it was
// made, in order, each once. Dropping it unsubscribes, so nothing waits for a reader that is
// gone.
class Subscription {
public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<runner_detail::SubscriberQueue> queue)
      : queue_(std::move(queue)) {}

  // Waits for the next event.
  SharedEvent next();
  // The next event, or null when none came before the deadline.
  SharedEvent nextUntil(std::chrono::steady_clock::time_point deadline);
  // The next event if one is waiting, else null.
  SharedEvent tryNext();

private:
  std::shared_ptr<runner_detail::SubscriberQueue> queue_;
};

class EventHub {
public:
  EventHub();
  ~EventHub();
  EventHub(const EventHub &) = delete;
  EventHub &operator=(const EventHub &) = delete;

  // `wake`, when given, is called (with no lock held, on the publishing thread) after events
  // were added for this subscriber: a coroutine can post itself a wake-up from it.
  Subscription subscribe(EventFilter filter, std::function<void()> wake = {});
  Subscription subscribe(std::function<void()> wake = {}) {
    return subscribe(EventFilter::all(), std::move(wake));
  }
  // Adds the events, in order, to every live subscriber whose filter matches, and wakes each
  // of those once.
  void publish(const std::vector<Event> &events);

private:
  std::shared_ptr<runner_detail::Registry> registry_;
};

// ---- The runner ------------------------------------------------------------------------

template <class S> class Runner {
public:
  using StatePtr = std::shared_ptr<const S>;

  // What a work gives back: the submitter's answer, the new state (the same pointer when the
  // work changes nothing), and the events to publish.
  template <class T> struct Done {
    T answer;
    StatePtr state;
    std::vector<Event> events;
  };

  template <class T> using Work = std::function<Done<T>(const Log &, const StatePtr &)>;

  // Starts the worker with the open history, which it alone holds from now on.
  Runner(Log log, S initial, std::string configPath)
      : state_(std::make_shared<const S>(std::move(initial))), configPath_(std::move(configPath)) {
    worker_ = std::thread([this, log = std::move(log)]() mutable { workLoop(std::move(log)); });
  }

  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  // Stops the worker if nobody did.
  ~Runner() {
    stop();
    if (worker_.joinable())
      worker_.join();
  }

  const std::string &configPath() const { return configPath_; }

  // The state after the last completed job; never waits for one.
  StatePtr readState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
  }

  Subscription subscribeEvents(std::function<void()> wake = {}) {
    return events_.subscribe(std::move(wake));
  }
  Subscription subscribeEvents(EventFilter filter, std::function<void()> wake = {}) {
    return events_.subscribe(std::move(filter), std::move(wake));
  }

  // Queues the work and returns at once; `done` is called on the worker's thread with the
  // answer or the work's exception, after the state is stored and the events published. It
  // must be quick (post the result elsewhere) and must not submit to this runner and wait.
  template <class T>
  void postJob(Work<T> work, std::function<void(std::expected<T, std::exception_ptr>)> done) {
    auto shared = std::make_shared<std::function<void(std::expected<T, std::exception_ptr>)>>(
        std::move(done));
    Pending job;
    job.work = [work = std::move(work), shared](const Log &log, const StatePtr &state) {
      auto result = std::make_shared<Done<T>>(work(log, state));
      Outcome out{result->state, std::move(result->events), {}};
      out.fill = [result, shared] { (*shared)(std::move(result->answer)); };
      return out;
    };
    job.fail = [shared](std::exception_ptr e) { (*shared)(std::unexpected(std::move(e))); };
    enqueue(std::move(job));
  }

  // Queues the work and waits for its answer; the work's exception is thrown here.
  template <class T> T submitJob(Work<T> work) {
    auto slot = std::make_shared<std::promise<T>>();
    auto answer = slot->get_future();
    postJob<T>(std::move(work), [slot](std::expected<T, std::exception_ptr> result) {
      if (result)
        slot->set_value(std::move(*result));
      else
        slot->set_exception(result.error());
    });
    return answer.get();
  }

  // Queues the stop behind every waiting job and waits until the worker has released the
  // history's lock. Jobs submitted afterwards fail with RunnerStopped. A second call waits
  // for nothing.
  void stop() {
    std::future<void> done;
    {
      std::lock_guard lock(queueMutex_);
      if (stopQueued_)
        return;
      stopQueued_ = true;
      auto slot = std::make_shared<std::promise<void>>();
      done = slot->get_future();
      queue_.emplace_back(std::in_place_type<StopItem>, std::move(slot));
    }
    queueReady_.notify_one();
    done.wait();
  }

private:
  struct Outcome {
    StatePtr state;
    std::vector<Event> events;
    std::function<void()> fill;
  };
  struct Pending {
    std::function<Outcome(const Log &, const StatePtr &)> work;
    std::function<void(std::exception_ptr)> fail;
  };
  struct StopItem {
    std::shared_ptr<std::promise<void>> slot;
  };
  using Item = std::variant<Pending, StopItem>;

  void enqueue(Pending job) {
    {
      std::lock_guard lock(queueMutex_);
      if (!stopQueued_) {
        queue_.push_back(std::move(job));
        queueReady_.notify_one();
        return;
      }
    }
    job.fail(std::make_exception_ptr(RunnerStopped{}));
  }

  Item take() {
    std::unique_lock lock(queueMutex_);
    queueReady_.wait(lock, [this] { return !queue_.empty(); });
    Item item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  void workLoop(Log log) {
    StatePtr current = readState();
    for (;;) {
      Item item = take();
      if (auto *stopItem = std::get_if<StopItem>(&item)) {
        (void)closeLog(log); // the stopping caller is answered whatever the close says
        // Nothing behind the stop runs; its submitters learn so instead of waiting.
        std::deque<Item> rest;
        {
          std::lock_guard lock(queueMutex_);
          rest.swap(queue_);
        }
        for (auto &left : rest)
          if (auto *job = std::get_if<Pending>(&left))
            job->fail(std::make_exception_ptr(RunnerStopped{}));
        stopItem->slot->set_value();
        return;
      }
      auto &job = std::get<Pending>(item);
      Outcome out;
      try {
        out = job.work(log, current);
        if (!out.state)
          out.state = current;
      } catch (...) {
        failQuietly(job, std::current_exception());
        continue;
      }
      try {
        {
          std::lock_guard lock(stateMutex_);
          state_ = out.state;
        }
        current = out.state;
        events_.publish(out.events);
        out.fill();
      } catch (...) {
        // Publishing ran out of memory, or the submitter's callback threw: the worker goes on.
        failQuietly(job, std::current_exception());
      }
    }
  }

  static void failQuietly(Pending &job, std::exception_ptr e) {
    try {
      job.fail(std::move(e));
    } catch (...) {
      // A slot filled twice or a callback that throws: nothing more can be told.
    }
  }

  mutable std::mutex stateMutex_;
  StatePtr state_;
  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<Item> queue_;
  bool stopQueued_ = false;
  EventHub events_;
  std::string configPath_;
  std::thread worker_;
};

// ---- Applying a command ----------------------------------------------------------------

// Appends the events in one batch; a failure of the file system becomes CannotRecord.
void recordEvents(const Log &log, const std::vector<Event> &events);

// The whole history file's bytes; a failure is thrown as IoError.
std::string readHistoryBytes(const Log &log);

// What the runner needs of a decider: its step, its fold, the configuration bytes that are due
// to be written in a state, and the command that reports a write. The clock and the writer
// are here so tests can stand in for them.
template <class S, class C> struct Stepper {
  std::function<std::vector<Event>(const C &, const S &)> decide;
  std::function<S(S, const Event &)> evolve;
  std::function<std::optional<std::string>(const S &)> configBytesToWrite;
  // The `Wrote` command: its time, the configuration file's path, the failure's text if any.
  std::function<C(UtcTime, std::string, std::optional<std::string>)> wrote;
  std::function<UtcTime()> clock;
  std::function<std::expected<void, std::string>(const std::string &, std::string_view)>
      writeConfig;
};

// The answer to a command: every event recorded for it, in order, and the state after them.
template <class S> struct CommandOutcome {
  std::vector<Event> events;
  std::shared_ptr<const S> state;
};

// The job that applies one command: decide, record, fold; then, once, when the state says the
// configuration is due, write it and decide, record and fold the write's outcome. Either
// append failing raises CannotRecord, and the runner then keeps the state from before.
template <class S, class C>
typename Runner<S>::template Work<CommandOutcome<S>>
applyCommand(Stepper<S, C> stepper, std::string configPath, C command) {
  return [stepper = std::move(stepper), configPath = std::move(configPath),
          command = std::move(command)](const Log &log, const std::shared_ptr<const S> &s0) {
    using Result = typename Runner<S>::template Done<CommandOutcome<S>>;
    std::vector<Event> recorded = stepper.decide(command, *s0);
    recordEvents(log, recorded);
    S s1 = *s0;
    for (const auto &event : recorded)
      s1 = stepper.evolve(std::move(s1), event);
    if (auto bytes = stepper.configBytesToWrite(s1)) {
      const UtcTime at = stepper.clock();
      auto written = stepper.writeConfig(configPath, *bytes);
      std::optional<std::string> failure;
      if (!written)
        failure = std::move(written.error());
      std::vector<Event> outcome = stepper.decide(stepper.wrote(at, configPath, failure), s1);
      recordEvents(log, outcome);
      for (const auto &event : outcome)
        s1 = stepper.evolve(std::move(s1), event);
      recorded.insert(recorded.end(), outcome.begin(), outcome.end());
    }
    auto next = std::make_shared<const S>(std::move(s1));
    return Result{CommandOutcome<S>{recorded, next}, next, recorded};
  };
}

// The history file's bytes with its path, for the messages of the decoder.
struct HistoryBytes {
  std::string path;
  std::string bytes;
};

// The job that reads the history file: its bytes only, so that the decoding (`readLog` of the
// complete lines) runs on the caller's thread, not the worker's.
template <class S> typename Runner<S>::template Work<HistoryBytes> readHistoryJob() {
  return [](const Log &log, const std::shared_ptr<const S> &state) {
    return typename Runner<S>::template Done<HistoryBytes>{
        HistoryBytes{log.logPath, readHistoryBytes(log)}, state, {}};
  };
}

// The complete lines decoded: the events, or the first bad line's problem text.
[[nodiscard]] std::expected<std::vector<Event>, std::string>
decodeHistory(const HistoryBytes &history);

// Reads the history in turn with every other job and decodes it on this thread; a file that
// cannot be read is thrown as IoError.
template <class S>
[[nodiscard]] std::expected<std::vector<Event>, std::string>
readHistoryOnRunner(Runner<S> &runner) {
  return decodeHistory(runner.template submitJob<HistoryBytes>(readHistoryJob<S>()));
}

// ---- Compaction --------------------------------------------------------------------------

struct CompactionCounts {
  std::int64_t before = 0;
  std::int64_t after = 0;
  bool operator==(const CompactionCounts &) const = default;
};

// The events the retention rules leave, given the time and the history's events.
using CompactEvents = std::function<std::vector<Event>(const std::vector<Event> &)>;

// Compacts the history as one job: read, decode (a bad line answers its problem and touches
// nothing), compact by the rules of the state in force, and only when that changed anything
// rewrite the file and rebuild the state from the compacted events. Publishes nothing. A
// failure to read or rewrite is thrown as IoError.
template <class S>
[[nodiscard]] std::expected<CompactionCounts, std::string>
compactOnRunner(Runner<S> &runner, std::function<CompactEvents(const S &)> rulesOf,
                std::function<S(const std::vector<Event> &)> replay) {
  using Answer = std::expected<CompactionCounts, std::string>;
  using Result = typename Runner<S>::template Done<Answer>;
  return runner.template submitJob<Answer>(
      [rulesOf = std::move(rulesOf), replay = std::move(replay)](
          const Log &log, const std::shared_ptr<const S> &state) -> Result {
        auto events = decodeHistory(HistoryBytes{log.logPath, readHistoryBytes(log)});
        if (!events)
          return Result{std::unexpected(std::move(events.error())), state, {}};
        std::vector<Event> compacted = rulesOf(*state)(*events);
        const CompactionCounts counts{static_cast<std::int64_t>(events->size()),
                                      static_cast<std::int64_t>(compacted.size())};
        if (compacted == *events)
          return Result{counts, state, {}};
        if (auto rewritten = rewriteLog(log, compacted); !rewritten)
          throw IoError(rewritten.error());
        return Result{counts, std::make_shared<const S>(replay(compacted)), {}};
      });
}

} // namespace gateway
