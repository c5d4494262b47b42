#include "Gateway/HttpServer/BodyRoom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace gateway::http;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t kib = std::uint64_t{1} << 10;

std::optional<llm::MemoryRoom> cgroup(std::uint64_t size, std::uint64_t used) {
  return llm::MemoryRoom{llm::MemoryLimit::Cgroup, size * mib, used * mib};
}

// A budget whose reader tells what the test sets.
struct Budget {
  std::optional<llm::MemoryRoom> room;
  llm::MemoryBudget budget{[this] { return room; }};
};

// One body of declared length held (by the room read then), then another asked for (by the
// room read now): whether it is let in, and what its refusal says. The body held counts for what
// it has not taken yet: as far as its bytes go, what the memory in use grew by since is its.
TEST(BodyRoom, ABodyIsLetInWhileItsCostFitsBesideWhatTheOthersHold) {
  struct Case {
    std::string name;
    std::optional<llm::MemoryRoom> heldAt;
    std::vector<std::uint64_t> held; // the bytes of each body held
    std::optional<llm::MemoryRoom> askedAt;
    std::uint64_t asked;
    bool letIn;
    std::uint64_t pending = 0, left = 0;
  };
  const std::vector<Case> cases{
      {"alone in 200 MiB", cgroup(200, 30), {}, cgroup(200, 30), 60 * mib, true},
      {"beside two in 400 MiB",
       cgroup(400, 30),
       {60 * mib, 60 * mib},
       cgroup(400, 30),
       60 * mib,
       true},
      {"beside three in 400 MiB",
       cgroup(400, 30),
       {60 * mib, 60 * mib, 60 * mib},
       cgroup(400, 30),
       60 * mib,
       false,
       360 * mib,
       370 * mib},
      {"beside one that has taken its bytes",
       cgroup(200, 30),
       {60 * mib},
       cgroup(200, 130),
       60 * mib,
       false,
       60 * mib,
       70 * mib},
      // Memory taken by something else than the bodies counts as it is read.
      {"beside what else took memory",
       cgroup(200, 90),
       {},
       cgroup(200, 90),
       60 * mib,
       false,
       0,
       110 * mib},
      {"no reading", std::nullopt, {60 * mib}, std::nullopt, 60 * mib, true},
      // Small bodies go in unasked while together they cost a MiB at most, however little room
      // is left; past that, the room is read.
      {"small ones with no room", cgroup(200, 199), {100 * kib}, cgroup(200, 199), 100 * kib, true},
      {"small ones past a MiB",
       cgroup(200, 199),
       {100 * kib},
       cgroup(200, 199),
       150 * kib,
       false,
       400 * kib,
       mib},
  };
  for (const Case &c : cases) {
    Budget memory;
    memory.room = c.heldAt;
    std::vector<BodyRoomHeld> holding;
    for (const std::uint64_t bytes : c.held) {
      holding.emplace_back(memory.budget);
      ASSERT_TRUE(holding.back().grow(bytes)) << c.name;
    }
    memory.room = c.askedAt;
    BodyRoomHeld asked(memory.budget);
    const auto grown = asked.grow(c.asked);
    EXPECT_EQ(grown.has_value(), c.letIn) << c.name;
    if (!grown) {
      EXPECT_EQ(grown.error().cost, c.asked * (c.asked <= mib ? 5 : 2)) << c.name;
      EXPECT_EQ(grown.error().pending, c.pending) << c.name;
      EXPECT_EQ(grown.error().left, c.left) << c.name;
      EXPECT_FALSE(grown.error().partlyRead) << c.name;
    }
    holding.clear();
    asked.letGo();
    EXPECT_EQ(memory.budget.held(), 0u) << c.name;
  }
}

// A chunked body grows, at a large body's cost once past a MiB, until its next piece does not
// fit, and is refused for all it would take; what it held goes back with the refusal.
TEST(BodyRoom, AChunkedBodyIsRefusedForAllItWouldTake) {
  Budget memory;
  memory.room = cgroup(200, 30);
  BodyRoomHeld chunked(memory.budget);
  std::uint64_t pieces = 0;
  std::optional<BodyRefused> why;
  while (!why) {
    if (auto grown = chunked.grow(mib); grown)
      ++pieces;
    else
      why = grown.error();
  }
  EXPECT_EQ(pieces, 79u); // 5 MiB for the first, 2 for each after it
  EXPECT_EQ(chunked.held(), 0u);
  EXPECT_EQ(memory.budget.held(), 0u);
  EXPECT_TRUE(why->partlyRead);
  EXPECT_EQ(why->cost, 163 * mib); // all it holds, and the piece that did not fit
  EXPECT_EQ(why->pending, 0u);
  chunked.letGo();
  EXPECT_EQ(memory.budget.held(), 0u);
}

// A body that stalls gives its room back, so that another fits meanwhile; when it comes on, it
// holds again what it will still take (what it has read shows in the memory in use already), and
// is refused when that no longer fits.
TEST(BodyRoom, AStalledBodyGivesItsRoomBackAndHoldsItAgainWhenItComesOn) {
  Budget memory;
  memory.room = cgroup(200, 30);
  BodyRoomHeld stalled(memory.budget);
  ASSERT_TRUE(stalled.grow(60 * mib));
  memory.room = cgroup(200, 60);
  EXPECT_FALSE(BodyRoomHeld(memory.budget).grow(60 * mib));
  stalled.stall();
  EXPECT_TRUE(stalled.stalled());
  EXPECT_EQ(memory.budget.held(), 0u);
  {
    BodyRoomHeld honest(memory.budget);
    ASSERT_TRUE(honest.grow(60 * mib));
    memory.room = cgroup(200, 100);
    const auto resumed = stalled.resume(30 * mib);
    ASSERT_FALSE(resumed);
    EXPECT_TRUE(resumed.error().partlyRead);
    EXPECT_EQ(resumed.error().cost, 120 * mib);
    EXPECT_FALSE(stalled.stalled());
    EXPECT_EQ(memory.budget.held(), 120 * mib);
  }
  stalled.stall();
  memory.room = cgroup(200, 60);
  ASSERT_TRUE(stalled.resume(30 * mib));
  EXPECT_EQ(stalled.held(), 90 * mib);
  stalled.letGo();
  EXPECT_EQ(memory.budget.held(), 0u);
}

TEST(BodyRoom, TheRefusalSaysWhatItWouldTakeAndWhenToTryAgain) {
  const Response refused = bodyRefusedResponse(
      BodyRefused{120 * mib, 100 * mib, 150 * mib, llm::MemoryLimit::Cgroup, 400 * mib});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "This gateway has no room for this question just now: it would take about 120 MiB "
            "of memory beside the 100 MiB that its other questions will take, and only 150 MiB "
            "is left within the limit of its memory cgroup (400 MiB), of which it keeps 8 MiB for "
            "its other work. None of it was read. Try again in a moment, or ask a smaller "
            "question.");
  const auto retry = std::find_if(refused.headers.begin(), refused.headers.end(),
                                  [](const auto &h) { return h.first == "Retry-After"; });
  ASSERT_NE(retry, refused.headers.end());
  EXPECT_EQ(retry->second, "5");
  EXPECT_EQ(
      bodyRefusedResponse(BodyRefused{120 * mib, 0, 100 * mib, llm::MemoryLimit::System, 0, true})
          .body,
      "This gateway has no room for this question just now: it would take more than about "
      "120 MiB of memory, and only 100 MiB is left within the memory the system has at hand, "
      "of which it keeps 8 MiB for its other work. What had come of it was dropped. Try "
      "again in a moment, or ask a smaller question.");
}

} // namespace
