/*
 * Counts connections by atomics for the total and the waiting, and by a locked map for the peers,
 * and thins out the log lines of refusals. A connection is counted by `open` first; its `Held`
 * then moves it from waiting to a peer when a head is in, and gives back on destruction whatever
 * it still holds.
 */
#include "Gateway/HttpServer/Bounds.hpp"

#include <utility>

namespace gateway::http {

bool ConnectionCounts::open() {
  if (total_ > 0) {
    // With a total of 100, a newcomer that finds 100 to 149 open needs a waiter ended for it; one
    // that finds 150 is refused outright.
    const std::size_t before = open_.fetch_add(1, std::memory_order_relaxed);
    // Those ended for new ones are still counted until they close, which takes a moment: half
    // as many again as the total may be open meanwhile (the descriptors kept back for the
    // model servers' connections hold them), never more.
    if (before >= total_ && (before >= total_ + total_ / 2 || !endOldestWaiter())) {
      open_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
  }
  waiting_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool ConnectionCounts::endOldestWaiter() {
  std::function<void()> end;
  {
    const std::lock_guard hold(lock_);
    if (waiters_.empty())
      return false;
    Waiter &oldest = *waiters_.front();
    // Moved out under the lock but called after it is released, so that the callback never runs
    // with the counts locked.
    end = std::move(oldest.end);
    // Tells the waiter's `Held`, which may still share it, that `at` is no longer valid to erase.
    oldest.listed = false;
    waiters_.pop_front();
  }
  try {
    end();
  } catch (...) {
    return false;
  }
  return true;
}

void ConnectionCounts::Held::endable(std::function<void()> end, bool answered) {
  if (!counts_ || (!waiting_ && !answered) || counts_->total_ == 0)
    return;
  // Before the lock below, as `unlist` takes the same mutex, which is not recursive.
  unlist();
  auto waiter = std::make_shared<Waiter>();
  waiter->end = std::move(end);
  const std::lock_guard hold(counts_->lock_);
  auto &waiters = counts_->waiters_;
  // An answered connection goes to the front, where `endOldestWaiter` takes from.
  waiter->at = waiters.insert(answered ? waiters.begin() : waiters.end(), waiter);
  waiter->listed = true;
  waiter_ = std::move(waiter);
}

void ConnectionCounts::Held::unlist() {
  if (!waiter_)
    return;
  {
    const std::lock_guard hold(counts_->lock_);
    if (waiter_->listed) {
      counts_->waiters_.erase(waiter_->at);
      waiter_->listed = false;
    }
  }
  waiter_.reset();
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
  // An entry goes with its last connection, so the map does not grow with every peer ever seen.
  if (at != peers_.end() && --at->second == 0)
    peers_.erase(at);
}

ConnectionCounts::Held::~Held() {
  if (!counts_)
    return;
  unlist();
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
    unlist();
  }
  if (counts_->perPeer_ == 0 || (named_ && peer_ == peer))
    return true;
  if (named_) {
    // Cleared before the new peer is tried: if that is refused or throws, the destructor does not
    // let the old one go twice.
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
  // Told at 0 s, then refused at 20, 50 and 70 s: the first two return nothing, the third tells "3
  // more".
  if (now - told_ < std::chrono::minutes(1))
    return std::nullopt;
  told_ = now;
  return countLine();
}

std::optional<std::string> QuietTally::ended() {
  const std::lock_guard hold(lock_);
  // Checked again under the lock, as `served` looked without it and another thread may have ended
  // the spell since.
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
