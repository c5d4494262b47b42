#pragma once

// What a run reaches outside this machine. With the Web power, the outside world; without it,
// only its agent's own API: the host and port of the agent's own base-URL variable when it is
// set, else the hosts that the agent needs to answer and to refresh its login, as the agents'
// table (Llm/AgentTable.hpp) names them.

#include "Llm/Backend.hpp"
#include "Llm/Profile.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

struct HostPort {
  std::string host; // in lower case
  unsigned port = 0;
  bool operator==(const HostPort &) const = default;
};

struct RunReach {
  bool web = false;
  // Without the web, the outside hosts that a run reaches.
  std::vector<HostPort> agentHosts;

  // Whether a run reaches host:port outside this machine.
  [[nodiscard]] bool reaches(std::string_view host, unsigned port) const;
};

// The hosts that an agent reaches to answer and to refresh its login.
[[nodiscard]] std::span<const HostPort> agentHosts(LlmCli agent);

// A run's reach under its powers, for its agent (none: no outside host without the web) in the
// environment that it is given.
[[nodiscard]] RunReach runReach(const std::vector<Power> &powers,
                                const std::optional<LlmCli> &agent,
                                const std::vector<std::string> &environment);

} // namespace llm
