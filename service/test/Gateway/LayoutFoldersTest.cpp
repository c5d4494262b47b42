/*
 * Checks how the gateway's folders are found and made, on real folders under the fixture's `dir`.
 * Paths are worked out from a lookup function passed in, so the folder test uses a fake one, while
 * the last test changes the real process environment and has to put HOME back.
 */
#include "Gateway/LayoutFolders.hpp"

#include "Gateway/Layout.hpp"

#include "FolderTest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace gateway {
namespace {

namespace fs = std::filesystem;

using LayoutFoldersTest = test::FolderTest;

TEST_F(LayoutFoldersTest, MakesTheStateAndControlFoldersOwnerOnly) {
  const auto env = [this](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_STATE_HOME")
      return (dir / "xdg" / "state").string();
    return std::nullopt;
  };
  const fs::path state = *stateDirectory(env);
  const fs::path control = controlSocketPath(state).parent_path();
  ASSERT_TRUE(makePrivateFolder(state));
  ASSERT_TRUE(makePrivateFolder(control));
  // The two parents were missing as well, so they too must come out as 0700, not only the folders
  // asked for.
  for (const fs::path &p : {dir / "xdg", dir / "xdg" / "state", state, control})
    EXPECT_EQ(modeOf(p), 0700u) << p;
  // Again: nothing changes, and a folder that stands keeps its mode.
  fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(makePrivateFolder(control));
  EXPECT_EQ(modeOf(state), 0750u);
  // The trailing slash leaves the path with an empty last component.
  ASSERT_TRUE(makePrivateFolder(fs::path(dir.string() + "/trailing/")));
  EXPECT_TRUE(fs::is_directory(dir / "trailing"));
}

TEST_F(LayoutFoldersTest, AFileInTheWayIsAFailure) {
  std::ofstream(dir / "file") << "x";
  auto made = makePrivateFolder(dir / "file" / "below");
  ASSERT_FALSE(made);
  // The error names the file that blocks the way, not the `below` folder that was asked for.
  EXPECT_EQ(made.error().ioPath, (dir / "file").string());
  EXPECT_EQ(made.error().ioOperation, "createDirectory");
  EXPECT_FALSE(makePrivateFolder(dir / "file"));
}

TEST_F(LayoutFoldersTest, TheEnvironmentAndTheHomeFallback) {
  ::setenv("MV_LAYOUT_TEST", "v", 1);
  EXPECT_EQ(processEnvironment("MV_LAYOUT_TEST"), "v");
  ::unsetenv("MV_LAYOUT_TEST");
  EXPECT_EQ(processEnvironment("MV_LAYOUT_TEST"), std::nullopt);
  const char *home = std::getenv("HOME");
  // Copied before the unset, since the pointer from getenv may not outlive a change to the
  // environment.
  const std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  ::unsetenv("HOME");
  EXPECT_TRUE(processEnvironment("HOME")) << "the user database names a home folder";
  if (saved)
    ::setenv("HOME", saved->c_str(), 1);
}

} // namespace
} // namespace gateway
