// The private folders of the files that runs are given.

#include "Program/Staging.hpp"

#include "Posix/Fd.hpp"
#include "Program/ProcessEnd.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

// The staged folders of the process's runs that are not removed yet, each with what was made in
// it: so that a removal needs no descriptor (a run that failed because descriptors ran out is
// removed all the same), and what is left goes when the process ends.
struct Made {
  // A staged argument's folder, known by its inode: the run may write in the staged folder, and
  // a link put in its place must not lead the removal elsewhere. Then its file.
  std::string folder;
  dev_t device = 0;
  ino_t inode = 0;
  std::string file;
};

struct Staged {
  std::string folder;
  std::vector<Made> made;
};

struct LiveStaged {
  std::mutex mutex;
  std::vector<Staged> folders;
};

LiveStaged &live() {
  // Never destroyed: the process's end reads it after static objects are gone.
  static LiveStaged *const l = new LiveStaged;
  return *l;
}

void madeIn(const std::string &folder, Made made) {
  auto &l = live();
  const std::lock_guard hold(l.mutex);
  for (auto &s : l.folders)
    if (s.folder == folder) {
      s.made.push_back(std::move(made));
      return;
    }
}

// What was made, by name alone, then the folder; a folder that holds anything else (a run's own
// files, or a link in place of what was made) is removed whole.
[[nodiscard]] std::expected<void, IoFailure> removeStaged(const Staged &staged) {
  bool whole = true;
  for (const Made &made : staged.made) {
    struct stat st {};
    if (::lstat(made.folder.c_str(), &st) != 0) {
      whole = whole && errno == ENOENT;
      continue;
    }
    if (!S_ISDIR(st.st_mode) || st.st_dev != made.device || st.st_ino != made.inode) {
      whole = false;
      continue;
    }
    if (::unlink(made.file.c_str()) != 0 && errno != ENOENT)
      whole = false;
    if (::rmdir(made.folder.c_str()) != 0 && errno != ENOENT)
      whole = false;
  }
  if (whole && (::rmdir(staged.folder.c_str()) == 0 || errno == ENOENT))
    return {};
  std::error_code ec;
  fs::remove_all(staged.folder, ec);
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "remove folder", staged.folder));
  return {};
}

[[nodiscard]] Staged takeStaged(const std::string &folder) {
  auto &l = live();
  const std::lock_guard hold(l.mutex);
  const auto it = std::ranges::find(l.folders, folder, &Staged::folder);
  if (it == l.folders.end())
    return Staged{folder, {}};
  Staged taken = std::move(*it);
  l.folders.erase(it);
  return taken;
}

void removeLiveStagedFolders() noexcept {
  try {
    auto &l = live();
    const std::lock_guard hold(l.mutex);
    for (const auto &s : l.folders)
      (void)removeStaged(s);
    l.folders.clear();
  } catch (...) {
    // Out of memory at the end: what is left stays.
  }
}

// A file of the run's own private folder, so a fresh one: no durability asked of it.
[[nodiscard]] std::expected<void, IoFailure> writeStagedFile(const std::string &path,
                                                             std::string_view bytes) {
  MV_TRY(fd, openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, "open"));
  MV_TRY_VOID(writeAll(*fd, bytes, "write"));
  return fd->close("close");
}

} // namespace

StagedGuard::~StagedGuard() {
  if (path) {
    try {
      (void)removeStagedFolder(*path);
    } catch (const std::bad_alloc &) {
      // Out of memory as it unwinds: the folder stays, until the process ends.
    }
  }
}

std::vector<std::string> plainArguments(const std::vector<ProgramArgument> &arguments) {
  std::vector<std::string> texts;
  texts.reserve(arguments.size());
  for (const auto &a : arguments)
    texts.push_back(argumentText(a));
  return texts;
}

std::expected<std::string, IoFailure> createStagedFolder() {
  std::error_code ec;
  // Absolute even when TMPDIR is relative: the program runs in a folder of its own and must
  // find its files by the paths it is given.
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec)
    temp = fs::absolute(temp, ec);
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "find temporary folder"));
  std::string name = (temp / "marrowvane-stagedXXXXXX").string();
  // mkdtemp makes the folder in one step, mode 0700: no window for another process to take
  // the name, and nothing staged is readable by other users.
  static const bool removedAtEnd = (atProcessEnd(removeLiveStagedFolders), true);
  (void)removedAtEnd;
  // Listed in the same step: nothing that can fail comes between the folder and its entry.
  Staged staged{name, {}};
  auto &l = live();
  const std::lock_guard hold(l.mutex);
  l.folders.reserve(l.folders.size() + 1);
  if (::mkdtemp(name.data()) == nullptr)
    return std::unexpected(ioFailureFromErrno(errno, "create folder", name));
  staged.folder.assign(name);
  l.folders.push_back(std::move(staged));
  return name;
}

std::expected<std::vector<std::string>, IoFailure>
stageArguments(const std::string &folder, const std::vector<ProgramArgument> &arguments) {
  std::vector<std::string> texts;
  texts.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::expected<void, IoFailure> step;
    std::visit(overloaded{
                   [&](const ArgumentText &a) { texts.push_back(a.text); },
                   [&](const ArgumentStagedPath &a) {
                     const fs::path sub = fs::path(folder) / std::to_string(i);
                     const std::string file = (sub / stagedName(a.file)).string();
                     Made made{sub.string(), 0, 0, file};
                     if (::mkdir(sub.c_str(), 0700) != 0) {
                       step = std::unexpected(
                           ioFailureFromErrno(errno, "create folder", sub.string()));
                       return;
                     }
                     if (struct stat st{}; ::lstat(sub.c_str(), &st) == 0) {
                       made.device = st.st_dev;
                       made.inode = st.st_ino;
                     }
                     madeIn(folder, std::move(made));
                     step = writeStagedFile(file, stagedContents(a.file));
                     if (step)
                       texts.push_back(a.prefix + file);
                   },
               },
               arguments[i]);
    if (!step)
      return std::unexpected(step.error());
  }
  return texts;
}

std::expected<void, IoFailure> removeStagedFolder(const std::string &folder) {
  Staged staged = takeStaged(folder);
  auto removed = removeStaged(staged);
  if (!removed) {
    // Left for the process's end to try again.
    auto &l = live();
    const std::lock_guard hold(l.mutex);
    l.folders.push_back(std::move(staged));
  }
  return removed;
}

} // namespace llm
