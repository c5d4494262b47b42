#include "Support/PerThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace llm {
namespace {

std::atomic<int> made = 0, destroyed = 0;

struct Counted {
  Counted() { ++made; }
  ~Counted() { ++destroyed; }
  int uses = 0;
};

// Each thread has its own value, made on its first use and kept for the next, and destroyed as
// the thread ends.
TEST(PerThread, EachThreadHasItsOwnValueUntilItEnds) {
  made = 0;
  destroyed = 0;
  const auto use = [] {
    Counted *first = PerThread<Counted>::get();
    ASSERT_NE(first, nullptr);
    ++first->uses;
    Counted *again = PerThread<Counted>::get();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->uses, 1);
  };
  std::thread(use).join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(destroyed, 1);
  std::thread a(use), b(use);
  a.join();
  b.join();
  EXPECT_EQ(made, 3);
  EXPECT_EQ(destroyed, 3);
}

} // namespace
} // namespace llm
