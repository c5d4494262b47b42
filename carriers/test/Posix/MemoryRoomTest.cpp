#include "Posix/MemoryRoom.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

using namespace llm;
using namespace llm::memoryroom;

TEST(MemoryRoom, CgroupPathsOfBothHierarchies) {
  const CgroupPaths mixed = cgroupPaths("12:pids:/\n4:cpu,memory:/a/b\n0::/user.slice/x\n");
  EXPECT_EQ(mixed.memory, "/a/b");
  EXPECT_EQ(mixed.unified, "/user.slice/x");
  const CgroupPaths unifiedOnly = cgroupPaths("0::/\n");
  EXPECT_EQ(unifiedOnly.unified, "/");
  EXPECT_FALSE(unifiedOnly.memory);
  // A named hierarchy that mentions memory in its name is no memory controller.
  EXPECT_FALSE(cgroupPaths("1:name=memoryish:/z\n").memory);
  EXPECT_FALSE(cgroupPaths("garbage").memory);
}

TEST(MemoryRoom, CgroupValuesAndKeyedLines) {
  EXPECT_EQ(cgroupValue("209715200\n"), 209715200u);
  EXPECT_FALSE(cgroupValue("max\n"));
  EXPECT_FALSE(cgroupValue("12ab\n"));
  EXPECT_FALSE(cgroupValue("99999999999999999999999\n")); // past the type: not a limit
  const char *stat = "cache 10\ninactive_file 4096\ntotal_inactive_file 8192\n";
  EXPECT_EQ(keyedValue(stat, "inactive_file"), 4096u);
  EXPECT_EQ(keyedValue(stat, "total_inactive_file"), 8192u);
  EXPECT_FALSE(keyedValue(stat, "active_file"));
  EXPECT_EQ(keyedValue("MemTotal:  100 kB\nMemAvailable:    2048 kB\n", "MemAvailable"), 2048u);
}

// Under a limit of the address space, the room read is that limit's, and what is used of it is
// the process's size.
TEST(MemoryRoom, AnAddressSpaceLimitIsTheTightestRoom) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  const auto unlimited = memoryRoomNow();
  ASSERT_TRUE(unlimited);
  if (before.rlim_cur != RLIM_INFINITY)
    GTEST_SKIP() << "the address space is limited already";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow takes more address space than any limit";
#else
  EXPECT_FALSE(addressSpaceLeft());
  rlimit tight = before;
  tight.rlim_cur = std::uint64_t{64} << 40; // far above what the process maps, far below none
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  const auto room = memoryRoomNow();
  const auto left = addressSpaceLeft();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
  ASSERT_TRUE(room && left);
  // The system's memory at hand is far less than 64 TiB: that stays the tightest.
  EXPECT_EQ(room->limit, unlimited->limit);
  EXPECT_GT(*left, std::uint64_t{63} << 40);
  EXPECT_LT(*left, tight.rlim_cur);
#endif
}

} // namespace
