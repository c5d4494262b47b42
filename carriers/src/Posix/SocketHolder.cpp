/*
 * Walks /proc in two nested passes, one over the process folders and, inside it, one over a
 * process's fd folder. Both go through eachEntry, whose callback returns true to end the pass. The
 * cheap tests come first: a numeric name, the folder's owner, then the caller's word, and only
 * then is a descriptor table read. Want of descriptors or memory is told apart from not finding a
 * holder.
 */
#include "Posix/SocketHolder.hpp"

#include "Posix/Fd.hpp"
#include "Support/Ascii.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

// On failed, errno is still that of getdents64, and the callers read it.
enum class Listed { done, stopped, failed };

// Calls `each` with every entry of the open folder until it returns true; read through one
// buffer on the stack, as a busy machine's /proc is long.
template <class Each> Listed eachEntry(int folder, Each &&each) {
  // The records are read in place through a cast, so the buffer needs their alignment.
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t n = ::getdents64(folder, entries, sizeof entries);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Listed::failed;
    if (n == 0)
      return Listed::done;
    for (ssize_t at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      // Records vary in length, so each one tells where the next begins.
      at += entry->d_reclen;
      if (each(entry->d_name))
        return Listed::stopped;
    }
  }
}

bool linksTo(const char *target, std::size_t size, std::uint64_t inode) {
  constexpr std::string_view prefix = "socket:[";
  const std::string_view link(target, size);
  std::uint64_t number = 0;
  // For "socket:[123]" the size is 12 and the prefix 8, so the 12 - 8 - 1 = 3 characters "123" are
  // compared as a number.
  return link.starts_with(prefix) && link.ends_with(']') &&
         ascii::wholeNumber(link.substr(prefix.size(), size - prefix.size() - 1), number) &&
         number == inode;
}

enum class Holds { yes, no, noRoom };

// Whether the process's first thread's descriptors link to the socket. One that has ended, or
// hides them, holds nothing as far as can be told.
Holds holds(int proc, const char *pid, std::uint64_t inode) {
  char path[48];
  std::snprintf(path, sizeof path, "%s/fd", pid);
  const Fd table(::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!table)
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? Holds::noRoom : Holds::no;
  bool found = false;
  const Listed listed = eachEntry(table.get(), [&](const char *name) {
    if (name[0] < '0' || name[0] > '9')
      return false;
    // readlinkat writes no terminating zero, hence the size passed on. The longest socket link,
    // with 20 digits, takes 29 bytes.
    char target[64];
    const ssize_t size = ::readlinkat(table.get(), name, target, sizeof target);
    return found = size > 0 && linksTo(target, static_cast<std::size_t>(size), inode);
  });
  if (found)
    return Holds::yes;
  return listed == Listed::failed && errno == ENOMEM ? Holds::noRoom : Holds::no;
}

} // namespace

SocketHolder findSocketHolder(std::uint64_t inode,
                              const std::function<HolderCandidate(pid_t)> &candidate) {
  const Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc)
    return {errno == ENOENT ? SocketHolder::Kind::none : SocketHolder::Kind::noRoom};
  const uid_t self = ::geteuid();
  SocketHolder result;
  const Listed listed = eachEntry(proc.get(), [&](const char *name) {
    pid_t pid = 0;
    if (!ascii::wholeNumber(std::string_view(name), pid) || pid <= 0)
      return false;
    // A process's folder is its user's.
    struct stat owner {};
    // A process that ended since it was listed fails here and is passed over.
    if (::fstatat(proc.get(), name, &owner, AT_SYMLINK_NOFOLLOW) != 0 || owner.st_uid != self)
      return false;
    switch (candidate(pid)) {
    case HolderCandidate::passOver:
      return false;
    case HolderCandidate::noRoom:
      result.kind = SocketHolder::Kind::noRoom;
      return true;
    case HolderCandidate::look:
      break;
    }
    switch (holds(proc.get(), name, inode)) {
    case Holds::no:
      return false;
    case Holds::noRoom:
      result.kind = SocketHolder::Kind::noRoom;
      return true;
    case Holds::yes:
      // The first holder ends the walk, even if other processes share the socket.
      result = {SocketHolder::Kind::found, pid};
      return true;
    }
    return false;
  });
  if (listed == Listed::failed)
    return {errno == ENOMEM ? SocketHolder::Kind::noRoom : SocketHolder::Kind::none};
  return result;
}

} // namespace llm
