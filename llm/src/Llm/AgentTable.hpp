#pragma once

// What the gateway knows of each command-line agent that it runs, one entry for each: the
// variables of its API and its keys, the hosts that it reaches, and where it keeps its state and
// its login under the home. Adding an agent is its `LlmCli` and its entry here; the enclosure,
// the run's proxy and the kept state read them from here alone.

#include "Llm/Backend.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace llm {

struct AgentHost {
  std::string_view host; // in lower case
  unsigned port = 0;
};

struct AgentEntry {
  LlmCli agent;
  // The variable that names its API's base URL, where it has one: the only base URL handed on
  // into its runs.
  std::optional<std::string_view> baseUrl;
  // The variables of its own keys: passed to its run even where the configuration names them
  // for a backend.
  std::span<const std::string_view> keys;
  // Those of them that it takes over the person's login files, so that no run needs those.
  std::span<const std::string_view> loginKeys;
  // The hosts that it reaches to answer and to refresh its login, where its base URL is not set.
  std::span<const AgentHost> hosts;
  // Its folder under the home, which the gateway's kept folder for a site and backend is bound
  // over in a run, and the variable that moves it (an absolute path).
  std::string_view folder;
  std::optional<std::string_view> folderVariable;
  // The file beside its folder that names the person's account (inside the folder where the
  // variable moves it), and its credentials file in its folder; none where it has none.
  std::optional<std::string_view> account;
  std::optional<std::string_view> login;
};

// Every agent's entry, each once.
[[nodiscard]] std::span<const AgentEntry> agentTable();
[[nodiscard]] const AgentEntry &agentEntry(LlmCli agent);

} // namespace llm
