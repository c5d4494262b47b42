#pragma once

// Making the connection that an agent asks its run's proxy for: the host resolved and checked
// against the run's reach and this machine's own addresses, then connected to directly or
// through the person's own proxy, each dial on a thread of its own that the proxy owns.

#include "Posix/Fd.hpp"
#include "Posix/Relay.hpp"
#include "Program/AddressPolicy.hpp"
#include "Program/AgentHosts.hpp"
#include "Program/ProxyHead.hpp"
#include "Program/ProxyUpstream.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace llm {

// What a run's proxy serves by, the same for all its connections.
struct DialSettings {
  AddressPolicy policy;
  std::optional<std::expected<Upstream, std::string>> upstream;
  Resolver resolve;
  std::string noProxy;
  RunReach reach;
};

// A connection waiting to be made: to a forwarded port, or for a request whose head came.
struct DialJob {
  unsigned forwardedPort = 0;
  ProxyTarget target;
  std::string head;
  std::string rest;
};

// A connection made: to the server (or the person's proxy), what it is to get first, what the
// agent is to get first, and how much more of what the agent sends goes on.
struct Dialed {
  Fd server;
  std::string toServer, toClient;
  // On what the agent sends, and on what the server answers.
  Gate forth, back;
};

// Makes a connection for the agent: resolves, checks, connects, and opens the tunnel through
// the person's proxy. Past the lookups, its connects (the addresses in turn, each with a share
// of what is left) and that proxy's answer take `dialLimit` at most together; `stop`, once
// readable, ends them at once. A refusal whose status is empty is told by a close.
std::expected<Dialed, ConnectRefusal> dial(const DialSettings &settings, DialJob job, int stop);

// What a dial's connects and the person's proxy's answer may take together.
constexpr std::chrono::seconds dialLimit{10};

// The dials of one run's proxy, each on a thread that the dialer owns: when it ends, it stops
// those still connecting and waits for them, so that none outlives the proxy.
class Dialer {
public:
  using Made = std::expected<Dialed, ConnectRefusal>;

  explicit Dialer(std::shared_ptr<const DialSettings> settings) : settings_(std::move(settings)) {}
  ~Dialer();
  Dialer(const Dialer &) = delete;
  Dialer &operator=(const Dialer &) = delete;

  // Makes the descriptors it waits and wakes by; errno's value when it cannot.
  [[nodiscard]] std::expected<void, int> open();
  // Readable once a dial is done.
  int ready() const { return ready_.get(); }
  // Starts the dial `id` on a thread of its own; errno's value when none can start.
  [[nodiscard]] std::expected<void, int> start(std::uint64_t id, DialJob job);
  // The dials done since the last call, their threads ended.
  std::vector<std::pair<std::uint64_t, Made>> done();

private:
  void run(std::uint64_t id, DialJob job) noexcept;

  std::shared_ptr<const DialSettings> settings_;
  Fd ready_, stop_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Made>> done_;
  // Those started and not yet collected by `done`: only the proxy's own thread touches it.
  std::map<std::uint64_t, std::thread> threads_;
};

} // namespace llm
