#include "Program/Runs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace llm {
namespace {

// Far more than the runs' pools let run at once.
constexpr std::size_t maxRuns = 4096;

struct Keepers {
  std::mutex mutex;
  std::array<pid_t, maxRuns> pids{};
  std::size_t count = 0;
  std::atomic<std::size_t> live{0};
};

Keepers &keepers() {
  // Never destroyed: a run may end while the program does.
  static Keepers *const all = new Keepers;
  return *all;
}

// The keepers now, sorted; empty when none.
std::vector<pid_t> keepersNow() {
  auto &k = keepers();
  const std::lock_guard hold(k.mutex);
  std::vector<pid_t> now(k.pids.begin(), k.pids.begin() + static_cast<long>(k.count));
  std::sort(now.begin(), now.end());
  return now;
}

bool listed(const std::vector<pid_t> &sorted, pid_t pid) {
  return pid > 0 && std::binary_search(sorted.begin(), sorted.end(), pid);
}

struct Stat {
  pid_t ppid = 0, pgrp = 0, session = 0;
  unsigned long long start = 0;
};

// "pid (name) state ppid pgrp session tty tpgid flags ... starttime": the name may hold anything,
// so its last ')' ends it. False when the process is gone or its line cannot be read.
bool readStat(pid_t pid, Stat &into) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0)
    return false;
  text[n] = '\0';
  const char *close = std::strrchr(text, ')');
  if (close == nullptr)
    return false;
  // Fields from the state on: 0 state, 1 ppid, 2 pgrp, 3 session, ... 19 starttime.
  unsigned long long fields[20] = {};
  const char *c = close + 1;
  for (int field = 0; field < 20; ++field) {
    while (*c == ' ')
      ++c;
    if (*c == '\0')
      return false;
    unsigned long long value = 0;
    for (; *c >= '0' && *c <= '9'; ++c)
      value = value * 10 + static_cast<unsigned long long>(*c - '0');
    fields[field] = value;
    while (*c != ' ' && *c != '\0')
      ++c;
  }
  if (text[close - text + 2] == 'Z' || text[close - text + 2] == 'X')
    return false;
  into.ppid = static_cast<pid_t>(fields[1]);
  into.pgrp = static_cast<pid_t>(fields[2]);
  into.session = static_cast<pid_t>(fields[3]);
  into.start = fields[19];
  return true;
}

enum class Belongs { Yes, No, Unknown };

// One walk up the line of parents. A parent that is gone, or whose number a newer process has
// taken, means the line changed under the walk: Unknown, and the caller walks again.
Belongs walkUp(const std::vector<pid_t> &runs, pid_t pid) {
  Stat at;
  if (!readStat(pid, at))
    return Belongs::Unknown;
  for (int depth = 0; depth < 256; ++depth) {
    if (listed(runs, pid) || listed(runs, at.pgrp) || listed(runs, at.session))
      return Belongs::Yes;
    if (at.ppid <= 1)
      return Belongs::No;
    Stat parent;
    if (!readStat(at.ppid, parent) || parent.start > at.start)
      return Belongs::Unknown;
    pid = at.ppid;
    at = parent;
  }
  return Belongs::Unknown;
}

// The children of every thread of a process (a child is listed under the thread that started
// it, an adopted one under the leader).
void childrenOf(pid_t pid, std::vector<pid_t> &into) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR *tasks = ::opendir(path);
  if (tasks == nullptr)
    return;
  while (const dirent *task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9')
      continue;
    std::string file = std::string(path) + "/" + task->d_name + "/children";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    pid_t value = 0;
    for (const char c : text) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
      } else if (value > 0) {
        into.push_back(value);
        value = 0;
      }
    }
    if (value > 0)
      into.push_back(value);
  }
  ::closedir(tasks);
}

enum class Holds { Yes, No, CannotTell };

Holds holdsSocket(pid_t pid, const char *link, std::size_t linkSize) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return errno == ENOENT || errno == ESRCH ? Holds::No : Holds::CannotTell;
  Holds found = Holds::No;
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t n = ::getdents64(dir, entries, sizeof entries);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      found = Holds::CannotTell;
    if (n <= 0)
      break;
    for (ssize_t at = 0; at < n && found == Holds::No;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
        continue;
      char target[64];
      const ssize_t size = ::readlinkat(dir, entry->d_name, target, sizeof target);
      if (size == static_cast<ssize_t>(linkSize) && std::memcmp(target, link, linkSize) == 0)
        found = Holds::Yes;
    }
    if (found != Holds::No)
      break;
  }
  ::close(dir);
  return found;
}

} // namespace

bool runStarted(pid_t keeper) noexcept {
  auto &k = keepers();
  const std::lock_guard hold(k.mutex);
  if (k.count == maxRuns)
    return false;
  k.pids[k.count++] = keeper;
  k.live.store(k.count, std::memory_order_release);
  return true;
}

void runGone(pid_t keeper) noexcept {
  auto &k = keepers();
  const std::lock_guard hold(k.mutex);
  for (std::size_t i = 0; i < k.count; ++i)
    if (k.pids[i] == keeper) {
      k.pids[i] = k.pids[--k.count];
      break;
    }
  k.live.store(k.count, std::memory_order_release);
}

bool anyRunLive() noexcept { return keepers().live.load(std::memory_order_acquire) > 0; }

bool isProcessOfRun(pid_t pid) noexcept {
  if (!anyRunLive())
    return false;
  try {
    const std::vector<pid_t> runs = keepersNow();
    if (runs.empty())
      return false;
    for (int tries = 0; tries < 8; ++tries)
      if (const Belongs b = walkUp(runs, pid); b != Belongs::Unknown)
        return b == Belongs::Yes;
    return true;
  } catch (const std::bad_alloc &) {
    return true;
  }
}

bool runHoldsSocket(std::uint64_t inode) noexcept {
  if (!anyRunLive())
    return false;
  try {
    char link[48];
    const int linkSize =
        std::snprintf(link, sizeof link, "socket:[%llu]", static_cast<unsigned long long>(inode));
    std::vector<pid_t> pending = keepersNow();
    // Every process beneath the keepers, each once: an adopted child is listed under its keeper.
    constexpr std::size_t bound = 1 << 16;
    for (std::size_t seen = 0; !pending.empty() && seen < bound; ++seen) {
      const pid_t pid = pending.back();
      pending.pop_back();
      switch (holdsSocket(pid, link, static_cast<std::size_t>(linkSize))) {
      case Holds::Yes:
      case Holds::CannotTell:
        return true;
      case Holds::No:
        break;
      }
      childrenOf(pid, pending);
    }
    return !pending.empty();
  } catch (const std::bad_alloc &) {
    return true;
  }
}

} // namespace llm
