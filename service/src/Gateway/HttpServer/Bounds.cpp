#include "Gateway/HttpServer/Bounds.hpp"

#include <utility>

namespace gateway::http {

bool ConnectionCounts::open() {
  if (total_ > 0 && open_.fetch_add(1, std::memory_order_relaxed) >= total_) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  waiting_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool ConnectionCounts::take(const std::string &peer) {
  const std::lock_guard hold(lock_);
  std::size_t &count = peers_[peer];
  if (count >= perPeer_) {
    if (count == 0)
      peers_.erase(peer);
    return false;
  }
  ++count;
  return true;
}

void ConnectionCounts::letGo(const std::string &peer) {
  const std::lock_guard hold(lock_);
  const auto at = peers_.find(peer);
  if (at != peers_.end() && --at->second == 0)
    peers_.erase(at);
}

ConnectionCounts::Held::~Held() {
  if (!counts_)
    return;
  if (waiting_)
    counts_->waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (named_) {
    try {
      counts_->letGo(peer_);
    } catch (...) {
    }
  }
  if (counts_->total_ > 0)
    counts_->open_.fetch_sub(1, std::memory_order_relaxed);
}

bool ConnectionCounts::Held::of(std::string_view peer) {
  if (!counts_)
    return true;
  if (waiting_) {
    waiting_ = false;
    counts_->waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (counts_->perPeer_ == 0 || (named_ && peer_ == peer))
    return true;
  if (named_) {
    named_ = false;
    counts_->letGo(peer_);
  }
  peer_.assign(peer);
  named_ = counts_->take(peer_);
  return named_;
}

std::optional<std::string> QuietTally::refused(std::string_view line) {
  const std::lock_guard hold(lock_);
  const auto now = Clock::now();
  last_ = now;
  if (!inSpell_.load(std::memory_order_relaxed)) {
    inSpell_.store(true, std::memory_order_relaxed);
    told_ = now;
    return std::string(line) + " (the next ones are counted, not told one by one)";
  }
  ++untold_;
  if (now - told_ < std::chrono::minutes(1))
    return std::nullopt;
  told_ = now;
  return countLine();
}

std::optional<std::string> QuietTally::ended() {
  const std::lock_guard hold(lock_);
  if (!inSpell_.load(std::memory_order_relaxed) || Clock::now() - last_ < std::chrono::seconds(10))
    return std::nullopt;
  inSpell_.store(false, std::memory_order_relaxed);
  if (untold_ == 0)
    return std::nullopt;
  return countLine();
}

std::string QuietTally::countLine() {
  std::string line = std::to_string(std::exchange(untold_, 0)) + " more " + what_ + ".";
  return line;
}

} // namespace gateway::http
