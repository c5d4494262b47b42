#include "Support/SpareThreads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Tasks that each hold their thread until all have started, and say which thread ran them.
struct Gathering {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int ended = 0;
  bool release = false;
  std::set<std::thread::id> threads;

  std::function<void()> task() {
    return [this] {
      std::unique_lock hold(mutex);
      ++started;
      threads.insert(std::this_thread::get_id());
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
      ++ended;
      changed.notify_all();
    };
  }
  bool waitFor(int &count, int wanted) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 10s, [&] { return count >= wanted; });
  }
  void releaseAll() {
    const std::lock_guard hold(mutex);
    release = true;
    changed.notify_all();
  }
};

// Kept threads take the tasks while idle, more tasks than them get new threads at once, and a
// kept thread is idle again once its task is done; a task that throws harms nothing.
TEST(SpareThreads, KeptThreadsTakeTasksAndMoreGetThreadsOfTheirOwn) {
  EXPECT_TRUE(llm::takeThreadRoom());
  llm::keepSpareThreads(2);
  llm::keepSpareThreads(2); // kept already: nothing more starts
  ASSERT_EQ(llm::idleSpareThreads(), 2u);

  Gathering together;
  for (int i = 0; i < 4; ++i)
    llm::onSpareThread(together.task());
  ASSERT_TRUE(together.waitFor(together.started, 4)) << "the tasks did not all run at once";
  EXPECT_EQ(together.threads.size(), 4u);
  EXPECT_EQ(llm::idleSpareThreads(), 0u);
  together.releaseAll();
  ASSERT_TRUE(together.waitFor(together.ended, 4));
  llm::onSpareThread([] { throw std::runtime_error("its own outcome"); });
  for (int i = 0; i < 1000 && llm::idleSpareThreads() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(llm::idleSpareThreads(), 2u);
}

} // namespace
