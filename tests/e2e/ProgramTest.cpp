#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
  int status;
  std::string out;
};

// Runs the built program with a fixed argument text (no outside input reaches the shell).
Outcome runProgram(const std::string &args) {
  const std::string cmd = std::string(MV_PROGRAM) + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p))
    out.append(buf.data(), n);
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Program, HelpAndUnknownCommand) {
  const Outcome help = runProgram("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("marrowvane-gateway"), std::string::npos);
  EXPECT_NE(help.out.find("Available commands:"), std::string::npos);

  const Outcome bad = runProgram("no-such-command");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.substr(0, bad.out.find('\n')), "Invalid argument `no-such-command'") << bad.out;
}

} // namespace
