#pragma once

// How many connections a server holds: in all, waiting for their first head, and of each peer
// once a head has named it; and refusals told quietly, the first of a spell in a line and the
// rest as a count. The bounds are the options'; the answers to what is over them are
// HttpServer.cpp's (the total) and Connection.cpp's (a peer's).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace gateway::http {

struct Waiter;

class ConnectionCounts {
public:
  // 0 for no bound.
  ConnectionCounts(std::size_t total, std::size_t perPeer) : total_(total), perPeer_(perPeer) {}

  std::size_t total() const { return total_; }
  std::size_t perPeer() const { return perPeer_; }

  // A connection just accepted, waiting for its first head: false, and not counted, when the
  // total is reached and no connection can be ended for it. The one that has waited longest
  // for its first head is ended for it: a client that sends its head at once is served
  // whatever waits without sending its own.
  bool open();
  // More than an eighth of the total wait for their first head: an honest client sends its head
  // whole at once, and a flood of heads that never end is held to a second each.
  bool headsPressed() const {
    return total_ > 0 && waiting_.load(std::memory_order_relaxed) > total_ / 8;
  }

  // One connection's hold on the counts, from its accept to its close.
  class Held {
  public:
    Held() = default;
    explicit Held(ConnectionCounts *counts) : counts_(counts) {}
    Held(Held &&other) noexcept
        : counts_(std::exchange(other.counts_, nullptr)), waiter_(std::move(other.waiter_)),
          peer_(std::move(other.peer_)), waiting_(other.waiting_), named_(other.named_) {}
    Held &operator=(Held &&) = delete;
    ~Held();

    // A head is in, and it names the peer: the connection is that peer's from now on. False,
    // and the connection no peer's, when the peer holds as many as it may.
    bool of(std::string_view peer);
    // While the connection waits for its first head, `end` (called on the accepting thread)
    // ends it to make room for a new one. `answered`: it has been given its answer and only
    // drains what its client still sends; it is the first to go.
    void endable(std::function<void()> end, bool answered = false);

  private:
    void unlist();

    ConnectionCounts *counts_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
    std::string peer_;
    bool waiting_ = true; // for its first head
    bool named_ = false;  // counted as `peer_`'s
  };

private:
  bool take(const std::string &peer);
  void letGo(const std::string &peer);
  bool endOldestWaiter();

  const std::size_t total_, perPeer_;
  std::atomic<std::size_t> open_ = 0, waiting_ = 0;
  std::mutex lock_; // of the peers' counts
  std::unordered_map<std::string, std::size_t> peers_;
  // Those waiting for their first head that can be ended, oldest first.
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A connection that waits for its first head, while it is listed.
struct Waiter {
  std::function<void()> end;
  std::list<std::shared_ptr<Waiter>>::iterator at;
  bool listed = false;
};

// Refusals of one kind told quietly: the first of a spell in its own line, the rest counted, and
// the count told when the spell ends (a connection served ten seconds or more after the last
// refusal) or once a minute while it lasts.
class QuietTally {
public:
  // `what`: the refusals counted, as the count's line ends ("connections over the bound").
  explicit QuietTally(std::string what) : what_(std::move(what)) {}

  // A refusal now, whose line would be `line`: the line to tell, when one is due.
  std::optional<std::string> refused(std::string_view line);
  // A connection served now: the count's line, when a spell has ended.
  std::optional<std::string> served() {
    if (!inSpell_.load(std::memory_order_relaxed))
      return std::nullopt;
    return ended();
  }

private:
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> ended();
  std::string countLine();

  const std::string what_;
  std::atomic<bool> inSpell_ = false;
  std::mutex lock_;
  std::size_t untold_ = 0;
  Clock::time_point last_, told_;
};

} // namespace gateway::http
