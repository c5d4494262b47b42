#pragma once

// The built-in discovery: model servers on this machine and the command-line agents.

#include "Llm/Discover/Discovery.hpp"

#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace llm {

// Five probes ("agy", "claude", "codex", "ollama", "vllm") and the four named checks they use.
// Computed and checked once, at the first use, from any thread.
const Discovery &catalogue();

// The discovery of these checks and probes, each list built in order with a later entry of a
// name replacing an earlier one. A problem is a fault of the program's own built-in data,
// never of the user's configuration: it stops the program with the sentence and `where`.
Discovery builtInDiscovery(const std::vector<std::pair<std::string, Check>> &checks,
                           const std::vector<std::pair<std::string, Probe>> &probes,
                           std::source_location where = std::source_location::current());

// `effectiveDiscovery` (Llm/Discover/Discovery.hpp) takes `catalogue()` as its base.

} // namespace llm
