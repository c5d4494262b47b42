#include "Posix/MemoryBudget.hpp"

#include <algorithm>
#include <utility>

namespace llm {

MemoryBudget &MemoryBudget::process() {
  static auto *budget = new MemoryBudget([] { return memoryRoomNow(); });
  return *budget;
}

std::uint64_t MemoryBudget::held() const {
  // Read first: every cost given back was held before it.
  const std::uint64_t back = released_.load(std::memory_order_acquire);
  return granted_.load(std::memory_order_acquire) - back;
}

std::expected<void, MemoryRefused> MemoryBudget::hold(std::uint64_t cost, Held dropped,
                                                      bool whole) {
  const std::uint64_t before = granted_.fetch_add(cost, std::memory_order_acq_rel);
  if (before + cost <= grantedUpTo_.load(std::memory_order_acquire) ||
      before + cost - released_.load(std::memory_order_acquire) <= memoryUnaskedBytes)
    return {};
  const std::lock_guard lock(mutex_);
  // Another lease's reading may have made room for this one meanwhile.
  if (granted_.load(std::memory_order_acquire) <= grantedUpTo_.load(std::memory_order_acquire))
    return {};
  return decide(cost, read_(), dropped, whole);
}

// Whether `cost`, counted in `granted_` already, fits beside what the other leases hold by the
// reading: the refusal when not, its cost given back.
std::expected<void, MemoryRefused> MemoryBudget::decide(std::uint64_t cost,
                                                        const std::optional<MemoryRoom> &now,
                                                        Held dropped, bool whole) {
  const std::uint64_t total = granted_.load(std::memory_order_acquire);
  const std::uint64_t others = held() - cost;
  if (others + cost <= memoryUnaskedBytes)
    return {};
  if (!now) {
    grantedUpTo_.store(total + memoryStepBytes, std::memory_order_release);
    return {};
  }
  // A use below the base is memory given back since: the base was too high.
  base_ = others == 0 ? now->used : std::min(base_, now->used);
  const std::uint64_t taken = std::min(now->used - base_, bytes_.load(std::memory_order_acquire));
  const std::uint64_t pending = others > taken ? others - taken : 0;
  const std::uint64_t left = now->left();
  if (cost + pending + memoryMarginBytes > left) {
    // A small holding whole needs only what is left now: what the others will take beyond it
    // they ask for as they grow, and are refused then, alone, if it is not there. So small
    // questions go on beside large answers. The next cost reads the room again.
    if (whole && cost <= memoryUnaskedBytes && cost + memoryMarginBytes <= left) {
      grantedUpTo_.store(0, std::memory_order_release);
      return {};
    }
    giveBack(cost + dropped.cost, dropped.bytes);
    // Every lease after it reads the room, also those counted in `total` already that wait for
    // the lock: they did not fit beside this reading either.
    grantedUpTo_.store(0, std::memory_order_release);
    return std::unexpected(MemoryRefused{cost, pending, left, now->limit, now->size});
  }
  const std::uint64_t more = left - memoryMarginBytes - cost - pending;
  grantedUpTo_.store(total + std::min(more, memoryStepBytes), std::memory_order_release);
  return {};
}

void MemoryBudget::giveBack(std::uint64_t cost, std::uint64_t bytes) {
  if (bytes > 0)
    bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
  if (cost > 0)
    released_.fetch_add(cost, std::memory_order_acq_rel);
}

MemoryLease::MemoryLease(MemoryLease &&other) noexcept
    : budget_(other.budget_), cost_(other.cost_), held_(std::exchange(other.held_, 0)),
      bytes_(std::exchange(other.bytes_, 0)), reached_(std::exchange(other.reached_, 0)),
      stalled_(std::exchange(other.stalled_, false)) {}

MemoryLease &MemoryLease::operator=(MemoryLease &&other) noexcept {
  if (this != &other) {
    letGo();
    budget_ = other.budget_;
    cost_ = other.cost_;
    held_ = std::exchange(other.held_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
    reached_ = std::exchange(other.reached_, 0);
    stalled_ = std::exchange(other.stalled_, false);
  }
  return *this;
}

std::expected<void, MemoryRefused> MemoryLease::reachFurther(std::uint64_t bytes,
                                                             std::optional<std::uint64_t> most) {
  const std::uint64_t step = cost_.stepBytes;
  std::uint64_t to = step > 0 ? (bytes / step + 1) * step : bytes;
  if (most)
    to = std::min(to, std::max(*most, bytes));
  if (to <= reached_)
    return {};
  const std::uint64_t owed = cost_.of(reached_);
  const std::uint64_t more = cost_.of(to) - owed;
  // The first cost is all the holding will take: a small one may go in beside others' forecasts.
  const bool whole = reached_ == 0 && most && to == *most;
  const std::uint64_t heldBefore = held_;
  auto held =
      reached_ > 0 ? budget_->hold(more, {held_, bytes_}, false) : budget_->hold(more, {}, whole);
  if (!held) {
    MemoryRefused refused = held.error();
    if (reached_ > 0) {
      // It is refused for all it would take, beside what the others take.
      refused.cost = cost_.of(to);
      refused.pending -= std::min(refused.pending, heldBefore);
      refused.dropped = true;
    }
    held_ = bytes_ = reached_ = 0;
    stalled_ = false;
    return std::unexpected(refused);
  }
  held_ += more;
  bytes_ += to - reached_;
  budget_->bytes_.fetch_add(to - reached_, std::memory_order_acq_rel);
  reached_ = to;
  return {};
}

void MemoryLease::stall() {
  if (!budget_)
    return;
  budget_->giveBack(std::exchange(held_, 0), std::exchange(bytes_, 0));
  stalled_ = true;
}

std::expected<void, MemoryRefused> MemoryLease::resume(std::uint64_t read) {
  stalled_ = false;
  if (!budget_)
    return {};
  const std::uint64_t owed = cost_.of(reached_);
  const std::uint64_t again = owed - std::min(owed, read);
  if (again == 0)
    return {};
  auto resumed = budget_->hold(again, {}, false);
  if (resumed) {
    held_ = again;
    return {};
  }
  MemoryRefused refused = resumed.error();
  refused.cost = owed;
  refused.dropped = true;
  reached_ = 0;
  return std::unexpected(refused);
}

void MemoryLease::letGo() {
  if (budget_)
    budget_->giveBack(std::exchange(held_, 0), std::exchange(bytes_, 0));
  reached_ = 0;
  stalled_ = false;
}

} // namespace llm
