/*
 * Runs the built program with --help, then with a command it does not know.
 */
#include "Home.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace e2e;

using TheProgram = Home;

TEST_F(TheProgram, HelpAndUnknownCommand) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("marrowvane-gateway"), std::string::npos);
  EXPECT_NE(help.out.find("Available commands:"), std::string::npos);

  const Outcome bad = run({"no-such-command"});
  EXPECT_EQ(bad.status, 1);
  // Only the error's first line is compared, so lines after it may change freely.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "Invalid argument `no-such-command'") << bad.err;
}

} // namespace
