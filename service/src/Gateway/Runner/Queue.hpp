#pragma once

// A runner's queue of jobs and its rounds: who drains it (the worker thread, or a submitter of a
// batched job that found nobody draining), which jobs go in a round, and when the drainer's
// role passes on. Any thread queues; one drainer at a time takes the rounds, in order, and
// hands them to the writer (Runner/Writer.hpp), which runs them on the history and writes their
// lines. The queue's mutex also guards the writer's direct rounds, which look here for whether
// anybody drains. It touches neither the history nor the state.

#include "Gateway/Runner/Job.hpp"
#include "Support/PerThread.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::runner {

// A mutex held for a few instructions at a time by many threads (every loop hands its jobs to
// the runner's queue): one that finds it taken tries again for a moment before it sleeps, since
// sleeping and being woken cost far more than the wait, for it and for the one that unlocks.
class BriefMutex {
public:
  void lock() {
    for (int tries = 0; tries < 128; ++tries) {
      if (mutex_.try_lock())
        return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  // For a condition variable's wait.
  std::mutex &mutex() { return mutex_; }

private:
  std::mutex mutex_;
};

// The rounds take a writer `W` (Writer<S>) by reference: its `runOne`, `settle`, `writeStaged`,
// `settleRound`, `settleDirect`, `writeDirect` and `closeHistory`, each called by the drainer.
template <class S> class Queue {
public:
  Queue() = default;
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;

  // Queues the job, from any thread, and returns: for a batched job that found nobody draining,
  // after running it and the jobs queued behind it on this thread (`drainHere`). A job that
  // cannot be queued (out of memory, or the stop queued) is failed here.
  template <class W> void enqueue(Pending<S> job, W &writer) {
    bool combine = false, wakeWorker = false;
    {
      std::unique_lock lock(mutex_);
      const bool batched = job.batching == Batching::Batched;
      std::exception_ptr refused;
      if (!stopQueued_) {
        try {
          // Made in place once its room is had: the job stays here when that fails.
          items_.emplace_back(std::in_place_type<Pending<S>>, std::move(job));
        } catch (...) {
          refused = std::current_exception();
        }
      }
      if (stopQueued_ || refused) {
        lock.unlock();
        if (!refused)
          refused = failureOr([] { return std::make_exception_ptr(RunnerStopped{}); });
        failQuietly(job, std::move(refused));
        return;
      }
      if (drainer_ == Drainer::None) {
        drainer_ = batched ? Drainer::Submitter : Drainer::Worker;
        combine = batched;
        wakeWorker = !batched;
      }
    }
    // After the unlock, so that the woken worker does not wait for the mutex at once.
    if (wakeWorker)
      ready_.notify_one();
    if (combine)
      drainHere(writer);
  }

  // The worker thread's life: the rounds given to it, and the direct rounds handed to it, until
  // the stop, which it answers once the history is closed.
  template <class W> void workLoop(W &writer) {
    for (;;) {
      std::deque<Item<S>> round;
      {
        std::unique_lock lock(mutex_.mutex());
        ready_.wait(lock, [this] { return drainer_ == Drainer::Worker || directToWorker_; });
        if (directToWorker_) {
          // A submitter's turn at writing what was staged directly ended with more to write.
          directToWorker_ = false;
          lock.unlock();
          writer.writeDirect(0);
          continue;
        }
        writer.settleDirect(lock);
        round = takeRound(lock);
        if (round.empty()) {
          drainer_ = Drainer::None;
          continue;
        }
      }
      for (std::size_t i = 0; i < round.size(); ++i) {
        if (auto *stopItem = std::get_if<StopItem>(&round[i])) {
          writer.settle();
          writer.closeHistory();
          // Nothing behind the stop runs; its submitters learn so instead of waiting. The
          // worker stays the drainer, so nobody drains again.
          std::deque<Item<S>> rest;
          {
            std::lock_guard lock(mutex_);
            rest.swap(items_);
          }
          const auto stopped = [](Item<S> &left) {
            if (auto *job = std::get_if<Pending<S>>(&left))
              failQuietly(*job, failureOr([] { return std::make_exception_ptr(RunnerStopped{}); }));
          };
          for (std::size_t j = i + 1; j < round.size(); ++j)
            stopped(round[j]);
          for (auto &left : rest)
            stopped(left);
          stopItem->slot->set_value();
          return;
        }
        auto &job = std::get<Pending<S>>(round[i]);
        const bool alone = job.batching == Batching::Alone;
        if (alone)
          writer.settle(); // it may read the history: everything before is written
        writer.runOne(std::move(job));
        if (alone)
          writer.settle();
      }
      writer.settle();
    }
  }

  // Queues the stop behind every waiting job, for the worker, and waits until it is answered.
  // A second call waits for nothing.
  void stop() {
    std::future<void> done;
    {
      std::lock_guard lock(mutex_);
      if (stopQueued_)
        return;
      stopQueued_ = true;
      auto slot = std::make_shared<std::promise<void>>();
      done = slot->get_future();
      items_.emplace_back(std::in_place_type<StopItem>, std::move(slot));
      if (drainer_ == Drainer::None)
        drainer_ = Drainer::Worker;
    }
    ready_.notify_one();
    done.wait();
  }

  // ---- For the writer's direct rounds, with the mutex held ----

  BriefMutex &mutex() { return mutex_; }
  // Nobody drains, nothing waits and no stop is queued: a direct round may take a job.
  template <class Lock> bool idle(const Lock &) const {
    return !stopQueued_ && drainer_ == Drainer::None && items_.empty();
  }
  template <class Lock> bool nobodyDrains(const Lock &) const { return drainer_ == Drainer::None; }
  // The direct rounds left go to the worker; `wakeWorker` once the mutex is let go.
  template <class Lock> void giveDirectToWorker(const Lock &) { directToWorker_ = true; }
  void wakeWorker() { ready_.notify_one(); }

private:
  // At most this many jobs run before their lines are written: a bound on the first one's wait.
  static constexpr std::size_t roundLimit = 512;
  // A submitter that drains the queue runs at most this many rounds before it hands the rest to
  // the worker: its own thread has other work too. A round of jobs decided ahead is short, and
  // each hand-over to the worker is a wake-up.
  static constexpr int combinedRounds = 16;

  // Who drains the queue. One drainer at a time runs the jobs, in order: the worker thread, or
  // a submitter that found nobody draining and brought a batched job (it runs its own job and
  // whatever queued meanwhile, which spares two thread wake-ups per job). A job that runs alone
  // and the stop are always the worker's. Guarded by mutex_; the drainer alone touches the
  // writer's history and its jobs run, and the hand-over under the mutex orders one drainer
  // after another.
  enum class Drainer { None, Worker, Submitter };

  // Everything queued, up to the limit; none when the queue is empty.
  std::deque<Item<S>> takeRound(const std::unique_lock<std::mutex> &) {
    std::deque<Item<S>> round;
    if (items_.size() > roundLimit) {
      try {
        for (std::size_t i = 0; i < roundLimit; ++i) {
          round.push_back(std::move(items_.front()));
          items_.pop_front();
        }
        return round;
      } catch (...) {
        if (!round.empty())
          return round; // out of memory: a shorter round
      }
    }
    round.swap(items_);
    return round;
  }

  static bool isBatched(const Item<S> &item) {
    const auto *job = std::get_if<Pending<S>>(&item);
    return job && job->batching == Batching::Batched;
  }

  // The submitter's turn: batched jobs from the front of the queue, a round at a time, until
  // the queue is empty; a job that runs alone, the stop, or a long queue goes to the worker.
  // After each round the queue is let go before the answers are handed over; jobs that came
  // meanwhile and that nobody took up are then taken up again here.
  template <class W> void drainHere(W &writer) {
    DrainerRole role(*this);
    for (int rounds = 0;; ++rounds) {
      std::vector<Item<S>> &round = round_; // the drainer's, kept with its room from round to round
      round.clear();
      round.reserve(roundLimit); // once: nothing is taken from the queue that is not run then
      {
        std::unique_lock lock(mutex_);
        writer.settleDirect(lock);
        if (items_.empty()) {
          drainer_ = Drainer::None;
          role.held = false;
          return;
        }
        if (rounds == combinedRounds || !isBatched(items_.front())) {
          drainer_ = Drainer::Worker;
          role.held = false;
          lock.unlock();
          ready_.notify_one();
          return;
        }
        while (!items_.empty() && round.size() < roundLimit && isBatched(items_.front())) {
          round.push_back(std::move(items_.front()));
          items_.pop_front();
        }
      }
      bool more = false;
      {
        // The answers' hand-overs to the event loops go once this thread has let go of the
        // queue, so that the next drainer need not wait for them.
        const PostBatch handOvers;
        for (auto &item : round)
          writer.runOne(std::move(std::get<Pending<S>>(item)));
        round.clear();
        // The round's lines are written and its states and events made known, in order, while
        // this thread drains; its submitters are answered once it has let go, so that the next
        // drainer need not wait for them (nor for their jobs to be freed).
        std::exception_ptr failure = writer.writeStaged();
        // The room of this thread's last round serves the drainer's next one.
        struct Spare {
          std::vector<Ran<S>> ran;
        };
        Spare *spare = llm::PerThread<Spare>::get();
        std::vector<Ran<S>> answering = spare ? std::move(spare->ran) : std::vector<Ran<S>>();
        writer.settleRound(std::move(failure), answering);
        {
          std::lock_guard lock(mutex_);
          drainer_ = Drainer::None;
          role.held = false;
          more = !items_.empty();
        }
        answerKnown(answering);
        if (spare)
          spare->ran = std::move(answering);
      }
      if (!more)
        return;
      // Jobs came meanwhile and nobody took them up: this thread drains on.
      std::lock_guard lock(mutex_);
      if (drainer_ != Drainer::None || items_.empty())
        return;
      drainer_ = Drainer::Submitter;
      role.held = true;
    }
  }

  // A submitter's turn at draining, let go however the turn ends: to the worker when jobs wait,
  // so that nothing queued waits for a drainer that is gone.
  struct DrainerRole {
    Queue &queue;
    bool held = true;
    ~DrainerRole() {
      if (!held)
        return;
      bool wake = false;
      {
        std::lock_guard lock(queue.mutex_);
        wake = !queue.items_.empty();
        queue.drainer_ = wake ? Drainer::Worker : Drainer::None;
      }
      if (wake)
        queue.ready_.notify_one();
    }
  };

  // Every loop reads the state's version for each request and takes this mutex for each job:
  // apart, so that taking the mutex does not take the version's cache line away from the
  // readers.
  alignas(64) BriefMutex mutex_;
  std::condition_variable ready_;
  std::deque<Item<S>> items_;
  bool stopQueued_ = false;
  Drainer drainer_ = Drainer::None;
  // A submitter's turn at the direct rounds ended with more to write: the worker's to write.
  bool directToWorker_ = false;
  std::vector<Item<S>> round_; // a submitter's round, taken from the queue
};

} // namespace gateway::runner
