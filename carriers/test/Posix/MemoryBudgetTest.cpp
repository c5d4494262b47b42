#include "Posix/MemoryBudget.hpp"
#include "Http/HeldBody.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>

namespace {

using namespace llm;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// What an answer held has taken counts for the next cost, and what it will still take too: in
// 200 MiB with 30 MiB used, an answer of 40 MiB holds twice itself to its step's end, and a cost
// of 60 MiB that fits alone no longer fits beside it; once it is let go, it fits again. An answer
// that outgrows the room fails with std::bad_alloc, what it held given back.
TEST(MemoryBudget, AnAnswerHeldCountsForTheNextCost) {
  std::optional<MemoryRoom> room = MemoryRoom{MemoryLimit::Cgroup, 200 * mib, 30 * mib};
  MemoryBudget budget([&] { return room; });
  const std::string piece(mib, 'a');
  {
    HeldBody answer(MemoryLease(budget, answerCost));
    for (int i = 0; i < 40; ++i)
      answer.append(piece.data(), piece.size());
    EXPECT_EQ(budget.held(), 88 * mib); // twice the body to the end of its step, 44 MiB
    room->used = 70 * mib;              // what it took shows in the memory in use
    MemoryLease next(budget, MemoryCost{});
    const auto refused = next.reach(120 * mib);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().pending, 48 * mib); // its lease less the 40 MiB shown in use
    EXPECT_EQ(refused.error().left, 130 * mib);
    EXPECT_EQ(budget.held(), 88 * mib);
  }
  EXPECT_EQ(budget.held(), 0u);
  room->used = 30 * mib;
  MemoryLease next(budget, MemoryCost{});
  EXPECT_TRUE(next.reach(120 * mib));
  next.letGo();

  HeldBody flood(MemoryLease(budget, answerCost));
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i)
    try {
      flood.append(piece.data(), piece.size());
    } catch (const std::bad_alloc &) {
      failed = true;
    }
  EXPECT_TRUE(failed);
  flood.clear();
  EXPECT_EQ(budget.held(), 0u);
}

// A body that came in appends is taken whole with its bytes in order, whether it stayed within
// its first bytes, went on into one piece, or into more than one.
TEST(HeldBody, IsTakenWholeInOrder) {
  for (const std::size_t size : {std::size_t{3 * mib}, std::size_t{5 * mib + 7},
                                 std::size_t{60 * mib}, std::size_t{70 * mib + 3}}) {
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      sent[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    HeldBody body;
    for (std::size_t at = 0; at < size; at += 1000003)
      body.append(sent.data() + at, std::min<std::size_t>(1000003, size - at));
    ASSERT_EQ(body.size(), size);
    EXPECT_TRUE(body.take() == sent) << size;
    EXPECT_EQ(body.size(), 0u) << size;
  }
}

} // namespace
