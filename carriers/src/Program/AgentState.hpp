#pragma once

// The agent's own state in a run: its sessions, settings and history kept by the gateway for each
// site and backend, in a folder of the gateway's, and the person's login read from the person's
// own files. The enclosure binds what this gives at the agent's usual paths under the home.

#include "Llm/Backend.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <string>
#include <vector>

namespace llm {

// One path of the run's file system: `source` on this machine appears at `target` in the run.
struct StateBind {
  std::string source;
  std::string target;
  bool writable = false;
  bool operator==(const StateBind &) const = default;
};

// What an agent's run is given of its own state: the places bound in, and the variables set in
// its environment ("NAME=value").
struct AgentStatePlaces {
  std::vector<StateBind> binds;
  std::vector<std::string> environment;
  bool operator==(const AgentStatePlaces &) const = default;
};

// Makes the kept folder `kept` when it is missing (and what the agent needs in it), and gives the
// binds that put it, and the person's login, at the agent's paths under `home`.
[[nodiscard]] std::expected<AgentStatePlaces, IoFailure>
prepareAgentState(LlmCli agent, const std::string &home, const std::string &kept);

} // namespace llm
