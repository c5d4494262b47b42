#pragma once

// The memory that the gateway's large holdings take, counted in one place: request bodies,
// model servers' answers and agents' outputs each hold a lease of the budget for what they will
// cost, so that what one has taken counts for the next. A cost is let in while it fits beside
// what the leases let in before still hold, within the room that the budget's reader tells (see
// memoryRoomNow), with a margin kept free (a small holding that asks for all it will take at
// once, only beside what is taken already, not what the others may still take); otherwise it is
// refused, and the holder fails alone
// rather than the gateway being killed for want of memory. The room is read again only once the
// leases have taken a step of it since the last reading, so a small cost is one atomic add when
// it comes and one when it goes.

#include "Posix/MemoryRoom.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace llm {

// What the leases may be let in for between two readings of the room: well within the margin,
// and a reading for every few small costs at most.
inline constexpr std::uint64_t memoryStepBytes = std::uint64_t{4} << 20;

// Kept free beside every cost let in: what the gateway's other work takes meanwhile (the
// allocator's rounding, what the leases take between two readings of the room).
inline constexpr std::uint64_t memoryMarginBytes = std::uint64_t{8} << 20;

// What the leases may hold together unasked, the room not read: within the margin, so that a
// gateway with only a little room left beyond what it takes idle still does its small work.
inline constexpr std::uint64_t memoryUnaskedBytes = std::uint64_t{1} << 20;

// Why a cost was not let in: the cost, what the leases let in before still take, the room the
// limit left, and the limit. `dropped`: the holding had come in part, and let go of all it held
// with the refusal; its cost is then all it would take.
struct MemoryRefused {
  std::uint64_t cost = 0, pending = 0, left = 0;
  MemoryLimit limit = MemoryLimit::System;
  std::uint64_t limitSize = 0;
  bool dropped = false;
};

// What a holding costs at its peak, in times its bytes: itself and what it is worked into while
// it is still held. Its first `smallBytes` cost `smallTimes` each; its lease is held ahead of its
// bytes to the end of their step; a holding smaller than `freeBytes` holds nothing (its small
// work is the margin's).
struct MemoryCost {
  std::uint64_t times = 1;
  std::uint64_t stepBytes = 0;
  std::uint64_t smallBytes = 0, smallTimes = 0;
  std::uint64_t freeBytes = 0;

  constexpr std::uint64_t of(std::uint64_t bytes) const {
    const std::uint64_t small = bytes < smallBytes ? bytes : smallBytes;
    return small * smallTimes + (bytes - small) * times;
  }
};

// An answer as it is held (a model server's, an agent's output): itself and what it is read
// into next, held ahead a step of the budget's at a time, and nothing below the first step.
inline constexpr MemoryCost answerCost{
    .times = 2, .stepBytes = memoryStepBytes, .freeBytes = memoryStepBytes};

class MemoryBudget {
public:
  // The room as it is now; nothing when it cannot be read (a cost is then let in).
  using RoomReader = std::function<std::optional<MemoryRoom>()>;

  explicit MemoryBudget(RoomReader read) : read_(std::move(read)) {}
  MemoryBudget(const MemoryBudget &) = delete;
  MemoryBudget &operator=(const MemoryBudget &) = delete;

  // The process's, read by memoryRoomNow, for the program to hand to what it starts; it lives
  // as the process does, since a lease may go at its end.
  static MemoryBudget &process();

  // What the leases hold now.
  std::uint64_t held() const;

private:
  friend class MemoryLease;
  struct Held {
    std::uint64_t cost = 0, bytes = 0;
  };
  // Counts `cost` in, or says why it does not fit (and counts nothing), giving `dropped` back
  // with the refusal, under the lock, so that the next reading finds it gone.
  std::expected<void, MemoryRefused> hold(std::uint64_t cost, Held dropped, bool whole);
  std::expected<void, MemoryRefused>
  decide(std::uint64_t cost, const std::optional<MemoryRoom> &now, Held dropped, bool whole);
  void giveBack(std::uint64_t cost, std::uint64_t bytes);

  // Apart on lines of their own, which loops on many threads add to. A constant, not the
  // compiler's figure, which may differ between the units that share this header.
  static constexpr std::size_t apart = 64;
  // Two sums that only grow, the cost ever let in and the cost ever given back: a lease comes
  // in with one add to the first while it stays within what the last reading allowed.
  alignas(apart) std::atomic<std::uint64_t> granted_ = 0;
  alignas(apart) std::atomic<std::uint64_t> released_ = 0;
  // `granted_` may reach this before the room is read again.
  alignas(apart) std::atomic<std::uint64_t> grantedUpTo_ = 0;
  // The bytes that the leases hold in memory already, which a reading shows.
  alignas(apart) std::atomic<std::uint64_t> bytes_ = 0;
  std::mutex mutex_;
  // The use of memory when no lease was held: what has been taken since is the leases', as far
  // as their bytes go.
  std::uint64_t base_ = 0;
  RoomReader read_;
};

// A holding's share of a budget, from its first byte until it is let go, as large as what the
// holding costs (see MemoryCost) for the bytes it has come to. A lease of no budget holds nothing
// and is refused nothing. Used on one thread at a time.
class MemoryLease {
public:
  MemoryLease() = default;
  MemoryLease(MemoryBudget &budget, MemoryCost cost) : budget_(&budget), cost_(cost) {}
  MemoryLease(MemoryLease &&other) noexcept;
  MemoryLease &operator=(MemoryLease &&other) noexcept;
  ~MemoryLease() { letGo(); }

  // Holds what the holding costs once it has `bytes`, ahead to the end of their step but not
  // past `most` (all it will come to, when known), or says why it does not fit: a holding that
  // held some lets go of all with the refusal, and holds nothing more.
  [[nodiscard]] std::expected<void, MemoryRefused>
  reach(std::uint64_t bytes, std::optional<std::uint64_t> most = std::nullopt) {
    if (!budget_ || bytes < cost_.freeBytes || bytes < reached_)
      return {};
    return reachFurther(bytes, most);
  }

  // The holding has stopped coming: what it holds goes back until it comes on (`resume`).
  void stall();
  bool stalled() const { return stalled_; }
  // It comes on after a stall: holds again what it will still take, its cost less the `read`
  // bytes of it that the memory in use shows already; refused, it lets go of all.
  [[nodiscard]] std::expected<void, MemoryRefused> resume(std::uint64_t read);

  // Gives back all it holds, and starts afresh.
  void letGo();
  std::uint64_t held() const { return held_; }

private:
  std::expected<void, MemoryRefused> reachFurther(std::uint64_t bytes,
                                                  std::optional<std::uint64_t> most);

  MemoryBudget *budget_ = nullptr;
  MemoryCost cost_;
  std::uint64_t held_ = 0, bytes_ = 0; // the cost held, and the bytes in hand of it
  std::uint64_t reached_ = 0;          // the bytes its cost was held for, held or stalled
  bool stalled_ = false;
};

} // namespace llm
