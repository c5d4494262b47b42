#pragma once

// The runner's machinery, whatever state it owns: the open history and the current state, one
// first-in-first-out queue of jobs run one at a time, the state that readers see without
// waiting, and a broadcast of every event a job hands back. Gateway.Machine instantiates it
// with the decider's state; tests use a small state of their own.
//
// The jobs run on one drainer at a time: the runner's worker thread, or the submitter of a
// batched job that found nobody draining, which then runs its own job and those queued behind
// it on its own thread instead of handing them over (a thread wake-up each way). A job's work
// runs with no lock held. The lines it records are staged, and the drainer runs every job
// waiting in the queue before it writes them all in one append (group commit): the bytes are
// those of one append per job, in order. Once they are written, the drainer, job by job, stores the
// new state and publishes the events; then it lets go of the queue and hands each submitter its
// answer: so whoever has received an event or an answer finds at least that job's state in
// `readState`, events are published in the order of their jobs, and no answer comes before its
// lines are in the history. When the append fails, every job in it is answered
// with the same CannotRecord (or, when memory ran out on the way, the same std::bad_alloc) and
// the state goes back to that of the last job answered. A work that throws leaves the state as it
// was, takes back the lines it staged and publishes nothing; the submitter gets the same
// exception. Whatever is thrown, the drainer's and the direct writer's roles are let go. A
// job that is not marked `Batching::Batched` runs alone, with everything before it written first:
// only the jobs that just apply a command are batched. Aliases: submitJob = submitToMachine.
//
// A job worked out ahead (`postAhead`) that changes no state needs no turn when nobody drains
// and nothing waits: its lines go straight to the next direct write, which whoever finds no
// direct write under way makes; jobs staged meanwhile go out together in the one after. The
// order, the group commit and the failures are those of the queue: a drainer first lets every
// direct write end and writes what is staged still. Such a job is answered on the event loop
// of the thread that posted it, when that thread runs one (`HomeLoop`): the answer's work stays
// with the data it touches, and the writer does not run other loops' callbacks.

#include "Gateway/ConfigFile.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/Log.hpp"
#include "Gateway/PostBatch.hpp"
#include "Support/IoFailure.hpp"
#include "Support/Memory.hpp"
#include "Support/PerThread.hpp"

#include <algorithm>
#include <atomic>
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
#include <string_view>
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

namespace runner_detail {
struct SubscriberQueue;
struct Registry;
bool tellsThePerson(const Event &event);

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
  // of those once. A subscriber that memory runs out for loses the event; the others are told.
  void publish(const std::vector<Event> &events);

  // Runs before an event is added for a subscriber, under the hub's lock, and may throw: tests
  // stand it in for a subscriber that memory runs out for. None by default.
  void setTellingHook(std::function<void(const EventFilter &)> hook);

private:
  std::shared_ptr<runner_detail::Registry> registry_;
};

// ---- The runner ------------------------------------------------------------------------

// Whether a job's lines may wait in one append with those of the jobs around it. Only a job
// that reads nothing of the history file may: one that reads or rewrites it runs alone.
enum class Batching { Alone, Batched };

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
      : state_(std::make_shared<const S>(std::move(initial))), configPath_(std::move(configPath)),
        log_(std::move(log)), current_(state_) {
    worker_ = std::thread([this] { workLoop(); });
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
      std::lock_guard lock(stateMutex_);
      latest = state_;
      version = version_.load(std::memory_order_relaxed);
    }
    if (!seen)
      return latest;
    const auto own = std::make_shared<const StatePtr>(std::move(latest));
    *seen = {id_, version, StatePtr(own, own->get())};
    return seen->state;
  }

  Subscription subscribeEvents(std::function<void()> wake = {}) {
    return events_.subscribe(std::move(wake));
  }
  Subscription subscribeEvents(EventFilter filter, std::function<void()> wake = {}) {
    return events_.subscribe(std::move(filter), std::move(wake));
  }
  // Called on the drainer with each job's events once their lines are written, before they are
  // published: for what is kept beside the runner as the history grows. It must not throw. Set
  // before any job is queued.
  void observeRecorded(std::function<void(const Log &, const std::vector<Event> &)> recorded) {
    recorded_ = std::move(recorded);
  }

  // The broadcast's seam for tests (`EventHub::setTellingHook`).
  void setTellingHook(std::function<void(const EventFilter &)> hook) {
    events_.setTellingHook(std::move(hook));
  }

  // Queues the work and returns (for a batched job, possibly after running it and the jobs
  // queued behind it on this thread); `done` is called on the draining thread with the answer
  // or the work's exception, after the state is stored and the events published. It must be
  // quick (post the result elsewhere) and must not submit to this runner and wait. Nothing is
  // thrown: a job that cannot be queued (out of memory, or the runner stopped) has `done`
  // called here with the failure.
  template <class T>
  void postJob(Work<T> work, std::function<void(std::expected<T, std::exception_ptr>)> done,
               Batching batching = Batching::Alone) {
    std::unique_ptr<JobOf<T>> job;
    try {
      job = std::make_unique<JobOf<T>>();
    } catch (...) {
      return failNow(done, std::current_exception());
    }
    job->work = std::move(work);
    job->done = std::move(done);
    enqueue(Pending{std::move(job), batching});
  }

  // A batched job worked out ahead of its turn, on the submitter's thread, from `basis` (a state
  // that `readState` gave): its answer and the events it records, none of which may change the
  // state.
  template <class T> struct Ahead {
    StatePtr basis;
    T answer;
    std::vector<Event> events;
  };

  // Queues a job worked out ahead. When its turn comes and the state is still its basis, its
  // lines (encoded here, not on the drainer) are staged and its answer and events given as they
  // are: what running `work` then would give. Otherwise `work` runs in its turn as any job.
  // `done` is called on the loop of this thread when it runs one (`HomeLoop`), so a thread that
  // runs a loop must not wait there for it. Nothing is thrown, as by `postJob`.
  template <class T>
  void postAhead(Ahead<T> ahead, Work<T> work,
                 std::function<void(std::expected<T, std::exception_ptr>)> done) {
    std::unique_ptr<AheadOf<T>> job;
    try {
      job = std::make_unique<AheadOf<T>>();
      job->lines = encodeLines(ahead.events);
    } catch (...) {
      return failNow(done, std::current_exception());
    }
    // Room for large lines is made ready here, on the submitter's thread (their blocks
    // allocated), so that their append holds up the jobs behind it for less.
    if (job->lines.size() > largeLines)
      prepareAppend(log_, job->lines.size());
    job->ahead.emplace(std::move(ahead));
    job->work = std::move(work);
    job->done = std::move(done);
    if (const auto *loop = homeLoop())
      job->home = *loop;
    if (stageDirect(job))
      return;
    enqueue(Pending{std::move(job), Batching::Batched});
  }

  // Queues the work and waits for its answer; the work's exception is thrown here.
  template <class T> T submitJob(Work<T> work, Batching batching = Batching::Alone) {
    auto slot = std::make_shared<std::promise<T>>();
    auto answer = slot->get_future();
    postJob<T>(
        std::move(work),
        [slot](std::expected<T, std::exception_ptr> result) {
          if (result)
            slot->set_value(std::move(*result));
          else
            slot->set_exception(result.error());
        },
        batching);
    return answer.get();
  }

  // What the jobs know of the configuration file; only jobs touch it, on the worker.
  ConfigWatch &configWatch() { return configWatch_; }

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
      if (drainer_ == Drainer::None)
        drainer_ = Drainer::Worker;
    }
    queueReady_.notify_one();
    done.wait();
  }

private:
  struct Outcome {
    StatePtr state;
    std::vector<Event> events;
  };
  // A queued job, whatever its answer's type: one object that holds its work, its submitter's
  // callback and, once it has run, its answer.
  struct Job {
    virtual ~Job() = default;
    // The event loop of the thread that posted a job worked out ahead, if that thread runs
    // one: the job is answered there, where its submitter's state is, not on the drainer.
    boost::asio::any_io_executor home;
    virtual Outcome run(const Log &log, const StatePtr &state) = 0;
    // What was worked out ahead, as `run` on its basis gives it, its lines left out: only for a
    // job staged directly.
    virtual Outcome taken(const StatePtr &) { return {}; }
    // The answer of the run, to the submitter.
    virtual void answer() = 0;
    virtual void fail(std::exception_ptr e) = 0;
  };
  template <class T> struct JobOf : Job {
    Work<T> work;
    std::function<void(std::expected<T, std::exception_ptr>)> done;
    std::optional<T> result;
    Outcome run(const Log &log, const StatePtr &state) override { return keep(work(log, state)); }
    Outcome keep(Done<T> &&finished) {
      result.emplace(std::move(finished.answer));
      return Outcome{std::move(finished.state), std::move(finished.events)};
    }
    void answer() override { done(std::move(*result)); }
    void fail(std::exception_ptr e) override { done(std::unexpected(std::move(e))); }
  };
  // Its lines are staged and its answer given as they are while the state is its basis.
  template <class T> struct AheadOf : JobOf<T> {
    std::optional<Ahead<T>> ahead;
    std::string lines;
    Outcome run(const Log &log, const StatePtr &state) override {
      if (state != ahead->basis)
        return this->keep(this->work(log, state));
      stageLines(log, std::move(lines));
      return taken(state);
    }
    Outcome taken(const StatePtr &state) override {
      return this->keep(Done<T>{std::move(ahead->answer), state, std::move(ahead->events)});
    }
  };
  struct Pending {
    std::unique_ptr<Job> job;
    Batching batching = Batching::Alone;
    void fail(std::exception_ptr e) { job->fail(std::move(e)); }
  };
  struct StopItem {
    std::shared_ptr<std::promise<void>> slot;
  };
  using Item = std::variant<Pending, StopItem>;
  // A job that has run and waits for its lines to be written before it is answered.
  struct Ran {
    Pending job;
    Outcome out;
  };

  // At most this many jobs run before their lines are written: a bound on the first one's wait.
  static constexpr std::size_t roundLimit = 512;
  // A submitter that drains the queue runs at most this many rounds before it hands the rest to
  // the worker: its own thread has other work too. A round of jobs decided ahead is short, and
  // each hand-over to the worker is a wake-up.
  static constexpr int combinedRounds = 16;
  // A submitter writes at most this many rounds of what was staged directly before it hands the
  // writing to the worker.
  static constexpr int directRounds = 16;

  // Who drains the queue. One drainer at a time runs the jobs, in order: the worker thread, or
  // a submitter that found nobody draining and brought a batched job (it runs its own job and
  // whatever queued meanwhile, which spares two thread wake-ups per job). A job that runs alone
  // and the stop are always the worker's. Guarded by queueMutex_; the drainer alone touches
  // log_, current_ and ran_, and the hand-over under the mutex orders one drainer after another.
  enum class Drainer { None, Worker, Submitter };

  void enqueue(Pending job) {
    bool combine = false, wakeWorker = false;
    {
      std::unique_lock lock(queueMutex_);
      const bool batched = job.batching == Batching::Batched;
      std::exception_ptr refused;
      if (!stopQueued_) {
        try {
          // Made in place once its room is had: the job stays here when that fails.
          queue_.emplace_back(std::in_place_type<Pending>, std::move(job));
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
      queueReady_.notify_one();
    if (combine)
      drainHere();
  }

  // Everything queued, up to the limit; none when the queue is empty.
  std::deque<Item> takeRound(const std::unique_lock<std::mutex> &) {
    std::deque<Item> round;
    if (queue_.size() > roundLimit) {
      try {
        for (std::size_t i = 0; i < roundLimit; ++i) {
          round.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        return round;
      } catch (...) {
        if (!round.empty())
          return round; // out of memory: a shorter round
      }
    }
    round.swap(queue_);
    return round;
  }

  static bool isBatched(const Item &item) {
    const auto *job = std::get_if<Pending>(&item);
    return job && job->batching == Batching::Batched;
  }

  // The submitter's turn: batched jobs from the front of the queue, a round at a time, until
  // the queue is empty; a job that runs alone, the stop, or a long queue goes to the worker.
  // After each round the queue is let go before the answers are handed over; jobs that came
  // meanwhile and that nobody took up are then taken up again here.
  void drainHere() {
    DrainerRole role(*this);
    for (int rounds = 0;; ++rounds) {
      std::vector<Item> &round = round_; // the drainer's, kept with its room from round to round
      round.clear();
      round.reserve(roundLimit); // once: nothing is taken from the queue that is not run then
      {
        std::unique_lock lock(queueMutex_);
        settleDirect(lock);
        if (queue_.empty()) {
          drainer_ = Drainer::None;
          role.held = false;
          return;
        }
        if (rounds == combinedRounds || !isBatched(queue_.front())) {
          drainer_ = Drainer::Worker;
          role.held = false;
          lock.unlock();
          queueReady_.notify_one();
          return;
        }
        while (!queue_.empty() && round.size() < roundLimit && isBatched(queue_.front())) {
          round.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      bool more = false;
      {
        // The answers' hand-overs to the event loops go once this thread has let go of the
        // queue, so that the next drainer need not wait for them.
        const PostBatch handOvers;
        for (auto &item : round)
          runOne(log_, std::move(std::get<Pending>(item)), ran_, current_);
        round.clear();
        // The round's lines are written and its states and events made known, in order, while
        // this thread drains; its submitters are answered once it has let go, so that the next
        // drainer need not wait for them (nor for their jobs to be freed).
        std::exception_ptr failure = writeStaged(log_);
        // The room of this thread's last round serves the drainer's next one.
        struct Spare {
          std::vector<Ran> ran;
        };
        Spare *spare = llm::PerThread<Spare>::get();
        std::vector<Ran> answering = spare ? std::move(spare->ran) : std::vector<Ran>();
        if (failure) {
          answerRan(ran_, std::move(failure), current_);
        } else {
          makeKnown(ran_);
          answering.swap(ran_);
        }
        {
          std::lock_guard lock(queueMutex_);
          drainer_ = Drainer::None;
          role.held = false;
          more = !queue_.empty();
        }
        answerKnown(answering);
        if (spare)
          spare->ran = std::move(answering);
      }
      if (!more)
        return;
      // Jobs came meanwhile and nobody took them up: this thread drains on.
      std::lock_guard lock(queueMutex_);
      if (drainer_ != Drainer::None || queue_.empty())
        return;
      drainer_ = Drainer::Submitter;
      role.held = true;
    }
  }

  // A submitter's turn at draining, let go however the turn ends: to the worker when jobs wait,
  // so that nothing queued waits for a drainer that is gone.
  struct DrainerRole {
    Runner &runner;
    bool held = true;
    ~DrainerRole() {
      if (!held)
        return;
      bool wake = false;
      {
        std::lock_guard lock(runner.queueMutex_);
        wake = !runner.queue_.empty();
        runner.drainer_ = wake ? Drainer::Worker : Drainer::None;
      }
      if (wake)
        runner.queueReady_.notify_one();
    }
  };

  void workLoop() {
    for (;;) {
      std::deque<Item> round;
      {
        std::unique_lock lock(queueMutex_.mutex());
        queueReady_.wait(lock, [this] { return drainer_ == Drainer::Worker || directToWorker_; });
        if (directToWorker_) {
          // A submitter's turn at writing what was staged directly ended with more to write.
          directToWorker_ = false;
          lock.unlock();
          writeDirect(0);
          continue;
        }
        settleDirect(lock);
        round = takeRound(lock);
        if (round.empty()) {
          drainer_ = Drainer::None;
          continue;
        }
      }
      for (std::size_t i = 0; i < round.size(); ++i) {
        if (auto *stopItem = std::get_if<StopItem>(&round[i])) {
          settle(log_, ran_, current_);
          (void)closeLog(log_); // the stopping caller is answered whatever the close says
          // Nothing behind the stop runs; its submitters learn so instead of waiting. The
          // worker stays the drainer, so nobody drains again.
          std::deque<Item> rest;
          {
            std::lock_guard lock(queueMutex_);
            rest.swap(queue_);
          }
          const auto stopped = [](Item &left) {
            if (auto *job = std::get_if<Pending>(&left))
              failQuietly(*job, failureOr([] { return std::make_exception_ptr(RunnerStopped{}); }));
          };
          for (std::size_t j = i + 1; j < round.size(); ++j)
            stopped(round[j]);
          for (auto &left : rest)
            stopped(left);
          stopItem->slot->set_value();
          return;
        }
        auto &job = std::get<Pending>(round[i]);
        const bool alone = job.batching == Batching::Alone;
        if (alone)
          settle(log_, ran_, current_); // it may read the history: everything before is written
        runOne(log_, std::move(job), ran_, current_);
        if (alone)
          settle(log_, ran_, current_);
      }
      settle(log_, ran_, current_);
    }
  }

  // A job worked out ahead whose basis is the state, queued when nobody drains and nothing
  // waits in the queue: its lines are staged for the next direct write, with no turn in the
  // queue, and the first to stage while nobody writes them writes them (`writeDirect`).
  // Otherwise the job is left to the queue. A submitter that stages while answering a direct
  // write's jobs leaves the writing to that write's thread, which looks again once it has
  // answered.
  template <class J> bool stageDirect(std::unique_ptr<J> &job) {
    bool write = false;
    {
      std::lock_guard lock(queueMutex_);
      if (stopQueued_ || drainer_ != Drainer::None || !queue_.empty() ||
          state_.get() != job->ahead->basis.get())
        return false;
      // Large lines are written by the thread that made them, never handed to a direct writer
      // under way (a loop's thread, as often as not): they take their turn in the queue then.
      if (job->lines.size() > largeLines && (directWriting_ || answeringDirect()))
        return false;
      try {
        if (directJobs_.size() == directJobs_.capacity())
          directJobs_.reserve(std::max<std::size_t>(16, 2 * directJobs_.capacity()));
        // Taken over, not copied, when nothing else waits: a large job's lines would hold up
        // every other submitter at the lock while they were copied.
        if (direct_.empty() && job->lines.size() > direct_.capacity())
          direct_.swap(job->lines);
        else
          direct_ += job->lines; // left as it was when it throws
      } catch (...) {
        return false; // out of memory: the job takes its turn in the queue instead
      }
      directJobs_.push_back(std::move(job));
      if (!directWriting_ && !answeringDirect()) {
        directWriting_ = true;
        write = true;
      }
    }
    if (write)
      writeDirect(directRounds);
    return true;
  }

  // Lines beyond this many bytes take a while to copy and to write.
  static constexpr std::size_t largeLines = std::size_t{1} << 20;

  static bool &answeringDirect() {
    thread_local bool answering = false;
    return answering;
  }

  // With the direct writer's role taken: round after round, the lines staged directly go out
  // in one append, and then the events of their jobs are published, in order (or, when the
  // append failed, each job is failed with CannotRecord). The role is let go before the
  // round's submitters are answered and taken again afterwards when more was staged and nobody
  // took it; after `rounds` rounds (0: no bound) a submitter gives its role to the worker
  // instead, since its own thread has other work too. Once a drainer has the queue, nothing
  // more is staged directly and the drainer writes what is left (`settleDirect`). A round whose
  // lines cannot be staged (out of memory) fails its jobs as a failed append does.
  void writeDirect(int rounds) {
    DirectRole role(*this);
    std::string &bytes = directBytes_;
    std::vector<std::unique_ptr<Job>> jobs;
    for (int round = 1;; ++round) {
      bytes.clear();
      {
        std::lock_guard lock(queueMutex_);
        bytes.swap(direct_);
        jobs.swap(directJobs_);
      }
      const PostBatch handOvers;
      // Its jobs' events are let go elsewhere when it is large: freeing their copies of large
      // lines here would hold up the next round.
      const bool largeRound = bytes.size() >= llm::letGoElsewhereBytes;
      std::exception_ptr failure;
      try {
        stageLines(log_, std::move(bytes));
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure)
        failure = writeStaged(log_);
      if (failure) {
        for (std::size_t i = 0; i < jobs.size(); ++i)
          failQuietly(*jobs[i], handOver(failure, i + 1 == jobs.size()));
        jobs.clear();
      } else {
        for (auto &job : jobs) {
          Outcome out;
          try {
            out = job->taken(nullptr);
          } catch (...) {
            // Its answer could not be had: the job fails, the others go on.
            failQuietly(*job, std::current_exception());
            job.reset();
            continue;
          }
          publishRecorded(out.events);
          if (largeRound)
            llm::letGoElsewhere(std::move(out));
        }
      }
      // A large round's room is not kept for the small ones (while the role is held: the next
      // writer takes it over).
      if (bytes.capacity() > keptDirectBytes)
        std::string().swap(bytes);
      bool handed = false, idle = false;
      {
        std::lock_guard lock(queueMutex_);
        if (round == rounds && !direct_.empty() && drainer_ == Drainer::None) {
          directToWorker_ = handed = true;
        } else {
          directWriting_ = false;
          idle = drainerWaits_ > 0;
        }
        role.held = false;
      }
      if (handed)
        queueReady_.notify_one();
      if (idle)
        directIdle_.notify_all();
      answeringDirect() = true;
      for (auto &job : jobs)
        if (job)
          answerOnItsLoop(job);
      answeringDirect() = false;
      jobs.clear();
      if (handed)
        return;
      std::lock_guard lock(queueMutex_);
      if (directWriting_ || direct_.empty() || drainer_ != Drainer::None)
        return;
      directWriting_ = true;
      role.held = true;
    }
  }

  // The direct writer's role, taken before `writeDirect` is called and let go however it ends,
  // so that no drainer waits for it for ever.
  struct DirectRole {
    Runner &runner;
    bool held = true;
    ~DirectRole() {
      if (!held)
        return;
      {
        std::lock_guard lock(runner.queueMutex_);
        runner.directWriting_ = false;
      }
      runner.directIdle_.notify_all();
    }
  };

  // The drainer's first step, with the queue's lock held: waits for a direct write under way
  // and writes what is staged directly still, so that the drainer alone touches the history.
  template <class Lock> void settleDirect(Lock &lock) {
    while (directWriting_ || !direct_.empty()) {
      if (directWriting_) {
        ++drainerWaits_;
        directIdle_.wait(lock, [this] { return !directWriting_; });
        --drainerWaits_;
        continue;
      }
      directWriting_ = true;
      lock.unlock();
      writeDirect(0);
      lock.lock();
    }
  }

  // Runs the job and keeps it to be answered once its lines are written; a job that throws
  // (its work, or out of memory on the way) is failed with that, and the lines it staged are
  // taken back.
  void runOne(const Log &log, Pending job, std::vector<Ran> &ran, StatePtr &current) {
    Outcome out;
    std::exception_ptr thrown;
    const std::size_t staged = stagedSize(log);
    try {
      out = job.job->run(log, current);
      if (!out.state)
        out.state = current;
      if (ran.size() == ran.capacity())
        ran.reserve(std::max<std::size_t>(16, 2 * ran.capacity()));
    } catch (...) {
      thrown = std::current_exception();
    }
    // A work that wrote the staged lines itself (before it saved the configuration) settled
    // the jobs before it by that write; a failed write also fails the work.
    std::optional<llm::IoFailure> lost;
    const auto flushes = takeFlushOutcomes(log);
    if (thrown)
      unstage(log, flushes.empty() ? staged : 0);
    if (!flushes.empty())
      answerRan(ran, cannotRecord(flushes.front()), current);
    for (const auto &flush : flushes)
      if (flush && !lost)
        lost = flush;
    if (lost && !thrown)
      thrown = cannotRecord(lost);
    if (thrown) {
      failQuietly(job, std::move(thrown));
      if (lost)
        current = storedState();
      return;
    }
    current = out.state;
    ran.push_back(Ran{std::move(job), std::move(out)});
  }

  // Writes the staged lines, then answers the jobs that ran.
  void settle(const Log &log, std::vector<Ran> &ran, StatePtr &current) {
    answerRan(ran, writeStaged(log), current);
  }

  // Writes the staged lines; when the append did not go through, what its jobs fail with:
  // CannotRecord with the failure's sentence, or what was thrown on the way (out of memory,
  // before a byte was written).
  static std::exception_ptr writeStaged(const Log &log) {
    std::optional<llm::IoFailure> failed;
    try {
      if (auto written = flushLog(log); !written)
        failed = std::move(written.error());
    } catch (...) {
      (void)takeFlushOutcomes(log);
      return std::current_exception();
    }
    (void)takeFlushOutcomes(log);
    return cannotRecord(failed);
  }

  // CannotRecord with the failure's sentence, or out of memory when even that cannot be made;
  // null for no failure.
  static std::exception_ptr cannotRecord(const std::optional<llm::IoFailure> &failure) {
    if (!failure)
      return nullptr;
    return failureOr([&failure] {
      return std::make_exception_ptr(CannotRecord(llm::describeIoFailure(*failure)));
    });
  }

  // The failure that `make` makes, or what it throws (out of memory) in its place.
  template <class F> static std::exception_ptr failureOr(F make) {
    try {
      return make();
    } catch (...) {
      return std::current_exception();
    }
  }

  // The state stored last: what the drainer goes back to when an append fails. The drainer's
  // own look at it, which allocates nothing.
  StatePtr storedState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
  }

  void answerRan(std::vector<Ran> &ran, std::exception_ptr failure, StatePtr &current) {
    if (failure) {
      for (std::size_t i = 0; i < ran.size(); ++i)
        failQuietly(ran[i].job, handOver(failure, i + 1 == ran.size()));
      ran.clear();
      current = storedState(); // that of the last job answered
      return;
    }
    // The answers' hand-overs to each event loop go as one when the round is answered.
    const PostBatch handOvers;
    makeKnown(ran);
    answerKnown(ran);
  }

  // Stores each job's state and publishes its events, in order: the drainer's part of answering.
  // Its lines are written by now, so each job is answered as recorded, whoever could not be
  // told of it.
  void makeKnown(std::vector<Ran> &ran) {
    for (auto &r : ran) {
      // Only the drainer stores the state, so it may look at it without the lock.
      if (state_ != r.out.state) {
        std::lock_guard lock(stateMutex_);
        state_ = r.out.state;
        version_.fetch_add(1, std::memory_order_release);
      }
      publishRecorded(r.out.events);
    }
  }

  // Publishes the events of a job whose lines are written: a failure on the way costs the
  // subscribers their events, never the job its answer.
  void publishRecorded(const std::vector<Event> &events) {
    if (recorded_ && !events.empty())
      recorded_(log_, events);
    try {
      events_.publish(events);
    } catch (...) {
    }
  }

  // Hands each job that was made known its answer; needs nothing of the drainer's.
  static void answerKnown(std::vector<Ran> &ran) {
    for (auto &r : ran)
      if (r.job.job)
        answerOnItsLoop(r.job.job);
    ran.clear();
  }

  // Hands the job its answer on the loop it came from (`Job::home`), within the batch of this
  // thread's hand-overs to that loop, or here when it came from no loop.
  static void answerOnItsLoop(std::unique_ptr<Job> &job) {
    if (!job->home)
      return answerQuietly(*job);
    std::shared_ptr<Job> held;
    try {
      held = std::move(job);
      postSoon(held->home, [held] { answerQuietly(*held); });
    } catch (...) {
      // Out of memory on the way: answered here instead.
      answerQuietly(held ? *held : *job);
    }
  }

  static void answerQuietly(Job &job) {
    try {
      job.answer();
    } catch (...) {
      // The submitter's callback threw: the others are answered all the same.
      failQuietly(job, std::current_exception());
    }
  }

  // One failure for several jobs: a copy for each but the last, which is given the runner's own
  // reference. Once handed over, the failure is released by those who read it, in an order
  // that a race detector sees (it does not see an exception_ptr's own count).
  static std::exception_ptr handOver(std::exception_ptr &e, bool last) {
    if (last)
      return std::move(e);
    return e;
  }

  static void failQuietly(Pending &job, std::exception_ptr e) {
    failQuietly(*job.job, std::move(e));
  }
  template <class T>
  static void failNow(std::function<void(std::expected<T, std::exception_ptr>)> &done,
                      std::exception_ptr e) {
    try {
      done(std::unexpected(std::move(e)));
    } catch (...) {
      // The submitter's callback threw: nothing more can be told.
    }
  }
  static void failQuietly(Job &job, std::exception_ptr e) {
    try {
      job.fail(std::move(e));
    } catch (...) {
      // A slot filled twice or a callback that throws: nothing more can be told.
    }
  }

  mutable std::mutex stateMutex_;
  StatePtr state_;
  // Which runner, and how many times its state has been stored: what a thread's copy of the
  // state is checked against.
  static inline std::atomic<std::uint64_t> runners_{0};
  const std::uint64_t id_ = ++runners_;
  std::atomic<std::uint64_t> version_{0};
  // Every loop reads the version for each request and takes the queue's mutex for each job: apart,
  // so that taking the mutex does not take the version's cache line away from the readers.
  alignas(64) runner_detail::BriefMutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<Item> queue_;
  bool stopQueued_ = false;
  Drainer drainer_ = Drainer::None;
  EventHub events_;
  std::function<void(const Log &, const std::vector<Event> &)> recorded_;
  std::string configPath_;
  ConfigWatch configWatch_;
  // The drainer's: the open history, the state after the last job run, the jobs run whose
  // lines wait to be written.
  Log log_;
  StatePtr current_;
  std::vector<Ran> ran_;
  std::vector<Item> round_; // a submitter's round, taken from the queue
  // The jobs staged directly (`stageDirect`), guarded by queueMutex_: their lines and the jobs,
  // in order, until a direct write takes them; whether a thread has the direct writer's role
  // (it alone touches log_ then), whether that role was handed to the worker, and how many
  // drainers wait for it to be let go.
  std::string direct_;
  std::vector<std::unique_ptr<Job>> directJobs_;
  bool directWriting_ = false;
  bool directToWorker_ = false;
  int drainerWaits_ = 0;
  std::condition_variable_any directIdle_;
  std::string directBytes_; // the direct writer's, kept with its room up to keptDirectBytes
  static constexpr std::size_t keptDirectBytes = std::size_t{1} << 20;
  std::thread worker_;
};

// ---- Applying a command ----------------------------------------------------------------

// Stages the events' lines for the runner's next append; its failure reaches the job's
// submitter as CannotRecord.
void recordEvents(const Log &log, const std::vector<Event> &events);

// Writes the lines staged so far now; a failure of the file system becomes CannotRecord.
void writeRecorded(const Log &log);

// Whether one of the events is the refusal of a configuration.
bool hasRejection(const std::vector<Event> &events);

// Why a save was not made over a configuration file that changed since the runner last read
// or wrote it and cannot be loaded: the change is left as it is.
std::string changedFileRefusal(std::string_view why);

// What the runner needs of a decider: its step, its fold, the configuration bytes that are due
// to be written in a state, and the command that reports a write. The clock and the writer
// are here so tests can stand in for them.
template <class S, class C> struct Stepper {
  std::function<std::vector<Event>(const C &, const S &)> decide;
  std::function<S(S, const Event &)> evolve;
  std::function<std::optional<std::string>(const S &)> configBytesToWrite;
  // Whether folding the event leaves every state as it was; without it, every event may change
  // the state.
  std::function<bool(const Event &)> leavesState;
  // The `Wrote` command: its time, the configuration file's path, the failure's text if any.
  std::function<C(UtcTime, std::string, std::optional<std::string>)> wrote;
  std::function<UtcTime()> clock;
  std::function<std::expected<void, std::string>(const std::string &, std::string_view)>
      writeConfig;
  // Reading the configuration file before a save, and the command that loads what was read;
  // without them a save does not look at the file first.
  std::function<ConfigInput(const std::string &)> readConfig;
  std::function<C(UtcTime, std::string, ConfigInput)> load;
};

// The answer to a command: every event recorded for it, in order, and the state after them.
template <class S> struct CommandOutcome {
  std::vector<Event> events;
  std::shared_ptr<const S> state;
};

// Applies one command on the worker: decide and fold; when the state says the configuration is
// due, make sure first that the file is still what the runner last read or wrote (`watch`,
// when given). A file changed since is loaded and the command decided again on top of it; one
// that does not load is left as it is and the save is refused with the reason. Then record,
// and, once, write the configuration (its lines written first, so the history always holds a
// change before the file does) and decide, record and fold the write's outcome.
template <class S, class C>
CommandOutcome<S> applyOnWorker(const Stepper<S, C> &stepper, const std::string &configPath,
                                ConfigWatch *watch, const C &command, const Log &log, const S &s0) {
  const auto fold = [&](S state, const std::vector<Event> &events) {
    for (const auto &event : events)
      state = stepper.evolve(std::move(state), event);
    return state;
  };
  std::vector<Event> recorded = stepper.decide(command, s0);
  S s1 = fold(s0, recorded);
  auto bytes = stepper.configBytesToWrite(s1);
  std::optional<std::string> refusal;
  if (bytes && watch && stepper.readConfig && stepper.load) {
    ConfigInput onDisk = stepper.readConfig(configPath);
    // Writing where there is no file loses nothing.
    if (!std::holds_alternative<NoFile>(onDisk) && !watch->unchanged(onDisk)) {
      std::vector<Event> loaded;
      if (const auto *unreadable = std::get_if<Unreadable>(&onDisk)) {
        refusal = changedFileRefusal(unreadable->why);
      } else {
        loaded = stepper.decide(stepper.load(stepper.clock(), configPath, onDisk), s0);
        const auto rejected = std::ranges::find_if(
            loaded, [](const Event &e) { return std::holds_alternative<ConfigRejected>(e); });
        if (rejected != loaded.end())
          refusal = changedFileRefusal(std::get<ConfigRejected>(*rejected).why);
      }
      if (!refusal) {
        watch->remember(onDisk);
        const S reloaded = fold(s0, loaded);
        std::vector<Event> again = stepper.decide(command, reloaded);
        s1 = fold(reloaded, again);
        recorded = std::move(loaded);
        recorded.insert(recorded.end(), again.begin(), again.end());
        bytes = stepper.configBytesToWrite(s1);
      }
    }
  }
  recordEvents(log, recorded);
  if (bytes) {
    const UtcTime at = stepper.clock();
    std::optional<std::string> failure = refusal;
    if (!failure) {
      writeRecorded(log);
      if (auto written = stepper.writeConfig(configPath, *bytes); !written)
        failure = std::move(written.error());
      else if (watch)
        watch->remember(Contents{*bytes});
    }
    std::vector<Event> outcome = stepper.decide(stepper.wrote(at, configPath, failure), s1);
    recordEvents(log, outcome);
    s1 = fold(std::move(s1), outcome);
    recorded.insert(recorded.end(), outcome.begin(), outcome.end());
  }
  return CommandOutcome<S>{std::move(recorded), std::make_shared<const S>(std::move(s1))};
}

// Whether none of the events changes the state, as the stepper knows it.
template <class S, class C>
bool leaveState(const Stepper<S, C> &stepper, const std::vector<Event> &events) {
  return stepper.leavesState && std::ranges::all_of(events, stepper.leavesState);
}

// The outcome of `applyOnWorker` from the state `s0` points to, with that very state when none
// of its events changes it: jobs that change nothing keep the runner's state as it was, so that
// the jobs worked out ahead from it stay good.
template <class S, class C>
CommandOutcome<S> applyFrom(const Stepper<S, C> &stepper, const std::string &configPath,
                            ConfigWatch *watch, const C &command, const Log &log,
                            const std::shared_ptr<const S> &s0) {
  CommandOutcome<S> outcome = applyOnWorker(stepper, configPath, watch, command, log, *s0);
  if (leaveState(stepper, outcome.events))
    outcome.state = s0;
  return outcome;
}

// The command decided from `basis` with nothing recorded, for a job worked out ahead of its turn
// (`Runner::postAhead`): its events and `basis` itself, when none of them changes the state and
// no configuration is due to be written in it (so that `applyOnWorker` would do no more);
// nothing otherwise.
template <class S, class C>
std::optional<CommandOutcome<S>> decideAhead(const Stepper<S, C> &stepper, const C &command,
                                             const std::shared_ptr<const S> &basis) {
  if (!stepper.leavesState || stepper.configBytesToWrite(*basis))
    return std::nullopt;
  std::vector<Event> events = stepper.decide(command, *basis);
  if (!leaveState(stepper, events))
    return std::nullopt;
  return CommandOutcome<S>{std::move(events), basis};
}

// A command's outcome as the runner's answer: its state stored, its events published.
template <class S>
typename Runner<S>::template Done<CommandOutcome<S>> commandDone(CommandOutcome<S> outcome) {
  auto events = outcome.events;
  auto next = outcome.state;
  return {std::move(outcome), std::move(next), std::move(events)};
}

// The job that applies one command (`applyOnWorker`); post it with `Batching::Batched`. A
// failed append raises CannotRecord, and the runner then keeps the state from before.
template <class S, class C>
typename Runner<S>::template Work<CommandOutcome<S>> applyCommand(Stepper<S, C> stepper,
                                                                  std::string configPath, C command,
                                                                  ConfigWatch *watch = nullptr) {
  return [stepper = std::move(stepper), configPath = std::move(configPath),
          command = std::move(command), watch](const Log &log, const std::shared_ptr<const S> &s0) {
    return commandDone(applyFrom(stepper, configPath, watch, command, log, s0));
  };
}

// A snapshot of the history at the log's path; a file that cannot be opened is thrown as
// IoError.
LogSnapshot snapshotOrThrow(const Log &log);

// The job that takes a snapshot of the history behind the jobs queued before it: the file open
// and the size of its complete lines, so that the decoding runs on the caller's thread, not the
// worker's, and sees nothing written later. A file that cannot be opened is thrown as IoError.
template <class S> typename Runner<S>::template Work<LogSnapshot> snapshotHistoryJob() {
  return [](const Log &log, const std::shared_ptr<const S> &state) {
    return typename Runner<S>::template Done<LogSnapshot>{snapshotOrThrow(log), state, {}};
  };
}

// The failure of a read of the history as a runner's caller sees it: an input/output failure
// thrown as IoError, a bad line's problem text returned.
[[nodiscard]] std::string historyProblem(LogFailure failure);

// The history's events in order to the sink on this thread, as of a snapshot taken in turn
// with every other job: nothing, or the first bad line's problem text ("<path>, line N: ...").
// A failure to read the file is thrown as IoError.
template <class S>
[[nodiscard]] std::expected<void, std::string> streamHistoryOnRunner(Runner<S> &runner,
                                                                     const EventSink &sink) {
  const LogSnapshot snapshot = runner.template submitJob<LogSnapshot>(snapshotHistoryJob<S>());
  if (auto read = streamLog(snapshot, sink); !read)
    return std::unexpected(historyProblem(std::move(read.error())));
  return {};
}

// The same, every event kept.
template <class S>
[[nodiscard]] std::expected<std::vector<Event>, std::string>
readHistoryOnRunner(Runner<S> &runner) {
  std::vector<Event> events;
  auto read = streamHistoryOnRunner(runner, keepingEvents(events));
  if (!read)
    return std::unexpected(std::move(read.error()));
  return events;
}

// ---- Compaction --------------------------------------------------------------------------

struct CompactionCounts {
  std::int64_t before = 0;
  std::int64_t after = 0;
  bool operator==(const CompactionCounts &) const = default;
};

// One compaction in two passes over the history: `survey` sees every event first; then
// `rewrite` gives, in the same order, what stands in each event's place (nothing, or one
// event). `mayChange`, asked after the survey, lets a compaction that can change nothing end
// there.
struct CompactionPass {
  std::function<void(const Event &)> survey;
  std::function<std::optional<Event>(const Event &)> rewrite;
  std::function<bool()> mayChange = [] { return true; };
};

// Compacts the history as one job: a survey of the events (a bad line answers its problem and
// touches nothing), then the rewritten events written through the staged file, which replaces
// the history only when that changed anything; the state is then rebuilt by folding the new
// events into `initial`, and `whenReplaced`, when given, is called in the same job. Nothing of the
// history is held whole. Publishes nothing. A failure to read or rewrite is thrown as IoError.
template <class S>
[[nodiscard]] std::expected<CompactionCounts, std::string>
compactOnRunner(Runner<S> &runner, std::function<CompactionPass(const S &)> passOf, S initial,
                std::function<void(S &, const Event &)> fold,
                std::function<void(const Log &)> whenReplaced = {}) {
  using Answer = std::expected<CompactionCounts, std::string>;
  using Result = typename Runner<S>::template Done<Answer>;
  return runner.template submitJob<Answer>(
      [passOf = std::move(passOf), initial = std::move(initial), fold = std::move(fold),
       whenReplaced = std::move(whenReplaced)](const Log &log,
                                               const std::shared_ptr<const S> &state) -> Result {
        const LogSnapshot snapshot = snapshotOrThrow(log);
        CompactionPass pass = passOf(*state);
        CompactionCounts counts;
        auto surveyed = streamLog(snapshot, [&](Event &&event, LineOffset) {
          ++counts.before;
          pass.survey(event);
          return true;
        });
        if (!surveyed)
          return Result{std::unexpected(historyProblem(std::move(surveyed.error()))), state, {}};
        counts.after = counts.before;
        if (!pass.mayChange())
          return Result{counts, state, {}};
        S rebuilt = initial;
        counts.after = 0;
        auto replaced =
            rewriteLogStreamed(log, [&](const EmitEvent &emit) -> std::expected<bool, LogFailure> {
              bool changed = false;
              auto read = streamLog(snapshot, [&](Event &&event, LineOffset) {
                std::optional<Event> out = pass.rewrite(event);
                if (!out || !(*out == event))
                  changed = true;
                if (out) {
                  ++counts.after;
                  emit(*out);
                  fold(rebuilt, *out);
                }
                return true;
              });
              if (!read)
                return std::unexpected(std::move(read.error()));
              return changed;
            });
        if (!replaced)
          return Result{std::unexpected(historyProblem(std::move(replaced.error()))), state, {}};
        if (!*replaced)
          return Result{CompactionCounts{counts.before, counts.before}, state, {}};
        if (whenReplaced)
          whenReplaced(log);
        return Result{counts, std::make_shared<const S>(std::move(rebuilt)), {}};
      });
}

} // namespace gateway
