#include "Gateway/FairWorkers.hpp"

#include "Support/Fatal.hpp"
#include "Support/Memory.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <pthread.h>

namespace gateway {

namespace {

// What takes a queued task out of its queue when its stop comes.
class Withdrawing {
public:
  virtual void withdraw(const std::string &key, std::uint64_t order) noexcept = 0;

protected:
  ~Withdrawing() = default;
};

struct Withdraw {
  Withdrawing *pool;
  std::string key;
  std::uint64_t order;
  void operator()() noexcept { pool->withdraw(key, order); }
};

// A task's way out of its queue: what runs in its place, and the callback on its stop.
struct Leave {
  explicit Leave(std::function<void()> l) : left(std::move(l)) {}
  std::function<void()> left;
  std::optional<std::stop_callback<Withdraw>> callback;
};

struct Queued {
  std::uint64_t order = 0; // when it was posted, across all keys: how long it has waited
  std::function<void()> task;
  std::unique_ptr<Leave> leave; // set when a stop may take it out of its queue
};

struct Key {
  std::deque<Queued> queue; // in order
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

auto byOrder(const Queued &queued, std::uint64_t order) { return queued.order < order; }

// A thread being started, and whether it could allocate: a thread whose allocator has no room for
// it (the allocator's first use on a thread reserves a block of its own) could not even hand its
// task's failure back, so it counts as one that did not start.
struct Starting {
  void (*work)(void *);
  void *arg;
  std::promise<bool> ready;
};

void *startedBody(void *starting) {
  std::unique_ptr<Starting> start(static_cast<Starting *>(starting));
  bool ready = true;
  try {
    void *volatile probe = ::operator new(64); // kept: not optimised away
    ::operator delete(probe);
  } catch (...) {
    ready = false;
  }
  const auto work = start->work;
  void *const arg = start->arg;
  start->ready.set_value(ready);
  start.reset();
  if (ready)
    work(arg);
  return nullptr;
}

// Starts a thread that runs `work(arg)`, with a stack of `stack` bytes (0: the system's default),
// once it has been seen to allocate; throws std::system_error when the system refuses, and
// std::bad_alloc when the thread cannot allocate.
pthread_t startThread(std::size_t stack, void (*work)(void *), void *arg) {
  auto starting = std::make_unique<Starting>(Starting{work, arg, {}});
  std::future<bool> ready = starting->ready.get_future();
  pthread_attr_t attributes;
  if (const int e = ::pthread_attr_init(&attributes))
    throw std::system_error(e, std::generic_category(), "pthread_attr_init");
  int e = stack ? ::pthread_attr_setstacksize(&attributes, stack) : 0;
  pthread_t thread{};
  if (e == 0)
    e = ::pthread_create(&thread, &attributes, &startedBody, starting.get());
  ::pthread_attr_destroy(&attributes);
  if (e)
    throw std::system_error(e, std::generic_category(), "pthread_create");
  starting.release(); // the thread's now
  if (!ready.get()) {
    ::pthread_join(thread, nullptr);
    throw std::bad_alloc();
  }
  return thread;
}

} // namespace

struct FairWorkers::State final : Withdrawing {
  State(std::size_t most, std::size_t room, WorkerThreads how)
      : most(most), room(std::max(most, room)), how(std::move(how)) {}

  const std::size_t most; // tasks running at once, save a key's first when it has none running
  const std::size_t room; // tasks running at once, the first ones of such keys included
  const WorkerThreads how;
  std::mutex mutex;
  std::condition_variable ready;
  Keys keys;
  // The node of the last key that went, its queue's room kept: keys that come and go as
  // sites' questions do allocate nothing more.
  Keys::node_type spare;
  std::size_t queued = 0;
  std::size_t running = 0;
  std::size_t idle = 0; // threads waiting for a task
  // Taken before a task is queued, so that its stop can name it from the start.
  std::atomic<std::uint64_t> posted{0};
  bool stopping = false;
  // The threads that stand, reserved for `room`: adding one never allocates.
  std::vector<pthread_t> threads;
  // The last thread that ended by itself, until the next one to end, or the pool's end, joins it.
  std::optional<pthread_t> ended;
  // Wakes the idle threads when much memory was let go, so that they give back theirs.
  std::optional<llm::IdleWake> wake;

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

  // The key whose task a free thread starts now, if any: the next one while fewer than the bound
  // run; beyond it, only one with nothing running (the next one has the fewest running, so when
  // it holds some, every key with a task queued does).
  Keys::iterator startable() {
    const Keys::iterator key = next();
    if (key == keys.end() || running < most || (key->second.running == 0 && running < room))
      return key;
    return keys.end();
  }

  // How many queued tasks could start now: up to the bound's free places, or one for each key
  // with nothing running when there are more of those, and never beyond the room.
  std::size_t startableCount() const {
    std::size_t starved = 0;
    for (const auto &[name, key] : keys)
      starved += !key.queue.empty() && key.running == 0;
    const std::size_t free = most > running ? most - running : 0;
    return std::min({queued, std::max(free, starved), room - running});
  }

  // Under the lock: the key goes once it has nothing queued or running.
  void forgetIfDone(Keys::iterator key) {
    if (key->second.running == 0 && key->second.queue.empty())
      spare = keys.extract(key);
  }

  // Starts one more thread (under the lock, with room for it).
  void startOne() {
    if (how.starting)
      how.starting();
    threads.push_back(startThread(how.stack, &State::body, this));
  }

  static void body(void *state) { static_cast<State *>(state)->work(); }

  // Under the lock, on a thread beyond the bound that ends: it leaves the threads that stand,
  // and joins the one that ended before it (outside the lock), which leaves no further thread.
  void leave(std::unique_lock<std::mutex> &lock) {
    const pthread_t self = ::pthread_self();
    const auto at = std::find_if(threads.begin(), threads.end(),
                                 [self](pthread_t t) { return ::pthread_equal(t, self); });
    if (at == threads.end())
      llm::fatal("FairWorkers", "a thread of the pool is not among its threads");
    *at = threads.back();
    threads.pop_back();
    const std::optional<pthread_t> before = std::exchange(ended, self);
    lock.unlock();
    if (before)
      ::pthread_join(*before, nullptr);
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      Keys::iterator key = keys.end();
      const auto found = [&] { return stopping || (key = startable()) != keys.end(); };
      // Every idle while, a thread that finds more than the bound standing ends. A thread idle a
      // while since much was let go gives back what its allocator keeps (a large question's
      // blocks that it allocated may have been freed elsewhere).
      for (auto until = std::chrono::steady_clock::now() + how.idleLife; !found();) {
        if (llm::muchLetGoSinceGivenBack()) {
          const auto soon =
              std::min(until, std::chrono::steady_clock::now() + llm::idleBeforeGivingBack);
          if (ready.wait_until(lock, soon) != std::cv_status::timeout || found())
            continue;
          if (std::chrono::steady_clock::now() < until) {
            lock.unlock();
            llm::giveBackIfLetGo();
            lock.lock();
            continue;
          }
        } else if (ready.wait_until(lock, until) != std::cv_status::timeout || found()) {
          continue;
        }
        if (threads.size() > most) {
          --idle;
          return leave(lock);
        }
        until = std::chrono::steady_clock::now() + how.idleLife;
      }
      --idle;
      if (stopping)
        return;
      Queued taken = std::move(key->second.queue.front());
      key->second.queue.pop_front();
      --queued;
      ++running;
      ++key->second.running;
      lock.unlock();
      // Its stop no longer takes it out: the callback goes before the task runs (waiting for
      // one under way, which finds it gone).
      taken.leave.reset();
      run(taken.task);
      taken.task = nullptr; // its captures go before the lock is taken again, as they may post
      lock.lock();
      --running;
      --key->second.running;
      forgetIfDone(key);
    }
  }

  // Queues the entry (moved from only when queued) and starts a thread when a task could start
  // and no thread is free for it; throws, the entry left as it was, when there is no thread at
  // all.
  void enqueue(std::string name, Queued &entry) {
    std::unique_lock lock(mutex);
    if (stopping)
      return; // the entry goes in the caller's hands, outside the lock
    auto at = keys.find(name);
    if (at == keys.end()) {
      if (spare.empty()) {
        at = keys.try_emplace(std::move(name)).first;
      } else {
        spare.key() = std::move(name);
        at = keys.insert(std::move(spare)).position;
      }
    }
    std::deque<Queued> &queue = at->second.queue;
    const std::uint64_t order = entry.order;
    try {
      queue.insert(std::upper_bound(queue.begin(), queue.end(), order,
                                    [](std::uint64_t o, const Queued &q) { return o < q.order; }),
                   std::move(entry));
    } catch (...) {
      forgetIfDone(at);
      throw;
    }
    ++queued;
    if (threads.size() < room && idle < startableCount()) {
      try {
        startOne();
      } catch (...) {
        // The task that needed the thread fails, rather than wait for one that may never come.
        const auto back = std::lower_bound(queue.begin(), queue.end(), order, byOrder);
        entry = std::move(*back);
        queue.erase(back);
        --queued;
        forgetIfDone(at);
        throw;
      }
    }
    lock.unlock();
    ready.notify_one();
  }

  void withdraw(const std::string &name, std::uint64_t order) noexcept override {
    Queued gone;
    {
      const std::lock_guard lock(mutex);
      const auto key = keys.find(name);
      if (key == keys.end())
        return;
      std::deque<Queued> &queue = key->second.queue;
      const auto at = std::lower_bound(queue.begin(), queue.end(), order, byOrder);
      if (at == queue.end() || at->order != order)
        return; // running, or already gone
      gone = std::move(*at);
      queue.erase(at);
      --queued;
      forgetIfDone(key);
    }
    gone.task = nullptr;
    const std::function<void()> left = std::move(gone.leave->left);
    if (left)
      run(left);
    // `gone.leave` goes last, with its callback: this may be that callback's own call.
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    ready.notify_all();
    // No thread leaves the ones that stand once the pool is stopping.
    for (const pthread_t thread : threads)
      ::pthread_join(thread, nullptr);
    threads.clear();
    if (ended)
      ::pthread_join(*std::exchange(ended, std::nullopt), nullptr);
  }
};

FairWorkers::FairWorkers(std::size_t threads, Start start, std::size_t room, WorkerThreads how)
    : state_(std::make_unique<State>(threads, room, std::move(how))) {
  if (threads == 0)
    llm::fatal("FairWorkers", "a pool of workers needs at least one thread");
  state_->threads.reserve(state_->room);
  state_->wake.emplace([state = state_.get()] {
    { const std::lock_guard lock(state->mutex); } // a thread about to wait sees the count first
    state->ready.notify_all();
  });
  if (start == Start::WhenNeeded)
    return;
  try {
    const std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < threads; ++i)
      state_->startOne();
  } catch (...) {
    state_->wake.reset();
    state_->stop();
    throw;
  }
}

FairWorkers::~FairWorkers() {
  state_->wake.reset();
  state_->stop();
  Keys left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->keys);
  }
  // The tasks left go outside the lock: a capture that posts as it goes finds the pool
  // stopping, and its task is dropped; a stop that comes meanwhile finds them gone.
}

void FairWorkers::post(std::string key, std::function<void()> task) {
  Queued entry{state_->posted.fetch_add(1, std::memory_order_relaxed), std::move(task), nullptr};
  state_->enqueue(std::move(key), entry);
}

void FairWorkers::post(std::string key, std::function<void()> task, std::stop_token leave,
                       std::function<void()> left) {
  if (!leave.stop_possible())
    return post(std::move(key), std::move(task));
  State &state = *state_;
  const std::uint64_t order = state.posted.fetch_add(1, std::memory_order_relaxed);
  Queued entry{order, std::move(task), std::make_unique<Leave>(std::move(left))};
  // Registered before the task is queued: a stop that comes first finds nothing to take out,
  // and is seen below.
  entry.leave->callback.emplace(leave, Withdraw{&state, key, order});
  const std::string name = key;
  state.enqueue(std::move(key), entry);
  if (leave.stop_requested())
    state.withdraw(name, order);
}

std::size_t FairWorkers::threads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

} // namespace gateway
