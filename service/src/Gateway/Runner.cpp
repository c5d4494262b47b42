#include "Gateway/Runner.hpp"

#include "Gateway/Event/Line.hpp"
#include "Posix/Fd.hpp"
#include "Support/Quote.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace gateway {

std::string show(const CannotRecord &failure) {
  return "CannotRecord " + llm::quotedText(failure.description());
}

namespace runner_detail {

struct SubscriberQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SharedEvent> events;
  std::function<void()> wake;
};

} // namespace runner_detail

SharedEvent Subscription::next() {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [this] { return !queue_->events.empty(); });
  SharedEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

SharedEvent Subscription::nextUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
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

Subscription EventHub::subscribe(std::function<void()> wake) {
  auto queue = std::make_shared<runner_detail::SubscriberQueue>();
  queue->wake = std::move(wake);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(queue);
  return Subscription(std::move(queue));
}

void EventHub::publish(const std::vector<Event> &events) {
  if (events.empty())
    return;
  std::vector<SharedEvent> shared;
  shared.reserve(events.size());
  for (const auto &event : events)
    shared.push_back(std::make_shared<const Event>(event));
  std::vector<std::shared_ptr<runner_detail::SubscriberQueue>> woken;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto &weak) { return weak.expired(); });
    for (const auto &weak : subscribers_) {
      auto queue = weak.lock();
      if (!queue)
        continue;
      {
        std::lock_guard queueLock(queue->mutex);
        queue->events.insert(queue->events.end(), shared.begin(), shared.end());
      }
      queue->ready.notify_all();
      if (queue->wake)
        woken.push_back(std::move(queue));
    }
  }
  for (const auto &queue : woken) {
    try {
      queue->wake();
    } catch (...) {
      // A subscriber's wake-up that fails still has its events queued.
    }
  }
}

void recordEvents(const Log &log, const std::vector<Event> &events) { stageEvents(log, events); }

void writeRecorded(const Log &log) {
  if (auto written = flushLog(log); !written)
    throw CannotRecord(llm::describeIoFailure(written.error()));
}

bool hasRejection(const std::vector<Event> &events) {
  return std::ranges::any_of(
      events, [](const Event &e) { return std::holds_alternative<ConfigRejected>(e); });
}

std::string changedFileRefusal(std::string_view why) {
  return "it changed since the gateway last read or wrote it and cannot be loaded (" +
         std::string(why) +
         "), so it was left as it is; mend it and run \"marrowvane-gateway reload\", then make "
         "the change again";
}

std::string historyProblem(LogFailure failure) {
  if (failure.kind == LogFailure::Kind::Io)
    throw IoError(failure.io.value_or(llm::IoFailure{}));
  return std::move(failure.text);
}

} // namespace gateway
