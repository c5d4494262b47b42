#pragma once

// Making the connection that an agent asks its run's proxy for: the host resolved and checked
// against the run's reach and this machine's own addresses, then connected to directly or
// through the person's own proxy.

#include "Posix/Fd.hpp"
#include "Posix/Relay.hpp"
#include "Program/AddressPolicy.hpp"
#include "Program/AgentHosts.hpp"
#include "Program/ProxyHead.hpp"
#include "Program/ProxyUpstream.hpp"

#include <expected>
#include <optional>
#include <string>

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

// Makes a connection for the agent, on a thread of its own: resolves, checks, connects, and
// opens the tunnel through the person's proxy. A refusal whose status is empty is told by a
// close.
std::expected<Dialed, ConnectRefusal> dial(const DialSettings &settings, DialJob dial);

} // namespace llm
