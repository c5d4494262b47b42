#pragma once

// The discovery records: the configuration's "discovery" section as written, and the sound
// discovery that a run works from; the soundness check that alone makes one, and the section
// laid over a base discovery.

#include "Llm/Discover/Check.hpp"
#include "Llm/Discover/Probe.hpp"

#include <expected>
#include <map>
#include <string>
#include <string_view>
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

// The section's object: "checks" and "probes" read member by member in ascending name order,
// "disable" a list of texts; each may be missing or null. Names are taken as they stand.
[[nodiscard]] JsonResult<DiscoveryConfig> parseDiscoveryConfig(const JsonCursor &value);

// "checks", "probes" and "disable", each only when not empty.
Json discoveryConfigToJson(const DiscoveryConfig &config);

class Discovery;

// The discovery of exactly these checks and probes, or the sentence of its first problem: the
// named checks' own problem, then for each probe in name order its name, its fields, an
// undefined check it uses and its size, then two probes offering one label.
[[nodiscard]] std::expected<Discovery, std::string> soundDiscovery(CheckMap checks,
                                                                   ProbeMap probes);

// Named checks and probes that passed `soundDiscovery`, the only maker of one.
class Discovery {
public:
  const CheckMap &discoveryChecks() const { return checks_; }
  const ProbeMap &discoveryProbes() const { return probes_; }
  bool operator==(const Discovery &) const = default;

private:
  Discovery(CheckMap checks, ProbeMap probes)
      : checks_(std::move(checks)), probes_(std::move(probes)) {}
  friend std::expected<Discovery, std::string> soundDiscovery(CheckMap checks, ProbeMap probes);

  CheckMap checks_;
  ProbeMap probes_;
};

inline bool eqDiscovery(const Discovery &a, const Discovery &b) { return a == b; }

// The sentences of a probe's problems.
std::string duplicateLabelSentence(std::string_view label);
std::string tooLargeProbeSentence(std::string_view probe);
std::string undefinedCheckSentence(std::string_view probe, std::string_view check);
std::string probeDetailSentence(std::string_view probe, std::string_view detail);

// Name maps are values: each operation gives a new map.

// Every name of either map; where both have a name, the first map's entry whole.
template <class V>
std::map<std::string, V> unionByName(const std::map<std::string, V> &first,
                                     const std::map<std::string, V> &second) {
  std::map<std::string, V> out = first;
  out.insert(second.begin(), second.end());
  return out;
}

template <class V>
std::map<std::string, V> insertByName(const std::string &name, V value,
                                      std::map<std::string, V> map) {
  map.insert_or_assign(name, std::move(value));
  return map;
}

// A name that is not bound leaves the map as it is.
template <class V>
std::map<std::string, V> deleteByName(const std::string &name, std::map<std::string, V> map) {
  map.erase(name);
  return map;
}

// The section laid over the base: its probes and checks replace the base's of the same name
// whole, "disable" leaves probes out (never checks), and the whole passes `soundDiscovery`. A
// "disable" name that is no probe is reported before anything else.
[[nodiscard]] std::expected<Discovery, std::string>
effectiveDiscovery(const Discovery &base, const DiscoveryConfig &section);
[[nodiscard]] std::expected<Discovery, std::string>
effectiveDiscovery(const Discovery &base, const CheckMap &checks, const ProbeMap &probes,
                   const std::vector<std::string> &disable);

} // namespace llm
