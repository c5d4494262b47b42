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
    : budget_(other.budget_), held_(std::exchange(other.held_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

MemoryLease &MemoryLease::operator=(MemoryLease &&other) noexcept {
  if (this != &other) {
    letGo();
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

std::expected<void, MemoryRefused> MemoryLease::hold(std::uint64_t cost, std::uint64_t bytes,
                                                     bool whole) {
  if (cost == 0)
    return {};
  auto held = budget_->hold(cost, {}, whole && held_ == 0);
  if (held) {
    held_ += cost;
    bytes_ += bytes;
    budget_->bytes_.fetch_add(bytes, std::memory_order_acq_rel);
  }
  return held;
}

std::expected<void, MemoryRefused> MemoryLease::holdOrLetGo(std::uint64_t cost,
                                                            std::uint64_t bytes) {
  if (cost == 0)
    return {};
  auto held = budget_->hold(cost, {held_, bytes_}, false);
  if (held) {
    held_ += cost;
    bytes_ += bytes;
    budget_->bytes_.fetch_add(bytes, std::memory_order_acq_rel);
  } else {
    held_ = bytes_ = 0;
  }
  return held;
}

void MemoryLease::letGo() { budget_->giveBack(std::exchange(held_, 0), std::exchange(bytes_, 0)); }

} // namespace llm
