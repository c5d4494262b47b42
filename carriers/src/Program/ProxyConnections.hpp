#pragma once

// The bound on the connections that runs' proxies hold together.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace llm {

// The connections that runs' proxies hold together, each with two descriptors: each connection
// holds a lease of one while it lasts. Its room: at most this many, or with none an eighth of
// the process's descriptor limit (at least 16), so that they take no more than a quarter of its
// descriptors.
class ProxyConnections {
public:
  explicit ProxyConnections(std::optional<std::size_t> room = std::nullopt) : room_(room) {}
  // One connection's share of the bound, given back when the lease ends; an empty lease holds
  // none.
  class Lease {
  public:
    Lease() = default;
    Lease(Lease &&other) noexcept = default;
    Lease &operator=(Lease &&other) noexcept;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease() { release(); }
    explicit operator bool() const { return bound_ != nullptr; }

  private:
    friend class ProxyConnections;
    explicit Lease(std::shared_ptr<ProxyConnections> bound) : bound_(std::move(bound)) {}
    void release() noexcept;
    std::shared_ptr<ProxyConnections> bound_;
  };

  // A lease of one connection; an empty one when the room is taken.
  [[nodiscard]] static Lease lease(const std::shared_ptr<ProxyConnections> &bound);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
  std::size_t room() const;
  std::optional<std::size_t> room_;
  std::atomic<std::size_t> held_{0};
};

} // namespace llm
