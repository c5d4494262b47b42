/*
 * Tests how a configuration file is written and how its writability is judged, using real files
 * under dir. The tests fix one scheme: the new bytes go into a neighbour whose name ends in .new,
 * which is then renamed over the target, so a refused or failed write leaves what was there
 * before. Most tests prepare a target, call writeConfigFile, then check the result or its error
 * text, the target itself and that no .new file remains. The last two put the question to
 * configFileWritability, which answers without writing.
 */
#include "Gateway/ConfigFile.hpp"

#include "FolderTest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gateway {
namespace {

namespace fs = std::filesystem;

using ConfigFileTest = test::FolderTest;

TEST(ConfigFilePaths, DirectoryPartAndNewPath) {
  // Trailing slashes are dropped before the last name is taken off, so "/etc/x/" gives "/etc". A
  // run of slashes counts as one, a bare name gives ".", and the root stays the root.
  struct Case {
    std::string path, dir;
  } cases[] = {
      {"config.json", "."}, {"a/b/config.json", "a/b"}, {"/config.json", "/"}, {"/", "/"},
      {".", "."},           {"/etc/x/", "/etc"},        {"a//b", "a"},         {"/a", "/"}};
  for (const auto &c : cases)
    EXPECT_EQ(directoryPart(c.path), c.dir) << c.path;
  EXPECT_EQ(newPath("a/config.json"), "a/config.json.new");
}

TEST_F(ConfigFileTest, WritesNewFileMakingDirectories) {
  const fs::path target = dir / "x" / "y" / "config.json";
  ASSERT_TRUE(writeConfigFile(target.string(), "{\n}\n"));
  EXPECT_EQ(contents(target), "{\n}\n");
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
  // The mask keeps just the nine permission bits. A file that did not exist before comes out as
  // 0600.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigFileTest, ReplacesWholeKeepingPermissionsAndOverwritesLeftoverTemp) {
  const fs::path target = dir / "config.json";
  // Both the old text and the leftover .new text are longer than the new contents, which are
  // empty, so bytes surviving from either would show. Mode 0640 differs from the 0600 of a new
  // file, which proves that the old mode was carried over.
  write(target, "old contents that are longer");
  ::chmod(target.c_str(), 0640);
  write(target.string() + ".new", "left from an interrupted write");
  ASSERT_TRUE(writeConfigFile(target.string(), ""));
  EXPECT_EQ(contents(target), "");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

// What runs between the new bytes written beside the file and the rename: it sees them whole
// there, and its no leaves the old file and no temporary one.
TEST_F(ConfigFileTest, TheStepBeforeTheRenameCanKeepTheOldFile) {
  const fs::path target = dir / "config.json";
  write(target, "old");
  // The refusing round has to come first: it expects "old" in the target, and the accepting round
  // replaces that with "new".
  for (const bool goOn : {false, true}) {
    std::string seen;
    const auto r = writeConfigFile(target.string(), "new", [&] {
      seen = contents(target.string() + ".new");
      return goOn;
    });
    EXPECT_EQ(seen, "new");
    EXPECT_EQ(r.has_value(), goOn);
    EXPECT_EQ(contents(target), goOn ? "new" : "old");
    EXPECT_FALSE(fs::exists(target.string() + ".new"));
  }
  // A write that fails before it never runs the step.
  fs::remove(target);
  // The link dangles, since elsewhere.json is never made, and it is refused all the same.
  fs::create_symlink(dir / "elsewhere.json", target);
  bool ran = false;
  EXPECT_FALSE(writeConfigFile(target.string(), "new", [&] { return ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(ConfigFileTest, RefusesSymbolicLinkTouchingNothing) {
  const fs::path real = dir / "real.json", link = dir / "config.json";
  write(real, "kept");
  fs::create_symlink(real, link);
  const auto r = writeConfigFile(link.string(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "user error (it is a symbolic link)");
  EXPECT_EQ(contents(real), "kept");
  // A rename would have replaced the link itself, leaving real.json cut off from the name that
  // pointed to it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(link.string() + ".new"));
}

// A pipe or a device at the target (`dump --output /dev/null`, say) is never replaced by a file.
TEST_F(ConfigFileTest, LeavesAFileThatIsNotARegularOne) {
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto r = writeConfigFile(pipe.string(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "user error (it is not a regular file, so it is left as it is)");
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_FALSE(fs::exists(pipe.string() + ".new"));
}

TEST_F(ConfigFileTest, LinkAtTemporaryPathIsNotFollowed) {
  const fs::path target = dir / "config.json", victim = dir / "victim";
  write(victim, "untouched");
  fs::create_symlink(victim, target.string() + ".new");
  const auto r = writeConfigFile(target.string(), "new");
  ASSERT_FALSE(r);
  // The error starts with the full path of the test folder, so only the part from the file name on
  // is matched.
  EXPECT_NE(r.error().find("config.json.new: openBinaryFile: "), std::string::npos) << r.error();
  EXPECT_EQ(contents(victim), "untouched");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ConfigFileTest, DirectoryAtTargetFailsAndCleansUp) {
  const fs::path target = dir / "config.json";
  fs::create_directory(target);
  const auto r = writeConfigFile(target.string(), "x");
  ASSERT_FALSE(r);
  // Looking for the prefix at position 0 alone makes this a starts-with check; the system's reason
  // after it is left open. The failure comes from the rename, after the .new file was written, so
  // that file must be removed.
  EXPECT_EQ(r.error().rfind(target.string() + ": renameFile: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

TEST_F(ConfigFileTest, FileInTheWayOfTheDirectory) {
  write(dir / "plain", "x");
  const auto r = writeConfigFile((dir / "plain" / "config.json").string(), "x");
  ASSERT_FALSE(r);
  // The path named is the one that could not be made a directory, not the file asked for.
  EXPECT_EQ(r.error(),
            (dir / "plain").string() + ": createDirectory: inappropriate type (Not a directory)");
}

TEST_F(ConfigFileTest, BareNameWritesInCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  const auto r = writeConfigFile("config.json", "here");
  // The current directory belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  fs::current_path(before);
  ASSERT_TRUE(r);
  EXPECT_EQ(contents(dir / "config.json"), "here");
}

TEST_F(ConfigFileTest, Writability) {
  const fs::path file = dir / "config.json";
  EXPECT_EQ(configFileWritability(file.string()), Writability{Writable{}});
  EXPECT_EQ(configFileWritability((dir / "a" / "b" / "config.json").string()),
            Writability{Writable{}});
  // The link is judged itself, not what it points to: its target does not exist, yet the answer is
  // not Writable.
  fs::create_symlink(dir / "nothing", file);
  EXPECT_EQ(configFileWritability(file.string()), Writability{Unwritable{"it is a symbolic link"}});
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(configFileWritability(file.string()), Writability{Writable{}});
}

// Permission bits do not bind root: as root the checks run in a child that has become
// another user.
TEST_F(ConfigFileTest, WritabilityByPermissions) {
  const fs::path file = dir / "config.json";
  write(file, "{}");
  // Gives the name of the first check that failed, or an empty string. It does not use test
  // assertions because it may run in a forked child, whose recorded failures would not reach the
  // parent.
  const auto checks = [&]() -> std::string {
    ::chmod(file.c_str(), 0444);
    if (configFileWritability(file.string()) != Writability{Unwritable{"the file is read-only"}})
      return "read-only file";
    ::chmod(file.c_str(), 0644);
    ::chmod(dir.c_str(), 0555);
    const Writability dirNot = Unwritable{"its directory is not writable"};
    if (configFileWritability(file.string()) != dirNot)
      return "read-only directory";
    // The directory sub does not exist, so the answer comes from dir, the nearest one that does.
    if (configFileWritability((dir / "sub" / "config.json").string()) != dirNot)
      return "missing directory under a read-only one";
    // The file has mode 0644 here, so only the directory stands in the way. The directory's mode
    // is restored before the result is examined.
    const auto r = writeConfigFile(file.string(), "new");
    ::chmod(dir.c_str(), 0755);
    if (r || contents(file) != "{}")
      return "write into a read-only directory";
    return "";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(checks(), "");
    return;
  }
  const uid_t nobody = 65534;
  // Only the owner of a file or root may change its mode, so the child must own both for the calls
  // in checks to work.
  ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 99 tells the parent that the switch failed, which skips the test instead of failing
    // it.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      ::_exit(99);
    const std::string failed = checks();
    if (!failed.empty())
      ::write(2, failed.data(), failed.size());
    ::_exit(failed.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 99)
    GTEST_SKIP() << "cannot become another user";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace gateway
