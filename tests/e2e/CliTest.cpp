// The built program's command line: help, refusals and their exit statuses, as a user meets
// them.

#include "HelpTexts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A home of its own for each test, so nothing of the user's is read or made.
class CliProgram : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mv-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Runs the program with these words as its arguments (no shell) and gives what it wrote.
  Outcome run(const std::vector<std::string> &words) const {
    std::vector<std::string> env{
        "HOME=" + home_.string(), "XDG_STATE_HOME=" + (home_ / "state").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> args{MV_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    Outcome outcome;
    if (spawned != 0)
      return outcome;
    std::array<pollfd, 2> fds{pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
    std::array<std::string *, 2> into{&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0 && poll(fds.data(), fds.size(), 30000) > 0)
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].fd >= 0 && fds[i].revents) {
          std::array<char, 4096> buf{};
          const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
          if (n > 0) {
            into[i]->append(buf.data(), static_cast<std::size_t>(n));
          } else {
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
          }
        }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  std::filesystem::path home_;
};

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const auto &w : words)
    text += w + " ";
  return text;
}

TEST_F(CliProgram, HelpOfEveryLevel) {
  for (const HelpCase &c : helpCases())
    for (const char *help : {"--help", "-h"}) {
      std::vector<std::string> words = c.words;
      words.emplace_back(help);
      const Outcome o = run(words);
      EXPECT_EQ(o.status, 0) << joined(words);
      EXPECT_EQ(o.out, c.text) << joined(words);
      EXPECT_EQ(o.err, "") << joined(words);
    }
}

TEST_F(CliProgram, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases{
      {{}, "Missing: COMMAND\n\nUsage: marrowvane-gateway COMMAND\n"},
      {{"no-such-command"},
       "Invalid argument `no-such-command'\n\nUsage: marrowvane-gateway COMMAND\n"},
      {{"--config", "FILE", "status"},
       "Invalid option `--config'\n\nUsage: marrowvane-gateway COMMAND\n"},
      {{"status", "--conf", "FILE"},
       "Invalid option `--conf'\n\nUsage: marrowvane-gateway status [--config FILE]\n"},
      {{"scope"}, "Missing: COMMAND\n\nUsage: marrowvane-gateway scope [--config FILE] COMMAND\n"},
      {{"answer", "R", "maybe"},
       "say yes or no, not maybe\n\nUsage: marrowvane-gateway answer [--config FILE] REF "
       "yes|no\n"},
      {{"discover", "--yes"},
       "Missing: --add\n\nUsage: marrowvane-gateway discover [--config FILE] [--add [--yes] "
       "[NAME]]\n"},
      {{"serve", "--ask-in", "Browser"},
       "option --ask-in: Not terminal, browser, auto or a dialog program: Browser\n\n"
       "Usage: marrowvane-gateway serve [--port N] [--config FILE] [--ask-in WHERE]\n"},
      {{"log", "--limit", "many"},
       "option --limit: cannot parse value `many'\n\n"
       "Usage: marrowvane-gateway log [--config FILE] [--limit N] [--site SITE] [--json]\n"
       "                              [--without-text]\n"},
      {{"dump", "--output"},
       "The option `--output` expects an argument.\n\n"
       "Usage: marrowvane-gateway dump [--config FILE] [--output FILE]\n"},
  };
  for (const Case &c : cases) {
    const Outcome o = run(c.words);
    EXPECT_EQ(o.status, 1) << joined(c.words);
    EXPECT_EQ(o.out, "") << joined(c.words);
    EXPECT_EQ(o.err, c.err) << joined(c.words);
  }
}

// A port outside 0 to 65535 is refused, never wrapped into another port.
TEST_F(CliProgram, PortOutsideItsRange) {
  for (const std::string port : {"65536", "70000", "-1", "4294967296"}) {
    for (const auto &words : {std::vector<std::string>{"serve", "--port", port},
                              std::vector<std::string>{"serve", "--port=" + port}}) {
      const Outcome o = run(words);
      EXPECT_EQ(o.status, 1) << port;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "option --port: a port is a whole number from 0 to 65535, not " + port +
                           "\n\nUsage: marrowvane-gateway serve [--port N] [--config FILE] "
                           "[--ask-in WHERE]\n");
    }
  }
}

} // namespace
