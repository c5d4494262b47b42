#include "Gateway/ConfigFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

using llm::IoFailure;
using llm::ioFailureFromErrno;

std::string newPath(std::string_view path) { return std::string(path) + ".new"; }

std::string directoryPart(std::string_view path) {
  // Trailing separators belong to the last component.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/')
    --end;
  const std::size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  std::size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/')
    --cut;
  if (cut == 0)
    return "/";
  return std::string(path.substr(0, cut));
}

namespace {

// Makes the directory and its missing parents.
std::expected<void, IoFailure> makeDirectories(const std::string &dir) {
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

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a close can bring (a delayed write failure).
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

private:
  int fd_;
};

std::expected<void, IoFailure> writeAll(int fd, std::string_view bytes, const std::string &path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(ioFailureFromErrno(errno, "hPutBuf", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The temporary file written and synced, given the old file's permissions, then renamed over
// the old one.
std::expected<void, IoFailure> replaceWith(const std::string &target, const std::string &temp,
                                           std::string_view contents) {
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0)
    return std::unexpected(ioFailureFromErrno(errno, "openBinaryFile", temp));
  if (auto w = writeAll(file.get(), contents, temp); !w)
    return w;
  if (::fsync(file.get()) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "fsync", temp));

  struct stat old {};
  mode_t mode = 0600;
  if (::stat(target.c_str(), &old) == 0 && !S_ISDIR(old.st_mode))
    mode = old.st_mode & 07777;
  if (::fchmod(file.get(), mode) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "setPermissions", temp));
  if (file.close() != 0)
    return std::unexpected(ioFailureFromErrno(errno, "hClose", temp));

  if (::rename(temp.c_str(), target.c_str()) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "renameFile", target));
  return {};
}

// An exclusive lock on the directory that holds the file, so that two writers of one path
// (the running gateway and a `dump --output`, say) take turns with the one temporary file.
class DirectoryLock {
public:
  explicit DirectoryLock(const std::string &dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    } else {
      error_ = errno;
    }
  }
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0)
      ::close(fd_); // closing releases the lock
  }
  int error() const { return error_; }
  // Flushes the directory entry of a rename to disk. The rename has happened already, so a
  // failure here changes nothing.
  void sync() const {
    if (fd_ >= 0)
      ::fsync(fd_);
  }

private:
  int fd_ = -1;
  int error_ = 0;
};

} // namespace

std::expected<void, std::string> writeConfigFile(const std::string &path,
                                                 std::string_view contents) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(describeIoFailure(llm::userError("it is a symbolic link")));

  const std::string dir = directoryPart(path);
  if (auto made = makeDirectories(dir); !made)
    return std::unexpected(describeIoFailure(made.error()));

  DirectoryLock lock(dir);
  if (lock.error() != 0)
    return std::unexpected(describeIoFailure(ioFailureFromErrno(lock.error(), "lock", dir)));

  const std::string temp = newPath(path);
  auto replaced = replaceWith(path, temp, contents);
  if (!replaced) {
    ::unlink(temp.c_str()); // a failure to remove it is ignored; the next write truncates it
    return std::unexpected(describeIoFailure(replaced.error()));
  }
  lock.sync();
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

} // namespace gateway
