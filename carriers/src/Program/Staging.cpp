// The private folders of the files that runs are given.

#include "Program/Staging.hpp"

#include "Posix/Fd.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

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
      std::error_code ec;
      fs::remove_all(*path, ec);
    } catch (const std::bad_alloc &) {
      // Out of memory as it unwinds: the folder stays.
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
  if (::mkdtemp(name.data()) == nullptr)
    return std::unexpected(ioFailureFromErrno(errno, "create folder", name));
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
                     if (::mkdir(sub.c_str(), 0700) != 0) {
                       step = std::unexpected(
                           ioFailureFromErrno(errno, "create folder", sub.string()));
                       return;
                     }
                     const std::string file = (sub / stagedName(a.file)).string();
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
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec)
    return std::unexpected(ioFailureFromErrno(ec.value(), "remove folder", folder));
  return {};
}

} // namespace llm
