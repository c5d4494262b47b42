#include "Gateway/Private.hpp"

#include "Posix/Fd.hpp"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

namespace {

constexpr std::string_view createDirectoryOp = "createDirectory";

llm::IoFailure failure(int err, std::string_view operation, const std::string &path) {
  return llm::ioFailureFromErrno(err, std::string(operation), path);
}

// What stands at the path itself, a link not followed; a failing test counts as nothing.
enum class Standing { Nothing, Folder, Link, Other };

Standing standingAt(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return Standing::Nothing;
  if (S_ISDIR(info.st_mode))
    return Standing::Folder;
  if (S_ISLNK(info.st_mode))
    return Standing::Link;
  return Standing::Other;
}

// The path and each folder above it, outermost first; the root and the empty piece after a
// trailing separator are no folders to make.
std::vector<std::string> foldersDownTo(const std::string &path) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  fs::path prefix;
  for (const fs::path &part : fs::path(path)) {
    if (part.empty())
      continue;
    prefix /= part;
    if (part == prefix.root_path() || part == prefix.root_directory())
      continue;
    folders.push_back(prefix.string());
  }
  return folders;
}

} // namespace

std::expected<void, llm::IoFailure> makePrivate(const std::string &path) {
  constexpr std::string_view op = "setPermissions";
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return {};
    return std::unexpected(failure(errno, op, path));
  }
  if (S_ISLNK(info.st_mode))
    return std::unexpected(failure(ELOOP, op, path));
  const mode_t mode = S_ISDIR(info.st_mode) ? 0700 : 0600;
  // Not through a link that replaced the thing meanwhile: that is refused as "not supported".
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failure(errno == EOPNOTSUPP ? ELOOP : errno, op, path));
  return {};
}

std::expected<void, llm::IoFailure> createPrivateDirectory(const std::string &path) {
  const std::vector<std::string> folders = foldersDownTo(path);
  if (folders.empty() && path.empty())
    return std::unexpected(failure(ENOENT, createDirectoryOp, path));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string &folder = folders[i];
    if (::mkdir(folder.c_str(), 0700) == 0)
      continue;
    const int err = errno;
    const bool last = i + 1 == folders.size();
    if (err == EEXIST || err == EACCES || err == EPERM) {
      struct stat info {};
      // The folder asked for must be a folder itself; the ones above it may be links.
      const int tested = last ? ::lstat(folder.c_str(), &info) : ::stat(folder.c_str(), &info);
      if (tested == 0 && S_ISDIR(info.st_mode))
        continue;
      if (tested == 0 && S_ISLNK(info.st_mode))
        return std::unexpected(failure(ELOOP, createDirectoryOp, folder));
    }
    return std::unexpected(failure(err, createDirectoryOp, folder));
  }
  return {};
}

std::expected<void, llm::IoFailure> ensurePrivateDirectory(const std::string &path) {
  if (standingAt(path) == Standing::Folder)
    return {};
  return createPrivateDirectory(path);
}

std::expected<void, llm::IoFailure> ensurePrivateFile(const std::string &path) {
  if (standingAt(path) == Standing::Other)
    return {};
  // Exclusive: never opens, let alone empties, a file that is there after all, and never
  // creates through a link.
  auto created = llm::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!created) {
    if (created.error().ioKind != llm::IoKind::AlreadyExists)
      return std::unexpected(created.error());
    switch (standingAt(path)) {
    case Standing::Other: // made by another process meanwhile
      return {};
    case Standing::Folder:
      return std::unexpected(failure(EISDIR, "openBinaryFile", path));
    case Standing::Link:
      return std::unexpected(failure(ELOOP, "openBinaryFile", path));
    case Standing::Nothing:
      break;
    }
    return std::unexpected(created.error());
  }
  if (auto closed = created->close(); !closed) {
    ::unlink(path.c_str());
    return std::unexpected(closed.error());
  }
  return {};
}

} // namespace gateway
