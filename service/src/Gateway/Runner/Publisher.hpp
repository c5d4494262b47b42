#pragma once

// What a runner makes known of the jobs whose lines are written: the state stored last, which
// any thread reads without waiting, and the broadcast of their events to the subscribers whose
// filter matches. It neither runs nor writes anything: only the drainer or the direct writer
// (Runner/Writer.hpp) stores a state or publishes, once the lines are in the history, and every
// written event goes out through `Publisher::recorded`.

#include "Gateway/Event.hpp"
#include "Gateway/Log.hpp"
#include "Support/PerThread.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gateway {

using SharedEvent = std::shared_ptr<const Event>;

// What a subscriber waits for. A publish reaches only the subscribers whose filter matches, so
// it costs the number of those concerned, never the number of all subscribers.
struct EventFilter {
  enum class Kind {
    All,    // every event: a status that follows everything
    Site,   // the events of one site, and those of no site (which may change any site's state)
    Ref,    // the person's answer for one reference
    Person, // what the person is asked or told as it happens: a site's request for access, a
            // judgement other than a plain allow
  };
  Kind kind = Kind::All;
  std::string key; // the origin's text, or the reference

  static EventFilter all() { return {}; }
  static EventFilter site(const Origin &origin) { return {Kind::Site, origin.text()}; }
  static EventFilter ref(const Ref &ref) { return {Kind::Ref, ref.text}; }
  static EventFilter person() { return {Kind::Person, {}}; }
};

// Whether the event concerns a subscriber with that filter.
bool eventMatches(const EventFilter &filter, const Event &event);

namespace runner {
struct SubscriberQueue;
struct Registry;
bool tellsThePerson(const Event &event);
} // namespace runner

// One subscriber's position in the broadcast: every matching event published after it was
// made, in order, each once. Dropping it unsubscribes, so nothing waits for a reader that is
// gone. Read on the subscriber's own thread.
class Subscription {
public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<runner::SubscriberQueue> queue)
      : queue_(std::move(queue)) {}

  // Waits for the next event.
  SharedEvent next();
  // The next event, or null when none came before the deadline.
  SharedEvent nextUntil(std::chrono::steady_clock::time_point deadline);
  // The next event if one is waiting, else null.
  SharedEvent tryNext();

private:
  std::shared_ptr<runner::SubscriberQueue> queue_;
};

// The broadcast: subscribing from any thread, publishing from one at a time.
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
  // of those once. A subscriber that memory runs out for loses the event; the others are told.
  void publish(const std::vector<Event> &events);

  // Runs before an event is added for a subscriber, under the hub's lock, and may throw: tests
  // stand it in for a subscriber that memory runs out for. None by default.
  void setTellingHook(std::function<void(const EventFilter &)> hook);

private:
  std::shared_ptr<runner::Registry> registry_;
};

namespace runner {

// The state readers see and the broadcast of what was recorded. `readState` and `hub` serve any
// thread; `store`, `recorded` and `stored` are the drainer's (or the direct writer's, which
// stores nothing).
template <class S> class Publisher {
public:
  using StatePtr = std::shared_ptr<const S>;

  explicit Publisher(S initial) : state_(std::make_shared<const S>(std::move(initial))) {}
  Publisher(const Publisher &) = delete;
  Publisher &operator=(const Publisher &) = delete;

  // The state after the last completed job; never waits for one. The state changes seldom and
  // is read for every request: a thread that asks again before it changes is given the copy it
  // was given last, without the lock that every thread would otherwise queue on. A thread's
  // copies count their owners on a block of the thread's own (which holds the state), so that
  // the loops do not all bounce one count between their CPUs; they point at the same state.
  StatePtr readState() const {
    struct Seen {
      std::uint64_t runner = 0, version = 0;
      StatePtr state;
    };
    Seen *seen = llm::PerThread<Seen>::get();
    if (seen && seen->runner == id_ && seen->version == version_.load(std::memory_order_acquire))
      return seen->state;
    StatePtr latest;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      latest = state_;
      version = version_.load(std::memory_order_relaxed);
    }
    if (!seen)
      return latest;
    const auto own = std::make_shared<const StatePtr>(std::move(latest));
    *seen = {id_, version, StatePtr(own, own->get())};
    return seen->state;
  }

  // The state stored last: what the drainer goes back to when an append fails. The drainer's
  // own look at it, which allocates nothing.
  StatePtr stored() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Whether the state stored is `basis`, without the lock: only where nobody can be storing
  // one (the queue's mutex held while nobody drains).
  bool storedIs(const S *basis) const { return state_.get() == basis; }

  // Makes the state of a job whose lines are written the one readers see.
  void store(const StatePtr &state) {
    // Only the drainer stores the state, so it may look at it without the lock.
    if (state_ != state) {
      std::lock_guard lock(mutex_);
      state_ = state;
      version_.fetch_add(1, std::memory_order_release);
    }
  }

  // Publishes the events of a job whose lines are written: a failure on the way costs the
  // subscribers their events, never the job its answer.
  void recorded(const Log &log, const std::vector<Event> &events) {
    if (observer_ && !events.empty())
      observer_(log, events);
    try {
      hub_.publish(events);
    } catch (...) {
    }
  }

  EventHub &hub() { return hub_; }

  // Called with each job's events once their lines are written, before they are published. It
  // must not throw. Set before any job is queued.
  using Observer = std::function<void(const Log &, const std::vector<Event> &)>;
  void observeRecorded(Observer observer) { observer_ = std::move(observer); }

private:
  mutable std::mutex mutex_;
  StatePtr state_;
  // Which runner, and how many times its state has been stored: what a thread's copy of the
  // state is checked against.
  static inline std::atomic<std::uint64_t> runners_{0};
  const std::uint64_t id_ = ++runners_;
  std::atomic<std::uint64_t> version_{0};
  EventHub hub_;
  Observer observer_;
};

} // namespace runner
} // namespace gateway
