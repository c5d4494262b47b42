#include "Gateway/HttpServer/BodyRoom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using namespace gateway::http;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

llm::MemoryRoom cgroup(std::uint64_t size, std::uint64_t used) {
  return llm::MemoryRoom{llm::MemoryLimit::Cgroup, size * mib, used * mib};
}

// A body of declared length, held at once.
BodyRoomHeld admit(std::uint64_t bytes, const std::optional<llm::MemoryRoom> &room,
                   bool *refused = nullptr, BodyRefused *why = nullptr) {
  BodyRoomHeld held;
  const auto grown = held.grow(bytes, room);
  if (refused)
    *refused = !grown;
  if (!grown && why)
    *why = grown.error();
  return held;
}

// Three 60 MiB bodies under a 400 MiB cgroup with 30 MiB used: each costs 120 MiB, and the ones
// let in count for what they have not taken yet, so all three fit; under 200 MiB only one does.
TEST(BodyRoom, BodiesAreLetInWhileTheirCostsFitBesideEachOther) {
  ASSERT_EQ(bodyRoomHeld(), 0u);
  bool refused = false;
  BodyRefused why;
  {
    std::vector<BodyRoomHeld> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(admit(60 * mib, cgroup(400, 30), &refused));
      ASSERT_FALSE(refused) << i;
    }
    EXPECT_EQ(bodyRoomHeld(), 360 * mib);
    const BodyRoomHeld fourth = admit(60 * mib, cgroup(400, 30), &refused, &why);
    ASSERT_TRUE(refused);
    EXPECT_EQ(why.pending, 360 * mib);
    EXPECT_FALSE(why.partlyRead);
    EXPECT_EQ(bodyRoomHeld(), 360 * mib);
  }
  EXPECT_EQ(bodyRoomHeld(), 0u);
  std::optional<BodyRoomHeld> first = admit(60 * mib, cgroup(200, 30), &refused);
  ASSERT_FALSE(refused);
  // What the first has taken meanwhile is no longer pending, as far as its bytes go: the room
  // read says it already. The rest of what was taken is not the bodies'.
  (void)admit(60 * mib, cgroup(200, 130), &refused, &why);
  ASSERT_TRUE(refused);
  EXPECT_EQ(why.pending, 60 * mib);
  EXPECT_EQ(why.left, 70 * mib);
  // Memory taken by something else than the bodies counts as it is read.
  first.reset();
  (void)admit(60 * mib, cgroup(200, 90), &refused);
  EXPECT_TRUE(refused);
  (void)admit(60 * mib, cgroup(200, 60), &refused);
  EXPECT_FALSE(refused);
  // With no reading, a body is let in.
  (void)admit(60 * mib, std::nullopt, &refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(bodyRoomHeld(), 0u);
}

// Small bodies count as a sum, at what a small question takes, and so do the pieces of a
// growing body: under 200 MiB with 30 MiB used, 64 bodies of half a MiB fit and the next ones do
// not; a chunked body grows, at a large body's cost once past a MiB, until its next piece does
// not fit, and is refused for all it would take, what it held given back with the refusal.
// Whatever the room read, what the bodies hold goes back whole.
TEST(BodyRoom, SmallBodiesAndPiecesCountAsASum) {
  constexpr std::uint64_t small = mib / 2; // 2.5 MiB of cost each, against 162 MiB of room
  // A reading with no body held: what is in use then is none of the bodies'.
  ASSERT_TRUE(BodyRoomHeld().grow(mib, cgroup(200, 30)));
  std::vector<BodyRoomHeld> held(80);
  std::size_t letIn = 0;
  for (auto &body : held)
    letIn += body.grow(small, cgroup(200, 30)).has_value();
  EXPECT_EQ(letIn, 64u);
  held.clear();
  EXPECT_EQ(bodyRoomHeld(), 0u);
  {
    // With less room than the margin, small bodies still go in while together they stay within
    // a MiB of cost.
    BodyRoomHeld first, second;
    EXPECT_TRUE(first.grow(100 * 1024, cgroup(200, 199)));
    EXPECT_FALSE(second.grow(150 * 1024, cgroup(200, 199)));
  }

  BodyRoomHeld chunked;
  std::uint64_t pieces = 0;
  std::optional<BodyRefused> why;
  while (!why) {
    if (auto grown = chunked.grow(mib, cgroup(200, 30)); grown)
      ++pieces;
    else
      why = grown.error();
  }
  EXPECT_EQ(pieces, 79u); // 5 MiB for the first, 2 for each after it
  EXPECT_EQ(chunked.held(), 0u);
  EXPECT_EQ(bodyRoomHeld(), 0u);
  EXPECT_TRUE(why->partlyRead);
  EXPECT_EQ(why->cost, 163 * mib); // all it holds, and the piece that did not fit
  EXPECT_EQ(why->pending, 0u);
  chunked.letGo();
  EXPECT_EQ(bodyRoomHeld(), 0u);
}

// A body that stalls gives its room back, so that another fits meanwhile; when it comes on, it
// holds again what it will still take (what it has read shows in the memory in use already), and
// is refused when that no longer fits.
TEST(BodyRoom, AStalledBodyGivesItsRoomBackAndHoldsItAgainWhenItComesOn) {
  BodyRoomHeld stalled;
  ASSERT_TRUE(stalled.grow(60 * mib, cgroup(200, 30)));
  EXPECT_FALSE(BodyRoomHeld().grow(60 * mib, cgroup(200, 60)));
  stalled.stall();
  EXPECT_TRUE(stalled.stalled());
  EXPECT_EQ(bodyRoomHeld(), 0u);
  {
    BodyRoomHeld honest;
    ASSERT_TRUE(honest.grow(60 * mib, cgroup(200, 60)));
    const auto resumed = stalled.resume(30 * mib, cgroup(200, 100));
    ASSERT_FALSE(resumed);
    EXPECT_TRUE(resumed.error().partlyRead);
    EXPECT_EQ(resumed.error().cost, 120 * mib);
    EXPECT_FALSE(stalled.stalled());
    EXPECT_EQ(bodyRoomHeld(), 120 * mib);
  }
  stalled.stall();
  ASSERT_TRUE(stalled.resume(30 * mib, cgroup(200, 60)));
  EXPECT_EQ(stalled.held(), 90 * mib);
  stalled.letGo();
  EXPECT_EQ(bodyRoomHeld(), 0u);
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
