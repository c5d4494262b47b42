#include "Gateway/FairWorkers.hpp"

#include "Support/Fatal.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace gateway {

namespace {

struct Queued {
  std::uint64_t order; // when it was posted, across all keys: how long it has waited
  std::function<void()> task;
};

struct Key {
  std::deque<Queued> queue;
  std::size_t running = 0;
};

// A key stays while it has tasks queued or running: its running count is its share.
using Keys = std::map<std::string, Key>;

void report(const char *what) noexcept {
  try {
    std::cerr << (std::string("A worker's task failed: ") + what + "\n");
  } catch (...) {
  }
}

void run(const std::function<void()> &task) noexcept {
  try {
    task();
  } catch (const std::exception &failure) {
    report(failure.what());
  } catch (...) {
    report("an exception of no standard type");
  }
}

} // namespace

struct FairWorkers::State {
  std::mutex mutex;
  std::condition_variable ready;
  Keys keys;
  // The node of the last key that went, its queue's room kept: keys that come and go as
  // sites' questions do allocate nothing more.
  Keys::node_type spare;
  std::size_t queued = 0;
  std::uint64_t posted = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  // The key with the fewest tasks running among those with tasks queued; among equals, the
  // one whose oldest queued task was posted first. A scan: there are only as many keys as
  // sites with work at this moment.
  Keys::iterator next() {
    Keys::iterator best = keys.end();
    for (auto at = keys.begin(); at != keys.end(); ++at) {
      const Key &key = at->second;
      if (key.queue.empty())
        continue;
      if (best == keys.end() || key.running < best->second.running ||
          (key.running == best->second.running &&
           key.queue.front().order < best->second.queue.front().order))
        best = at;
    }
    return best;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [this] { return stopping || queued > 0; });
      if (stopping)
        return;
      const Keys::iterator key = next();
      std::function<void()> task = std::move(key->second.queue.front().task);
      key->second.queue.pop_front();
      --queued;
      ++key->second.running;
      lock.unlock();
      run(task);
      task = nullptr; // its captures go before the lock is taken again, as they may post
      lock.lock();
      if (--key->second.running == 0 && key->second.queue.empty())
        spare = keys.extract(key);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    ready.notify_all();
    for (std::thread &thread : threads)
      thread.join();
  }
};

FairWorkers::FairWorkers(std::size_t threads) : state_(std::make_unique<State>()) {
  if (threads == 0)
    llm::fatal("FairWorkers", "a pool of workers needs at least one thread");
  state_->threads.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i)
      state_->threads.emplace_back([state = state_.get()] { state->work(); });
  } catch (...) {
    state_->stop();
    throw;
  }
}

FairWorkers::~FairWorkers() {
  state_->stop();
  Keys left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->keys);
  }
  // The tasks left go outside the lock: a capture that posts as it goes finds the pool
  // stopping, and its task is dropped.
}

void FairWorkers::post(std::string key, std::function<void()> task) {
  State &state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopping)
      return; // the task goes as this returns, outside the lock
    auto at = state.keys.find(key);
    if (at == state.keys.end()) {
      if (state.spare.empty()) {
        at = state.keys.try_emplace(std::move(key)).first;
      } else {
        state.spare.key() = std::move(key);
        at = state.keys.insert(std::move(state.spare)).position;
      }
    }
    at->second.queue.push_back({state.posted++, std::move(task)});
    ++state.queued;
  }
  state.ready.notify_one();
}

std::size_t FairWorkers::threads() const { return state_->threads.size(); }

} // namespace gateway
