#pragma once

// The POSIX base of the program's files: an owned descriptor, writing all of a text, flushing
// to disk, replacing a file whole, and exclusive locks. Every descriptor is opened
// close-on-exec, so no program that the gateway starts inherits a file, a lock or a socket.
//
// Failures are `IoFailure` values that name the file when the descriptor knows its path. The
// operation words in them are this module's own unless the caller names its own.

#include "Support/IoFailure.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace llm {

// An owned descriptor: move-only, closed when dropped. It may remember the path it was opened
// by, for the sentences of its failures.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd, std::string path = {}) noexcept : fd_(fd), path_(std::move(path)) {}
  Fd(Fd &&other) noexcept;
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Empty when the descriptor was not opened by a path (a pipe, a socket).
  const std::string &path() const { return path_; }

  // Closes now and tells whether the close reported an error (a write that failed late). The
  // descriptor is gone either way; an interrupted close is no failure, as Linux has closed it.
  [[nodiscard]] std::expected<void, IoFailure> close(std::string_view operation = "hClose");
  // Closes quietly, for a descriptor whose last errors no longer matter.
  void reset() noexcept;
  // Gives the descriptor up without closing it.
  int release() noexcept;

private:
  int fd_ = -1;
  std::string path_;
};

// Opens a file close-on-exec and never through a symbolic link at its last component:
// `flags` and `mode` as for open(2), O_CLOEXEC and O_NOFOLLOW added.
[[nodiscard]] std::expected<Fd, IoFailure> openFile(const std::string &path, int flags,
                                                    mode_t mode = 0600,
                                                    std::string_view operation = "openBinaryFile");

// Opens a folder for reading close-on-exec, for flushing or locking it. A link to a folder is
// followed: where the user keeps a folder is the user's choice.
[[nodiscard]] std::expected<Fd, IoFailure> openFolder(const std::string &path,
                                                      std::string_view operation = "openFolder");

// Writes all of `bytes`, however many calls that takes. A non-blocking descriptor that takes
// nothing for a second fails with EAGAIN.
[[nodiscard]] std::expected<void, IoFailure> writeAll(const Fd &fd, std::string_view bytes,
                                                      std::string_view operation = "hPutBuf");

// Flushes a file's data to disk.
[[nodiscard]] std::expected<void, IoFailure> syncFile(const Fd &fd);

// Flushes a folder's entries to disk, so a rename in it survives a power loss.
[[nodiscard]] std::expected<void, IoFailure> syncFolder(const std::string &path);

// The path with ".new" appended: the temporary file of a whole-file write, in the same folder.
std::string newPath(std::string_view path);

// The path without its last component: "." for a bare name, a root unchanged.
std::string directoryPart(std::string_view path);

// Replaces the file at `path` so that a reader finds the old file or the new one whole: writes
// `newPath(path)` (never through a link there, nor into a pipe), flushes it, gives it the old
// file's permissions (0600 for a new file), renames it into place and flushes the folder. A
// failure removes the temporary file and leaves the old file as it was. The folder must exist, and writers of one
// path must take turns (the temporary name is fixed): lock first.
[[nodiscard]] std::expected<void, IoFailure> replaceFileWhole(const std::string &path,
                                                              std::string_view bytes);

// The same, with the new contents written onto the open temporary file by `write`, which
// answers whether they are to replace the old file: false removes the temporary file and
// leaves the old one, and so does a failure. True once the new file is in place.
[[nodiscard]] std::expected<bool, IoFailure>
replaceFileWith(const std::string &path,
                const std::function<std::expected<bool, IoFailure>(const Fd &)> &write);

enum class LockWait { Block, NoWait };

// Takes an exclusive lock on the open file (flock(2): it belongs to this descriptor, so a
// second descriptor of the same file in this process is refused as well). True once it is
// held; false when another holds it and `NoWait` was asked. Closing the descriptor releases it.
[[nodiscard]] std::expected<bool, IoFailure> lockExclusive(const Fd &fd, LockWait wait);

} // namespace llm
