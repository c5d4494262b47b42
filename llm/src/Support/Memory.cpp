#include "Support/Memory.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace llm {

namespace {

using GiveBack = void (*)();
constinit std::atomic<GiveBack> giveBackHook{nullptr}; // a test may set it while threads run

using KeepRoom = bool (*)(std::size_t) noexcept;
constinit std::atomic<KeepRoom> keepRoomHook{nullptr};

using LetGo = void (*)(std::shared_ptr<void>);
constinit std::atomic<LetGo> letGoHook{nullptr};

// Counts the times much was let go, and when it last was (steady clock, nanoseconds); each thread
// knows the count it last gave back at, and when.
constinit std::atomic<std::uint64_t> letGo{0};
constinit std::atomic<std::int64_t> lastLetGoAt{0};
constinit thread_local std::uint64_t givenBackAt = 0;
constinit thread_local std::int64_t givenBackWhen = 0;

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t settlingNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(settlingAfterLetGo).count();

struct Wakes {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes;
};

Wakes &wakes() {
  static auto *all = new Wakes; // lives as the process: threads wake through it to the end
  return *all;
}

} // namespace

void giveBackMemory() {
  if (const GiveBack giveBack = giveBackHook.load(std::memory_order_acquire))
    giveBack();
}

void setGiveBackMemory(void (*giveBack)()) {
  giveBackHook.store(giveBack, std::memory_order_release);
}

bool keepRoomForThreads(std::size_t threads) noexcept {
  const KeepRoom keep = keepRoomHook.load(std::memory_order_acquire);
  return !keep || keep(threads);
}

void setKeepRoomForThreads(bool (*keep)(std::size_t threads) noexcept) {
  keepRoomHook.store(keep, std::memory_order_release);
}

void setLetGoElsewhere(void (*letGo)(std::shared_ptr<void> held)) {
  letGoHook.store(letGo, std::memory_order_release);
}

void letGoOfHeld(std::shared_ptr<void> held) noexcept {
  if (const LetGo letGo = letGoHook.load(std::memory_order_acquire))
    letGo(std::move(held));
}

void noteMuchLetGo() {
  if (!giveBackHook.load(std::memory_order_acquire))
    return;
  lastLetGoAt.store(steadyNow(), std::memory_order_relaxed);
  letGo.fetch_add(1, std::memory_order_release);
  Wakes &all = wakes();
  std::lock_guard lock(all.mutex);
  for (const auto &[id, wake] : all.wakes) {
    try {
      wake();
    } catch (...) { // no room to nudge it: it gives back the next time it idles
    }
  }
}

bool muchLetGoSinceGivenBack() {
  if (letGo.load(std::memory_order_acquire) != givenBackAt)
    return true;
  // Given back since, but maybe before the burst's last blocks went.
  return givenBackAt != 0 &&
         givenBackWhen - lastLetGoAt.load(std::memory_order_relaxed) < settlingNanos;
}

void giveBackIfLetGo() {
  if (!muchLetGoSinceGivenBack())
    return;
  // Before the walk: what is let go meanwhile is seen next time.
  givenBackAt = letGo.load(std::memory_order_acquire);
  givenBackWhen = steadyNow();
  giveBackMemory();
}

IdleWake::IdleWake(std::function<void()> wake) {
  Wakes &all = wakes();
  std::lock_guard lock(all.mutex);
  id_ = ++all.next;
  all.wakes.emplace_back(id_, std::move(wake));
}

IdleWake::~IdleWake() {
  Wakes &all = wakes();
  std::function<void()> gone;
  std::lock_guard lock(all.mutex);
  for (auto &entry : all.wakes)
    if (entry.first == id_) {
      std::swap(entry, all.wakes.back());
      gone = std::move(all.wakes.back().second);
      all.wakes.pop_back();
      break;
    }
}

} // namespace llm
