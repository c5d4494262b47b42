// The built program's client commands with no gateway running: each runs in-process on the
// history and configuration files of a home of its own, as a user meets it.

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each line of words with the time in front cut off (it is the clock's): "2026-01-31
// 23:59:59" and two blanks must stand there.
std::string withoutTimes(const std::string &text) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out += line.substr(21) + "\n";
  }
  return out;
}

class ClientProgram : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mv-client-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    config_ = (home_ / "config" / "marrowvane-gateway" / "config.json").string();
    history_ = home_ / "state" / "marrowvane-gateway" / "events.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Runs the program with these words (no shell), `input` on its standard input.
  Outcome run(const std::vector<std::string> &words, const std::string &input = {}) const {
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

    int inPipe[2], outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(inPipe), 0);
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    Outcome outcome;
    if (spawned != 0)
      return outcome;
    // The answers are short: they fit in the pipe at once.
    EXPECT_EQ(write(inPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(inPipe[1]);
    std::array<pollfd, 2> fds{pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
    std::array<std::string *, 2> into{&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0 && poll(fds.data(), fds.size(), 60000) > 0)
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

  std::size_t historyLines() const {
    const std::string bytes = readFile(history_);
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }

  std::filesystem::path home_;
  std::string config_;
  std::filesystem::path history_;
};

TEST_F(ClientProgram, StatusAndLogOnAFirstRun) {
  const Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "Running, with a configuration of 1 site.\n");
  EXPECT_EQ(status.err, "");
  // The in-process run loaded the built-in configuration and recorded it.
  EXPECT_TRUE(std::filesystem::exists(history_));

  const Outcome log = run({"log"});
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(withoutTimes(log.out), "loaded the configuration from the built-in default, 1 site\n" +
                                       config_ + " can be written\n");
  EXPECT_EQ(log.err, "");

  const Outcome json = run({"log", "--json", "--limit", "1"});
  EXPECT_EQ(json.status, 0);
  const std::string bytes = readFile(history_);
  const std::size_t lastLine = bytes.rfind('\n', bytes.size() - 2);
  EXPECT_EQ(json.out, bytes.substr(lastLine + 1));
}

TEST_F(ClientProgram, AllowAsksBeforeItGrantsWhatTheBackendCanDo) {
  const std::vector<std::string> allow{"allow",  " HTTPS://C.test", "--backend",
                                       "claude", "--with",          R"({"tool":"Read"})"};
  const std::string question =
      "claude-restricted, version 1\ncan use: Read\nthe site that asks writes the question and "
      "reads the answer, so it can learn what any file you can read holds\nAccept this for  "
      "HTTPS://C.test? [y/N] ";
  const Outcome no = run(allow);
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(no.out, question + "Nothing granted.\n");

  const Outcome yes = run(allow, " Yes \n");
  EXPECT_EQ(yes.status, 0);
  ASSERT_EQ(yes.out.substr(0, question.size()), question);
  EXPECT_EQ(withoutTimes(yes.out.substr(question.size())),
            "granted claude (everything) to https://c.test (saved), accepting claude-restricted "
            "version 1, using Read\nsaved the configuration to " +
                config_ + "\n");
  EXPECT_NE(readFile(config_).find("\"origin\": \"https://c.test\""), std::string::npos);

  // Without a power that needs accepting, and with --yes, nothing is asked.
  const Outcome plain = run({"allow", "https://a.test", "--backend", "ollama"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(withoutTimes(plain.out), "granted ollama (strict) to https://a.test (saved)\nsaved "
                                     "the configuration to " +
                                         config_ + "\n");
}

TEST_F(ClientProgram, RevokeBlockAndTheChangesForThisRunOnly) {
  const std::string refusal = "No gateway is running, so a change for this run only would be "
                              "lost as this command ends. Leave out --run to save it, or start "
                              "the gateway.\n";
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"allow", "https://a.test", "--backend", "claude", "--run", "--yes"},
           {"revoke", "not a site", "--run"},
           {"block", "https://a.test", "--run"}}) {
    const Outcome o = run(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, refusal);
  }

  const Outcome block = run({"block", "https://b.test"});
  EXPECT_EQ(block.status, 0);
  EXPECT_EQ(withoutTimes(block.out),
            "blocked https://b.test (saved)\nsaved the configuration to " + config_ + "\n");
  const Outcome revoke = run({"revoke", "HTTPS://B.TEST"});
  EXPECT_EQ(revoke.status, 0);
  EXPECT_EQ(withoutTimes(revoke.out),
            "removed https://b.test (saved)\nsaved the configuration to " + config_ + "\n");
  const Outcome again = run({"revoke", "https://b.test"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Nothing to change.\n");

  const Outcome bad = run({"block", "ftp://b.test"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err, "");
}

TEST_F(ClientProgram, DumpCheckAndCompact) {
  const Outcome dump = run({"dump"});
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.out.substr(0, 2), "{\n");

  const std::string file = (home_ / "dumped.json").string();
  { std::ofstream(file) << "to be replaced"; }
  const Outcome toFile = run({"dump", "--output", file});
  EXPECT_EQ(toFile.status, 0);
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(toFile.err, "");
  EXPECT_EQ(readFile(file), dump.out);

  const Outcome same = run({"check", file});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "No difference: loading this file changes nothing.\n");

  const std::string broken = (home_ / "broken.json").string();
  { std::ofstream(broken) << "{"; }
  const Outcome unusable = run({"check", broken});
  EXPECT_EQ(unusable.status, 1);
  EXPECT_EQ(unusable.err.rfind("The file cannot be used: ", 0), 0u) << unusable.err;

  for (const std::string &missing : {std::string("nothing/here.json"), home_.string()}) {
    const Outcome none = run({"check", missing});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "There is no file " + missing + ".\n");
  }

  const Outcome compact = run({"compact"});
  EXPECT_EQ(compact.status, 0);
  EXPECT_EQ(compact.out, "The history is as the retention keeps it: " +
                             std::to_string(historyLines()) + " events.\n");
}

TEST_F(ClientProgram, AConfigurationThatCannotBeUsedStopsTheCommand) {
  const std::string file = (home_ / "bad.json").string();
  { std::ofstream(file) << "not json"; }
  const Outcome o = run({"status", "--config", file});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Cannot use the configuration " + file + ": ", 0), 0u) << o.err;
}

} // namespace

namespace {

TEST_F(ClientProgram, PermissionsAndARefusedChange) {
  const Outcome permissions = run({"permissions"});
  EXPECT_EQ(permissions.status, 0);
  EXPECT_EQ(permissions.out,
            "Configuration: the built-in default\nhttps://marrowvane.app\n  claude (everything) "
            "(saved)\n  codex (everything) (saved)  NEEDS ACCEPTANCE of codex-headless version "
            "1, using Read; Run\n  agy (everything) (saved)  NEEDS ACCEPTANCE of agy-headless "
            "version 2, using Read in workdir; Write in workdir\n  ollama (strict) (saved)\n");
  EXPECT_EQ(permissions.err, "");

  // The refusal's sentence is the failure: on standard error, with exactly one line end.
  const Outcome refused = run({"scope", "set", "s2", "--right", R"({"tool":"Read"})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(withoutTimes(refused.err),
            "could not change a scope: the scope s2 gives rights and names no policy; name one, "
            "even one with no rules, to say what screens it\n");

  const Outcome explain = run({"explain", "no such ref"});
  EXPECT_EQ(explain.status, 1);
  EXPECT_EQ(explain.err, "No request has that ref.\n");
}

} // namespace

namespace {

// A gateway serving on the same home, stopped when the test ends.
class RunningGateway : public ClientProgram {
protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0)
      close(out_);
    ClientProgram::TearDown();
  }

  // Starts serve on an ephemeral port and waits for its "Listening on " line; false (with
  // what it wrote) when it ended or never listened.
  bool startServe(std::string &written) {
    std::vector<std::string> env{
        "HOME=" + home_.string(), "XDG_STATE_HOME=" + (home_ / "state").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> args{MV_PROGRAM, "serve", "--port", "0", "--ask-in", "terminal"};
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int outPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, outPipe[1]);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    out_ = outPipe[0];
    if (spawned != 0) {
      pid_ = 0;
      return false;
    }
    pollfd fd{out_, POLLIN, 0};
    while (written.find("Listening on ") == std::string::npos) {
      if (poll(&fd, 1, 60000) <= 0)
        return false;
      std::array<char, 4096> buf{};
      const ssize_t n = read(out_, buf.data(), buf.size());
      if (n <= 0)
        return false;
      written.append(buf.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = 0;
  int out_ = -1;
};

TEST_F(RunningGateway, CommandsGoToTheRunningGateway) {
  std::string written;
  ASSERT_TRUE(startServe(written)) << "serve did not start: " << written;
  const Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "Running, with a configuration of 1 site.\n");

  // A change for this run only is the running gateway's to keep.
  const Outcome block = run({"block", "https://b.test", "--run"});
  EXPECT_EQ(block.status, 0) << block.err;
  EXPECT_EQ(withoutTimes(block.out), "blocked https://b.test (this run only)\n");
  EXPECT_EQ(block.err, "");
  EXPECT_EQ(run({"status"}).out, "Running, with a configuration of 2 sites.\n");

  // The configuration named to the client plays no part: the gateway answers from its own.
  EXPECT_EQ(run({"status", "--config", (home_ / "none.json").string()}).out,
            "Running, with a configuration of 2 sites.\n");

  // The gateway holds the history: compacting and reading it go through it.
  const Outcome compact = run({"compact"});
  EXPECT_EQ(compact.status, 0);
  EXPECT_EQ(compact.out.rfind("The history is as the retention keeps it: ", 0), 0u) << compact.out;
  const Outcome log = run({"log", "--limit", "1"});
  EXPECT_EQ(withoutTimes(log.out), "blocked https://b.test (this run only)\n");
}

} // namespace
