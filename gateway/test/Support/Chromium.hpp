#pragma once

// Loads a page in Debian's headless chromium and hands back the DOM it built and the
// browser's log, where console messages (content security policy violations among them) stand
// on lines holding ":CONSOLE". A fresh profile each run; no network beyond the page's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace gateway::testing {

struct BrowserRun {
  std::string dom; // the serialised DOM after loading
  std::string log; // the browser's standard error
};

// The chromium program on PATH, or nothing.
inline std::string findChromium() {
  const char *path = getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? "." : dir) + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos)
      return "";
    dirs.remove_prefix(colon + 1);
  }
}

inline std::string readWhole(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `chromium --headless ... --dump-dom url`; a failure is a sentence for the test to show.
inline std::expected<BrowserRun, std::string> loadInChromium(const std::string &url) {
  const std::string program = findChromium();
  if (program.empty())
    return std::unexpected("chromium is not installed (scripts/install-deps installs it)");

  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mv-chromium-XXXXXX";
  if (!mkdtemp(pattern.data()))
    return std::unexpected("mkdtemp failed");
  const std::filesystem::path folder = pattern;
  const std::filesystem::path profile = folder / "profile";
  const std::filesystem::path outFile = folder / "dom.html", errFile = folder / "log.txt";

  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--enable-logging=stderr",
                                   "--v=0"};
  // The browser's own sandbox refuses to start as root.
  if (geteuid() == 0)
    args.push_back("--no-sandbox");
  args.push_back("--dump-dom");
  args.push_back(url);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a run that hangs can be ended with all its helpers.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    std::filesystem::remove_all(folder);
    return std::unexpected("chromium could not be started");
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool timedOut = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  BrowserRun run{readWhole(outFile), readWhole(errFile)};
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (timedOut)
    return std::unexpected("chromium did not finish within 120 s; its log:\n" + run.log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("chromium failed (status " + std::to_string(status) + "); its log:\n" +
                           run.log);
  return run;
}

// The console lines of a browser log: every message a page gave or caused.
inline std::vector<std::string> consoleLines(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(":CONSOLE") != std::string::npos)
      lines.push_back(line);
  return lines;
}

} // namespace gateway::testing
