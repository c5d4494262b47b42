// The pool of the own client's idle connections, and the share of descriptors that each client
// of the process may keep.

#include "Llm/KeptConnections.hpp"

#include "Llm/Req.hpp"
#include "Posix/DescriptorLimit.hpp"

#include <algorithm>
#include <atomic>

namespace llm {

namespace {

// The descriptors that kept connections may hold in the whole process: a quarter of the
// limit, so that a burst left behind never takes what the gateway's listeners, its history,
// its programs' pipes and the next burst to another server need. Half of it is for the
// client's own connections, half for curl's caches.
std::atomic<std::size_t> budget{256};
std::atomic<std::size_t> kept{0};
std::atomic<std::size_t> clients{0};

} // namespace

KeptConnections::KeptConnections(const boost::asio::any_io_executor &executor, std::mutex &lock)
    : lock_(lock), timer_(executor) {
  budget.store(std::max<std::size_t>(16, descriptorLimit() / 4), std::memory_order_relaxed);
  clients.fetch_add(1, std::memory_order_relaxed);
}

KeptConnections::~KeptConnections() { close(); }

void KeptConnections::ownedBy(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

void KeptConnections::setIdleLife(Clock::duration life) { life_ = life; }

std::unique_ptr<KeptConnection> KeptConnections::take(std::span<const std::string> addresses,
                                                      std::uint16_t port) {
  dropExpired(Clock::now());
  for (std::size_t i = pool_.size(); i-- > 0;) {
    KeptConnection &c = *pool_[i];
    if (c.port != port ||
        std::find(addresses.begin(), addresses.end(), c.address) == addresses.end())
      continue;
    std::unique_ptr<KeptConnection> taken = std::move(pool_[i]);
    pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
    kept.fetch_sub(1, std::memory_order_relaxed);
    if (quietConnection(taken->socket.native_handle()))
      return taken;
    boost::system::error_code ignored;
    taken->socket.close(ignored);
  }
  return nullptr;
}

void KeptConnections::keep(std::unique_ptr<KeptConnection> connection) {
  if (closed_ || pool_.size() >= mostEach)
    return drop(*connection);
  if (kept.fetch_add(1, std::memory_order_relaxed) >= mostInProcess()) {
    kept.fetch_sub(1, std::memory_order_relaxed);
    return drop(*connection);
  }
  connection->idleSince = Clock::now();
  pool_.push_back(std::move(connection));
  if (!armed_)
    arm(pool_.front()->idleSince + life_);
}

long KeptConnections::curlShare() const {
  const std::size_t forCurl = budget.load(std::memory_order_relaxed) / 4;
  const std::size_t each =
      forCurl / std::max<std::size_t>(1, clients.load(std::memory_order_relaxed));
  return static_cast<long>(std::clamp<std::size_t>(each, 1, mostEach));
}

void KeptConnections::close() {
  if (closed_)
    return;
  closed_ = true;
  for (auto &c : pool_)
    drop(*c);
  kept.fetch_sub(pool_.size(), std::memory_order_relaxed);
  pool_.clear();
  timer_.cancel();
  clients.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t KeptConnections::keptInProcess() { return kept.load(std::memory_order_relaxed); }

std::size_t KeptConnections::mostInProcess() { return budget.load(std::memory_order_relaxed) / 2; }

void KeptConnections::drop(KeptConnection &connection) {
  boost::system::error_code ignored;
  connection.socket.close(ignored);
}

void KeptConnections::arm(Clock::time_point when) {
  armed_ = true;
  timer_.expires_at(when);
  timer_.async_wait([this, owner = owner_](const boost::system::error_code &ec) {
    // The pool is the owner's: nothing of it is touched once the owner has gone.
    const auto hold = owner.lock();
    if (!hold)
      return;
    std::lock_guard guard(lock_);
    armed_ = false;
    if (!closed_ && ec != boost::asio::error::operation_aborted)
      expire();
  });
}

void KeptConnections::dropExpired(Clock::time_point now) {
  while (!pool_.empty() && now - pool_.front()->idleSince >= life_) {
    drop(*pool_.front());
    pool_.pop_front();
    kept.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Closes the connections at the end of their idle life, then waits for the next one's, though
// not for less than a thirtieth of the idle life: a burst's connections, whose lives end within
// moments of each other, go in a few wake-ups.
void KeptConnections::expire() {
  const auto now = Clock::now();
  dropExpired(now);
  if (!pool_.empty())
    arm(std::max(pool_.front()->idleSince + life_, now + life_ / 30));
}

} // namespace llm
