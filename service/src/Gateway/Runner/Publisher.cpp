/*
 * Sorts published events into per-subscriber queues and lets subscribers take them out.
 * Subscribing files a queue in the one registry list that its filter selects; publishing works out
 * which lists an event concerns, pushes one shared copy onto the queues there, and wakes their
 * owners once the registry lock is released. Publishing takes the registry's mutex first and a
 * queue's mutex inside it, while readers take only their queue's. The registry refers to queues
 * weakly, so dropping a subscription destroys its queue, whose destructor takes it off its list.
 */
#include "Gateway/Runner/Publisher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <type_traits>
#include <unordered_map>
#include <variant>

namespace gateway {

namespace runner {

namespace {

// Where an event belongs: to one site, to none (a change that may move any site's standing),
// or to nobody who waits for a site (a refused attempt that named no origin).
struct Belonging {
  // Points into the event it was computed from, so it must not outlive that event.
  const Origin *site = nullptr;
  bool anySite = false;
};

Belonging belongingOf(const Event &event) {
  return std::visit(
      [](const auto &e) -> Belonging {
        using E = std::decay_t<decltype(e)>;
        // The origin is looked for in the attempt inside. An attempt without one gives the empty
        // Belonging, which reaches no site subscriber, whereas the last branch below reaches all
        // of them.
        if constexpr (std::is_same_v<E, AttemptRefused>) {
          return std::visit(
              [](const auto &a) -> Belonging {
                if constexpr (requires { a.origin; })
                  return {&a.origin, false};
                else
                  return {};
              },
              e.attempt);
        } else if constexpr (requires { e.origin; }) {
          return {&e.origin, false};
        } else {
          return {nullptr, true};
        }
      },
      event);
}

} // namespace

bool tellsThePerson(const Event &event) {
  if (std::holds_alternative<AccessRequested>(event))
    return true;
  const auto *judged = std::get_if<RequestJudged>(&event);
  return judged && judged->ruling != Ruling::Allowed;
}

struct SubscriberQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SharedEvent> events;
  std::function<void()> wake;
  EventFilter filter;
  // Weak, so that a subscription may outlive the hub: the destructor then finds no registry and
  // has nothing to remove.
  std::weak_ptr<Registry> registry;
  ~SubscriberQueue();
};

struct Registry {
  struct Entry {
    // Identifies the entry during removal. By then the queue is being destroyed and `weak` can no
    // longer be locked, so only the address can be compared.
    SubscriberQueue *queue;
    std::weak_ptr<SubscriberQueue> weak;
  };
  std::mutex mutex;
  std::vector<Entry> all;
  std::vector<Entry> person;
  std::unordered_map<std::string, std::vector<Entry>> sites;
  std::unordered_map<std::string, std::vector<Entry>> refs;
  std::function<void(const EventFilter &)> tellingHook; // tests' stand-in for running out

  // The caller holds the mutex. For a site or reference not yet waited for, this creates the empty
  // list.
  std::vector<Entry> &listOf(const EventFilter &filter) {
    switch (filter.kind) {
    case EventFilter::Kind::Site:
      return sites[filter.key];
    case EventFilter::Kind::Ref:
      return refs[filter.key];
    case EventFilter::Kind::Person:
      return person;
    case EventFilter::Kind::All:
      break;
    }
    return all;
  }

  void remove(SubscriberQueue *queue) {
    const std::lock_guard lock(mutex);
    const auto drop = [queue](std::vector<Entry> &list) {
      std::erase_if(list, [queue](const Entry &e) { return e.queue == queue; });
    };
    // Relies on the filter being unchanged since subscribing, as it says which list holds the
    // entry.
    switch (queue->filter.kind) {
    case EventFilter::Kind::All:
      drop(all);
      return;
    case EventFilter::Kind::Person:
      drop(person);
      return;
    case EventFilter::Kind::Site:
    case EventFilter::Kind::Ref: {
      auto &map = queue->filter.kind == EventFilter::Kind::Site ? sites : refs;
      if (auto found = map.find(queue->filter.key); found != map.end()) {
        drop(found->second);
        // Otherwise a key would stay in the map for each site or reference ever waited for.
        if (found->second.empty())
          map.erase(found);
      }
      return;
    }
    }
  }
};

SubscriberQueue::~SubscriberQueue() {
  if (auto r = registry.lock())
    r->remove(this);
}

} // namespace runner

// Decides for one filter what publish decides by looking up lists; a change to either rule must be
// made in both.
bool eventMatches(const EventFilter &filter, const Event &event) {
  switch (filter.kind) {
  case EventFilter::Kind::All:
    return true;
  case EventFilter::Kind::Site: {
    const auto belonging = runner::belongingOf(event);
    return belonging.anySite || (belonging.site && belonging.site->text() == filter.key);
  }
  case EventFilter::Kind::Ref: {
    const auto *answered = std::get_if<AskAnswered>(&event);
    return answered && answered->ref.text == filter.key;
  }
  case EventFilter::Kind::Person:
    return runner::tellsThePerson(event);
  }
  return false;
}

SharedEvent Subscription::next() {
  std::unique_lock lock(queue_->mutex);
  // The condition is tested before sleeping, so events queued earlier are returned at once and a
  // spurious wake-up goes back to waiting.
  queue_->ready.wait(lock, [this] { return !queue_->events.empty(); });
  SharedEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

SharedEvent Subscription::nextUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
  // An event already queued is returned even when the deadline has passed.
  if (!queue_->ready.wait_until(lock, deadline, [this] { return !queue_->events.empty(); }))
    return nullptr;
  SharedEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

SharedEvent Subscription::tryNext() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->events.empty())
    return nullptr;
  SharedEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

EventHub::EventHub() : registry_(std::make_shared<runner::Registry>()) {}

EventHub::~EventHub() = default;

Subscription EventHub::subscribe(EventFilter filter, std::function<void()> wake) {
  auto queue = std::make_shared<runner::SubscriberQueue>();
  queue->wake = std::move(wake);
  queue->filter = std::move(filter);
  // Set after the filter, which remove reads.
  queue->registry = registry_;
  // Declared after `queue`, so it is released first: if adding the entry throws, the queue's
  // destructor takes this same mutex in remove.
  const std::lock_guard lock(registry_->mutex);
  registry_->listOf(queue->filter).push_back({queue.get(), queue});
  return Subscription(std::move(queue));
}

void EventHub::publish(const std::vector<Event> &events) {
  using runner::Registry;
  using runner::SubscriberQueue;
  if (events.empty())
    return;
  // Each subscriber reached is woken once, after all its events are queued. Memory that runs
  // out on the way costs the subscriber concerned its event, never the job that recorded it.
  std::vector<std::shared_ptr<SubscriberQueue>> woken;
  const auto wakeUp = [](SubscriberQueue &queue) {
    queue.ready.notify_one();
    if (queue.wake) {
      try {
        queue.wake();
      } catch (...) {
        // A subscriber's wake-up that fails still has its events queued.
      }
    }
  };
  {
    const std::lock_guard lock(registry_->mutex);
    for (const Event &event : events) {
      SharedEvent shared;
      const auto add = [&](const Registry::Entry &entry) {
        auto queue = entry.weak.lock();
        if (!queue)
          return; // on its way out: it unregisters itself
        try {
          if (registry_->tellingHook)
            registry_->tellingHook(queue->filter);
          // Copied for the first subscriber reached and shared by the rest, so an event nobody
          // waits for is never copied. If the copy fails, `shared` stays null and the next
          // subscriber tries again.
          if (!shared)
            shared = std::make_shared<const Event>(event);
          const std::lock_guard queueLock(queue->mutex);
          queue->events.push_back(shared);
        } catch (...) {
          return; // out of memory: this one loses the event, the others are told
        }
        // Three events for one subscriber queue three entries but leave it here once.
        if (std::find(woken.begin(), woken.end(), queue) != woken.end())
          return;
        try {
          // Holding the queue here keeps it alive until its wake-up, even if its subscription is
          // dropped meanwhile.
          woken.push_back(queue);
        } catch (...) {
          wakeUp(*queue); // no room to wake it later: woken now
        }
      };
      const auto addAll = [&](const std::vector<Registry::Entry> &list) {
        for (const auto &entry : list)
          add(entry);
      };
      addAll(registry_->all);
      if (!registry_->person.empty() && runner::tellsThePerson(event))
        addAll(registry_->person);
      const auto belonging = runner::belongingOf(event);
      if (belonging.anySite) {
        for (const auto &[site, list] : registry_->sites)
          addAll(list);
      } else if (belonging.site && !registry_->sites.empty()) {
        // Uses find, since indexing would add an empty list for each site published about.
        if (auto found = registry_->sites.find(belonging.site->text());
            found != registry_->sites.end())
          addAll(found->second);
      }
      if (const auto *answered = std::get_if<AskAnswered>(&event))
        if (auto found = registry_->refs.find(answered->ref.text); found != registry_->refs.end())
          addAll(found->second);
    }
  }
  // The registry's mutex is free by now, so a wake function called here may itself subscribe or
  // drop a subscription.
  for (const auto &queue : woken)
    wakeUp(*queue);
}

void EventHub::setTellingHook(std::function<void(const EventFilter &)> hook) {
  // Waits for a publish in progress, so the hook does not change between its events.
  const std::lock_guard lock(registry_->mutex);
  registry_->tellingHook = std::move(hook);
}

} // namespace gateway
