#pragma once

// The discovery records: the configuration's "discovery" section as written, and the sound
// discovery that a run works from; the soundness check that alone makes one, and the section
// laid over a base discovery; what a run finds. Other names: validateDiscovery is
// soundDiscovery, findingFor is judgeProbe, nameProblem and usableName are checkName.

#include "Llm/Discover/Check.hpp"
#include "Llm/Discover/Evaluate.hpp"
#include "Llm/Discover/Observation.hpp"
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

// "DiscoveryConfig {configChecks = fromList [...], configProbes = fromList [...],
// configDisable = [...]}".
void showsPrec(std::string &out, int d, const DiscoveryConfig &config);
void PrintTo(const DiscoveryConfig &config, std::ostream *os);

// The section's object: "checks" and "probes" read member by member in ascending name order,
// "disable" a list of texts; each may be missing or null. Names are taken as they stand.
[[nodiscard]] JsonResult<DiscoveryConfig> parseDiscoveryConfig(const JsonCursor &value);

// "checks", "probes" and "disable", each only when not empty.
Json discoveryConfigToJson(const DiscoveryConfig &config);

class Discovery;

// The discovery of exactly these checks and probes, or the sentence of its first problem: the
// named checks' own problem, then for each probe in name order its name, its fields, an
// undefined check it uses and its size, then two probes offering one label.
[[nodiscard]] std::expected<Discovery, std::string> soundDiscovery(Checks checks, ProbeMap probes);

// Named checks and probes that passed `soundDiscovery`, the only maker of one.
class Discovery {
public:
  const Checks &discoveryChecks() const { return checks_; }
  const ProbeMap &discoveryProbes() const { return probes_; }
  bool operator==(const Discovery &) const = default;

private:
  Discovery(Checks checks, ProbeMap probes)
      : checks_(std::move(checks)), probes_(std::move(probes)) {}
  friend std::expected<Discovery, std::string> soundDiscovery(Checks checks, ProbeMap probes);

  Checks checks_;
  ProbeMap probes_;
};

inline bool eqDiscovery(const Discovery &a, const Discovery &b) { return a == b; }

// "Discovery {discoveryChecks = Checks (fromList [...]), discoveryProbes = fromList [...]}".
void showsPrec(std::string &out, int d, const Discovery &discovery);
void PrintTo(const Discovery &discovery, std::ostream *os);

// A found probe: its name and the backend it offers.
struct Candidate {
  std::string candidateProbe;
  Offered candidateOffer;
  bool operator==(const Candidate &) const = default;
};
MV_SHOW_RECORD(Candidate, (candidateProbe, candidateOffer))

// What a run made of one probe (not the history's outcome of a request).
struct Found {
  Candidate candidate;
  bool operator==(const Found &) const = default;
};
MV_SHOW_CONSTRUCTOR(Found, (candidate))
// Found, and the configuration already has a backend of the candidate's label; made only by
// `markConfigured`.
struct Configured {
  Candidate candidate;
  bool operator==(const Configured &) const = default;
};
MV_SHOW_CONSTRUCTOR(Configured, (candidate))
// Nothing usable found, and why: never Passed.
struct Missed {
  Verdict verdict;
  bool operator==(const Missed &) const = default;
};
MV_SHOW_CONSTRUCTOR(Missed, (verdict))

using Outcome = std::variant<Found, Configured, Missed>;

struct Finding {
  std::string findingProbe;
  Outcome findingOutcome;
  bool operator==(const Finding &) const = default;
};
MV_SHOW_RECORD(Finding, (findingProbe, findingOutcome))

inline constexpr std::string_view nothingOfferedReason = "nothing is offered for this look";
inline constexpr std::string_view nowhereToLookReason = "there was nowhere to look";

// The finding of a probe from the looks made at it and what each saw, in look order: Found
// with the first look that passed the probe's check and offers something; else Missed with
// the first look's verdict (a pass offering nothing counts as undecided); Missed as undecided
// when there was no look.
Finding judgeProbe(const Discovery &discovery, const std::string &name, const Probe &probe,
                   const std::vector<std::pair<Look, Observation>> &seen);

// Each Found finding whose offered label is exactly one of the labels becomes Configured with
// the same candidate; the rest, and the order, stay.
std::vector<Finding> markConfigured(const std::vector<std::string> &labels,
                                    std::vector<Finding> findings);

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
