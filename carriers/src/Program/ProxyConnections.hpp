#pragma once

// The bound on the connections that runs' proxies hold together.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace llm {

// The connections that runs' proxies hold together, each with two descriptors: each connection
// holds a lease of one while it lasts. Its room: at most this many, or with none an eighth of
// the process's descriptor limit (at least 16), so that they take no more than a quarter of its
// descriptors.
class ProxyConnections {
public:
  explicit ProxyConnections(std::optional<std::size_t> room = std::nullopt) : room_(room) {}
  // A lease of one connection, given back when its last holder lets it go; none when the room
  // is taken.
  [[nodiscard]] static std::shared_ptr<void> lease(const std::shared_ptr<ProxyConnections> &bound);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
  std::size_t room() const;
  std::optional<std::size_t> room_;
  std::atomic<std::size_t> held_{0};
};

} // namespace llm
