/*
 * Puts the serving and the discovery carriers through the same checks, with a real environment
 * variable, folder and program, so that neither set can fall behind the other.
 */
#include "Llm/LiveCarriers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace llm {
namespace {

TEST(LiveCarriers, BothRecordsCarryTheRealCarriers) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  // The blanks around the value test trimming: " sk-9 " must come back as "sk-9".
  setenv("MV_LIVE_CARRIERS_KEY", " sk-9 ", 1);
  for (const LlmCarriers &c : {servingCarriers(), discoveryCarriers(5)}) {
    auto key = c.carryCredential(FromEnv{"MV_LIVE_CARRIERS_KEY"});
    ASSERT_TRUE(key);
    EXPECT_EQ(revealSecret(*key), "sk-9");
    // Of the two folders, only the one that exists may come back.
    EXPECT_EQ(c.carryInstalled({"/no/such/folder", folder}), std::vector<std::string>{folder});
    auto run = c.carryProgram(Invocation{"true", {}, "", "."});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->outExit, 0);
    EXPECT_EQ(c.carryHttp(HttpRequest{"ftp://x", {}, std::nullopt}).error().errorKind,
              LlmErrorKind{InvalidUrl{}});
  }
  unsetenv("MV_LIVE_CARRIERS_KEY");
}

} // namespace
} // namespace llm
