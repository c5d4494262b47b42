#include "Gateway/FairWorkers.hpp"
#include "Support/Memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace gateway {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 30s; // only a broken pool waits this long

// Tasks that hold their threads until let go; those still held are let go as this goes, so a
// failed test does not leave the pool's destructor waiting.
class Gates {
public:
  explicit Gates(std::size_t count) : gates_(count) {
    for (auto &gate : gates_)
      opened_.push_back(gate.get_future().share());
  }
  ~Gates() {
    for (std::size_t i = 0; i < gates_.size(); ++i)
      open(i);
  }

  std::function<void()> held(std::size_t i, std::latch &started) {
    return [&started, opened = opened_[i]] {
      started.count_down();
      opened.wait_for(patience);
    };
  }

  void open(std::size_t i) {
    if (opened_[i].wait_for(0s) != std::future_status::ready)
      gates_[i].set_value();
  }

private:
  std::vector<std::promise<void>> gates_;
  std::vector<std::shared_future<void>> opened_;
};

// The names of the tasks in the order they ran.
class Seen {
public:
  explicit Seen(std::size_t expected) : expected_(expected) {}

  std::function<void()> task(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex_);
      names_.push_back(name);
      if (names_.size() == expected_)
        all_.set_value();
    };
  }

  std::vector<std::string> wait() {
    EXPECT_EQ(all_.get_future().wait_for(patience), std::future_status::ready);
    std::lock_guard lock(mutex_);
    return names_;
  }

private:
  std::mutex mutex_;
  std::size_t expected_;
  std::vector<std::string> names_;
  std::promise<void> all_;
};

TEST(FairWorkers, AKeyHoldingEveryThreadLetsAnotherKeysTaskStartNextWhenOneFrees) {
  constexpr std::size_t threads = 3;
  Seen seen(6);
  std::latch started(threads);
  FairWorkers pool(threads);
  Gates gates(threads);
  for (std::size_t i = 0; i < threads; ++i)
    pool.post("busy", gates.held(i, started));
  started.wait();

  for (int i = 0; i < 5; ++i)
    pool.post("busy", seen.task("busy"));
  pool.post("other", seen.task("other"));
  gates.open(0);

  EXPECT_EQ(seen.wait(),
            (std::vector<std::string>{"other", "busy", "busy", "busy", "busy", "busy"}));
}

// With room beyond its bound, a key that has nothing running starts its first task at once on a
// further thread, however long the tasks that hold the bound last; its second, and every task
// once the room is full, waits its fair turn.
TEST(FairWorkers, AKeyWithNothingRunningStartsBeyondTheBoundUpToTheRoom) {
  constexpr std::size_t bound = 2;
  FairWorkers pool(bound, FairWorkers::Start::WhenNeeded, 4);
  Gates gates(4);
  std::latch busy(bound);
  for (std::size_t i = 0; i < bound; ++i)
    pool.post("busy", gates.held(i, busy));
  busy.wait();
  Seen seen(3);
  pool.post("busy", seen.task("busy"));
  std::latch others(2);
  pool.post("b", gates.held(2, others));
  pool.post("c", gates.held(3, others));
  others.wait(); // started beyond the bound while "busy" holds it
  pool.post("b", seen.task("b"));
  pool.post("d", seen.task("d")); // the room is full
  EXPECT_EQ(pool.threads(), 4u);

  // "c" frees its thread: four run no more, and only a key with none running may go beyond the
  // bound: "d"; then "b" frees, and its own next comes before "busy", which holds two.
  gates.open(3);
  std::this_thread::sleep_for(100ms);
  gates.open(2);
  std::this_thread::sleep_for(100ms);
  gates.open(0);
  EXPECT_EQ(seen.wait(), (std::vector<std::string>{"d", "b", "busy"}));
}

TEST(FairWorkers, KeysWithNoneRunningTakeTurnsByHowLongTheirOldestTaskWaited) {
  // One thread: a key's tasks in the order posted, and keys neither by name nor in rounds.
  Seen seen(5);
  std::latch started(1);
  FairWorkers pool(1);
  Gates gates(1);
  pool.post("x", gates.held(0, started));
  started.wait();

  for (const char *name : {"b1", "a1", "b2", "c1", "a2"})
    pool.post(std::string(1, name[0]), seen.task(name));
  gates.open(0);

  EXPECT_EQ(seen.wait(), (std::vector<std::string>{"b1", "a1", "b2", "c1", "a2"}));
}

TEST(FairWorkers, ATaskThatThrowsIsReportedAndTheThreadGoesOn) {
  FairWorkers pool(1);
  std::promise<void> after;
  ::testing::internal::CaptureStderr();
  pool.post("a", [] { throw std::runtime_error("no room"); });
  pool.post("a", [] { throw 7; });
  pool.post("a", [&after] { after.set_value(); });
  const auto status = after.get_future().wait_for(patience);
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, std::future_status::ready);
  EXPECT_EQ(errors, "A worker's task failed: no room\n"
                    "A worker's task failed: an exception of no standard type\n");
}

TEST(FairWorkers, DestroyingThePoolRunsNothingQueuedAndReturnsOnceTheRunningTasksEnd) {
  constexpr std::size_t threads = 2;
  auto pool = std::make_unique<FairWorkers>(threads);
  FairWorkers *workers = pool.get();
  std::latch started(threads);
  std::atomic<std::size_t> sawStopping = 0;
  // Runs until the pool is stopping, which it learns as what it posts is dropped at once. It
  // posts nothing before every thread holds one: a thread still free would run what it posts,
  // which would pass for the stop.
  auto untilStopping = [&] {
    started.arrive_and_wait();
    for (auto end = std::chrono::steady_clock::now() + patience;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(1ms)) {
      auto probe = std::make_shared<int>();
      workers->post("probe", [probe] {});
      if (probe.use_count() == 1) {
        ++sawStopping;
        return;
      }
    }
  };
  for (std::size_t i = 0; i < threads; ++i)
    pool->post("busy", untilStopping);
  started.wait();
  std::atomic<int> ran = 0;
  auto queued = std::make_shared<int>();
  for (int i = 0; i < 5; ++i)
    pool->post("busy", [&ran, queued] { ++ran; });

  pool.reset();

  EXPECT_EQ(sawStopping, threads);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(queued.use_count(), 1) << "the queued tasks went with the pool";
}

// A pool that starts its threads as needed: one for each task that finds none free, up to the
// bound; the rest wait their turn, and one whose stop comes leaves its queue at once, its `left`
// run in its place (on the thread that asked the stop, or at its post when the stop came first),
// while a task already running goes on.
TEST(FairWorkers, TasksThatWaitLeaveTheirQueueWhenTheirStopComes) {
  constexpr std::size_t bound = 2;
  FairWorkers pool(bound, FairWorkers::Start::WhenNeeded);
  EXPECT_EQ(pool.threads(), 0u);
  std::latch started(bound);
  Gates gates(bound);
  std::stop_source first, second;
  std::vector<std::string> left;
  std::mutex leftMutex;
  const auto leaving = [&](std::string name) {
    return [&, name] {
      const std::lock_guard lock(leftMutex);
      left.push_back(name);
    };
  };
  pool.post("busy", gates.held(0, started), first.get_token(), leaving("running"));
  pool.post("busy", gates.held(1, started), second.get_token(), leaving("running"));
  started.wait();
  EXPECT_EQ(pool.threads(), bound);

  Seen seen(2);
  std::stop_source waiting, gone;
  gone.request_stop();
  pool.post("busy", seen.task("never"), waiting.get_token(), leaving("waiting"));
  pool.post("other", seen.task("never"), gone.get_token(), leaving("gone"));
  pool.post("other", seen.task("other"), std::stop_source().get_token(), leaving("kept"));
  first.request_stop(); // running: it goes on
  waiting.request_stop();
  {
    const std::lock_guard lock(leftMutex);
    EXPECT_EQ(left, (std::vector<std::string>{"gone", "waiting"}));
  }
  pool.post("busy", seen.task("busy"));
  gates.open(0);
  EXPECT_EQ(seen.wait(), (std::vector<std::string>{"other", "busy"}));
  EXPECT_EQ(pool.threads(), bound);
}

// Waits up to `patience` for the pool to stand with `count` threads.
bool standsWith(const FairWorkers &pool, std::size_t count) {
  for (auto end = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
    if (pool.threads() == count)
      return true;
  return pool.threads() == count;
}

// The threads started beyond the bound end once idle for a while, those within it stay; the pool
// starts more again when keys need them.
TEST(FairWorkers, ThreadsBeyondTheBoundEndWhenIdleAndThoseWithinStay) {
  constexpr std::size_t bound = 2;
  WorkerThreads how;
  how.idleLife = 50ms;
  FairWorkers pool(bound, FairWorkers::Start::WhenNeeded, 5, how);
  for (int round = 0; round < 2; ++round) {
    Gates gates(5);
    std::latch started(5);
    for (std::size_t i = 0; i < 5; ++i)
      pool.post("key" + std::to_string(i), gates.held(i, started));
    started.wait();
    EXPECT_EQ(pool.threads(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
      gates.open(i);
    EXPECT_TRUE(standsWith(pool, bound)) << pool.threads();
    std::this_thread::sleep_for(200ms); // several idle whiles more
    EXPECT_EQ(pool.threads(), bound);
  }
  Seen seen(1);
  pool.post("after", seen.task("after"));
  EXPECT_EQ(seen.wait(), std::vector<std::string>{"after"});
}

// A start that fails (the system's refusal, or no memory) fails the post of the task that needed
// the thread, and only that one: it is not queued, nothing of it runs, and the pool goes on.
// Once much memory was let go (on another thread), each thread of a pool that idles gives back
// what its allocator keeps, on itself, without a task to wake it.
std::mutex givenBackMutex;
std::set<std::thread::id> givenBackOn;

TEST(FairWorkers, IdleThreadsGiveBackOnceMuchWasLetGo) {
  {
    const std::lock_guard lock(givenBackMutex);
    givenBackOn.clear();
  }
  llm::setGiveBackMemory([] {
    const std::lock_guard lock(givenBackMutex);
    givenBackOn.insert(std::this_thread::get_id());
  });
  constexpr int threads = 3;
  FairWorkers pool(threads);
  // The pool's threads: each runs one of these while the others do.
  std::latch together(threads);
  std::mutex idsMutex;
  std::set<std::thread::id> ids;
  std::vector<std::future<void>> ran;
  for (int i = 0; i < threads; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    ran.push_back(done->get_future());
    pool.post("site" + std::to_string(i), [&, done] {
      {
        const std::lock_guard lock(idsMutex);
        ids.insert(std::this_thread::get_id());
      }
      together.arrive_and_wait();
      done->set_value();
    });
  }
  for (auto &r : ran)
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
  const auto givenBackByPool = [&] {
    const std::lock_guard lock(givenBackMutex);
    int n = 0;
    for (const auto &id : ids)
      n += givenBackOn.contains(id) ? 1 : 0;
    return n;
  };
  llm::noteMuchLetGo();
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       givenBackByPool() < threads && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(givenBackByPool(), threads);
  llm::setGiveBackMemory(nullptr);
}

TEST(FairWorkers, ATaskWhoseThreadCannotStartFailsAloneAndThePoolGoesOn) {
  std::atomic<int> refuse = 0; // starts still to refuse
  std::atomic<bool> withMemory = false;
  WorkerThreads how;
  how.starting = [&] {
    if (refuse > 0) {
      --refuse;
      if (withMemory)
        throw std::bad_alloc();
      throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    }
  };
  FairWorkers pool(1, FairWorkers::Start::WhenNeeded, 2, how);
  refuse = 1;
  auto never = std::make_shared<int>();
  EXPECT_THROW(pool.post("a", [never] {}), std::system_error);
  EXPECT_EQ(never.use_count(), 1) << "the task went back with the failure";
  EXPECT_EQ(pool.threads(), 0u);

  Gates gates(1);
  std::latch started(1);
  pool.post("a", gates.held(0, started));
  started.wait();
  // "b" has none running: it needs the thread beyond the bound, which cannot start; its stop's
  // `left` does not run either, as the post itself fails.
  refuse = 1;
  withMemory = true;
  bool left = false;
  std::stop_source stop;
  EXPECT_THROW(pool.post(
                   "b", [never] {}, stop.get_token(), [&left] { left = true; }),
               std::bad_alloc);
  stop.request_stop();
  EXPECT_FALSE(left);
  EXPECT_EQ(never.use_count(), 1);
  EXPECT_EQ(pool.threads(), 1u);

  // The pool's counts are as they were: "b" starts beyond the bound now, while "a" holds it.
  Seen b(1);
  pool.post("b", b.task("b"));
  EXPECT_EQ(b.wait(), std::vector<std::string>{"b"});
  EXPECT_EQ(pool.threads(), 2u);
  Seen a(1);
  pool.post("a", a.task("a"));
  gates.open(0);
  EXPECT_EQ(a.wait(), std::vector<std::string>{"a"});
}

} // namespace
} // namespace gateway
