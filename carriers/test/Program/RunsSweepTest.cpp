// The sweep of killed gateways' runs' folders: a folder whose lock it gets goes whole, however
// deep its tree and whatever a run closed to itself in it, with nothing followed out of it through
// a link; a folder still held stays as it is.

#include "Program/RunsSweep.hpp"

#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempFolder;

// Makes a chain of `depth` folders named "d" under `top`, through descriptors (the deepest of
// them lie past the longest path): the deepest, open.
int chain(const fs::path &top, int depth) {
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && at >= 0; ++i) {
    EXPECT_EQ(::mkdirat(at, "d", 0700), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  EXPECT_GE(at, 0);
  return at;
}

void writeAt(int folder, const char *name, std::size_t bytes) {
  const int file = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const std::string block(1 << 16, 'x');
  for (std::size_t left = bytes; left > 0; left -= std::min(left, block.size()))
    ASSERT_GT(::write(file, block.data(), std::min(left, block.size())), 0);
  ::close(file);
}

TEST(RunsSweep, TakesAwayAKilledGatewaysFolderWholeAndFollowsNoLink) {
  const TempFolder temp("runs-sweep"), outside("runs-sweep-outside");
  const std::string kept = outside.write("kept", "mine");
  fs::create_directories(outside.path() / "folder");
  const std::string keptInFolder = outside.write("folder/kept", "mine too");

  const fs::path killed = temp.path() / "marrowvane-runsAbC123";
  fs::create_directories(killed / "sockets");
  // Twelve folders down, a large file, and links out to a file and a folder of the person's.
  {
    const int deep = chain(killed / "sockets", 12);
    writeAt(deep, "large", 8 << 20);
    EXPECT_EQ(::symlinkat(kept.c_str(), deep, "to-file"), 0);
    EXPECT_EQ(::symlinkat((outside.path() / "folder").c_str(), deep, "to-folder"), 0);
    ::close(deep);
  }
  // Far past the longest path, with a folder of many entries on the way.
  {
    const int deeper = chain(killed, 3000);
    for (int i = 0; i < 300; ++i)
      writeAt(deeper, ("f" + std::to_string(i)).c_str(), 1);
    ::close(deeper);
  }
  // Folders that a run closed to itself, a link to the person's folder at the top, and a name
  // that a lifted folder would take.
  fs::create_directories(killed / "closed" / "inner");
  fs::create_directories(killed / "readonly" / "inner");
  fs::create_directories(killed / "marrowvane-lifted-0" / "inner");
  std::ofstream(killed / "closed" / "inner" / "file") << "x";
  std::ofstream(killed / "readonly" / "file") << "x";
  fs::permissions(killed / "closed", fs::perms::none);
  fs::permissions(killed / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink(outside.path() / "folder", killed / "link");

  // A live gateway's folder, and names of other things.
  const std::string held = makeHeldRunsFolder(temp.path().string());
  ASSERT_FALSE(held.empty());
  std::ofstream(fs::path(held) / "in-use") << "x";
  fs::create_directories(temp.path() / "marrowvane-runs-not-one" / "inner");

  sweepRunsFolders(temp.path().c_str());

  EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
  EXPECT_TRUE(fs::exists(fs::path(held) / "in-use"));
  EXPECT_TRUE(fs::exists(temp.path() / "marrowvane-runs-not-one" / "inner"));
  EXPECT_EQ(readFile(kept), "mine");
  EXPECT_EQ(readFile(keptInFolder), "mine too");
}

} // namespace
} // namespace llm
