#pragma once

// A runner's history writer: it holds the open history and the state after the last job run,
// runs the jobs of a round on them, writes the round's staged lines in one append (group
// commit) and then, job by job, has the publisher (Runner/Publisher.hpp) store the state and
// publish the events, before the jobs are answered. Its direct rounds write the lines of jobs
// worked out ahead that needed no turn in the queue. It decides no order of its own: the queue
// (Runner/Queue.hpp) says who drains, and a drainer first lets every direct round end
// (`settleDirect`), so that one thread at a time touches the history.

#include "Gateway/Log.hpp"
#include "Gateway/PostBatch.hpp"
#include "Gateway/Runner/Job.hpp"
#include "Gateway/Runner/Publisher.hpp"
#include "Gateway/Runner/Queue.hpp"
#include "Support/Memory.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway::runner {

// Writes the staged lines; when the append did not go through, what its jobs fail with:
// CannotRecord with the failure's sentence, or what was thrown on the way (out of memory,
// before a byte was written).
std::exception_ptr writeStaged(const Log &log);

template <class S> class Writer {
public:
  using StatePtr = std::shared_ptr<const S>;

  // Lines beyond this many bytes take a while to copy and to write.
  static constexpr std::size_t largeLines = std::size_t{1} << 20;

  Writer(Log log, Queue<S> &queue, Publisher<S> &publisher)
      : queue_(queue), publisher_(publisher), log_(std::move(log)), current_(publisher.stored()) {}
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // ---- The drainer's: a round's jobs run, their lines written, their answers ----

  // Runs the job and keeps it to be answered once its lines are written; a job that throws
  // (its work, or out of memory on the way) is failed with that, and the lines it staged are
  // taken back.
  void runOne(Pending<S> job) {
    // The jobs before a large one are not held up by its append: their lines go out, and they
    // are answered, before it runs.
    if (!ran_.empty() && job.job->linesAhead() > largeLines) {
      settle();
      postGathered();
    }
    Outcome<S> out;
    std::exception_ptr thrown;
    const std::size_t staged = stagedSize(log_);
    try {
      out = job.job->run(log_, current_);
      if (!out.state)
        out.state = current_;
      if (ran_.size() == ran_.capacity())
        ran_.reserve(std::max<std::size_t>(16, 2 * ran_.capacity()));
    } catch (...) {
      thrown = std::current_exception();
    }
    // A work that wrote the staged lines itself (before it saved the configuration) settled
    // the jobs before it by that write; a failed write also fails the work.
    std::optional<llm::IoFailure> lost;
    const auto flushes = takeFlushOutcomes(log_);
    if (thrown)
      unstage(log_, flushes.empty() ? staged : 0);
    if (!flushes.empty())
      answerRan(cannotRecord(flushes.front()));
    for (const auto &flush : flushes)
      if (flush && !lost)
        lost = flush;
    if (lost && !thrown)
      thrown = cannotRecord(lost);
    if (thrown) {
      failQuietly(job, std::move(thrown));
      if (lost)
        current_ = publisher_.stored();
      return;
    }
    current_ = out.state;
    ran_.push_back(Ran<S>{std::move(job), std::move(out)});
  }

  // Writes the staged lines, then answers the jobs that ran.
  void settle() { answerRan(writeStaged()); }

  std::exception_ptr writeStaged() { return runner::writeStaged(log_); }

  // After the round's append (`writeStaged`): its jobs failed with `failure`, or their states
  // and events made known and the jobs handed to `answering`, to be answered once the queue is
  // let go (`answerKnown`).
  void settleRound(std::exception_ptr failure, std::vector<Ran<S>> &answering) {
    if (failure) {
      answerRan(std::move(failure));
    } else {
      makeKnown();
      answering.swap(ran_);
    }
  }

  // At the stop: the stopping caller is answered whatever the close says.
  void closeHistory() { (void)closeLog(log_); }

  // ---- The direct rounds ----

  // Room for large lines made ready on the submitter's thread (their blocks allocated), so that
  // their append holds up the jobs behind it for less.
  void makeRoomFor(std::size_t bytes) {
    if (bytes > largeLines)
      prepareAppend(log_, bytes);
  }

  // Where large lines start, found on the submitter's thread: the append need not look. Lines
  // that borrow their large texts have few bytes of their own to look through.
  static LineStarts startsOfLarge(const EncodedLines &lines) {
    return lines.borrowed.empty() && lines.bytes.size() > largeLines ? lineStartsOf(lines.bytes)
                                                                     : LineStarts{};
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
      std::lock_guard lock(queue_.mutex());
      if (!queue_.idle(lock) || !publisher_.storedIs(job->ahead->basis.get()))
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
        if (direct_.empty() && job->lines.size() > direct_.bytes.capacity()) {
          std::swap(direct_, job->lines);
          std::swap(directStarts_, job->starts);
        } else {
          direct_.append(job->lines); // left as it was when it throws
        }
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
    EncodedLines &bytes = directBytes_;
    std::vector<std::unique_ptr<Job<S>>> jobs;
    for (int round = 1;; ++round) {
      bytes.clear();
      LineStarts starts;
      {
        std::lock_guard lock(queue_.mutex());
        std::swap(bytes, direct_);
        std::swap(starts, directStarts_);
        jobs.swap(directJobs_);
      }
      const PostBatch handOvers;
      // Its jobs' events are let go elsewhere when it is large: freeing their copies of large
      // lines here would hold up the next round.
      const bool largeRound = bytes.size() >= llm::letGoElsewhereBytes;
      std::exception_ptr failure;
      try {
        stageLines(log_, std::move(bytes), std::move(starts));
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure)
        failure = writeStaged();
      if (failure) {
        for (std::size_t i = 0; i < jobs.size(); ++i)
          failQuietly(*jobs[i], handOver(failure, i + 1 == jobs.size()));
        jobs.clear();
      } else {
        for (auto &job : jobs) {
          Outcome<S> out;
          try {
            out = job->taken(nullptr);
          } catch (...) {
            // Its answer could not be had: the job fails, the others go on.
            failQuietly(*job, std::current_exception());
            job.reset();
            continue;
          }
          publisher_.recorded(log_, out.events);
          if (largeRound)
            llm::letGoElsewhere(std::move(out));
        }
      }
      // A large round's room is not kept for the small ones (while the role is held: the next
      // writer takes it over).
      if (bytes.bytes.capacity() > keptDirectBytes)
        bytes = EncodedLines{};
      bool handed = false, idle = false;
      {
        std::lock_guard lock(queue_.mutex());
        if (round == rounds && !direct_.empty() && queue_.nobodyDrains(lock)) {
          queue_.giveDirectToWorker(lock);
          handed = true;
        } else {
          directWriting_ = false;
          idle = drainerWaits_ > 0;
        }
        role.held = false;
      }
      if (handed)
        queue_.wakeWorker();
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
      std::lock_guard lock(queue_.mutex());
      if (directWriting_ || direct_.empty() || !queue_.nobodyDrains(lock))
        return;
      directWriting_ = true;
      role.held = true;
    }
  }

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

private:
  // A submitter writes at most this many rounds of what was staged directly before it hands the
  // writing to the worker.
  static constexpr int directRounds = 16;
  static constexpr std::size_t keptDirectBytes = std::size_t{1} << 20;

  // Answers the jobs that ran: each failed with `failure` (and the state back to that of the
  // last job answered), or each made known and answered.
  void answerRan(std::exception_ptr failure) {
    if (failure) {
      for (std::size_t i = 0; i < ran_.size(); ++i)
        failQuietly(ran_[i].job, handOver(failure, i + 1 == ran_.size()));
      ran_.clear();
      current_ = publisher_.stored(); // that of the last job answered
      return;
    }
    // The answers' hand-overs to each event loop go as one when the round is answered.
    const PostBatch handOvers;
    makeKnown();
    answerKnown(ran_);
  }

  // Stores each job's state and publishes its events, in order: the drainer's part of answering.
  // Its lines are written by now, so each job is answered as recorded, whoever could not be
  // told of it.
  void makeKnown() {
    for (auto &r : ran_) {
      publisher_.store(r.out.state);
      publisher_.recorded(log_, r.out.events);
    }
  }

  static bool &answeringDirect() {
    thread_local bool answering = false;
    return answering;
  }

  // The direct writer's role, taken before `writeDirect` is called and let go however it ends,
  // so that no drainer waits for it for ever.
  struct DirectRole {
    Writer &writer;
    bool held = true;
    ~DirectRole() {
      if (!held)
        return;
      {
        std::lock_guard lock(writer.queue_.mutex());
        writer.directWriting_ = false;
      }
      writer.directIdle_.notify_all();
    }
  };

  Queue<S> &queue_;
  Publisher<S> &publisher_;
  // The drainer's: the open history, the state after the last job run, the jobs run whose
  // lines wait to be written.
  Log log_;
  StatePtr current_;
  std::vector<Ran<S>> ran_;
  // The jobs staged directly (`stageDirect`), guarded by the queue's mutex: their lines and the
  // jobs, in order, until a direct write takes them; whether a thread has the direct writer's
  // role (it alone touches log_ then), and how many drainers wait for it to be let go.
  EncodedLines direct_;
  LineStarts directStarts_; // of `direct_`'s first lines, when a large job's were taken over
  std::vector<std::unique_ptr<Job<S>>> directJobs_;
  bool directWriting_ = false;
  int drainerWaits_ = 0;
  std::condition_variable_any directIdle_;
  EncodedLines directBytes_; // the direct writer's, kept with its room up to keptDirectBytes
};

} // namespace gateway::runner
