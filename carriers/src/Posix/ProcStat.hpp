#pragma once

// The one reader of processes' /proc/PID/stat lines and of the walks through /proc's folders of
// numbered entries (its processes, a process's threads and descriptors). Nothing here allocates, so
// the supervisor's forked child may use it as the gateway does.

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace llm::procstat {

struct Stat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
  unsigned long long start = 0; // clock ticks after boot
};

// What a read of a stat line came to: the process is gone (or its line cannot be read), the
// gateway is out of descriptors or memory for the look, or the system refused it.
enum class Read { Done, Gone, NoRoom, Refused };

// What a failed open of a process's file in /proc tells, from its errno.
[[nodiscard]] Read failure(int error) noexcept;

// Parses a NUL-terminated stat line: "pid (name) state ppid pgrp session ... starttime". The
// name may hold anything, so its last ')' ends it. False when the text is not such a line.
[[nodiscard]] bool parse(const char *text, Stat &into) noexcept;

// Reads `path` (relative to the open folder `at`, or to the working folder with AT_FDCWD).
[[nodiscard]] Read read(int at, const char *path, Stat &into) noexcept;

// Reads the stat line of the process whose /proc entry is `name`, `proc` being /proc open.
[[nodiscard]] Read readEntry(int proc, const char *name, Stat &into) noexcept;

// Reads the stat line of process `pid` from /proc.
[[nodiscard]] Read readProcess(pid_t pid, Stat &into) noexcept;

// Calls `each(number, name)` for every entry of `folder`, a folder of /proc open, whose name is a
// number (a process of /proc, a thread of a process's task folder, a descriptor of its fd folder),
// until it returns true; false when the walk could not be finished (errno tells why). What `each`
// throws goes through.
template <class Each> bool eachNumbered(int folder, Each &&each) {
  alignas(dirent64) char entries[8192];
  ::lseek(folder, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::getdents64(folder, entries, sizeof entries);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    for (ssize_t at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
        continue;
      pid_t number = 0;
      for (const char *c = entry->d_name; *c >= '0' && *c <= '9'; ++c)
        number = number * 10 + (*c - '0');
      if (each(number, static_cast<const char *>(entry->d_name)))
        return true;
    }
  }
}

// The same walk with each process's stat read: `each(pid, stat)`; processes gone meanwhile are
// left out. False when /proc could not be walked.
template <class Each> bool eachProcess(Each &&each) noexcept {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return false;
  const bool walked = eachNumbered(proc, [&](pid_t pid, const char *name) {
    Stat stat;
    return readEntry(proc, name, stat) == Read::Done && each(pid, stat);
  });
  ::close(proc);
  return walked;
}

} // namespace llm::procstat
