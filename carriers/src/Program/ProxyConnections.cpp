/*
 * Counts connections in one atomic shared by all leases of a bound: granting adds one, release
 * subtracts it.
 */
#include "Program/ProxyConnections.hpp"

#include "Posix/DescriptorLimit.hpp"

#include <algorithm>

namespace llm {

std::size_t ProxyConnections::room() const {
  return room_ ? *room_ : std::max<std::size_t>(16, descriptorLimit() / 8);
}

ProxyConnections::Lease ProxyConnections::lease(const std::shared_ptr<ProxyConnections> &bound) {
  // Adding before comparing keeps two threads from both taking the last place: with room 16, a
  // prior count of 15 passes, 16 is undone.
  if (bound->held_.fetch_add(1, std::memory_order_relaxed) >= bound->room()) {
    bound->held_.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  return Lease(bound);
}

ProxyConnections::Lease &ProxyConnections::Lease::operator=(Lease &&other) noexcept {
  if (this != &other) {
    release();
    bound_ = std::move(other.bound_);
  }
  return *this;
}

void ProxyConnections::Lease::release() noexcept {
  if (bound_)
    bound_->held_.fetch_sub(1, std::memory_order_relaxed);
  // Emptied so that a later release, as from the destructor, subtracts nothing.
  bound_.reset();
}

} // namespace llm
