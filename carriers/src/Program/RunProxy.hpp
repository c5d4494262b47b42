#pragma once

// The gateway's end of one run's sockets, in a folder bound into the run's enclosure (the
// starter relays a loopback port inside to each): the run's HTTP(S) proxy, and a plain relay for
// each loopback port forwarded to the run.
//
// The proxy takes CONNECT and absolute-form http requests. It resolves each host itself and
// checks its addresses (AddressPolicy): an outside host is reached at the addresses checked,
// when the run's reach holds it (RunReach: with Web every outside host, without it only the
// agent's own API), through the person's own proxy when there is one and the person's NO_PROXY
// does not name it (that proxy is handed the checked address, never the name), and this machine
// only on a forwarded port. A plain request is its connection's only one: its head goes on with
// "Connection: close", its body by its length or its chunks, read as strictly as HTTP/1.1 frames
// them, and nothing after it, so that no second request rides to the first one's host; its
// answer comes back with "Connection: close", and the agent's side closes once it is whole.
//
// One thread of the proxy's own waits on its sockets; names are resolved and connections made
// on short threads of their own, a few at a time for each run, so that a slow name holds up
// nothing else. A run has a bounded number of connections, and all runs together a bounded share
// of the process's descriptors; beyond them a connection is refused at once. A head must come
// whole, and within a deadline. Where descriptors run out, the proxy stops accepting for a while.

#include "Program/AddressPolicy.hpp"
#include "Program/AgentHosts.hpp"
#include "Program/ProxyConnections.hpp"
#include "Support/IoFailure.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace llm {

struct RunProxyLimits {
  // Connections at once, relays to forwarded ports included: each holds two descriptors.
  std::size_t connections = 64;
  // Names being resolved and connections being made at once.
  std::size_t dials = 8;
  // What a request's head may take to come whole.
  std::chrono::milliseconds headDeadline{5000};
  // How long the proxy stops accepting when descriptors have run out.
  std::chrono::milliseconds backOff{250};
};

// What a run's proxy serves: the loopback ports forwarded to the run, the person's own proxy for
// outside hosts (its URL, "http://[user:password@]host[:port]"), the gateway's own ports, which
// are never reached, and the person's NO_PROXY list: the outside hosts that it names are
// connected to directly, past the person's proxy (`namedDirect`).
struct RunProxyPlan {
  std::vector<unsigned> forwarded = {};
  std::optional<std::string> upstream = {};
  std::set<unsigned> gatewayPorts = {};
  RunProxyLimits limits = {};
  // Empty: the system's resolver.
  Resolver resolve = {};
  std::string noProxy = {};
  // The outside hosts that the run reaches.
  RunReach reach = {};
  // The bound shared with other runs' proxies; none: the process's own.
  std::shared_ptr<ProxyConnections> shared = {};
};

class RunProxy;

// Starts a run's proxy in `folder` (the caller's, 0700): the socket "proxy", and "port-N" for each
// forwarded port, each 0600. It ends, and removes the folder, when the last holder lets it go.
[[nodiscard]] std::expected<std::shared_ptr<RunProxy>, IoFailure>
startRunProxy(const std::string &folder, RunProxyPlan plan);

} // namespace llm
