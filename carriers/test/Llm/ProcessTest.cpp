#include "Llm/Process.hpp"

#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using Carried = std::expected<ProgramOutput, LlmError>;

TEST(RunProgramCarrier, PassesFinishedRunsAndTurnsFailuresIntoTransportErrors) {
  const Invocation exits3{"/bin/sh", textArguments({"-c", "printf said; exit 3"}), "", "."};
  EXPECT_EQ(runProgramCarrier(10, exits3), Carried(ProgramOutput{3, "said", ""}));
  EXPECT_EQ(defaultProgramCarrier(exits3), Carried(ProgramOutput{3, "said", ""}));

  EXPECT_EQ(runProgramCarrier(10, Invocation{"/nonexistent/nope", {}, "", "."}),
            Carried(std::unexpect,
                    LlmError{Transport{}, "Could not run /nonexistent/nope: start: does not exist "
                                          "(No such file or directory)"}));
  EXPECT_EQ(runProgramCarrier(0, exits3),
            Carried(std::unexpect, LlmError{Transport{}, "No response within 0 seconds."}));
}

TEST(ExistingFolders, KeepsThePathsThatNameFoldersAsGivenAndInOrder) {
  test::TempFolder tmp;
  const std::string dir = tmp / "dir";
  fs::create_directory(dir);
  const std::string file = tmp.write("file", "x");
  fs::create_directory_symlink(dir, tmp / "to-dir");
  fs::create_directory_symlink(tmp / "gone", tmp / "dangling");

  EXPECT_EQ(existingFolders({}), std::vector<std::string>{});
  EXPECT_EQ(existingFolders({dir, file, tmp / "missing", tmp / "to-dir", tmp / "dangling", dir,
                             tmp / "dir/../dir/", dir + std::string("\0/x", 3)}),
            (std::vector<std::string>{dir, tmp / "to-dir", dir, tmp / "dir/../dir/"}));

  // A relative path is taken against the current folder and comes back as written.
  const auto here = fs::current_path();
  fs::current_path(tmp.path());
  const auto relative = existingFolders({"dir", "file", "."});
  fs::current_path(here);
  EXPECT_EQ(relative, (std::vector<std::string>{"dir", "."}));
}

} // namespace
} // namespace llm
