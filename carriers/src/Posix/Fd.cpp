/*
 * Wraps descriptors in an owner and builds durable file replacement on top of it. A whole-file
 * write passes from replaceFileWhole through replaceFileWith to writeAndRename, which fills a
 * temporary file, flushes it, sets its mode, closes it and renames it, in that order; the folder
 * is flushed last. Reported failures are built from errno right after the call that set it.
 */
#include "Posix/Fd.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {

namespace {

// The error number comes in by value, so the strings built here cannot disturb it. An empty path
// becomes no path at all in the failure.
IoFailure failureOf(int err, std::string_view operation, const std::string &path) {
  return ioFailureFromErrno(err, std::string(operation),
                            path.empty() ? std::nullopt : std::optional<std::string>(path));
}

} // namespace

Fd::Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Fd &Fd::operator=(Fd &&other) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::expected<void, IoFailure> Fd::close(std::string_view operation) {
  if (fd_ < 0)
    return {};
  // The member is set to -1 before the result is known, so the destructor cannot close the same
  // number again after another thread has been given it.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
    return std::unexpected(failureOf(errno, operation, path_));
  return {};
}

void Fd::reset() noexcept {
  if (fd_ >= 0)
    ::close(std::exchange(fd_, -1));
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

std::expected<Fd, IoFailure> openFile(const std::string &path, int flags, mode_t mode,
                                      std::string_view operation) {
  int fd;
  do
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(failureOf(errno, operation, path));
  return Fd(fd, path);
}

std::expected<Fd, IoFailure> openFolder(const std::string &path, std::string_view operation) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(failureOf(errno, operation, path));
  return Fd(fd, path);
}

std::expected<void, IoFailure> writeAll(const Fd &fd, std::string_view bytes,
                                        std::string_view operation) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // A non-blocking socket whose peer reads slowly: waited for while it takes more.
      if (errno == EAGAIN) {
        // The second is counted anew for each stall, so a long write to a slow but moving peer has
        // no overall limit.
        pollfd ready{fd.get(), POLLOUT, 0};
        // Poll also wakes for a hang-up or an error; the next write then reports which.
        if (::poll(&ready, 1, 1000) > 0)
          continue;
        // Poll may have changed errno, and the failure should name the write that could not go on.
        errno = EAGAIN;
      }
      return std::unexpected(failureOf(errno, operation, fd.path()));
    }
    // A write may take less than it was offered: if 4 of 10 bytes go, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoFailure> syncFile(const Fd &fd) {
  if (::fsync(fd.get()) != 0)
    return std::unexpected(failureOf(errno, "fsync", fd.path()));
  return {};
}

std::expected<void, IoFailure> syncFolder(const std::string &path) {
  auto folder = openFolder(path, "fsync");
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  return syncFile(*folder);
}

std::string newPath(std::string_view path) { return std::string(path) + ".new"; }

std::string directoryPart(std::string_view path) {
  // Trailing separators belong to the last component.
  std::size_t end = path.size();
  // "/a/b//" is first shortened to "/a/b", whose last slash is at 2, giving "/a". The lone "/" is
  // kept by the bound of 1.
  while (end > 1 && path[end - 1] == '/')
    --end;
  const std::size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  std::size_t cut = slash;
  // A run of separators is dropped whole, so "a//b" gives "a"; for "/b" nothing remains, which
  // means the root.
  while (cut > 0 && path[cut - 1] == '/')
    --cut;
  if (cut == 0)
    return "/";
  return std::string(path.substr(0, cut));
}

namespace {

// Everything up to the rename; the caller removes the temporary file when it fails.
// False when the writer kept the old file.
[[nodiscard]] std::expected<bool, IoFailure>
writeAndRename(const std::string &target, const std::string &temp,
               const std::function<std::expected<bool, IoFailure>(const Fd &)> &write) {
  // Never waits on a pipe left at the temporary name: that is no file to write.
  auto file = openFile(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0600);
  if (!file)
    return std::unexpected(std::move(file.error()));
  auto wanted = write(*file);
  if (!wanted || !*wanted)
    return wanted;
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  if (auto s = syncFile(*file); !s)
    return std::unexpected(std::move(s.error()));

  struct stat old {};
  mode_t mode = 0600;
  if (::stat(target.c_str(), &old) == 0 && !S_ISDIR(old.st_mode))
    mode = old.st_mode & 07777;
  // Set on the open file because the mode given to open is narrowed by the umask and has no effect
  // on a leftover temporary file.
  if (::fchmod(file->get(), mode) != 0)
    return std::unexpected(failureOf(errno, "setPermissions", temp));
  // Closed before the rename, so that a write error reported only at close still leaves the old
  // file in place.
  if (auto c = file->close(); !c)
    return std::unexpected(std::move(c.error()));

  if (::rename(temp.c_str(), target.c_str()) != 0)
    return std::unexpected(failureOf(errno, "renameFile", target));
  return true;
}

} // namespace

std::expected<bool, IoFailure>
replaceFileWith(const std::string &path,
                const std::function<std::expected<bool, IoFailure>(const Fd &)> &write) {
  const std::string temp = newPath(path);
  auto done = writeAndRename(path, temp, write);
  // Reached by a failure and by a writer's refusal alike; the file was already closed when
  // writeAndRename returned.
  if (!done || !*done) {
    ::unlink(temp.c_str()); // a failure to remove it is ignored; the next write truncates it
    return done;
  }
  // The new file is in place whatever happens here: a failed flush of the folder only leaves
  // the rename less durable, and reporting it would tell the caller the old file stands.
  (void)syncFolder(directoryPart(path));
  return true;
}

std::expected<void, IoFailure> replaceFileWhole(const std::string &path, std::string_view bytes) {
  // The view is captured without copying its bytes, which is enough because the writer runs before
  // this call returns.
  auto done = replaceFileWith(path, [bytes](const Fd &file) -> std::expected<bool, IoFailure> {
    if (auto w = writeAll(file, bytes); !w)
      return std::unexpected(std::move(w.error()));
    return true;
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<bool, IoFailure> lockExclusive(const Fd &fd, LockWait wait) {
  const int operation = LOCK_EX | (wait == LockWait::NoWait ? LOCK_NB : 0);
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR)
      continue;
    // Only a lock held elsewhere becomes false; other errors, apart from an interruption that is
    // retried, are failures.
    if (errno == EWOULDBLOCK && wait == LockWait::NoWait)
      return false;
    return std::unexpected(failureOf(errno, "lock", fd.path()));
  }
  return true;
}

} // namespace llm
