#pragma once

// A runner's job and its answer: what a submitter hands over (its work and its callback), what
// a work gives back, the failures a job meets, and how a job is answered or failed, on the
// drainer or on the loop it came from. It holds no state of the runner's and takes no lock:
// the queue (Runner/Queue.hpp) decides when a job runs, the writer (Runner/Writer.hpp) runs it
// on the history and says when it is answered.

#include "Gateway/Log.hpp"
#include "Gateway/PostBatch.hpp"
#include "Support/IoFailure.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

// Whether a job's lines may wait in one append with those of the jobs around it. Only a job
// that reads nothing of the history file may: one that reads or rewrites it runs alone.
enum class Batching { Alone, Batched };

namespace runner {

template <class S> using StatePtr = std::shared_ptr<const S>;

// What a work gives back: the submitter's answer, the new state (the same pointer when the
// work changes nothing), and the events to publish.
template <class S, class T> struct Done {
  T answer;
  StatePtr<S> state;
  std::vector<Event> events;
};

template <class S, class T>
using Work = std::function<Done<S, T>(const Log &, const StatePtr<S> &)>;

// The submitter's callback: the answer, or the work's exception.
template <class T> using Answer = std::function<void(std::expected<T, std::exception_ptr>)>;

// A batched job worked out ahead of its turn, on the submitter's thread, from `basis` (a state
// that `readState` gave): its answer and the events it records, none of which may change the
// state.
template <class S, class T> struct Ahead {
  StatePtr<S> basis;
  T answer;
  std::vector<Event> events;
};

template <class S> struct Outcome {
  StatePtr<S> state;
  std::vector<Event> events;
};

// A queued job, whatever its answer's type: one object that holds its work, its submitter's
// callback and, once it has run, its answer.
template <class S> struct Job {
  virtual ~Job() = default;
  // The event loop of the thread that posted a job worked out ahead, if that thread runs
  // one: the job is answered there, where its submitter's state is, not on the drainer.
  boost::asio::any_io_executor home;
  virtual Outcome<S> run(const Log &log, const StatePtr<S> &state) = 0;
  // What was worked out ahead, as `run` on its basis gives it, its lines left out: only for a
  // job staged directly.
  virtual Outcome<S> taken(const StatePtr<S> &) { return {}; }
  // The bytes of its lines when they were encoded ahead (0 when they are made as it runs).
  virtual std::size_t linesAhead() const { return 0; }
  // The answer of the run, to the submitter.
  virtual void answer() = 0;
  virtual void fail(std::exception_ptr e) = 0;
};

template <class S, class T> struct JobOf : Job<S> {
  Work<S, T> work;
  Answer<T> done;
  std::optional<T> result;
  Outcome<S> run(const Log &log, const StatePtr<S> &state) override {
    return keep(work(log, state));
  }
  Outcome<S> keep(Done<S, T> &&finished) {
    result.emplace(std::move(finished.answer));
    return Outcome<S>{std::move(finished.state), std::move(finished.events)};
  }
  void answer() override { done(std::move(*result)); }
  void fail(std::exception_ptr e) override { done(std::unexpected(std::move(e))); }
};

// Its lines are staged and its answer given as they are while the state is its basis.
template <class S, class T> struct AheadOf : JobOf<S, T> {
  std::optional<Ahead<S, T>> ahead;
  // Its lines, a large question's texts borrowed from `ahead`'s events, which it holds until
  // they are written.
  EncodedLines lines;
  LineStarts starts; // where large lines start, found ahead (`lineStartsOf`)
  Outcome<S> run(const Log &log, const StatePtr<S> &state) override {
    if (state != ahead->basis)
      return this->keep(this->work(log, state));
    stageLines(log, std::move(lines), std::move(starts));
    return taken(state);
  }
  Outcome<S> taken(const StatePtr<S> &state) override {
    return this->keep(Done<S, T>{std::move(ahead->answer), state, std::move(ahead->events)});
  }
  std::size_t linesAhead() const override { return lines.size(); }
};

template <class S> struct Pending {
  std::unique_ptr<Job<S>> job;
  Batching batching = Batching::Alone;
  void fail(std::exception_ptr e) { job->fail(std::move(e)); }
};

struct StopItem {
  std::shared_ptr<std::promise<void>> slot;
};

template <class S> using Item = std::variant<Pending<S>, StopItem>;

// A job that has run and waits for its lines to be written before it is answered.
template <class S> struct Ran {
  Pending<S> job;
  Outcome<S> out;
};

// ---- Answering and failing ----------------------------------------------------------------

// The failure that `make` makes, or what it throws (out of memory) in its place.
template <class F> std::exception_ptr failureOr(F make) {
  try {
    return make();
  } catch (...) {
    return std::current_exception();
  }
}

// CannotRecord with the failure's sentence, or out of memory when even that cannot be made;
// null for no failure.
std::exception_ptr cannotRecord(const std::optional<llm::IoFailure> &failure);

// One failure for several jobs: a copy for each but the last, which is given the runner's own
// reference. Once handed over, the failure is released by those who read it, in an order
// that a race detector sees (it does not see an exception_ptr's own count).
inline std::exception_ptr handOver(std::exception_ptr &e, bool last) {
  if (last)
    return std::move(e);
  return e;
}

template <class S> void failQuietly(Job<S> &job, std::exception_ptr e) {
  try {
    job.fail(std::move(e));
  } catch (...) {
    // A slot filled twice or a callback that throws: nothing more can be told.
  }
}

template <class S> void failQuietly(Pending<S> &job, std::exception_ptr e) {
  failQuietly(*job.job, std::move(e));
}

template <class T> void failNow(Answer<T> &done, std::exception_ptr e) {
  try {
    done(std::unexpected(std::move(e)));
  } catch (...) {
    // The submitter's callback threw: nothing more can be told.
  }
}

template <class S> void answerQuietly(Job<S> &job) {
  try {
    job.answer();
  } catch (...) {
    // The submitter's callback threw: the others are answered all the same.
    failQuietly(job, std::current_exception());
  }
}

// Hands the job its answer on the loop it came from (`Job::home`), within the batch of this
// thread's hand-overs to that loop, or here when it came from no loop.
template <class S> void answerOnItsLoop(std::unique_ptr<Job<S>> &job) {
  if (!job->home)
    return answerQuietly(*job);
  std::shared_ptr<Job<S>> held;
  try {
    held = std::move(job);
    postSoon(held->home, [held] { answerQuietly(*held); });
  } catch (...) {
    // Out of memory on the way: answered here instead.
    answerQuietly(held ? *held : *job);
  }
}

// Hands each job that was made known its answer; needs nothing of the drainer's.
template <class S> void answerKnown(std::vector<Ran<S>> &ran) {
  for (auto &r : ran)
    if (r.job.job)
      answerOnItsLoop(r.job.job);
  ran.clear();
}

} // namespace runner
} // namespace gateway
