#include "Program/Runs.hpp"

#include "Posix/Fd.hpp"
#include "Posix/ProcNumbers.hpp"
#include "Posix/ProcStat.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Never destroyed, since a run may end while the program does, and made with no memory, since
// the first to use it may be the end of a run that came once memory had run out (a small data
// limit), which can throw nothing.
union HeldKeepers {
  Keepers keepers;
  constexpr HeldKeepers() : keepers() {}
  ~HeldKeepers() {}
};
constinit HeldKeepers heldKeepers;

Keepers &keepers() noexcept { return heldKeepers.keepers; }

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

using Stat = procstat::Stat;

// Why a look at a process's files in /proc did not tell: it is gone (a process that has ended
// holds nothing), or the gateway is out of descriptors or memory for the look.
using Look = procstat::Read;

Look failedOpen(int error) { return procstat::failure(error); }

// A process that has ended but not been reaped, or is being reaped, has let go of its files.
bool ended(const Stat &s) { return s.state == 'Z' || s.state == 'X'; }

Look readProcessStat(pid_t pid, Stat &into) {
  const Look look = procstat::readProcess(pid, into);
  return look == Look::Done && ended(into) ? Look::Gone : look;
}

// One walk up the line of parents. A parent that is gone, or whose number a newer process has
// taken, means the line changed under the walk: Unknown, and the caller walks again.
enum class Belongs { Yes, No, Unknown, NoRoom };

Belongs walkUp(const std::vector<pid_t> &runs, pid_t pid) {
  Stat at;
  if (const Look look = readProcessStat(pid, at); look != Look::Done)
    return look == Look::NoRoom ? Belongs::NoRoom : Belongs::Unknown;
  for (int depth = 0; depth < 256; ++depth) {
    if (listed(runs, pid) || listed(runs, at.pgrp) || listed(runs, at.session))
      return Belongs::Yes;
    if (at.ppid <= 1)
      return Belongs::No;
    Stat parent;
    if (const Look look = readProcessStat(at.ppid, parent); look != Look::Done)
      return look == Look::NoRoom ? Belongs::NoRoom : Belongs::Unknown;
    if (parent.start > at.start)
      return Belongs::Unknown;
    pid = at.ppid;
    at = parent;
  }
  return Belongs::Unknown;
}

// Calls `each` with the number of every thread of a process; Gone when it has none left.
template <class Each> Look eachThread(pid_t pid, Each &&each) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  const Fd tasks(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks)
    return failedOpen(errno);
  Look look = Look::Done;
  (void)procstat::eachNumbered(
      tasks.get(), [&](pid_t tid, const char *) { return (look = each(tid)) != Look::Done; });
  return look;
}

// The children that one thread of a process started, or that the process adopted when the
// thread is its first. A thread that is gone, or ends while it is read, has none left to list.
Look childrenOfThread(pid_t pid, pid_t task, std::vector<pid_t> &into) {
  char path[80];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                static_cast<int>(task));
  const Fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) {
    const Look failed = failedOpen(errno);
    return failed == Look::Gone ? Look::Done : failed;
  }
  if (!procfile::eachNumber<pid_t>(file.get(), [&](pid_t child) { into.push_back(child); }))
    return errno == ENOMEM ? Look::NoRoom : Look::Done;
  return Look::Done;
}

// The children of every thread of a process. A process that is gone has none.
Look childrenOf(pid_t pid, std::vector<pid_t> &into) {
  const Look look = eachThread(pid, [&](pid_t task) { return childrenOfThread(pid, task, into); });
  return look == Look::Gone ? Look::Done : look;
}

// The keepers' children. A keeper is the starter (Program/Starter.hpp), which holds no descriptor
// of a run's: only its report pipe and, for its streams, the null device. So only its children
// are looked at.
Look childrenOfKeepers(const std::vector<pid_t> &keepers, std::vector<pid_t> &into) {
  for (const pid_t keeper : keepers)
    if (const Look look = childrenOfThread(keeper, keeper, into); look != Look::Done)
      return look;
  return Look::Done;
}

// The sockets that one walk through the runs' processes looks for, and which of them it found.
class Sought {
public:
  explicit Sought(std::vector<std::uint64_t> inodes) : inodes_(std::move(inodes)) {
    std::sort(inodes_.begin(), inodes_.end());
    inodes_.erase(std::unique(inodes_.begin(), inodes_.end()), inodes_.end());
    found_.assign(inodes_.size(), false);
    left_ = inodes_.size();
  }
  // Takes note of the file a descriptor links to; true once every socket sought is found.
  bool mark(const char *target, std::size_t size) {
    constexpr std::string_view prefix = "socket:[";
    if (size <= prefix.size() + 1 || std::string_view(target, prefix.size()) != prefix ||
        target[size - 1] != ']')
      return false;
    std::uint64_t inode = 0;
    const char *end = target + size - 1;
    if (std::from_chars(target + prefix.size(), end, inode).ptr != end)
      return false;
    const auto at = std::lower_bound(inodes_.begin(), inodes_.end(), inode);
    if (at != inodes_.end() && *at == inode &&
        !found_[static_cast<std::size_t>(at - inodes_.begin())]) {
      found_[static_cast<std::size_t>(at - inodes_.begin())] = true;
      --left_;
    }
    return left_ == 0;
  }
  bool found(std::uint64_t inode) const {
    const auto at = std::lower_bound(inodes_.begin(), inodes_.end(), inode);
    return at != inodes_.end() && *at == inode &&
           found_[static_cast<std::size_t>(at - inodes_.begin())];
  }

private:
  std::vector<std::uint64_t> inodes_;
  std::vector<bool> found_;
  std::size_t left_ = 0;
};

// Yes: every socket sought is found, and the walk can stop.
enum class Holds { Yes, No, Hidden, NoRoom };

Holds fromLook(Look look) {
  switch (look) {
  case Look::Gone:
    return Holds::No;
  case Look::NoRoom:
    return Holds::NoRoom;
  default:
    return Holds::Hidden;
  }
}

// Notes which of the sockets sought the descriptors listed in `fdPath` link to.
Holds fdsHold(const char *fdPath, Sought &sought) {
  const Fd dir(::open(fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return fromLook(failedOpen(errno));
  bool found = false;
  const bool walked = procstat::eachNumbered(dir.get(), [&](pid_t, const char *name) {
    char target[64];
    const ssize_t size = ::readlinkat(dir.get(), name, target, sizeof target);
    return found = size > 0 && sought.mark(target, static_cast<std::size_t>(size));
  });
  if (found)
    return Holds::Yes;
  if (walked)
    return Holds::No;
  // A process that ends while it is listed leaves nothing to list.
  return errno == ENOENT || errno == ESRCH ? Holds::No
         : errno == ENOMEM                 ? Holds::NoRoom
                                           : Holds::Hidden;
}

// The descriptors of a process whose first thread has ended are its other threads' to list.
Holds threadsHold(pid_t pid, Sought &sought) {
  Holds found = Holds::No;
  const Look look = eachThread(pid, [&](pid_t task) {
    if (task == pid)
      return Look::Done;
    char path[80];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd", static_cast<int>(pid),
                  static_cast<int>(task));
    found = fdsHold(path, sought);
    return found == Holds::No ? Look::Done : Look::Refused;
  });
  if (found != Holds::No)
    return found;
  return look == Look::NoRoom ? Holds::NoRoom : look == Look::Refused ? Holds::Hidden : Holds::No;
}

// The kernel hides the descriptors of a process that is ending (its memory is let go before
// its files) from everyone but root; such a process is looked at again until it has ended. One
// that stays hidden (it made itself undumpable, say) is Hidden.
Holds holdsSocket(pid_t pid, Sought &sought) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  for (int tries = 0;; ++tries) {
    const Holds found = fdsHold(path, sought);
    if (found != Holds::Hidden)
      return found;
    Stat now;
    const Look look = procstat::readProcess(pid, now);
    if (look == Look::Gone)
      return Holds::No;
    if (look != Look::Done)
      return fromLook(look);
    if (ended(now))
      return threadsHold(pid, sought);
    if (tries == 20)
      return Holds::Hidden;
    ::usleep(100);
  }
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

RunMatch isProcessOfRun(pid_t pid) noexcept {
  if (!anyRunLive())
    return RunMatch::No;
  try {
    const std::vector<pid_t> runs = keepersNow();
    if (runs.empty())
      return RunMatch::No;
    for (int tries = 0; tries < 8; ++tries)
      switch (walkUp(runs, pid)) {
      case Belongs::Yes:
        return RunMatch::Yes;
      case Belongs::No:
        return RunMatch::No;
      case Belongs::NoRoom:
        return RunMatch::NoRoom;
      case Belongs::Unknown:
        break;
      }
    return RunMatch::Yes;
  } catch (const std::bad_alloc &) {
    return RunMatch::NoRoom;
  }
}

namespace {

// How a walk through every process beneath the keepers ended: Complete when it listed them all
// (or found every socket it looked for), Doubt when a process of a run could not be looked at
// (it hides its descriptors, or there were too many to list), NoRoom when the gateway had no
// descriptor or memory for it.
enum class Walked { Complete, Doubt, NoRoom };

Walked walkTheRuns(Sought &sought) {
  const std::vector<pid_t> keepers = keepersNow();
  std::vector<pid_t> pending, visited;
  // Every process beneath the keepers, each once: an adopted child is listed under its keeper.
  // One whose parent ended while the walk went on was adopted by its keeper after the keeper's
  // children were read: the keepers' children are read again at the end, and what is new is
  // walked too.
  constexpr std::size_t bound = 1 << 16;
  for (int round = 0; round < 4; ++round) {
    if (const Look look = childrenOfKeepers(keepers, pending); look != Look::Done)
      return look == Look::NoRoom ? Walked::NoRoom : Walked::Doubt;
    std::sort(visited.begin(), visited.end());
    std::erase_if(pending, [&](pid_t pid) { return listed(visited, pid); });
    if (pending.empty())
      return Walked::Complete;
    for (; !pending.empty() && visited.size() < bound;) {
      const pid_t pid = pending.back();
      pending.pop_back();
      visited.push_back(pid);
      switch (holdsSocket(pid, sought)) {
      case Holds::Yes:
        return Walked::Complete;
      case Holds::Hidden:
        return Walked::Doubt;
      case Holds::NoRoom:
        return Walked::NoRoom;
      case Holds::No:
        break;
      }
      switch (childrenOf(pid, pending)) {
      case Look::Done:
        break;
      case Look::NoRoom:
        return Walked::NoRoom;
      default:
        return Walked::Doubt;
      }
    }
    if (!pending.empty())
      return Walked::Doubt;
  }
  return Walked::Doubt;
}

// A question of one connection, answered by a walk that may answer others with it.
struct Asked {
  std::uint64_t inode = 0;
  RunMatch answer = RunMatch::Yes;
  bool answered = false;
};

// The questions waiting for the next walk. One walk at a time: a question asked while one is
// under way waits for it to end, and the next walk answers every question that waited, so that
// connections that come together share the look through the runs' processes.
struct Walks {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<Asked *> waiting;
  bool walking = false;
};

Walks &walks() {
  // Never destroyed, as the keepers' list.
  static Walks *const all = new Walks;
  return *all;
}

void answerAll(const std::vector<Asked *> &batch) noexcept {
  RunMatch unfound = RunMatch::NoRoom;
  std::optional<Sought> sought;
  try {
    std::vector<std::uint64_t> inodes;
    inodes.reserve(batch.size());
    for (const Asked *asked : batch)
      inodes.push_back(asked->inode);
    sought.emplace(std::move(inodes));
    switch (walkTheRuns(*sought)) {
    case Walked::Complete:
      unfound = RunMatch::No;
      break;
    case Walked::Doubt:
      unfound = RunMatch::Yes;
      break;
    case Walked::NoRoom:
      unfound = RunMatch::NoRoom;
      break;
    }
  } catch (const std::bad_alloc &) {
    unfound = RunMatch::NoRoom;
  }
  for (Asked *asked : batch)
    asked->answer = sought && sought->found(asked->inode) ? RunMatch::Yes : unfound;
}

} // namespace

RunMatch runHoldsSocket(std::uint64_t inode) noexcept {
  if (!anyRunLive())
    return RunMatch::No;
  try {
    Walks &w = walks();
    Asked mine{inode};
    std::unique_lock hold(w.mutex);
    w.waiting.push_back(&mine);
    while (!mine.answered) {
      if (w.walking) {
        w.ended.wait(hold);
        continue;
      }
      std::vector<Asked *> batch;
      batch.swap(w.waiting);
      w.walking = true;
      hold.unlock();
      answerAll(batch);
      hold.lock();
      for (Asked *asked : batch)
        asked->answered = true;
      w.walking = false;
      w.ended.notify_all();
    }
    return mine.answer;
  } catch (const std::bad_alloc &) {
    return RunMatch::NoRoom;
  }
}

} // namespace llm
