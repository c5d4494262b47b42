#pragma once

// The connections that the loop's HTTP client keeps between its requests to this machine's
// servers. A connection is kept only after an answer that was read exactly, and it is checked
// again before it is reused: one that holds bytes nobody asked for, or that its server has
// ended, is closed instead, so that no answer is read from what came before its request.
// Idle connections close at the end of their idle life on a timer, and what all the clients
// of the process keep together stays well below its descriptor limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace llm {

// A connection of the client's own to a server of this machine.
struct KeptConnection {
  explicit KeptConnection(const boost::asio::any_io_executor &executor) : socket(executor) {}
  boost::asio::ip::tcp::socket socket;
  std::string address; // numeric
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point idleSince;
};

// One client's idle connections. Every call is made holding the client's lock (on the client's
// strand, or close() from any thread); the idle timer's handler runs on `executor` and takes
// the lock too, as long as the owner of the pool and the lock stands.
class KeptConnections {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration defaultIdleLife = std::chrono::seconds(60);
  // The most that one client keeps.
  static constexpr std::size_t mostEach = 256;

  // Counts the client among the process's, and takes the process's share of descriptors for
  // kept connections from the descriptor limit as it stands now.
  KeptConnections(const boost::asio::any_io_executor &executor, std::mutex &lock);
  ~KeptConnections();
  KeptConnections(const KeptConnections &) = delete;
  KeptConnections &operator=(const KeptConnections &) = delete;

  // What holds the pool and the lock: the idle timer does nothing once it is gone. Set before
  // the first keep().
  void ownedBy(std::weak_ptr<void> owner);
  // How long a connection stays idle before it is closed, from now on; the ones kept already
  // too.
  void setIdleLife(Clock::duration life);
  Clock::duration idleLife() const { return life_; }

  // The most recently kept connection to `port` at one of `addresses` that is still sound (no
  // byte waiting on it, not ended by its server, within its idle life); those found unsound on
  // the way are closed. Null when none is left.
  std::unique_ptr<KeptConnection> take(std::span<const std::string> addresses, std::uint16_t port);
  // Keeps a connection whose answer was read exactly for a later request, while this client
  // and the process have room for it; closes it otherwise.
  void keep(std::unique_ptr<KeptConnection> connection);

  // How many connections curl's cache of this client may hold: its part of the process's share
  // for curl, which the clients divide between them (each of curl's connections holds two
  // descriptors, curl's and the loop's watch of it).
  long curlShare() const;

  // Closes every kept connection and keeps none after; the timer stops.
  void close();

  // The connections that all the clients of the process keep now, and the most they may.
  static std::size_t keptInProcess();
  static std::size_t mostInProcess();

private:
  void drop(KeptConnection &connection);
  void dropExpired(Clock::time_point now);
  void arm(Clock::time_point when);
  void expire();

  std::mutex &lock_;
  std::weak_ptr<void> owner_;
  boost::asio::steady_timer timer_;
  bool armed_ = false, closed_ = false;
  Clock::duration life_ = defaultIdleLife;
  std::deque<std::unique_ptr<KeptConnection>> pool_; // the longest idle first
};

} // namespace llm
