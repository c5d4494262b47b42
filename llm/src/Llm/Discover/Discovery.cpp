/*
 * Turns the "discovery" section of a configuration into a discovery a run can use, and a run's
 * observations into findings. parseDiscoveryConfig only reads the section; effectiveDiscovery lays
 * it over a base and hands the merged maps to soundDiscovery, where names, references, sizes and
 * labels are judged. judgeProbe later evaluates a probe's check against those validated named
 * checks, and markConfigured reworks the findings it made. Problems travel as return values: JSON
 * failures from reading, plain sentences from judging.
 */
#include "Llm/Discover/Discovery.hpp"

#include "Llm/Json.hpp"

#include <algorithm>
#include <set>

namespace llm {

namespace {

constexpr std::string_view probePrefix = "the probe ";
constexpr std::string_view tooLargeTail =
    " has a check that would take more than 1000 steps to judge";
// The bound is spelled out as text in tooLargeTail, so a change to stepLimit alone stops the build
// until the sentence is changed with it.
static_assert(stepLimit == 1000, "the sentence states the bound");

// Adds no separators: each piece brings its own spaces and punctuation.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces)
    out += piece;
  return out;
}

// Gives the first problem of one probe, or nothing. The counter is passed in by reference so that
// step counts of named checks worked out for one probe serve the next.
std::optional<std::string> probeSentence(const std::string &name, const Probe &probe,
                                         const Checks &checks, StepCounter &steps) {
  if (auto detail = checkName(name))
    return probeDetailSentence(name, *detail);
  if (auto detail = probeProblem(probe))
    return probeDetailSentence(name, *detail);
  const Check &check = probeCheck(probe);
  // This must come before the size test: the counter counts an undefined name as one step, so a
  // missing check would pass there unnoticed.
  if (const auto undefined = undefinedReferences(checks, check); !undefined.empty())
    return undefinedCheckSentence(name, undefined.front());
  // Exactly 1000 steps still pass. Counts stop at 1001, which is enough to tell that the limit is
  // exceeded.
  if (steps(check) > stepLimit)
    return tooLargeProbeSentence(name);
  return std::nullopt;
}

// A name map read member by member in ascending name order; the first failure ends it.
template <class V, class F>
[[nodiscard]] JsonResult<std::map<std::string, V>> readNameMap(const JsonCursor &value, F read) {
  const JsonObject *object = value.json().asObject();
  if (!object)
    return std::unexpected(value.fail(mismatchMessage("Map ~Text", "Object", value.json())));
  std::map<std::string, V> out;
  for (const auto &[name, member] : *object) {
    // The cursor moves to the member first, so a failure is reported at that name and not at the
    // whole map.
    auto v = read(value.at(name, member));
    if (!v)
      return std::unexpected(std::move(v.error()));
    // Members arrive in ascending order, so each new entry belongs at the end and the hint spares
    // a search.
    out.emplace_hint(out.end(), name, std::move(*v));
  }
  return out;
}

} // namespace

JsonResult<DiscoveryConfig> parseDiscoveryConfig(const JsonCursor &value) {
  if (auto object = readObject(value, "discovery"); !object)
    return std::unexpected(std::move(object.error()));
  if (auto keys = onlyKeys("discovery", {"checks", "probes", "disable"}, value); !keys)
    return std::unexpected(std::move(keys.error()));
  // Read with parseCheck member by member and not with parseChecks, which would validate the map
  // by itself. A section may use a check that only the base defines, so references can be judged
  // only after the merge in effectiveDiscovery.
  auto checks = readOptional(value, "checks", CheckMap(),
                             [](const JsonCursor &c) { return readNameMap<Check>(c, parseCheck); });
  if (!checks)
    return std::unexpected(std::move(checks.error()));
  auto probes = readOptional(value, "probes", ProbeMap(),
                             [](const JsonCursor &c) { return readNameMap<Probe>(c, parseProbe); });
  if (!probes)
    return std::unexpected(std::move(probes.error()));
  auto disable =
      readOptional(value, "disable", std::vector<std::string>(),
                   [](const JsonCursor &c) { return readList<std::string>(c, readText); });
  if (!disable)
    return std::unexpected(std::move(disable.error()));
  return DiscoveryConfig{std::move(*checks), std::move(*probes), std::move(*disable)};
}

// Leaving out an empty part loses nothing, because parseDiscoveryConfig reads a missing key as the
// same empty value.
Json discoveryConfigToJson(const DiscoveryConfig &config) {
  JsonObject obj;
  if (!config.configChecks.empty())
    obj.emplace("checks", checksToJson(config.configChecks));
  if (!config.configProbes.empty()) {
    JsonObject probes;
    for (const auto &[name, probe] : config.configProbes)
      probes.emplace(name, probeToJson(probe));
    obj.emplace("probes", Json(std::move(probes)));
  }
  if (!config.configDisable.empty()) {
    JsonArray names;
    for (const auto &name : config.configDisable)
      names.emplace_back(name);
    obj.emplace("disable", Json(std::move(names)));
  }
  return Json(std::move(obj));
}

std::string duplicateLabelSentence(std::string_view label) {
  return joined({"two probes offer the name ", label});
}

std::string tooLargeProbeSentence(std::string_view probe) {
  return joined({probePrefix, probe, tooLargeTail});
}

std::string undefinedCheckSentence(std::string_view probe, std::string_view check) {
  return joined({probePrefix, probe, " uses the check ", check, ", which is not defined"});
}

std::string probeDetailSentence(std::string_view probe, std::string_view detail) {
  return joined({probePrefix, probe, ": ", detail});
}

// The named checks are validated before the probes because undefinedReferences does not follow
// definitions: once the definitions are known to be complete, only the names a probe uses directly
// remain to be looked up.
std::expected<Discovery, std::string> soundDiscovery(Checks checks, ProbeMap probes) {
  if (auto problem = validateChecks(checks))
    return std::unexpected(problemText(*problem));
  // The counter points into `checks`, so it must not be used after the move in the final return.
  StepCounter steps(checks);
  for (const auto &[name, probe] : probes)
    if (auto sentence = probeSentence(name, probe, checks, steps))
      return std::unexpected(std::move(*sentence));
  // insert reports false for a label already taken. If probes a and b both offer x, a puts it in
  // and b ends the loop with "two probes offer the name x".
  std::set<std::string_view> labels;
  for (const auto &[name, probe] : probes)
    if (const auto &label = probeOffer(probe).offerLabel; !labels.insert(label).second)
      return std::unexpected(duplicateLabelSentence(label));
  return Discovery(std::move(checks), std::move(probes));
}

std::expected<Discovery, std::string> effectiveDiscovery(const Discovery &base,
                                                         const DiscoveryConfig &section) {
  return effectiveDiscovery(base, section.configChecks, section.configProbes,
                            section.configDisable);
}

std::expected<Discovery, std::string> effectiveDiscovery(const Discovery &base,
                                                         const CheckMap &checks,
                                                         const ProbeMap &probes,
                                                         const std::vector<std::string> &disable) {
  // The section's map goes first because unionByName keeps the first map's entry. With base probes
  // a and b and section probes a and c, the result is the section's a, the base's b and c.
  ProbeMap all = unionByName(probes, base.discoveryProbes());
  // Looked up in the merged map, so "disable" can also name a probe the section itself adds. The
  // search runs before anything is erased, so a name listed twice is not taken for an unknown one.
  const auto notProbe =
      std::ranges::find_if(disable, [&](const std::string &name) { return !all.contains(name); });
  if (notProbe != disable.end())
    return std::unexpected(joined({R"("disable" names )", *notProbe, ", which is not a probe"}));
  Checks named{unionByName(checks, base.discoveryChecks().byName)};
  // Disabled probes go before the soundness check, so an undefined check or a clashing label in
  // one of them no longer matters.
  for (const auto &name : disable)
    all.erase(name);
  return soundDiscovery(std::move(named), std::move(all));
}

} // namespace llm

namespace llm {

// Field values are shown at precedence 0 because braces and commas already delimit them; only the
// whole record may need parentheses.
void showsPrec(std::string &out, int d, const DiscoveryConfig &config) {
  const bool paren = d >= argPrec;
  if (paren)
    out += '(';
  out += "DiscoveryConfig {configChecks = ";
  showsFromList(out, 0, config.configChecks);
  out += ", configProbes = ";
  showsFromList(out, 0, config.configProbes);
  out += ", configDisable = ";
  showsPrec(out, 0, config.configDisable);
  out += '}';
  if (paren)
    out += ')';
}

void showsPrec(std::string &out, int d, const Discovery &discovery) {
  const bool paren = d >= argPrec;
  if (paren)
    out += '(';
  out += "Discovery {discoveryChecks = ";
  // The checks are a `Checks` value here, not a bare map as in DiscoveryConfig, so its own printer
  // runs and the constructor name appears.
  showsPrec(out, 0, discovery.discoveryChecks());
  out += ", discoveryProbes = ";
  showsFromList(out, 0, discovery.discoveryProbes());
  out += '}';
  if (paren)
    out += ')';
}

void PrintTo(const DiscoveryConfig &config, std::ostream *os) { printShown(os, show(config)); }
void PrintTo(const Discovery &discovery, std::ostream *os) { printShown(os, show(discovery)); }

// Walks the looks in order and returns at the first usable one. For a failed look, a pass that
// offers nothing and a pass with an offer, the result is Found from the third; without the third
// it is Missed with the first look's failure.
Finding judgeProbe(const Discovery &discovery, const std::string &name, const Probe &probe,
                   const std::vector<std::pair<Look, Observation>> &seen) {
  const Check &check = probeCheck(probe);
  std::optional<Verdict> firstMiss;
  for (const auto &[look, observation] : seen) {
    // Judging follows named checks recursively and ends because the discovery's checks were
    // validated to be free of loops.
    Verdict verdict = judgeCheck(discovery.discoveryChecks(), observation, check);
    if (std::holds_alternative<Passed>(verdict)) {
      if (auto offered = offerOfLook(probe, look))
        return Finding{name, Found{Candidate{name, std::move(*offered)}}};
      // Replacing the pass keeps Passed out of Missed, and the search goes on to later looks.
      verdict = Undecided{{std::string(nothingOfferedReason)}};
    }
    if (!firstMiss)
      firstMiss = std::move(verdict);
  }
  if (!firstMiss)
    firstMiss = Undecided{{std::string(nowhereToLookReason)}};
  return Finding{name, Missed{std::move(*firstMiss)}};
}

std::vector<Finding> markConfigured(const std::vector<std::string> &labels,
                                    std::vector<Finding> findings) {
  // The new Configured takes the candidate out of the Found before the assignment destroys that
  // Found, so `found` must not be used afterwards.
  for (auto &finding : findings)
    if (auto *found = std::get_if<Found>(&finding.findingOutcome))
      if (std::ranges::find(labels, offeredLabel(found->candidate.candidateOffer)) != labels.end())
        finding.findingOutcome = Configured{std::move(found->candidate)};
  return findings;
}

} // namespace llm
