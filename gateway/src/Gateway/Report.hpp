#pragma once

// The discovery report: one entry per probe of a run, saying whether it found a backend that
// can be added, one the configuration has already, or nothing and why. Its JSON form between
// the control API and the command line, the `discover` listing, the choice of backends for
// `discover --add` and the announcement made before adding them. Everything here is pure.
//
// Terminal output: the listing, the announcement and the refusal sentences hold probe names,
// labels, URLs and reasons exactly as found, and a reason can quote what a probed server or
// program printed. The texts here stay exact; whoever prints one to a person passes the whole
// text through `person::shownToPerson` (control characters other than line feed and tab
// escaped), as `shownDiscoveryListing`, `shownAddQuestion` and `shownSentence` do.

#include "Gateway/Config/Shape.hpp"
#include "Json.hpp"
#include "Llm/Discover/Discovery.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway {

// ---- Records ----------------------------------------------------------------------------

// A found backend the configuration lacks, and whether asking it sends text to another
// machine.
struct Addable {
  BackendSpec backend;
  bool leaves = true;
  bool operator==(const Addable &) const = default;
};
MV_SHOW_CONSTRUCTOR(Addable, (backend, leaves))

// A found backend whose label the configuration has already.
struct Present {
  BackendLabel label;
  bool operator==(const Present &) const = default;
};
MV_SHOW_CONSTRUCTOR(Present, (label))

// Nothing usable found; the reasons, possibly none.
struct Absent {
  std::vector<std::string> reasons;
  bool operator==(const Absent &) const = default;
};
MV_SHOW_CONSTRUCTOR(Absent, (reasons))

using DiscoveryResult = std::variant<Addable, Present, Absent>;

struct DiscoveryEntry {
  std::string entryProbe;
  DiscoveryResult entryResult;
  bool operator==(const DiscoveryEntry &) const = default;
};
MV_SHOW_RECORD(DiscoveryEntry, (entryProbe, entryResult))

// A backend picked from the report to be added, exactly as the report offered it.
struct ChosenBackend {
  BackendSpec chosenBackend;
  bool chosenLeaves = true;
  bool operator==(const ChosenBackend &) const = default;
};
MV_SHOW_RECORD(ChosenBackend, (chosenBackend, chosenLeaves))

// The control API's answer to its discover route.
struct DiscoveryEntries {
  std::vector<DiscoveryEntry> entries;
  bool operator==(const DiscoveryEntries &) const = default;
};
MV_SHOW_CONSTRUCTOR(DiscoveryEntries, (entries))

// The entry's printed form followed by `rest`.
std::string showDiscoveryEntry(const DiscoveryEntry &entry, std::string_view rest = {});

// ---- From findings ----------------------------------------------------------------------

// The backend an offer stands for: a server's connection label and endpoint whole, or the
// program's label with its agent.
BackendSpec offerBackendSpec(const llm::Offered &offer);

// Found: addable, flagged as `backendFacts` says; Configured: present under the offer's
// label; Missed: absent with the verdict's reasons. The probe is the finding's own.
DiscoveryEntry findingEntry(const llm::Finding &finding);

// One entry per finding, in order, offers whose label is exactly a configured one present.
std::vector<DiscoveryEntry> discoveryReport(const std::vector<BackendLabel> &labels,
                                            const std::vector<llm::Finding> &findings);

// The report of a run against the configuration in force: the labels of its backends.
// The discovery runner makes its entries with this from the run's findings.
std::vector<DiscoveryEntry> configDiscoveryReport(const Config &config,
                                                  const std::vector<llm::Finding> &findings);

// ---- JSON -------------------------------------------------------------------------------

inline constexpr std::string_view entriesKey = "entries";
inline constexpr std::string_view probeKey = "probe";
inline constexpr std::string_view stateKey = "state";
inline constexpr std::string_view leavesKey = "leaves";
inline constexpr std::string_view whyKey = "why";
inline constexpr std::string_view addableWord = "addable";
inline constexpr std::string_view presentWord = "present";
inline constexpr std::string_view absentWord = "absent";

// {backend, leaves, probe, state}, {label, probe, state} or {probe, state, why}.
llm::Json discoveryEntryToJson(const DiscoveryEntry &entry);
llm::Json discoveryEntriesToJson(const std::vector<DiscoveryEntry> &entries);
// {"entries": [...]}; the route writes it with `llm::writeJson`.
llm::Json discoveryAnswerToJson(const DiscoveryEntries &answer);

// Lenient but for the backend: keys found by name, others ignored, "backend" read by the
// configuration's strict reader. Faults in the order probe, state, the state word, then the
// state's keys; a state that is no word fails at the entry with
// "an entry is addable, present or absent, not " and the state as received.
[[nodiscard]] llm::JsonResult<DiscoveryEntry> parseDiscoveryEntry(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<DiscoveryEntry>>
parseDiscoveryEntries(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<DiscoveryEntries> parseDiscoveryAnswer(const llm::JsonCursor &value);

// The discover route's 200 body read back; every failure is "The gateway's answer is not one
// this program reads.".
[[nodiscard]] std::expected<std::vector<DiscoveryEntry>, std::string>
readDiscoveryAnswer(std::string_view body);

// ---- Listing ----------------------------------------------------------------------------

// "claude (the claude CLI, run with only the tools it is granted)".
std::string describeBackend(const BackendLabel &label, const llm::BackendKind &kind);

// One line per entry: the probe padded to the longest probe (in code points) plus two, then
// what it found. The empty report gives the empty text.
std::string discoveryListing(const std::vector<DiscoveryEntry> &entries);

// ---- Adding -----------------------------------------------------------------------------

inline constexpr std::string_view nothingToAdd = "Nothing to add.\n";
inline constexpr std::string_view nothingAdded = "Nothing added.\n";
inline constexpr std::string_view addQuestionEnd = "Add? ";

// Without names: the addable backends that stay on this machine and need no power granted.
// With names: for each, the first entry whose probe, present label or addable label it is;
// the first name that names no addable backend gives its sentence alone.
[[nodiscard]] std::expected<std::vector<ChosenBackend>, std::string>
chooseBackends(const std::vector<std::string> &names, const std::vector<DiscoveryEntry> &report);

// "Add the backend ...", "\n" per backend, then "A site still has to be allowed to use it.",
// "\n". Joined, and "Add? " after them, they are the question asked before adding.
std::vector<std::string> addBackendText(const std::vector<ChosenBackend> &chosen);

// ---- For a terminal ---------------------------------------------------------------------

std::string shownDiscoveryListing(const std::vector<DiscoveryEntry> &entries);
// The joined announcement with "Add? " after it.
std::string shownAddQuestion(const std::vector<ChosenBackend> &chosen);
// A sentence of `chooseBackends` as printed.
std::string shownSentence(std::string_view sentence);

} // namespace gateway
