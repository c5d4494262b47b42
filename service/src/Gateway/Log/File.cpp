/*
 * Low-level file helpers for the history: change times and sizes, folders, cutting, and finding
 * where the last complete line ends. They work mostly on an open descriptor, so a rename over the
 * path does not change which file they look at. System errors become an `IoFailure` naming the
 * operation and path, which `ioLogFailure` wraps for callers that report a `LogFailure`; the
 * change time and size lookups give an unknown value instead.
 */
#include "Gateway/Log/File.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway::logfile {

// Joins both parts into one count of nanoseconds: 2 seconds and 5 nanoseconds give 2000000005.
ChangeTime changeTime(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1'000'000'000 + nanoseconds;
}

ChangeTime changeTime(const struct stat &st) {
  return changeTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

ChangeTime changeTime(const struct statx &sx) {
  // A file system need not supply every field asked for; the mask tells whether this one was
  // filled in.
  return (sx.stx_mask & STATX_CTIME) != 0 ? changeTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec)
                                          : unknownChange;
}

ChangeTime changeTimeOf(const llm::Fd &fd) {
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_CTIME, &sx) != 0)
    return unknownChange;
  return changeTime(sx);
}

llm::IoFailure failure(int err, std::string operation, const std::string &path) {
  return llm::ioFailureFromErrno(err, std::move(operation), path);
}

// Climbs to the nearest folder that exists, then makes the missing ones on the way back down.
std::expected<void, llm::IoFailure> ensureFolder(const std::string &folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0)
    return {};
  const std::string parent = llm::directoryPart(folder);
  // The root is its own parent, which would otherwise recurse without end.
  if (parent != folder && parent != ".")
    if (auto made = ensureFolder(parent); !made)
      return made;
  // Another process may make the folder between the look and this call, so finding it there counts
  // as success.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failure(errno, "createDirectory", folder));
  return {};
}

// Leaves `errno` as the failed call set it, which `truncateTo` reads straight afterwards.
bool cutTo(const llm::Fd &fd, off_t size) {
  while (::ftruncate(fd.get(), size) != 0)
    if (errno != EINTR)
      return false;
  return true;
}

std::expected<void, llm::IoFailure> truncateTo(const llm::Fd &fd, off_t size) {
  if (!cutTo(fd, size))
    return std::unexpected(failure(errno, "hSetFileSize", fd.path()));
  return {};
}

// Gives the offset just behind the last line feed, or 0 when there is none. For the five bytes
// "ab", line feed, "cd", the feed is at index 2, so the result is 3 and "cd" is the unfinished
// tail.
std::expected<off_t, llm::IoFailure> completeSize(const llm::Fd &fd) {
  // Read back from the end a block at a time; past the first, in blocks of a megabyte, so that a
  // long unfinished line is passed in few reads.
  constexpr std::size_t largeBlock = std::size_t{1} << 20;
  char small[4096];
  std::unique_ptr<char[]> large;
  char *buffer = small;
  std::size_t block = sizeof small;
  for (int measured = 0;; ++measured) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(failure(errno, "hFileSize", fd.path()));
    off_t end = st.st_size;
    bool shorter = false;
    while (end > 0) {
      const off_t start = end > static_cast<off_t>(block) ? end - static_cast<off_t>(block) : 0;
      const auto want = static_cast<std::size_t>(end - start);
      const ssize_t n = ::pread(fd.get(), buffer, want, start);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(failure(errno, "hGetBuf", fd.path()));
      }
      // Fewer bytes than measured means the file shrank meanwhile, so the outer loop measures it
      // afresh and starts from the new end.
      if (static_cast<std::size_t>(n) != want) {
        shorter = true;
        break;
      }
      if (const void *feed = ::memrchr(buffer, '\n', want))
        return start + static_cast<off_t>(static_cast<const char *>(feed) - buffer) + 1;
      // No line feed in this block: the next one ends where this one started, so no byte is
      // skipped.
      end = start;
      if (block == sizeof small && !large) {
        large.reset(new (std::nothrow) char[largeBlock]); // once: without it, on in small blocks
        if (large) {
          buffer = large.get();
          block = largeBlock;
        }
      }
    }
    if (!shorter)
      return 0;
    // `measured` counts from 0, so the ninth pass that comes up short ends in an error instead of
    // looping on.
    if (measured == 8) // cut again and again
      return std::unexpected(failure(EIO, "hGetBuf", fd.path()));
  }
}

LogFailure ioLogFailure(llm::IoFailure f) {
  // The sentence is made first, because the failure is moved into the result next.
  std::string text = llm::describeIoFailure(f);
  return LogFailure{LogFailure::Kind::Io, std::move(text), std::move(f)};
}

std::optional<off_t> sizeOf(const llm::Fd &fd) {
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_SIZE, &sx) != 0)
    return std::nullopt;
  return static_cast<off_t>(sx.stx_size);
}

} // namespace gateway::logfile
