#include "Support/SpareThreads.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace llm {

bool takeThreadRoom() noexcept {
  try {
    void *volatile probe = ::operator new(64); // kept: not optimised away
    ::operator delete(probe);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

struct Spares {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queued;
  std::size_t idle = 0;
  std::size_t kept = 0; // started, and never to end
};

// Lives as the process: kept threads wait on it until the end.
Spares &spares() {
  static auto *kept = new Spares;
  return *kept;
}

void runDropping(std::function<void()> &task) noexcept {
  try {
    task();
  } catch (...) {
  }
  try {
    task = nullptr; // what it holds goes here, on its thread
  } catch (...) {
  }
}

// A kept thread, counted idle already by its start.
void keptBody(Spares &kept) {
  std::unique_lock lock(kept.mutex);
  for (;;) {
    kept.wake.wait(lock, [&] { return !kept.queued.empty(); });
    --kept.idle;
    std::function<void()> task = std::move(kept.queued.front());
    kept.queued.pop_front();
    lock.unlock();
    runDropping(task);
    lock.lock();
    ++kept.idle;
  }
}

// A thread of no owner's that takes its room, then runs `body`: returns once the room is taken
// and `ready` has run on it.
template <class Body, class Ready> void startWithRoom(Body body, Ready ready) {
  threadWithRoom(std::move(body), std::move(ready)).detach();
}

} // namespace

void keepSpareThreads(std::size_t count) {
  Spares &kept = spares();
  // One caller at a time, so that two never start the same threads.
  static std::mutex starting;
  const std::lock_guard one(starting);
  for (;;) {
    {
      const std::lock_guard lock(kept.mutex);
      if (kept.kept >= count)
        return;
    }
    // Counted idle before this returns, so that a task posted at once finds it.
    startWithRoom([&kept] { keptBody(kept); },
                  [&kept] {
                    const std::lock_guard lock(kept.mutex);
                    ++kept.idle;
                  });
    const std::lock_guard lock(kept.mutex);
    ++kept.kept;
  }
}

void onSpareThread(std::function<void()> task) {
  Spares &kept = spares();
  {
    const std::lock_guard lock(kept.mutex);
    if (kept.idle > kept.queued.size()) {
      kept.queued.push_back(std::move(task));
      kept.wake.notify_one();
      return;
    }
  }
  startWithRoom([task = std::move(task)]() mutable { runDropping(task); }, [] {});
}

std::size_t idleSpareThreads() {
  Spares &kept = spares();
  const std::lock_guard lock(kept.mutex);
  return kept.idle - std::min(kept.idle, kept.queued.size());
}

} // namespace llm
