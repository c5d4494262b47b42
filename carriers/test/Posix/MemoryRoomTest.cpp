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

// Under a limit of the address space or of the data, the process's own limit is that one, and
// what is used of it is the process's size or its data; the tighter of the two is the one read.
TEST(MemoryRoom, TheTighterOwnLimitIsRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow takes more address space than any limit";
#else
  rlimit space{}, data{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &space), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &data), 0);
  if (space.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY)
    GTEST_SKIP() << "a limit is set already";
  const auto unlimited = memoryRoomNow();
  ASSERT_TRUE(unlimited);
  EXPECT_FALSE(processLimitNow());
  // Far above what the process maps, far below none; the data's the tighter.
  rlimit wideSpace = space, wideData = data;
  wideSpace.rlim_cur = std::uint64_t{64} << 40;
  wideData.rlim_cur = std::uint64_t{32} << 40;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &wideSpace), 0);
  const auto spaceOnly = processLimitNow();
  ASSERT_EQ(::setrlimit(RLIMIT_DATA, &wideData), 0);
  const auto both = processLimitNow();
  const auto room = memoryRoomNow();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &space), 0);
  const auto dataOnly = processLimitNow();
  ASSERT_EQ(::setrlimit(RLIMIT_DATA, &data), 0);
  ASSERT_TRUE(spaceOnly && both && dataOnly && room);
  EXPECT_EQ(spaceOnly->limit, MemoryLimit::AddressSpace);
  EXPECT_EQ(spaceOnly->size, wideSpace.rlim_cur);
  EXPECT_GT(spaceOnly->used, 0u);
  EXPECT_EQ(both->limit, MemoryLimit::Data);
  EXPECT_EQ(dataOnly->limit, MemoryLimit::Data);
  EXPECT_GT(dataOnly->used, 0u);
  // What the process maps is more than its data: the space holds the reservations too.
  EXPECT_LT(dataOnly->used, spaceOnly->used);
  // The system's memory at hand is far less than either: that stays the tightest room.
  EXPECT_EQ(room->limit, unlimited->limit);
#endif
}

} // namespace
