#pragma once

// The real claude and codex programs, installed once with npm from the pinned lock file beside
// this header into a cache folder outside the checkout (keyed by the lock file's contents), so
// that tests can run them. Tests and test programs running at the same time share one install
// under a file lock.

#include "Program/Process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace llm::testing {

namespace realagents {

namespace fs = std::filesystem;

inline const fs::path lockFolder =
    fs::path(MV_SOURCE_DIR) / "carriers" / "test" / "Fixtures" / "real-agents";

inline std::string fileBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline fs::path cacheRootNow() {
  if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return fs::path(xdg) / "marrowvane-tests" / "npm";
  if (const char *home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".cache" / "marrowvane-tests" / "npm";
  return fs::temp_directory_path() / "marrowvane-tests" / "npm";
}

// Taken when the test program starts, before any test moves HOME.
inline const fs::path cacheRoot = cacheRootNow();

// What came of making the programs ready: the folder that holds them, or why not.
struct Install {
  std::optional<fs::path> bin;
  bool unreachable = false; // the registry could not be reached: skip, do not fail
  std::string why;
};

inline std::expected<ProgramOutput, ProgramError> npm(const std::vector<std::string> &words,
                                                      const fs::path &cwd, std::int64_t seconds) {
  std::vector<std::string> args = words;
  return runInvocation(seconds, Invocation{"npm", textArguments(args), "", cwd.string()});
}

inline std::string describe(const std::expected<ProgramOutput, ProgramError> &run) {
  if (!run)
    return describeProgramError(run.error());
  return "exit " + std::to_string(run->outExit) + ": " + run->outStderr.substr(0, 2000);
}

inline Install installNow() {
  const std::string lock = fileBytes(lockFolder / "package-lock.json");
  // FNV-1a of the lock file: the same name for the same pins on every machine.
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : lock)
    hash = (hash ^ c) * 1099511628211ull;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  const fs::path root = cacheRoot;
  const fs::path ready = root / key;
  const fs::path bin = ready / "node_modules" / ".bin";
  const auto installed = [&] {
    return fs::exists(ready / "complete") && fs::exists(bin / "claude") &&
           fs::exists(bin / "codex");
  };
  if (installed())
    return Install{bin, false, ""};

  std::error_code ec;
  fs::create_directories(root, ec);
  const int held =
      ::open((root / (std::string(key) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held < 0)
    return Install{std::nullopt, false, "cannot open the install lock under " + root.string()};
  ::flock(held, LOCK_EX);
  struct Release {
    int fd;
    ~Release() { ::close(fd); }
  } release{held};
  if (installed())
    return Install{bin, false, ""};

  const fs::path work = root / (std::string(key) + ".partial");
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  for (const char *name : {"package.json", "package-lock.json"})
    if (fs::copy_file(lockFolder / name, work / name, ec); ec)
      return Install{std::nullopt, false,
                     "cannot copy " + (lockFolder / name).string() + ": " + ec.message()};
  // Asked first, briefly, so that a machine without the registry skips at once.
  const auto ping = npm({"ping", "--fetch-retries=0", "--fetch-timeout=20000"}, work, 60);
  if (!ping) {
    fs::remove_all(work, ec);
    return Install{std::nullopt, false, describe(ping)};
  }
  if (ping->outExit != 0) {
    fs::remove_all(work, ec);
    return Install{std::nullopt, true, "the npm registry cannot be reached (npm ping failed)"};
  }
  const auto ci = npm({"ci", "--no-audit", "--no-fund", "--prefix", work.string()}, work, 900);
  if (!ci || ci->outExit != 0) {
    fs::remove_all(work, ec);
    return Install{std::nullopt, false, "npm ci failed: " + describe(ci)};
  }
  std::ofstream(work / "complete")
      << "installed from " << (lockFolder / "package-lock.json") << "\n";
  fs::remove_all(ready, ec);
  fs::rename(work, ready, ec);
  if (ec)
    return Install{std::nullopt, false, "cannot move the install into place: " + ec.message()};
  return Install{bin, false, ""};
}

// Made ready at the first call of the test program, then remembered.
inline const Install &install() {
  static const Install made = installNow();
  return made;
}

} // namespace realagents

// The folder holding the real `claude` and `codex`. A test that needs them starts with
//   MV_REAL_AGENTS(folder);
// which skips the test with one line when the npm registry cannot be reached and fails it when
// the install fails otherwise.
#define MV_REAL_AGENTS(folder)                                                                     \
  const auto &mvInstall_##folder = ::llm::testing::realagents::install();                          \
  if (mvInstall_##folder.unreachable)                                                              \
    GTEST_SKIP() << "real agents not installed: " << mvInstall_##folder.why;                       \
  ASSERT_TRUE(mvInstall_##folder.bin.has_value()) << mvInstall_##folder.why;                       \
  const std::filesystem::path folder = *mvInstall_##folder.bin

} // namespace llm::testing
