#pragma once

// A test with a scratch folder of its own, `dir`, removed with everything in it afterwards
// (its write bits given back first, so a test may take them away), and small file helpers.

#include "../../../carriers/test/Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace gateway::test {

class FolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder_.emplace("mv-test-");
    dir = folder_->path();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    folder_.reset();
  }

  // The permission bits of the entry itself (a link's own, not what it leads to).
  static unsigned modeOf(const std::filesystem::path &p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  }
  static std::string contents(const std::filesystem::path &p) {
    return llm::test::readFile(p.string());
  }
  static void write(const std::filesystem::path &p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string at(std::string_view name) const { return (dir / name).string(); }

  std::filesystem::path dir;

private:
  std::optional<llm::test::TempFolder> folder_;
};

} // namespace gateway::test
