// The built program's command line: help, refusals and their exit statuses, as a user meets
// them.

#include "HelpTexts.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace e2e;

using CliProgram = Home;

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const auto &w : words)
    text += w + " ";
  return text;
}

// In a fork's child: becomes the built program with `words` after its name and `env` as its
// environment.
[[noreturn]] void becomeProgram(std::vector<std::string> words, std::vector<std::string> env) {
  words.insert(words.begin(), MV_PROGRAM);
  std::vector<char *> argv, envp;
  for (auto &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto &v : env)
    envp.push_back(v.data());
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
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
      {{"log", "--limit", "0"},
       "option --limit: a limit is a whole number from 1 up, not 0\n\n"
       "Usage: marrowvane-gateway log [--config FILE] [--limit N] [--site SITE] [--json]\n"
       "                              [--without-text]\n"},
      {{"log", "--limit=-1"},
       "option --limit: a limit is a whole number from 1 up, not -1\n\n"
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

// Under a file-size limit the history's append fails and is undone: the program says so and
// ends with status 1, never killed by the signal with half a line in the history.
TEST_F(CliProgram, AFileSizeLimitFailsTheAppendInsteadOfEndingTheProgram) {
  const fs::path errFile = home / "err.txt";
  const std::vector<std::string> env = environment();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The disposition a user's shell gives: the signal's default, whatever this test runs with.
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{40, 40};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    becomeProgram({"block", "https://a.example"}, env);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_NE(readFile(errFile), "");
  const std::string bytes = readFile(history);
  EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << bytes;
}

// Output that cannot be written (a full disk, a pipe whose reader has gone) fails the command
// with its sentence, never status 0 with the output lost.
TEST_F(CliProgram, OutputThatCannotBeWrittenFailsTheCommand) {
  writeFile(config,
            R"({"version": 1, "sites": [{"origin": "https://a.example", "blocked": true}]})");
  ASSERT_EQ(run({"log"}).status, 0); // a history to print
  const std::vector<std::string> env = environment();
  // The program with its standard output on `out`; gives the exit status and standard error.
  const auto writingTo = [&](int out, std::vector<std::string> words) {
    const fs::path errFile = home / "err.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      becomeProgram(std::move(words), env);
    }
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    return std::pair{WEXITSTATUS(raw), readFile(errFile)};
  };
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[0]);
  const struct {
    int fd;
    std::string why;
  } sinks[] = {{full, "No space left on device"}, {pipe[1], "Broken pipe"}};
  // The help, a reply built whole, and the history written as it is read.
  const std::vector<std::vector<std::string>> commands{
      {"--help"}, {"permissions"}, {"dump"}, {"log"}, {"log", "--json"}};
  for (const auto &sink : sinks)
    for (const auto &words : commands) {
      const auto [status, err] = writingTo(sink.fd, words);
      EXPECT_EQ(status, 1) << joined(words) << sink.why;
      EXPECT_EQ(err, "Could not write the output to standard output: " + sink.why + ".\n")
          << joined(words);
    }
  ::close(full);
  ::close(pipe[1]);
}

} // namespace
