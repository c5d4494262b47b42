#pragma once

// The runner: the open history and the current state, one first-in-first-out queue of jobs run
// one at a time, the state that readers see without waiting, and a broadcast of every event a
// job hands back. Gateway.Machine instantiates it with the decider's state; tests use a small
// state of their own.
//
// Who calls what, from which thread:
// - Any thread: `postJob`, `postAhead`, `readState`, `subscribeEvents`. `submitJob` and `stop`
//   wait, so never from a loop's thread, from a job's work or from a `done` callback.
// - The loops: `postJob` and `postAhead`, whose `done` must be quick; a job posted ahead from a
//   loop's thread (`HomeLoop`) is answered on that loop.
// - The drainer (the runner's worker thread, or a submitter of a batched job that found nobody
//   draining, on its own thread): the jobs' work, with no lock held, and `configWatch`; the
//   other jobs' `done` callbacks; the subscribers' `wake` callbacks.
// - The subscribers' threads: their `Subscription`'s `next`, `nextUntil` and `tryNext`.
//
// The parts, composed here: Runner/Queue.hpp owns the queue, its mutex and who drains it, and
// takes the rounds; Runner/Writer.hpp owns the open history, the state after the last job run
// and the jobs staged directly, runs the jobs and writes their lines; Runner/Publisher.hpp owns
// the state readers see and the broadcast; Runner/Job.hpp holds the jobs and how each is
// answered. The runner decides nothing itself (a job's work does), decodes no history for its
// callers (a snapshot job hands the file over) and retries no failed append.
//
// The jobs run on one drainer at a time, which runs its own job and those queued behind it on
// its own thread instead of handing them over (a thread wake-up each way). The lines a job
// records are staged, and the drainer runs every job waiting in the queue before it writes them
// all in one append (group commit): the bytes are those of one append per job, in order. Once
// they are written, the drainer, job by job, stores the new state and publishes the events;
// then it lets go of the queue and hands each submitter its answer: so whoever has received an
// event or an answer finds at least that job's state in `readState`, events are published in
// the order of their jobs, and no answer comes before its lines are in the history. When the
// append fails, every job in it is answered with the same CannotRecord (or, when memory ran out
// on the way, the same std::bad_alloc) and the state goes back to that of the last job
// answered. A work that throws leaves the state as it was, takes back the lines it staged and
// publishes nothing; the submitter gets the same exception. Whatever is thrown, the drainer's
// and the direct writer's roles are let go. A job that is not marked `Batching::Batched` runs
// alone, with everything before it written first: only the jobs that just apply a command are
// batched. Aliases: submitJob = submitToMachine.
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
#include "Gateway/Runner/Job.hpp"
#include "Gateway/Runner/Publisher.hpp"
#include "Gateway/Runner/Queue.hpp"
#include "Gateway/Runner/Writer.hpp"
#include "Support/SpareThreads.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace gateway {

template <class S> class Runner {
public:
  using StatePtr = std::shared_ptr<const S>;

  // What a work gives back: the submitter's answer, the new state (the same pointer when the
  // work changes nothing), and the events to publish.
  template <class T> using Done = runner::Done<S, T>;
  template <class T> using Work = runner::Work<S, T>;
  // A batched job worked out ahead of its turn, on the submitter's thread, from `basis` (a state
  // that `readState` gave): its answer and the events it records, none of which may change the
  // state.
  template <class T> using Ahead = runner::Ahead<S, T>;

  // Starts the worker with the open history, which it alone holds from now on.
  Runner(Log log, S initial, std::string configPath)
      : publisher_(std::move(initial)), writer_(std::move(log), queue_, publisher_),
        configPath_(std::move(configPath)) {
    // Its allocator's room taken before it is handed a job: a worker that found none at its
    // first job could neither record nor answer it.
    worker_ = llm::threadWithRoom([this] { queue_.workLoop(writer_); });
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

  // The state after the last completed job; never waits for one (`Publisher::readState`).
  StatePtr readState() const { return publisher_.readState(); }

  Subscription subscribeEvents(std::function<void()> wake = {}) {
    return publisher_.hub().subscribe(std::move(wake));
  }
  Subscription subscribeEvents(EventFilter filter, std::function<void()> wake = {}) {
    return publisher_.hub().subscribe(std::move(filter), std::move(wake));
  }
  // Called on the drainer with each job's events once their lines are written, before they are
  // published: for what is kept beside the runner as the history grows. It must not throw. Set
  // before any job is queued.
  void observeRecorded(std::function<void(const Log &, const std::vector<Event> &)> recorded) {
    publisher_.observeRecorded(std::move(recorded));
  }

  // The broadcast's seam for tests (`EventHub::setTellingHook`).
  void setTellingHook(std::function<void(const EventFilter &)> hook) {
    publisher_.hub().setTellingHook(std::move(hook));
  }

  // Queues the work and returns (for a batched job, possibly after running it and the jobs
  // queued behind it on this thread); `done` is called on the draining thread with the answer
  // or the work's exception, after the state is stored and the events published. It must be
  // quick (post the result elsewhere) and must not submit to this runner and wait. Nothing is
  // thrown: a job that cannot be queued (out of memory, or the runner stopped) has `done`
  // called here with the failure.
  template <class T>
  void postJob(Work<T> work, runner::Answer<T> done, Batching batching = Batching::Alone) {
    std::unique_ptr<runner::JobOf<S, T>> job;
    try {
      job = std::make_unique<runner::JobOf<S, T>>();
    } catch (...) {
      return runner::failNow(done, std::current_exception());
    }
    job->work = std::move(work);
    job->done = std::move(done);
    queue_.enqueue(runner::Pending<S>{std::move(job), batching}, writer_);
  }

  // Queues a job worked out ahead. When its turn comes and the state is still its basis, its
  // lines (encoded here, not on the drainer) are staged and its answer and events given as they
  // are: what running `work` then would give. Otherwise `work` runs in its turn as any job.
  // `done` is called on the loop of this thread when it runs one (`HomeLoop`), so a thread that
  // runs a loop must not wait there for it. Nothing is thrown, as by `postJob`.
  template <class T> void postAhead(Ahead<T> ahead, Work<T> work, runner::Answer<T> done) {
    std::unique_ptr<runner::AheadOf<S, T>> job;
    try {
      job = std::make_unique<runner::AheadOf<S, T>>();
      job->lines = encodeLinesBorrowing(ahead.events);
      job->starts = writer_.startsOfLarge(job->lines);
    } catch (...) {
      return runner::failNow(done, std::current_exception());
    }
    writer_.makeRoomFor(job->lines.size());
    job->ahead.emplace(std::move(ahead));
    job->work = std::move(work);
    job->done = std::move(done);
    if (const auto *loop = homeLoop())
      job->home = *loop;
    if (writer_.stageDirect(job))
      return;
    queue_.enqueue(runner::Pending<S>{std::move(job), Batching::Batched}, writer_);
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

  // What the jobs know of the configuration file; only jobs touch it, on the drainer.
  ConfigWatch &configWatch() { return configWatch_; }

  // Queues the stop behind every waiting job and waits until the worker has released the
  // history's lock. Jobs submitted afterwards fail with RunnerStopped. A second call waits
  // for nothing.
  void stop() { queue_.stop(); }

private:
  runner::Publisher<S> publisher_;
  runner::Queue<S> queue_;
  runner::Writer<S> writer_;
  std::string configPath_;
  ConfigWatch configWatch_;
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
  // Writes the configuration file; `ready` runs once the new bytes stand beside the old file,
  // before they take its place, and false from it leaves the old file as it was.
  std::function<std::expected<void, std::string>(const std::string &, std::string_view,
                                                 const std::function<bool()> &ready)>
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
// change before the file does) and decide, record and fold the write's outcome. A change that
// is due to be saved and is not is not made either: its lines are taken back, the state stays
// as before it, and only the save's failure is recorded.
template <class S, class C>
CommandOutcome<S> applyOnWorker(const Stepper<S, C> &stepper, const std::string &configPath,
                                ConfigWatch *watch, const C &command, const Log &log, const S &s0) {
  const auto fold = [&](S state, const std::vector<Event> &events) {
    for (const auto &event : events)
      state = stepper.evolve(std::move(state), event);
    return state;
  };
  std::vector<Event> loaded;
  std::vector<Event> recorded = stepper.decide(command, s0);
  S base = s0;
  S s1 = fold(s0, recorded);
  auto bytes = stepper.configBytesToWrite(s1);
  std::optional<std::string> refusal;
  if (bytes && watch && stepper.readConfig && stepper.load) {
    ConfigInput onDisk = stepper.readConfig(configPath);
    // Writing where there is no file loses nothing.
    if (!std::holds_alternative<NoFile>(onDisk) && !watch->unchanged(onDisk)) {
      std::vector<Event> reloaded;
      if (const auto *unreadable = std::get_if<Unreadable>(&onDisk)) {
        refusal = changedFileRefusal(unreadable->why);
      } else {
        reloaded = stepper.decide(stepper.load(stepper.clock(), configPath, onDisk), s0);
        const auto rejected = std::ranges::find_if(
            reloaded, [](const Event &e) { return std::holds_alternative<ConfigRejected>(e); });
        if (rejected != reloaded.end())
          refusal = changedFileRefusal(std::get<ConfigRejected>(*rejected).why);
      }
      if (!refusal) {
        watch->remember(onDisk);
        loaded = std::move(reloaded);
        base = fold(s0, loaded);
        recorded = stepper.decide(command, base);
        s1 = fold(base, recorded);
        bytes = stepper.configBytesToWrite(s1);
      }
    }
  }
  recordEvents(log, loaded);
  const std::size_t beforeChange = stagedSize(log);
  recordEvents(log, recorded);
  if (bytes) {
    const UtcTime at = stepper.clock();
    std::optional<std::string> failure = refusal;
    bool historyWritten = false;
    if (!failure) {
      // The history is written once the new file is ready beside the old, before it takes its
      // place: a save that fails on the way leaves both as they were.
      std::exception_ptr lost;
      auto written = stepper.writeConfig(configPath, *bytes, [&] {
        try {
          writeRecorded(log);
          historyWritten = true;
        } catch (...) {
          lost = std::current_exception();
        }
        return historyWritten;
      });
      if (lost)
        std::rethrow_exception(lost);
      if (!written)
        failure = std::move(written.error());
      else if (watch)
        watch->remember(Contents{*bytes});
    }
    if (failure && !historyWritten && !stepper.configBytesToWrite(base)) {
      unstage(log, beforeChange);
      recorded.clear();
      s1 = base;
    }
    std::vector<Event> outcome = stepper.decide(stepper.wrote(at, configPath, failure), s1);
    recordEvents(log, outcome);
    s1 = fold(std::move(s1), outcome);
    recorded.insert(recorded.end(), outcome.begin(), outcome.end());
  }
  loaded.insert(loaded.end(), recorded.begin(), recorded.end());
  return CommandOutcome<S>{std::move(loaded), std::make_shared<const S>(std::move(s1))};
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

// The job that applies several commands in turn (`applyOnWorker` each) and makes them known
// together: whoever looks at the state, or waits on it, sees every one of them or none.
template <class S, class C>
typename Runner<S>::template Work<std::vector<CommandOutcome<S>>>
applyCommands(Stepper<S, C> stepper, std::string configPath, std::vector<C> commands,
              ConfigWatch *watch = nullptr) {
  return [stepper = std::move(stepper), configPath = std::move(configPath),
          commands = std::move(commands),
          watch](const Log &log, const std::shared_ptr<const S> &s0) {
    typename Runner<S>::template Done<std::vector<CommandOutcome<S>>> done{{}, s0, {}};
    for (const C &command : commands) {
      CommandOutcome<S> outcome = applyFrom(stepper, configPath, watch, command, log, done.state);
      done.state = outcome.state;
      done.events.insert(done.events.end(), outcome.events.begin(), outcome.events.end());
      done.answer.push_back(std::move(outcome));
    }
    return done;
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
// there; `mayChangeAny`, asked before it, says whether any history could change at all.
struct CompactionPass {
  std::function<void(const Event &)> survey;
  std::function<std::optional<Event>(const Event &)> rewrite;
  std::function<bool()> mayChange = [] { return true; };
  std::function<bool()> mayChangeAny = [] { return true; };
};

// What a compaction's caller needs of its counts: `Always` the events before and after, which
// takes a reading of the history; `WhenChanged` only whether they differ, so a compaction that
// can change nothing whatever the history holds reads none of it (and counts 0 and 0).
enum class CompactionCounting { Always, WhenChanged };

// Compacts the history as one job: a survey of the events (a bad line answers its problem and
// touches nothing), then the rewritten events written through the staged file, which replaces
// the history only when that changed anything; the state is then rebuilt by folding the new
// events into `initial` (each with where its line starts in the new file), and `whenReplaced`,
// when given, is called in the same job. Nothing of the
// history is held whole. Publishes nothing. A failure to read or rewrite is thrown as IoError.
template <class S>
[[nodiscard]] std::expected<CompactionCounts, std::string>
compactOnRunner(Runner<S> &runner, std::function<CompactionPass(const S &)> passOf, S initial,
                std::function<void(S &, const Event &, LineOffset)> fold,
                std::function<void(const Log &)> whenReplaced = {},
                CompactionCounting counting = CompactionCounting::Always) {
  using Answer = std::expected<CompactionCounts, std::string>;
  using Result = typename Runner<S>::template Done<Answer>;
  return runner.template submitJob<Answer>(
      [passOf = std::move(passOf), initial = std::move(initial), fold = std::move(fold),
       whenReplaced = std::move(whenReplaced),
       counting](const Log &log, const std::shared_ptr<const S> &state) -> Result {
        CompactionPass pass = passOf(*state);
        CompactionCounts counts;
        if (counting == CompactionCounting::WhenChanged && !pass.mayChangeAny())
          return Result{counts, state, {}};
        const LogSnapshot snapshot = snapshotOrThrow(log);
        // The survey looks at no text: those of conversations not put to the person stay
        // unread.
        auto surveyed = streamLog(
            snapshot,
            [&](Event &&event, LineOffset) {
              ++counts.before;
              pass.survey(event);
              return true;
            },
            0, LineTexts::Skipped);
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
                  const LineOffset at = emit(*out);
                  fold(rebuilt, *out, at);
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
