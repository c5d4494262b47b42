#pragma once

// Test helpers for the person channels: a scratch folder, environment variables set for one
// test, shell commands, waiting on a condition, and a virtual X display of a test's own.

#include "../../../../carriers/test/Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace gateway::person::test {

using llm::test::readFile;
using llm::test::sigpipeIgnored;

// The carriers' scratch folder, its path as text.
class TempFolder : public llm::test::TempFolder {
public:
  TempFolder() : llm::test::TempFolder("person-test") {}
  std::string path() const { return llm::test::TempFolder::path().string(); }
};

// Sets (or, with nothing, unsets) a variable for the life of the value.
class EnvVar {
public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()))
      old_ = old;
    apply(value);
  }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;
  ~EnvVar() { apply(old_); }

private:
  void apply(const std::optional<std::string> &value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Single quotes for a shell word.
inline std::string shellQuoted(const std::string &text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Runs a shell command; its standard output, and whether it exited with 0.
struct Shell {
  bool ok;
  std::string out;
};
inline Shell shell(const std::string &command) {
  std::string out;
  FILE *p = ::popen(command.c_str(), "r");
  if (p == nullptr)
    return {false, ""};
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, out};
}

// Polls a condition, generously; no test depends on how long it takes.
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A tmux server of the test's own with one 120x60 pane running `command`, in which the test
// reads the screen and types as a person would.
class TmuxPane {
public:
  explicit TmuxPane(const std::string &command) : socket_(folder_ / "tmux") {
    started_ = tmux("new-session -d -s asked -x 120 -y 60 " + shellQuoted(command)).ok;
  }
  ~TmuxPane() { (void)tmux("kill-server"); }

  bool started() const { return started_; }

  Shell tmux(const std::string &arguments) const {
    return shell("env -u TMUX tmux -S " + shellQuoted(socket_) + " " + arguments + " 2>&1");
  }
  std::string screen() const { return tmux("capture-pane -p -J -S - -t asked").out; }
  bool shows(const std::string &text) const {
    return eventually([&] { return screen().find(text) != std::string::npos; });
  }
  void type(const std::string &text) const {
    EXPECT_TRUE(tmux("send-keys -t asked -l " + shellQuoted(text)).ok);
    EXPECT_TRUE(tmux("send-keys -t asked Enter").ok);
  }
  void press(const std::string &key) const { EXPECT_TRUE(tmux("send-keys -t asked " + key).ok); }

private:
  TempFolder folder_;
  std::string socket_;
  bool started_ = false;
};

// An Xvfb server of the test's own. The display number is drawn from the process id and
// tried in turn (Xvfb refuses one already held): servers left to pick their own numbers at
// the same moment can collide on one. -displayfd tells when the server accepts clients.
// Stopped and reaped with the value.
class VirtualDisplay {
public:
  explicit VirtualDisplay(std::string screen = "1024x768x24") : screen_(std::move(screen)) {
    const int first = 100 + static_cast<int>(::getpid() % 800) * 10;
    for (int attempt = 0; attempt < 40 && name_.empty(); ++attempt)
      start(first + attempt);
  }
  VirtualDisplay(const VirtualDisplay &) = delete;
  VirtualDisplay &operator=(const VirtualDisplay &) = delete;
  ~VirtualDisplay() { stop(); }

  // A server afresh on another number.
  void restart() {
    stop();
    const std::string old = name_;
    name_.clear();
    const int first = 100 + static_cast<int>(::getpid() % 800) * 10;
    for (int attempt = 0; attempt < 40 && name_.empty(); ++attempt)
      if (":" + std::to_string(first + attempt) != old)
        start(first + attempt);
  }

  // ":N", or empty when the server did not start.
  const std::string &name() const { return name_; }

  // Ends the server, and with it every window on it.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

private:
  void start(int number) {
    int fds[2];
    if (::pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In this order: the read end may be descriptor 3 itself.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string display = ":" + std::to_string(number);
    const char *argv[] = {"Xvfb", display.c_str(), "-displayfd", "3",   "-screen",
                          "0",    screen_.c_str(), "-nolisten",  "tcp", nullptr};
    const int err =
        ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    // The server writes its display number and a line feed once it accepts clients; one that
    // cannot have the number ends without a word.
    std::string written;
    pollfd p{fds[0], POLLIN, 0};
    while (written.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0)
        break;
      written.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (const auto end = written.find('\n'); end != std::string::npos && end > 0)
      name_ = ":" + written.substr(0, end);
    else
      stop();
  }

  std::string screen_;
  pid_t pid_ = -1;
  std::string name_;
};

} // namespace gateway::person::test
