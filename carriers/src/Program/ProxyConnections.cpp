#include "Program/ProxyConnections.hpp"

#include "Posix/DescriptorLimit.hpp"

#include <algorithm>

namespace llm {

std::size_t ProxyConnections::room() const {
  return room_ ? *room_ : std::max<std::size_t>(16, descriptorLimit() / 8);
}

std::shared_ptr<void> ProxyConnections::lease(const std::shared_ptr<ProxyConnections> &bound) {
  if (bound->held_.fetch_add(1, std::memory_order_relaxed) >= bound->room()) {
    bound->held_.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  // Where the lease cannot be made, the share goes back at once (the holder is let go of).
  return std::shared_ptr<void>(
      bound.get(), [bound](void *) { bound->held_.fetch_sub(1, std::memory_order_relaxed); });
}

} // namespace llm
