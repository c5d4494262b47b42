/*
 * Makes temporary folders for runs and keeps their paths in one set under a mutex. A folder leaves
 * the set when it is dropped early; those still listed are removed with their contents at the
 * process's end.
 */
#include "Program/RunsFolder.hpp"

#include "Program/ProcessEnd.hpp"
#include "Program/RunsSweep.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

// The runs' folders that this process made, removed whole at its end, when no run of its own
// uses them any longer. Never destroyed, for the same reason.
struct RunsFolders {
  std::mutex mutex;
  std::set<std::string> paths;
};

RunsFolders &runsFolders() {
  static RunsFolders *const all = new RunsFolders;
  return *all;
}

void removeRunsFoldersAtEnd() noexcept {
  try {
    auto &folders = runsFolders();
    const std::lock_guard hold(folders.mutex);
    std::error_code ec;
    // With an error code, a folder that cannot be removed does not throw, and the next is still
    // tried.
    for (const std::string &path : folders.paths)
      fs::remove_all(path, ec);
  } catch (...) {
  }
}

} // namespace

std::expected<RunsFolderMade, RunsFolderRefused> makeRunsFolder() {
  // Comes first, so that the removal is asked for before any folder exists.
  atProcessEnd(removeRunsFoldersAtEnd);
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec)
    temp = fs::absolute(temp, ec);
  if (ec)
    temp = "/tmp";
  std::string runs = makeHeldRunsFolder(temp.string());
  if (runs.empty())
    return std::unexpected(RunsFolderRefused{(temp / "marrowvane-runsXXXXXX").string(), errno});
  auto &folders = runsFolders();
  const std::lock_guard hold(folders.mutex);
  folders.paths.insert(runs);
  return RunsFolderMade{runs, temp.string()};
}

bool dropRunsFolder(const std::string &runs) noexcept {
  try {
    // rmdir takes only an empty folder: one that still holds something stays listed for the end.
    if (runs.empty() || ::rmdir(runs.c_str()) != 0)
      return false;
    auto &folders = runsFolders();
    const std::lock_guard hold(folders.mutex);
    folders.paths.erase(runs);
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace llm
