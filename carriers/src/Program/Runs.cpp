#include "Program/Runs.hpp"

#include "Posix/ProcStat.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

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

// Why a look at a process in /proc did not tell: it is gone, or the gateway is out of
// descriptors or memory for the look.
using Look = procstat::Read;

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

} // namespace llm
