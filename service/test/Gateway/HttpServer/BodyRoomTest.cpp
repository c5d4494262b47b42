#include "Gateway/HttpServer/BodyRoom.hpp"

#include <gtest/gtest.h>

namespace {

using namespace gateway::http;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

llm::MemoryRoom cgroup(std::uint64_t size, std::uint64_t used) {
  return llm::MemoryRoom{llm::MemoryLimit::Cgroup, size * mib, used * mib};
}

// Three 60 MiB bodies under a 400 MiB cgroup with 30 MiB used: each costs 120 MiB, and the ones
// let in count for what they have not taken yet, so all three fit; under 200 MiB only one does.
TEST(BodyRoom, BodiesAreLetInWhileTheirCostsFitBesideEachOther) {
  ASSERT_EQ(bodyRoomHeld(), 0u);
  {
    std::vector<BodyRoomHeld> held;
    for (int i = 0; i < 3; ++i) {
      auto admitted = admitBody(60 * mib, cgroup(400, 30));
      ASSERT_TRUE(admitted) << i;
      held.push_back(*admitted);
    }
    EXPECT_EQ(bodyRoomHeld(), 360 * mib);
    const auto fourth = admitBody(60 * mib, cgroup(400, 30));
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().pending, 360 * mib);
  }
  EXPECT_EQ(bodyRoomHeld(), 0u);
  std::optional<BodyRoomHeld> first;
  {
    auto admitted = admitBody(60 * mib, cgroup(200, 30));
    ASSERT_TRUE(admitted);
    first = *admitted;
  }
  // What the first has taken meanwhile is no longer pending: the room read says it already.
  const auto second = admitBody(60 * mib, cgroup(200, 130));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().pending, 20 * mib);
  EXPECT_EQ(second.error().left, 70 * mib);
  // Memory taken by something else than the bodies counts as it is read.
  first.reset();
  EXPECT_FALSE(admitBody(60 * mib, cgroup(200, 90)));
  EXPECT_TRUE(admitBody(60 * mib, cgroup(200, 60)));
  // With no reading, a body is let in.
  EXPECT_TRUE(admitBody(60 * mib, std::nullopt));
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
}

} // namespace
