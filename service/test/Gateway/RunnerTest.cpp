#include "Gateway/Runner.hpp"

#include "Gateway/Event/Line.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

namespace gateway {
namespace {

namespace fs = std::filesystem;

// A stand-in for the decider: a command is a name, its one event a ConfigWritten carrying the
// name as its path, and the state the names applied so far.
struct FakeState {
  std::vector<std::string> applied;
  bool dirty = false; // a configuration is due to be written
};
using FakeRunner = Runner<FakeState>;

struct FakeCommand {
  FakeCommand(std::string n, bool w = false, std::optional<std::string> f = std::nullopt)
      : name(std::move(n)), wrote(w), failure(std::move(f)) {}
  std::string name;
  bool wrote = false;
  std::optional<std::string> failure;
};

std::string nameOf(const Event &event) {
  if (auto *w = std::get_if<ConfigWritten>(&event))
    return w->path;
  if (auto *f = std::get_if<ConfigWriteFailed>(&event))
    return "failed:" + f->why;
  if (auto *j = std::get_if<RequestJudged>(&event);
      j && !j->screening.screeningConversation->empty())
    return j->screening.screeningConversation->front().turnContent;
  return "?";
}

Stepper<FakeState, FakeCommand> fakeStepper(std::vector<std::string> *writes = nullptr,
                                            std::function<void()> duringWrite = {}) {
  Stepper<FakeState, FakeCommand> s;
  s.decide = [](const FakeCommand &c, const FakeState &) -> std::vector<Event> {
    if (c.wrote)
      return {c.failure ? Event(ConfigWriteFailed{utcTime(2026, 1, 1, 0, 0, 9), "cfg", *c.failure})
                        : Event(ConfigWritten{utcTime(2026, 1, 1, 0, 0, 9), "wrote"})};
    if (c.name == "nothing")
      return {};
    return {ConfigWritten{utcTime(2026, 1, 1, 0, 0, 0), c.name}};
  };
  s.evolve = [](FakeState state, const Event &event) {
    const std::string name = nameOf(event);
    state.applied.push_back(name);
    state.dirty = name.starts_with("change") ? true : name == "wrote" ? false : state.dirty;
    if (name.starts_with("failed:"))
      state.dirty = false;
    return state;
  };
  s.configBytesToWrite = [](const FakeState &state) -> std::optional<std::string> {
    if (state.dirty)
      return std::string("{}\n");
    return std::nullopt;
  };
  s.wrote = [](UtcTime, std::string, std::optional<std::string> failure) {
    return FakeCommand{"", true, std::move(failure)};
  };
  s.clock = [] { return utcTime(2026, 1, 1, 0, 0, 9); };
  s.leavesState = [](const Event &) { return false; }; // every event is applied
  s.writeConfig = [writes, duringWrite](
                      const std::string &path, std::string_view bytes,
                      const std::function<bool()> &ready) -> std::expected<void, std::string> {
    if (path == "unwritable")
      return std::unexpected(std::string("cfg: open: permission denied"));
    if (!ready())
      return std::unexpected(std::string("left as it was"));
    if (duringWrite)
      duringWrite();
    if (writes)
      writes->push_back(path + "=" + std::string(bytes));
    return {};
  };
  return s;
}

class RunnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "runner-testXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    path = root + "/events.jsonl";
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<FakeRunner> start(std::string configPath = "cfg") {
    auto opened = openLog(path);
    if (!opened)
      throw std::runtime_error(opened.error().text);
    log = opened->log;
    return std::make_unique<FakeRunner>(opened->log, FakeState{}, std::move(configPath));
  }

  CommandOutcome<FakeState> run(FakeRunner &runner, FakeCommand command,
                                std::vector<std::string> *writes = nullptr,
                                std::function<void()> duringWrite = {}) {
    return runner.submitJob<CommandOutcome<FakeState>>(
        applyCommand(fakeStepper(writes, std::move(duringWrite)), runner.configPath(), command),
        Batching::Batched);
  }

  // Holds the worker in a job of its own until `release`, so that what is posted meanwhile
  // waits in the queue together.
  void holdWorker(FakeRunner &runner) {
    std::promise<void> entered;
    auto inside = entered.get_future();
    runner.postJob<int>(
        [this, &entered](const Log &, const FakeRunner::StatePtr &s) {
          entered.set_value();
          gate.wait();
          return FakeRunner::Done<int>{0, s, {}};
        },
        [](std::expected<int, std::exception_ptr>) {});
    inside.wait();
  }
  void release() { opened.set_value(); }

  std::promise<void> opened;
  std::shared_future<void> gate = opened.get_future().share();

  std::vector<std::string> historyNames(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto events = readLog(file, s.str());
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> names;
    for (const auto &e : events.value_or(std::vector<Event>{}))
      names.push_back(nameOf(e));
    return names;
  }

  // The history becomes a folder: every later append fails.
  void breakHistory() {
    fs::copy_file(path, path + ".aside");
    fs::remove(path);
    fs::create_directory(path);
  }

  std::string root;
  std::string path;
  Log log; // the runner's, shared
};

TEST_F(RunnerTest, ConcurrentJobsAreAppliedOnceInOneOrderAndPublishedOnce) {
  auto runner = start();
  auto watcher = runner->subscribeEvents();
  constexpr int threads = 8, each = 40;
  std::vector<std::thread> submitters;
  std::atomic<int> wrongAnswers = 0;
  for (int t = 0; t < threads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string name = "job-" + std::to_string(t) + "-" + std::to_string(i);
        auto outcome = run(*runner, {name});
        // Its own event only, and a state that already holds it last.
        if (outcome.events.size() != 1 || nameOf(outcome.events[0]) != name ||
            outcome.state->applied.back() != name)
          ++wrongAnswers;
      }
    });
  for (auto &s : submitters)
    s.join();
  EXPECT_EQ(wrongAnswers, 0);

  const auto applied = runner->readState()->applied;
  ASSERT_EQ(applied.size(), std::size_t{threads * each});
  EXPECT_EQ(std::set<std::string>(applied.begin(), applied.end()).size(), applied.size());
  std::vector<std::string> published;
  while (auto event = watcher.tryNext())
    published.push_back(nameOf(*event));
  EXPECT_EQ(published, applied);
  EXPECT_EQ(historyNames(path), applied);
  // Each thread's jobs ran in the order that thread submitted them.
  for (int t = 0; t < threads; ++t) {
    int last = -1;
    for (const auto &name : applied)
      if (name.starts_with("job-" + std::to_string(t) + "-")) {
        const int i = std::stoi(name.substr(name.rfind('-') + 1));
        EXPECT_GT(i, last);
        last = i;
      }
  }
}

// Jobs waiting together run one after another and go out in one append: none is answered
// before the last of them has run, and each answer finds its own line in the file.
TEST_F(RunnerTest, JobsQueuedTogetherAreWrittenInOneAppendThenAnswered) {
  auto runner = start();
  (void)run(*runner, {"first"});
  holdWorker(*runner);
  constexpr int jobs = 20;
  std::atomic<int> answered = 0, answeredWhileRunning = 0, foundOnDisk = 0;
  std::vector<std::string> names;
  for (int i = 0; i < jobs; ++i) {
    names.push_back("job-" + std::to_string(i));
    auto work = applyCommand(fakeStepper(), runner->configPath(), FakeCommand{names.back()});
    runner->postJob<CommandOutcome<FakeState>>(
        [&, work](const Log &log, const FakeRunner::StatePtr &state) {
          answeredWhileRunning += answered.load();
          return work(log, state);
        },
        [&, name = names.back()](std::expected<CommandOutcome<FakeState>, std::exception_ptr> r) {
          const auto onDisk = historyNames(path);
          if (r && std::ranges::find(onDisk, name) != onDisk.end())
            ++foundOnDisk;
          ++answered;
        },
        Batching::Batched);
  }
  release();
  (void)run(*runner, {"last"}); // queued behind them all
  EXPECT_EQ(answered, jobs);
  EXPECT_EQ(answeredWhileRunning, 0);
  EXPECT_EQ(foundOnDisk, jobs);
  std::vector<std::string> expected{"first"};
  expected.insert(expected.end(), names.begin(), names.end());
  expected.push_back("last");
  EXPECT_EQ(historyNames(path), expected);
  EXPECT_EQ(runner->readState()->applied, expected);
}

// How a group append fails: the file may grow by a few bytes only, so the append breaks off
// part way, or memory runs out as the lines are staged. And how its jobs came: queued behind
// the worker, or worked out ahead and staged directly, behind a direct write under way.
struct AppendFault {
  const char *name;
  bool outOfMemory;
  bool direct;
};

void PrintTo(const AppendFault &fault, std::ostream *os) { *os << fault.name; }

class FailedAppend : public RunnerTest, public ::testing::WithParamInterface<AppendFault> {};

// One failed append fails every job in it alike, leaves the file at its last whole line, and
// the state at that of the last job answered; whoever wrote lets go, and the next append goes
// on.
TEST_P(FailedAppend, RefusesEveryJobInItAndUndoesIt) {
  const AppendFault fault = GetParam();
  auto runner = start();
  (void)run(*runner, {"kept"});
  const auto fileSize = [&] { return fs::file_size(path); };
  auto watcher = runner->subscribeEvents();
  std::vector<std::string> written{"kept"};

  std::atomic<bool> failing = false;
  std::promise<void> writing;
  std::thread heldWriter;
  setStagingHook(log, [&, first = true]() mutable {
    if (fault.direct && std::exchange(first, false)) {
      writing.set_value();
      gate.wait();
      return;
    }
    if (failing && fault.outOfMemory)
      throw std::bad_alloc();
  });
  const auto basis = runner->readState();
  const auto ahead = [&](const std::string &name) -> FakeRunner::Ahead<CommandOutcome<FakeState>> {
    std::vector<Event> events{ConfigWritten{utcTime(2026, 1, 1, 0, 0, 2), name}};
    return {basis, {events, basis}, events};
  };
  if (fault.direct) {
    // The first job's direct write holds on while the others are staged behind it.
    heldWriter = std::thread([&] {
      runner->postAhead<CommandOutcome<FakeState>>(
          ahead("held"), applyCommand(fakeStepper(), runner->configPath(), FakeCommand{"held"}),
          [](auto) {});
    });
    writing.get_future().wait();
    written.push_back("held");
  } else {
    holdWorker(*runner);
  }
  // Each answer is kept while its failure is read, so the failure is released after the
  // reading, wherever the last reference goes.
  std::vector<std::shared_future<CommandOutcome<FakeState>>> answers;
  for (int i = 0; i < 5; ++i) {
    auto slot = std::make_shared<std::promise<CommandOutcome<FakeState>>>();
    answers.push_back(slot->get_future().share());
    const std::string name = "lost-" + std::to_string(i);
    auto work = applyCommand(fakeStepper(), runner->configPath(), FakeCommand{name});
    auto answer = [slot](std::expected<CommandOutcome<FakeState>, std::exception_ptr> r) {
      if (r)
        slot->set_value(std::move(*r));
      else
        slot->set_exception(r.error());
    };
    if (fault.direct)
      runner->postAhead<CommandOutcome<FakeState>>(ahead(name), std::move(work), answer);
    else
      runner->postJob<CommandOutcome<FakeState>>(std::move(work), answer, Batching::Batched);
  }
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  if (!fault.outOfMemory) {
    rlimit small = old;
    // Room for the held job's line and a few bytes more.
    small.rlim_cur =
        fileSize() + (fault.direct ? encodeLines(ahead("held").events).size() : 0) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  failing = true;
  release();
  std::vector<std::string> refusals;
  for (auto &answer : answers) {
    try {
      (void)answer.get();
    } catch (const CannotRecord &refused) {
      refusals.push_back(refused.description());
    } catch (const std::bad_alloc &) {
      refusals.push_back("out of memory");
    }
  }
  if (heldWriter.joinable())
    heldWriter.join();
  failing = false;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_EQ(refusals.size(), 5u);
  if (fault.outOfMemory)
    EXPECT_EQ(refusals[0], "out of memory");
  else
    EXPECT_NE(refusals[0].find(path), std::string::npos) << refusals[0];
  EXPECT_EQ(std::set<std::string>(refusals.begin(), refusals.end()).size(), 1u);
  EXPECT_EQ(historyNames(path), written);
  EXPECT_EQ(runner->readState()->applied, std::vector<std::string>{"kept"});
  std::vector<std::string> published;
  while (const SharedEvent event = watcher.tryNext())
    published.push_back(nameOf(*event));
  EXPECT_EQ(published, std::vector<std::string>(written.begin() + 1, written.end()));
  EXPECT_EQ(run(*runner, {"after"}).state->applied, (std::vector<std::string>{"kept", "after"}));
  written.push_back("after");
  EXPECT_EQ(historyNames(path), written);
}

INSTANTIATE_TEST_SUITE_P(RunnerTest, FailedAppend,
                         ::testing::Values(AppendFault{"FileSizeLimitQueued", false, false},
                                           AppendFault{"OutOfMemoryQueued", true, false},
                                           AppendFault{"FileSizeLimitStagedDirectly", false, true},
                                           AppendFault{"OutOfMemoryStagedDirectly", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A job whose lines are written is answered as recorded when a subscriber cannot be told of its
// events for lack of memory: that subscriber loses them, the others are told, whether the job
// took its turn in the queue or was staged directly.
class UntoldSubscriber : public RunnerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UntoldSubscriber, LosesTheEventsAndTheJobIsAnsweredAsRecorded) {
  const bool direct = GetParam();
  auto runner = start();
  const Origin lost = *parseOrigin("https://lost.test");
  auto untold = runner->subscribeEvents(EventFilter::site(lost));
  auto told = runner->subscribeEvents(EventFilter::site(*parseOrigin("https://told.test")));
  runner->setTellingHook([&](const EventFilter &filter) {
    if (filter.key == lost.text())
      throw std::bad_alloc();
  });
  CommandOutcome<FakeState> outcome;
  if (direct) {
    const auto basis = runner->readState();
    std::vector<Event> events{ConfigWritten{utcTime(2026, 1, 1, 0, 0, 2), "one"}};
    std::promise<CommandOutcome<FakeState>> slot;
    runner->postAhead<CommandOutcome<FakeState>>(
        {basis, {events, basis}, events},
        applyCommand(fakeStepper(), runner->configPath(), FakeCommand{"one"}),
        [&slot](std::expected<CommandOutcome<FakeState>, std::exception_ptr> r) {
          if (r)
            slot.set_value(std::move(*r));
          else
            slot.set_exception(r.error());
        });
    ASSERT_NO_THROW(outcome = slot.get_future().get());
  } else {
    ASSERT_NO_THROW(outcome = run(*runner, {"one"}));
  }
  ASSERT_EQ(outcome.events.size(), 1u);
  EXPECT_EQ(nameOf(outcome.events[0]), "one");
  EXPECT_EQ(historyNames(path), std::vector<std::string>{"one"});
  const SharedEvent seen = told.tryNext();
  ASSERT_TRUE(seen);
  EXPECT_EQ(nameOf(*seen), "one");
  EXPECT_EQ(untold.tryNext(), nullptr);
  runner->setTellingHook({});
  (void)run(*runner, {"two"});
  const SharedEvent later = untold.tryNext();
  ASSERT_TRUE(later);
  EXPECT_EQ(nameOf(*later), "two");
}

INSTANTIATE_TEST_SUITE_P(RunnerTest, UntoldSubscriber, ::testing::Values(false, true),
                         [](const auto &info) {
                           return std::string(info.param ? "StagedDirectly" : "Queued");
                         });

TEST_F(RunnerTest, ASubscriberSeesOnlyWhatIsPublishedAfterItJoins) {
  auto runner = start();
  auto early = runner->subscribeEvents();
  (void)run(*runner, {"first"});
  std::atomic<int> wakes = 0;
  auto late = runner->subscribeEvents([&] { ++wakes; });
  (void)run(*runner, {"nothing"}); // no event: nobody wakes
  EXPECT_EQ(wakes, 0);
  (void)run(*runner, {"second"});
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(nameOf(*early.next()), "first");
  EXPECT_EQ(nameOf(*early.next()), "second");
  EXPECT_EQ(nameOf(*late.next()), "second");
  EXPECT_EQ(late.tryNext(), nullptr);
  EXPECT_EQ(late.nextUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            nullptr);
}

// A job worked out ahead stands only on the state it was worked out from, as that state is when
// its turn comes: then its lines and answer are given as they are and its work never runs;
// after a change of state in between, its work runs instead. A failed append refuses it as any
// job.
TEST_F(RunnerTest, AJobWorkedOutAheadStandsOnlyOnTheStateItWasWorkedFrom) {
  auto runner = start();
  std::vector<std::string> ran;
  std::mutex ranMutex;
  // The work run in the job's turn: one event named after the job, and the state left alone.
  const auto work = [&](std::string name) -> FakeRunner::Work<std::string> {
    return [&, name](const Log &log, const FakeRunner::StatePtr &state) {
      {
        const std::lock_guard lock(ranMutex);
        ran.push_back(name);
      }
      std::vector<Event> events{ConfigWritten{utcTime(2026, 1, 1, 0, 0, 1), "ran-" + name}};
      recordEvents(log, events);
      return FakeRunner::Done<std::string>{"ran " + name, state, events};
    };
  };
  const auto ahead = [&](std::string name, FakeRunner::StatePtr basis) {
    return FakeRunner::Ahead<std::string>{
        std::move(basis),
        "ahead " + name,
        {ConfigWritten{utcTime(2026, 1, 1, 0, 0, 2), "ahead-" + name}}};
  };
  std::map<std::string, std::string> answers;
  std::mutex answersMutex;
  const auto answerOf = [&](std::string name) {
    return [&, name](std::expected<std::string, std::exception_ptr> r) {
      const std::lock_guard lock(answersMutex);
      answers[name] = r ? *r : "failed";
    };
  };

  (void)run(*runner, {"first"});
  const auto basis = runner->readState();
  // Queued together behind a held worker: the second is worked out from the state before the
  // change queued ahead of it.
  holdWorker(*runner);
  runner->postAhead<std::string>(ahead("a", basis), work("a"), answerOf("a"));
  runner->postJob<CommandOutcome<FakeState>>(
      applyCommand(fakeStepper(), runner->configPath(), FakeCommand{"other"}), [](auto) {},
      Batching::Batched);
  runner->postAhead<std::string>(ahead("b", basis), work("b"), answerOf("b"));
  release();
  (void)run(*runner, {"last"});
  EXPECT_EQ(answers, (std::map<std::string, std::string>{{"a", "ahead a"}, {"b", "ran b"}}));
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  EXPECT_EQ(historyNames(path),
            (std::vector<std::string>{"first", "ahead-a", "other", "ran-b", "last"}));

  // A job that changes nothing keeps the very state, so what is worked out from it stays good.
  const auto now = runner->readState();
  auto kept = run(*runner, {"nothing"});
  EXPECT_EQ(kept.state, now);
  EXPECT_EQ(runner->readState(), now);
  runner->postAhead<std::string>(ahead("c", now), work("c"), answerOf("c"));
  (void)run(*runner, {"nothing"});
  EXPECT_EQ(answers["c"], "ahead c");

  breakHistory();
  runner->postAhead<std::string>(ahead("d", runner->readState()), work("d"), answerOf("d"));
  EXPECT_THROW((void)run(*runner, {"nothing-more"}), CannotRecord);
  EXPECT_EQ(answers["d"], "failed");
  EXPECT_EQ(runner->readState(), now);
}

// A job with a large line queued behind others: they are written and answered before its
// append, which they would otherwise wait for; the ones behind it follow it, in order. The large
// line, a question's, is written from the text its event holds, through the queue and directly.
TEST_F(RunnerTest, JobsBeforeALargeLineAreAnsweredBeforeItIsWritten) {
  auto runner = start();
  (void)run(*runner, {"first"});
  const std::string large(std::size_t{2} << 20, 'L');
  std::mutex mutex;
  std::map<std::string, bool> largeOnDisk; // when each was answered
  const auto eventOf = [](const std::string &name) -> Event {
    const UtcTime at = utcTime(2026, 1, 1, 0, 0, 2);
    if (name.size() <= 64)
      return ConfigWritten{at, name};
    return RequestJudged{
        at, *parseOrigin("https://a.test"), BackendLabel{"local"}, Ruling::Allowed,
        Screening{
            Ref{"r"}, ScopeName{"strict"}, std::nullopt, {Turn{Speaker::UserSpeaker, name}}, {}}};
  };
  ASSERT_EQ(encodeLinesBorrowing({eventOf(large)}).borrowed.size(), 1u);
  const auto post = [&](const std::string &name) {
    runner->postAhead<std::string>(
        {runner->readState(), "ahead", {eventOf(name)}},
        [](const Log &, const FakeRunner::StatePtr &state) {
          return FakeRunner::Done<std::string>{"ran", state, {}};
        },
        [&, name](std::expected<std::string, std::exception_ptr> r) {
          std::ifstream in(path, std::ios::binary);
          const std::string onDisk(std::istreambuf_iterator<char>(in), {});
          const std::lock_guard lock(mutex);
          EXPECT_TRUE(r.has_value()) << name;
          largeOnDisk[name.size() > 64 ? "large" : name] = onDisk.find(large) != std::string::npos;
        });
  };
  holdWorker(*runner);
  post("small-1");
  post("small-2");
  post(large);
  post("small-3");
  release();
  (void)run(*runner, {"last"});
  EXPECT_EQ(largeOnDisk,
            (std::map<std::string, bool>{
                {"small-1", false}, {"small-2", false}, {"large", true}, {"small-3", true}}));
  EXPECT_EQ(historyNames(path),
            (std::vector<std::string>{"first", "small-1", "small-2", large, "small-3", "last"}));

  // With nobody draining, written by the thread that posted it.
  post(large);
  (void)run(*runner, {"after"});
  EXPECT_EQ(historyNames(path), (std::vector<std::string>{"first", "small-1", "small-2", large,
                                                          "small-3", "last", large, "after"}));
}

// Jobs worked out ahead, from several threads at once and with changes of state among them:
// each is answered once, after its line is in the file, on the loop of the thread that posted
// it when that thread runs one; the file, the state and the published events agree on one
// order, and each thread's jobs keep theirs.
TEST_F(RunnerTest, JobsWorkedOutAheadFromManyThreadsAreWrittenFirstAndKeepOneOrder) {
  auto runner = start();
  auto watcher = runner->subscribeEvents();
  constexpr int threads = 6, each = 40;
  std::mutex mutex;
  std::condition_variable allAnswered;
  int answered = 0, notOnDisk = 0, offTheLoop = 0, failed = 0;
  const auto post = [&](const std::string &name, std::optional<std::thread::id> loop) {
    const auto basis = runner->readState();
    runner->postAhead<std::string>(
        {basis, "ahead", {ConfigWritten{utcTime(2026, 1, 1, 0, 0, 2), name}}},
        [name](const Log &log, const FakeRunner::StatePtr &state) {
          std::vector<Event> events{ConfigWritten{utcTime(2026, 1, 1, 0, 0, 1), name}};
          recordEvents(log, events);
          return FakeRunner::Done<std::string>{"ran", state, events};
        },
        [&, name, loop](std::expected<std::string, std::exception_ptr> r) {
          // Other jobs' lines may be on their way: the bytes are searched, not decoded.
          std::ifstream in(path, std::ios::binary);
          const std::string onDisk(std::istreambuf_iterator<char>(in), {});
          const std::lock_guard lock(mutex);
          failed += r ? 0 : 1;
          notOnDisk += onDisk.find('"' + name + '"') == std::string::npos ? 1 : 0;
          offTheLoop += loop && *loop != std::this_thread::get_id() ? 1 : 0;
          if (++answered == threads * each)
            allAnswered.notify_all();
        });
  };
  // The first thread runs an event loop and posts from it; the second changes the state now
  // and then, so that some jobs' basis is gone by their turn.
  boost::asio::io_context ioc;
  std::thread loop([&] {
    const HomeLoop home(ioc.get_executor());
    auto guard = boost::asio::make_work_guard(ioc);
    ioc.run();
  });
  for (int i = 0; i < each; ++i)
    boost::asio::post(ioc, [&, i] { post("loop-" + std::to_string(i), loop.get_id()); });
  std::vector<std::thread> submitters;
  for (int t = 1; t < threads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        if (t == 1 && i % 8 == 0)
          (void)run(*runner, {"step-" + std::to_string(i)});
        post("t" + std::to_string(t) + "-" + std::to_string(i), std::nullopt);
      }
    });
  for (auto &s : submitters)
    s.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(allAnswered.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return answered == threads * each; }));
  }
  ioc.stop();
  loop.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(notOnDisk, 0);
  EXPECT_EQ(offTheLoop, 0);

  const auto names = historyNames(path);
  EXPECT_EQ(names.size(), std::size_t{threads * each + each / 8});
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  std::vector<std::string> published;
  while (auto event = watcher.tryNext())
    published.push_back(nameOf(*event));
  EXPECT_EQ(published, names);
  std::vector<std::string> steps;
  for (const auto &name : names)
    if (name.starts_with("step-"))
      steps.push_back(name);
  EXPECT_EQ(runner->readState()->applied, steps);
  for (const std::string prefix : {"loop-", "t1-", "t3-"}) {
    int last = -1;
    for (const auto &name : names)
      if (name.starts_with(prefix)) {
        const int i = std::stoi(name.substr(prefix.size()));
        EXPECT_GT(i, last) << name;
        last = i;
      }
  }
}

// What may be worked out ahead: a command whose events change no state, from a state with no
// configuration due to be written.
TEST(DecideAhead, OnlyWhatChangesNoState) {
  auto stepper = fakeStepper();
  stepper.leavesState = [](const Event &e) { return nameOf(e).starts_with("same"); };
  const auto clean = std::make_shared<const FakeState>(FakeState{{"x"}, false});
  const auto dirty = std::make_shared<const FakeState>(FakeState{{"x"}, true});
  const auto sameAhead = decideAhead(stepper, FakeCommand{"same-1"}, clean);
  ASSERT_TRUE(sameAhead.has_value());
  EXPECT_EQ(sameAhead->state, clean);
  ASSERT_EQ(sameAhead->events.size(), 1u);
  EXPECT_EQ(nameOf(sameAhead->events[0]), "same-1");
  EXPECT_TRUE(decideAhead(stepper, FakeCommand{"nothing"}, clean).has_value());
  EXPECT_FALSE(decideAhead(stepper, FakeCommand{"other"}, clean).has_value());
  EXPECT_FALSE(decideAhead(stepper, FakeCommand{"same-2"}, dirty).has_value());
  stepper.leavesState = nullptr;
  EXPECT_FALSE(decideAhead(stepper, FakeCommand{"nothing"}, clean).has_value());
}

TEST_F(RunnerTest, AFailingWorkChangesNothingAndReachesItsSubmitter) {
  auto runner = start();
  (void)run(*runner, {"before"});
  auto watcher = runner->subscribeEvents();
  auto before = runner->readState();
  EXPECT_THROW(runner->submitJob<int>(
                   [](const Log &, const FakeRunner::StatePtr &) -> FakeRunner::Done<int> {
                     throw std::runtime_error("broken work");
                   }),
               std::runtime_error);
  EXPECT_EQ(runner->readState(), before);
  EXPECT_EQ(watcher.tryNext(), nullptr);
  // The next job starts from the state before the failed one.
  EXPECT_EQ(run(*runner, {"after"}).state->applied, (std::vector<std::string>{"before", "after"}));
}

TEST_F(RunnerTest, AFailedAppendRaisesCannotRecordAndDoesNothingElse) {
  auto runner = start();
  (void)run(*runner, {"kept"});
  auto watcher = runner->subscribeEvents();
  breakHistory();
  std::vector<std::string> writes;
  try {
    (void)run(*runner, {"change-lost"}, &writes);
    FAIL() << "no CannotRecord";
  } catch (const CannotRecord &failure) {
    EXPECT_NE(failure.description().find(path), std::string::npos) << failure.description();
  }
  EXPECT_TRUE(writes.empty()); // no configuration check, no write
  EXPECT_EQ(runner->readState()->applied, std::vector<std::string>{"kept"});
  EXPECT_EQ(watcher.tryNext(), nullptr);
}

TEST_F(RunnerTest, ADueConfigurationIsWrittenOnceAndItsOutcomeRecorded) {
  auto runner = start();
  std::vector<std::string> writes;
  auto outcome = run(*runner, {"change-1"}, &writes);
  EXPECT_EQ(writes, std::vector<std::string>{"cfg={}\n"});
  ASSERT_EQ(outcome.events.size(), 2u);
  EXPECT_EQ(nameOf(outcome.events[1]), "wrote");
  EXPECT_EQ(historyNames(path), (std::vector<std::string>{"change-1", "wrote"}));
  // Nothing due afterwards: no write.
  (void)run(*runner, {"other"}, &writes);
  EXPECT_EQ(writes.size(), 1u);
}

// A change that cannot be saved is not made: only the failure is recorded and folded.
TEST_F(RunnerTest, AChangeThatCannotBeSavedIsNotMade) {
  auto runner = start("unwritable");
  auto outcome = run(*runner, {"change-1"});
  const std::vector<std::string> failed{"failed:cfg: open: permission denied"};
  ASSERT_EQ(outcome.events.size(), 1u);
  EXPECT_EQ(nameOf(outcome.events[0]), failed[0]);
  EXPECT_EQ(historyNames(path), failed);
  EXPECT_EQ(runner->readState()->applied, failed);
}

TEST_F(RunnerTest, AFailedSecondAppendKeepsTheFirstButNotTheState) {
  auto runner = start();
  auto watcher = runner->subscribeEvents();
  EXPECT_THROW((void)run(*runner, {"change-1"}, nullptr, [&] { breakHistory(); }), CannotRecord);
  EXPECT_EQ(historyNames(path + ".aside"), std::vector<std::string>{"change-1"});
  EXPECT_TRUE(runner->readState()->applied.empty());
  EXPECT_EQ(watcher.tryNext(), nullptr);
}

TEST_F(RunnerTest, ReadStateDuringAJobSeesTheStateBeforeIt) {
  auto runner = start();
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::thread submitter([&] {
    (void)runner->submitJob<int>([&](const Log &, const FakeRunner::StatePtr &) {
      entered.set_value();
      releaseFuture.wait();
      return FakeRunner::Done<int>{1, std::make_shared<const FakeState>(FakeState{{"new"}}), {}};
    });
  });
  entered.get_future().wait();
  EXPECT_TRUE(runner->readState()->applied.empty());
  release.set_value();
  submitter.join();
  EXPECT_EQ(runner->readState()->applied, std::vector<std::string>{"new"});
}

TEST_F(RunnerTest, StopAnswersQueuedJobsFirstThenReleasesTheLock) {
  auto runner = start();
  std::vector<std::future<int>> answers;
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 5; ++i) {
    auto slot = std::make_shared<std::promise<int>>();
    answers.push_back(slot->get_future());
    runner->postJob<int>(
        [gate, i](const Log &, const FakeRunner::StatePtr &s) {
          gate.wait();
          return FakeRunner::Done<int>{i, s, {}};
        },
        [slot](std::expected<int, std::exception_ptr> r) { slot->set_value(r.value_or(-1)); });
  }
  std::thread stopper([&] { runner->stop(); });
  release.set_value();
  stopper.join();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(answers[i].get(), i);
  EXPECT_THROW(run(*runner, {"late"}), RunnerStopped);
  EXPECT_TRUE(openLog(path).has_value()); // the lock is free again
}

TEST_F(RunnerTest, HistoryIsReadByAJobAndDecodedOutside) {
  auto runner = start();
  (void)run(*runner, {"one"});
  { std::ofstream(path, std::ios::app) << "{\"unfinished"; }
  auto events = readHistoryOnRunner(*runner);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 1u);
  { std::ofstream(path, std::ios::app) << "\nnot json\n"; }
  events = readHistoryOnRunner(*runner);
  ASSERT_FALSE(events.has_value());
  EXPECT_TRUE(events.error().starts_with(path + ", line 2: ")) << events.error();
  fs::remove(path);
  EXPECT_THROW((void)readHistoryOnRunner(*runner), IoError);
}

TEST_F(RunnerTest, CompactionRewritesOnlyWhenSomethingChanged) {
  auto runner = start();
  for (auto name : {"keep-1", "drop-1", "keep-2"})
    (void)run(*runner, {name});
  auto watcher = runner->subscribeEvents();
  // Drops what is named so; the survey only counts.
  auto surveyed = std::make_shared<int>(0);
  auto rules = [surveyed](const FakeState &) {
    return CompactionPass{[surveyed](const Event &) { ++*surveyed; },
                          [](const Event &e) -> std::optional<Event> {
                            if (nameOf(e).starts_with("drop"))
                              return std::nullopt;
                            return e;
                          }};
  };
  auto fold = [](FakeState &s, const Event &e, LineOffset) {
    s.applied.push_back("replayed:" + nameOf(e));
  };
  auto counts = compactOnRunner<FakeState>(*runner, rules, FakeState{}, fold);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (CompactionCounts{3, 2}));
  EXPECT_EQ(*surveyed, 3);
  EXPECT_EQ(historyNames(path), (std::vector<std::string>{"keep-1", "keep-2"}));
  EXPECT_EQ(runner->readState()->applied,
            (std::vector<std::string>{"replayed:keep-1", "replayed:keep-2"}));
  EXPECT_EQ(watcher.tryNext(), nullptr);
  // The next append goes to the rewritten file, not the one it replaced.
  (void)run(*runner, {"keep-3"});
  EXPECT_EQ(historyNames(path), (std::vector<std::string>{"keep-1", "keep-2", "keep-3"}));
  (void)watcher.tryNext();

  // Nothing due: the file is not touched.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  counts = compactOnRunner<FakeState>(*runner, rules, FakeState{}, fold);
  EXPECT_EQ(*counts, (CompactionCounts{3, 3}));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A bad line answers its problem.
  { std::ofstream(path, std::ios::app) << "oops\n"; }
  counts = compactOnRunner<FakeState>(*runner, rules, FakeState{}, fold);
  ASSERT_FALSE(counts.has_value());
  EXPECT_TRUE(counts.error().starts_with(path + ", line 4: ")) << counts.error();

  // Rules that can change nothing: a caller that needs only a change told reads nothing; one
  // that needs the counts reads every line all the same.
  auto none = [surveyed](const FakeState &) {
    return CompactionPass{[surveyed](const Event &) { ++*surveyed; },
                          [](const Event &e) -> std::optional<Event> { return e; },
                          [] { return false; }, [] { return false; }};
  };
  *surveyed = 0;
  counts = compactOnRunner<FakeState>(*runner, none, FakeState{}, fold, {},
                                      CompactionCounting::WhenChanged);
  EXPECT_EQ(*counts, (CompactionCounts{0, 0}));
  EXPECT_EQ(*surveyed, 0);
  counts = compactOnRunner<FakeState>(*runner, none, FakeState{}, fold);
  ASSERT_FALSE(counts.has_value());
  EXPECT_TRUE(counts.error().starts_with(path + ", line 4: ")) << counts.error();
}

} // namespace
} // namespace gateway
