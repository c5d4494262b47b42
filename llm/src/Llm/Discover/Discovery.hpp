#pragma once

// The discovery records: the configuration's "discovery" section as written.

#include "Llm/Discover/Check.hpp"
#include "Llm/Discover/Probe.hpp"

#include <string>
#include <vector>

namespace llm {

// Extra named checks, extra probes and the names of probes to leave out, as written: names
// are judged when the effective discovery is made.
struct DiscoveryConfig {
  CheckMap configChecks;
  ProbeMap configProbes;
  std::vector<std::string> configDisable;
  bool operator==(const DiscoveryConfig &) const = default;
};

inline const DiscoveryConfig emptyDiscoveryConfig{};

inline bool eqDiscoveryConfig(const DiscoveryConfig &a, const DiscoveryConfig &b) { return a == b; }

// "checks", "probes" and "disable", each only when not empty.
Json discoveryConfigToJson(const DiscoveryConfig &config);

} // namespace llm
