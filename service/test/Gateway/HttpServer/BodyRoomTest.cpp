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

// A body's lease, as the server makes one.
llm::MemoryLease bodyLease(Budget &memory) { return llm::MemoryLease(memory.budget, bodyCost); }

// One body of declared length held whole (by the room read then), then another asked for (by the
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
  // A 40 MiB body costs 122 MiB: its first MiB at the small rate, the rest at the large.
  const std::vector<Case> cases{
      {"alone in 200 MiB", cgroup(200, 30), {}, cgroup(200, 30), 40 * mib, true},
      {"beside two in 500 MiB",
       cgroup(500, 30),
       {40 * mib, 40 * mib},
       cgroup(500, 30),
       40 * mib,
       true},
      {"beside three in 500 MiB",
       cgroup(500, 30),
       {40 * mib, 40 * mib, 40 * mib},
       cgroup(500, 30),
       40 * mib,
       false,
       366 * mib,
       470 * mib},
      {"beside one that has taken its bytes",
       cgroup(200, 30),
       {40 * mib},
       cgroup(200, 70),
       40 * mib,
       false,
       82 * mib,
       130 * mib},
      // Memory taken by something else than the bodies counts as it is read.
      {"beside what else took memory",
       cgroup(200, 90),
       {},
       cgroup(200, 90),
       40 * mib,
       false,
       0,
       110 * mib},
      {"no reading", std::nullopt, {40 * mib}, std::nullopt, 40 * mib, true},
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
    std::vector<llm::MemoryLease> holding;
    for (const std::uint64_t bytes : c.held) {
      holding.push_back(bodyLease(memory));
      ASSERT_TRUE(holding.back().reach(bytes, bytes)) << c.name;
    }
    memory.room = c.askedAt;
    llm::MemoryLease asked = bodyLease(memory);
    const auto grown = asked.reach(c.asked, c.asked);
    EXPECT_EQ(grown.has_value(), c.letIn) << c.name;
    if (!grown) {
      EXPECT_EQ(grown.error().cost, bodyCost.of(c.asked)) << c.name;
      EXPECT_EQ(grown.error().pending, c.pending) << c.name;
      EXPECT_EQ(grown.error().left, c.left) << c.name;
      EXPECT_FALSE(grown.error().dropped) << c.name;
    }
    holding.clear();
    asked.letGo();
    EXPECT_EQ(memory.budget.held(), 0u) << c.name;
  }
}

// A body holds room for what has come of it, a step ahead, whatever its head declares: three
// that declare 64 MiB and have sent a byte each hold a step's room each, and a 40 MiB body beside
// them fits in 200 MiB.
TEST(BodyRoom, ABodyHoldsRoomForWhatHasComeNotForWhatItDeclares) {
  Budget memory;
  memory.room = cgroup(200, 30);
  std::vector<llm::MemoryLease> dribbling;
  for (int i = 0; i < 3; ++i) {
    dribbling.push_back(bodyLease(memory));
    ASSERT_TRUE(dribbling.back().reach(1, 64 * mib));
    EXPECT_EQ(dribbling.back().held(), 5 * mib); // its first step, at the small rate
  }
  llm::MemoryLease honest = bodyLease(memory);
  for (std::uint64_t came = 64 * kib; came <= 40 * mib; came += 64 * kib)
    ASSERT_TRUE(honest.reach(came, 40 * mib)) << came;
  EXPECT_EQ(honest.held(), bodyCost.of(40 * mib));
  // Once it has all come, it holds no more than its declared length's cost.
  EXPECT_TRUE(honest.reach(40 * mib, 40 * mib));
  EXPECT_EQ(honest.held(), 122 * mib);
  dribbling.clear();
  honest.letGo();
  EXPECT_EQ(memory.budget.held(), 0u);
}

// A chunked body grows, a step ahead of what has come, until its next step does not fit, and is
// refused for all it would take; what it held goes back with the refusal.
TEST(BodyRoom, AChunkedBodyIsRefusedForAllItWouldTake) {
  Budget memory;
  memory.room = cgroup(200, 30);
  llm::MemoryLease chunked = bodyLease(memory);
  std::uint64_t pieces = 0;
  std::optional<BodyRefused> why;
  while (!why) {
    if (auto grown = chunked.reach((pieces + 1) * mib); grown)
      ++pieces;
    else
      why = grown.error();
  }
  // 52 MiB and the step after it cost 5 + 3 * 52 = 161 MiB, beside the margin in the 170 left.
  EXPECT_EQ(pieces, 52u);
  EXPECT_EQ(chunked.held(), 0u);
  EXPECT_EQ(memory.budget.held(), 0u);
  EXPECT_TRUE(why->dropped);
  EXPECT_EQ(why->cost, 164 * mib); // all it holds, and the step that did not fit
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
  llm::MemoryLease stalled = bodyLease(memory);
  ASSERT_TRUE(stalled.reach(40 * mib, 40 * mib));
  memory.room = cgroup(200, 60);
  EXPECT_FALSE(bodyLease(memory).reach(40 * mib, 40 * mib));
  stalled.stall();
  EXPECT_TRUE(stalled.stalled());
  EXPECT_EQ(memory.budget.held(), 0u);
  {
    llm::MemoryLease honest = bodyLease(memory);
    ASSERT_TRUE(honest.reach(40 * mib, 40 * mib));
    memory.room = cgroup(200, 100);
    const auto resumed = stalled.resume(30 * mib);
    ASSERT_FALSE(resumed);
    EXPECT_TRUE(resumed.error().dropped);
    EXPECT_EQ(resumed.error().cost, 122 * mib);
    EXPECT_FALSE(stalled.stalled());
    EXPECT_EQ(memory.budget.held(), 122 * mib);
  }
  EXPECT_EQ(memory.budget.held(), 0u);
  memory.room = cgroup(200, 30);
  llm::MemoryLease comesOn = bodyLease(memory);
  ASSERT_TRUE(comesOn.reach(40 * mib, 40 * mib));
  comesOn.stall();
  memory.room = cgroup(200, 60);
  ASSERT_TRUE(comesOn.resume(30 * mib));
  EXPECT_EQ(comesOn.held(), 92 * mib);
  comesOn.letGo();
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
