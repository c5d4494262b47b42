/*
 * Checks, on a real file system, how private folders and files are made and narrowed. New folders
 * come out as 0700 and new files as 0600, while the ensure and create calls leave whatever already
 * stands as it was; only `makePrivate` changes an existing mode. Failures are read back through
 * the error's path and kind, and the tests then look at the disk to see that nothing was made or
 * altered behind a refusal.
 */
#include "Gateway/Private.hpp"

#include "FolderTest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace gateway {
namespace {

namespace fs = std::filesystem;

using PrivateTest = test::FolderTest;

TEST_F(PrivateTest, MissingFoldersAreMadeOwnerOnlyAndStandingOnesLeftAlone) {
  // Neither level exists yet, so one call makes both, and the parent must be as closed as the
  // folder asked for.
  ASSERT_TRUE(ensurePrivateDirectory(at("state/gateway")));
  EXPECT_EQ(modeOf(dir / "state"), 0700u);
  EXPECT_EQ(modeOf(dir / "state/gateway"), 0700u);

  // A folder that stands keeps its mode and what it holds.
  fs::create_directory(dir / "open");
  // 0700 + 0050 + 0005 = 0755, wider than a new folder's 0700, so a call that narrowed it would
  // show below.
  fs::permissions(dir / "open", fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  write(dir / "open/kept", "x");
  ASSERT_TRUE(ensurePrivateDirectory(at("open")));
  ASSERT_TRUE(createPrivateDirectory(at("open")));
  // The trailing slash still names `open/below`: only that new level gets 0700, and its parent
  // keeps 0755.
  ASSERT_TRUE(createPrivateDirectory(at("open/below/")));
  EXPECT_EQ(modeOf(dir / "open"), 0755u);
  EXPECT_EQ(modeOf(dir / "open/below"), 0700u);
  EXPECT_EQ(contents(dir / "open/kept"), "x");

  // A link to a folder further up the path is followed: the user keeps the folder there.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  ASSERT_TRUE(ensurePrivateDirectory(at("linked/state")));
  EXPECT_TRUE(fs::is_directory(dir / "real/state"));
}

TEST_F(PrivateTest, FoldersMadeAtTheSameTimeByManyAreNoFailure) {
  std::vector<std::thread> threads;
  // `char` rather than `bool`: a `std::vector<bool>` packs its elements into shared bytes, so
  // threads writing neighbouring ones would race.
  std::vector<char> made(8, 0);
  // Eight threads race for the same five levels, so a level that another thread has just made must
  // count as success. `i` is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < made.size(); ++i)
    threads.emplace_back(
        [&, i] { made[i] = createPrivateDirectory(at("a/b/c/d/e")).has_value() ? 1 : 0; });
  for (auto &t : threads)
    t.join();
  for (char m : made)
    EXPECT_EQ(m, 1);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c/d/e"));
}

TEST_F(PrivateTest, SomethingInTheWayOfAFolderIsAFailureThatNamesIt) {
  write(dir / "file", "bytes");
  auto onFile = ensurePrivateDirectory(at("file"));
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().ioPath, at("file"));
  EXPECT_EQ(onFile.error().ioOperation, "createDirectory");
  EXPECT_EQ(onFile.error().ioKind, llm::IoKind::AlreadyExists);
  // The error names the part of the path that blocks, `file`, and not the `file/state` that was
  // asked for.
  auto below = ensurePrivateDirectory(at("file/state"));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().ioPath, at("file"));
  EXPECT_EQ(contents(dir / "file"), "bytes");

  // A link planted at the folder's own path is refused, wherever it points.
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "state");
  auto linked = ensurePrivateDirectory(at("state"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().ioPath, at("state"));
  EXPECT_NE(llm::describeIoFailure(linked.error()).find("symbolic links"), std::string::npos)
      << llm::describeIoFailure(linked.error());
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // `fs::exists` follows links, so the target itself is checked, to show that no folder was made
  // through the dangling link.
  EXPECT_FALSE(createPrivateDirectory(at("dangling")));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(PrivateTest, AFileIsMadeEmptyAndOwnerOnlyAndAStandingOneNeverTouched) {
  ASSERT_TRUE(ensurePrivateDirectory(at("state")));
  ASSERT_TRUE(ensurePrivateFile(at("state/events.jsonl")));
  ASSERT_TRUE(ensurePrivateFile(at("state/events.jsonl.lock")));
  EXPECT_EQ(fs::file_size(dir / "state/events.jsonl"), 0u);
  EXPECT_EQ(fs::file_size(dir / "state/events.jsonl.lock"), 0u);
  EXPECT_EQ(modeOf(dir / "state/events.jsonl"), 0600u);

  // A history with events in it stays byte for byte, with its time stamp and its mode.
  const std::string history = "{\"kind\":\"gateway-started\"}\n{\"kind\":\"access-lapsed\"";
  // The last record has no closing brace or line feed, like a write cut short; even that must not
  // be mended or cut off.
  write(dir / "state/events.jsonl", history);
  fs::permissions(dir / "state/events.jsonl",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Taken after the write and the mode change, so only the call under test could move it.
  const auto stamp = fs::last_write_time(dir / "state/events.jsonl");
  ASSERT_TRUE(ensurePrivateFile(at("state/events.jsonl")));
  EXPECT_EQ(contents(dir / "state/events.jsonl"), history);
  EXPECT_EQ(fs::last_write_time(dir / "state/events.jsonl"), stamp);
  EXPECT_EQ(modeOf(dir / "state/events.jsonl"), 0640u);
}

TEST_F(PrivateTest, AFileCannotBeMadeOverAFolderALinkOrNoFolder) {
  fs::create_directory(dir / "folder");
  auto onFolder = ensurePrivateFile(at("folder"));
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().ioPath, at("folder"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));

  // Unlike the folder calls, this one makes no missing parent.
  auto noParent = ensurePrivateFile(at("missing/events.jsonl"));
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().ioKind, llm::IoKind::NoSuchThing);
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Links planted at the path, to another's file or to nothing, are refused and the file
  // behind them is neither emptied nor made.
  write(dir / "theirs", "keep");
  // One link has a target that could be emptied, the other a target that could be created.
  fs::create_symlink(dir / "theirs", dir / "events.jsonl");
  fs::create_symlink(dir / "made-by-link", dir / "events.jsonl.lock");
  for (const char *name : {"events.jsonl", "events.jsonl.lock"}) {
    auto linked = ensurePrivateFile(at(name));
    ASSERT_FALSE(linked) << name;
    EXPECT_EQ(linked.error().ioPath, at(name));
  }
  EXPECT_EQ(contents(dir / "theirs"), "keep");
  EXPECT_FALSE(fs::exists(dir / "made-by-link"));
}

TEST_F(PrivateTest, MakePrivateNarrowsWhatStandsAndRefusesALink) {
  // Nothing to narrow is a success, even when the parent is missing too, and nothing gets made.
  ASSERT_TRUE(makePrivate(at("absent")));
  EXPECT_FALSE(fs::exists(dir / "absent"));
  ASSERT_TRUE(makePrivate(at("absent/below")));

  write(dir / "file", "x");
  fs::permissions(dir / "file", fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
  fs::create_directory(dir / "folder");
  // From 0777 the folder goes to 0700, keeping the owner's execute bit that entering it needs; the
  // file goes from 0644 to 0600.
  fs::permissions(dir / "folder", fs::perms::all);
  ASSERT_TRUE(makePrivate(at("file")));
  ASSERT_TRUE(makePrivate(at("folder")));
  EXPECT_EQ(modeOf(dir / "file"), 0600u);
  EXPECT_EQ(modeOf(dir / "folder"), 0700u);

  write(dir / "theirs", "x");
  fs::permissions(dir / "theirs", fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  // A plain `chmod` follows links, so the target's mode is checked as well as the refusal: it must
  // still be 0644.
  fs::create_symlink(dir / "theirs", dir / "link");
  auto linked = makePrivate(at("link"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().ioPath, at("link"));
  EXPECT_EQ(modeOf(dir / "theirs"), 0644u);
}

} // namespace
} // namespace gateway
