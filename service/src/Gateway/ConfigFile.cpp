#include "Gateway/ConfigFile.hpp"

#include "Posix/Fd.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

using llm::IoFailure;
using llm::ioFailureFromErrno;

namespace {

// Makes the directory and its missing parents.
[[nodiscard]] std::expected<void, IoFailure> makeDirectories(const std::string &dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return std::unexpected(ioFailureFromErrno(ENOTDIR, "createDirectory", dir));
  }
  const std::string parent = directoryPart(dir);
  if (parent != dir) {
    if (auto made = makeDirectories(parent); !made)
      return made;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(ioFailureFromErrno(errno, "createDirectory", dir));
  return {};
}

} // namespace

std::expected<void, std::string> writeConfigFile(const std::string &path, std::string_view contents,
                                                 const std::function<bool()> &ready) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return std::unexpected(describeIoFailure(llm::userError("it is a symbolic link")));
    // A rename would put the file in the place of a pipe or a device (/dev/null, say), not
    // write into it. A folder is left to the rename, which fails on it.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return std::unexpected(
          describeIoFailure(llm::userError("it is not a regular file, so it is left as it is")));
  }

  const std::string dir = directoryPart(path);
  if (auto made = makeDirectories(dir); !made)
    return std::unexpected(describeIoFailure(made.error()));

  // An exclusive lock on the folder that holds the file, so that two writers of one path (the
  // running gateway and a `dump --output`, say) take turns with the one temporary file. Closing the
  // folder releases it.
  auto folder = llm::openFolder(dir, "lock");
  if (!folder)
    return std::unexpected(describeIoFailure(folder.error()));
  // A file system without locks still gets its file written; only the turn-taking is lost.
  (void)llm::lockExclusive(*folder, llm::LockWait::Block);

  auto replaced =
      llm::replaceFileWith(path, [&](const llm::Fd &file) -> std::expected<bool, IoFailure> {
        if (auto w = llm::writeAll(file, contents); !w)
          return std::unexpected(std::move(w.error()));
        // On disk before `ready`: what is left to fail after it is the rename alone.
        if (ready)
          if (auto synced = llm::syncFile(file); !synced)
            return std::unexpected(std::move(synced.error()));
        return !ready || ready();
      });
  if (!replaced)
    return std::unexpected(describeIoFailure(replaced.error()));
  if (!*replaced)
    return std::unexpected(std::string("the file was left as it was"));
  return {};
}

std::expected<Writability, IoFailure> configFileWritability(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Unwritable{"it is a symbolic link"};

  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::access(path.c_str(), W_OK) != 0) {
      if (errno == EACCES || errno == EROFS || errno == EPERM)
        return Unwritable{"the file is read-only"};
      return std::unexpected(ioFailureFromErrno(errno, "getPermissions", path));
    }
  }

  std::string candidate = directoryPart(path);
  for (;;) {
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      break;
    const std::string up = directoryPart(candidate);
    if (up == candidate)
      return Unwritable{"its directory is not writable"};
    candidate = up;
  }
  if (::access(candidate.c_str(), W_OK) != 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM)
      return Unwritable{"its directory is not writable"};
    return std::unexpected(ioFailureFromErrno(errno, "getPermissions", candidate));
  }
  return Writable{};
}

bool ConfigWatch::unchanged(const ConfigInput &now) const {
  if (!known)
    return false;
  if (std::holds_alternative<NoFile>(now))
    return !known->has_value();
  const auto *contents = std::get_if<Contents>(&now);
  return contents && known->has_value() && **known == contents->bytes;
}

void ConfigWatch::remember(const ConfigInput &read) {
  if (std::holds_alternative<NoFile>(read))
    known.emplace(std::nullopt);
  else if (const auto *contents = std::get_if<Contents>(&read))
    known.emplace(contents->bytes);
  else
    known.reset();
}

} // namespace gateway
