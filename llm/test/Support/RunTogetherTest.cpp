/*
 * Checks that runTogether gives results in the order of its tasks, lets all tasks end even when
 * some throw, and then passes on the exception that comes first in task order.
 */
#include "Support/RunTogether.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace llm {
namespace {

TEST(RunTogether, ResultsInTaskOrderAndTheFirstExceptionAfterAllHaveEnded) {
  std::vector<std::function<int()>> tasks;
  for (int i = 0; i < 20; ++i)
    tasks.emplace_back([i] { return i * i; });
  const auto results = runTogether(tasks);
  ASSERT_EQ(results.size(), 20u);
  // Task 7 returns 7 * 7, so its result sits at its own index.
  EXPECT_EQ(results[7], 49);

  std::atomic<int> finished = 0;
  std::vector<std::function<int()>> failing{[&] {
                                              ++finished;
                                              return 1;
                                            },
                                            []() -> int { throw std::runtime_error("second"); },
                                            []() -> int { throw std::logic_error("third"); },
                                            [&] {
                                              ++finished;
                                              return 4;
                                            }};
  // Whichever task throws first in time, the second one's exception is expected. The third throws
  // a logic_error, which this handler does not catch, so the wrong choice would fail the test.
  try {
    (void)runTogether(failing);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "second");
  }
  // The first and the fourth task both count, so the fourth was not skipped because of the
  // failures before it.
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(runTogether(std::vector<std::function<int()>>{}).empty());
}

} // namespace
} // namespace llm
