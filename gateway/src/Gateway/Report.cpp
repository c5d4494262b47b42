/*
 * Turns what discovery found into a report, carries the report through JSON and back, and words it
 * for a person. discoveryReport maps findings to entries that are Addable, Present or Absent; the
 * JSON writers and parsers mirror each other over the same key and state constants;
 * discoveryListing prints the entries, and chooseBackends picks from them what addBackendText then
 * describes. No state is kept between calls. A failure in parsing or choosing comes back as an
 * error value, and the first one met ends the work.
 */
#include "Gateway/Report.hpp"

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Read.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/Permissions.hpp"
#include "Gateway/Person.hpp"
#include "Llm/Backend.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <utility>

namespace gateway {

namespace {

using llm::overloaded;

void joinInto(std::string &out, const std::vector<std::string> &texts, std::string_view sep) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      out += sep;
    out += texts[i];
  }
}

// A Passed verdict has no reasons to give, so a Missed finding that carries one becomes an Absent
// with an empty list, which the listing tells as plain "not found".
std::vector<std::string> verdictReasons(const llm::Verdict &verdict) {
  return std::visit(overloaded{
                        [](const llm::Passed &) { return std::vector<std::string>{}; },
                        [](const llm::Failed &v) { return v.reasons; },
                        [](const llm::Undecided &v) { return v.reasons; },
                    },
                    verdict);
}

// Builds the whole spec to get at its label, so that a backend has the same name whether it is
// reported as Addable or as Present.
std::string offerLabel(const llm::Offered &offer) { return offerBackendSpec(offer).specLabel.text; }

// The member's cursor, or the reader's missing-key failure at the entry.
template <class T, class F>
[[nodiscard]] llm::JsonResult<T> member(const llm::JsonCursor &entry, std::string_view key,
                                        F read) {
  auto at = llm::requiredKey(entry, key);
  if (!at)
    return std::unexpected(std::move(at.error()));
  return read(*at);
}

} // namespace

std::string showDiscoveryEntry(const DiscoveryEntry &entry, std::string_view rest) {
  std::string out;
  llm::showsPrec(out, 0, entry);
  out += rest;
  return out;
}

// ---- From findings ----------------------------------------------------------------------

BackendSpec offerBackendSpec(const llm::Offered &offer) {
  return std::visit(overloaded{
                        [](const llm::OfferServer &o) { return serverBackendSpec(o.connection); },
                        [](const llm::OfferProgram &o) {
                          return BackendSpec{BackendLabel{o.label}, llm::CliBackend{o.cli}};
                        },
                    },
                    offer);
}

DiscoveryEntry findingEntry(const llm::Finding &finding) {
  DiscoveryResult result = std::visit(
      overloaded{
          [](const llm::Found &f) -> DiscoveryResult {
            BackendSpec spec = offerBackendSpec(f.candidate.candidateOffer);
            // Has to be read before the spec is moved into the Addable: braces evaluate left to
            // right, so reading it in the second place would look at a moved-from spec.
            const bool leaves = llm::backendFacts(spec.specKind).factsRemote;
            return Addable{std::move(spec), leaves};
          },
          [](const llm::Configured &f) -> DiscoveryResult {
            return Present{BackendLabel{offerLabel(f.candidate.candidateOffer)}};
          },
          [](const llm::Missed &f) -> DiscoveryResult { return Absent{verdictReasons(f.verdict)}; },
      },
      finding.findingOutcome);
  return DiscoveryEntry{finding.findingProbe, std::move(result)};
}

std::vector<DiscoveryEntry> discoveryReport(const std::vector<BackendLabel> &labels,
                                            const std::vector<llm::Finding> &findings) {
  std::vector<std::string> texts;
  texts.reserve(labels.size());
  for (const auto &label : labels)
    texts.push_back(label.text);
  std::vector<DiscoveryEntry> out;
  out.reserve(findings.size());
  // The marking has to come first: findingEntry goes by the outcome alone and never sees the
  // labels, so it could not tell a configured backend from a new one by itself.
  for (const auto &finding : llm::markConfigured(texts, findings))
    out.push_back(findingEntry(finding));
  return out;
}

std::vector<DiscoveryEntry> configDiscoveryReport(const Config &config,
                                                  const std::vector<llm::Finding> &findings) {
  std::vector<BackendLabel> labels;
  labels.reserve(config.cfgBackends.size());
  for (const auto &backend : config.cfgBackends)
    labels.push_back(backend.specLabel);
  return discoveryReport(labels, findings);
}

// ---- JSON -------------------------------------------------------------------------------

llm::Json discoveryEntryToJson(const DiscoveryEntry &entry) {
  // The state word decides which keys follow: backend and leaves for Addable, label for Present,
  // why for Absent. parseDiscoveryEntry requires the same keys, so a change here needs its match
  // there.
  llm::JsonObject obj;
  obj.emplace(std::string(probeKey), llm::Json(entry.entryProbe));
  std::visit(overloaded{
                 [&](const Addable &r) {
                   obj.emplace(std::string(stateKey), llm::Json(addableWord));
                   obj.emplace(std::string(backendKey), backendSpecToJson(r.backend));
                   obj.emplace(std::string(leavesKey), llm::Json(r.leaves));
                 },
                 [&](const Present &r) {
                   obj.emplace(std::string(stateKey), llm::Json(presentWord));
                   obj.emplace(std::string(labelKey), llm::Json(r.label.text));
                 },
                 [&](const Absent &r) {
                   obj.emplace(std::string(stateKey), llm::Json(absentWord));
                   // An empty list of reasons is still written, as an empty array, because
                   // parseDiscoveryEntry requires the key for an absent entry.
                   llm::JsonArray why;
                   why.reserve(r.reasons.size());
                   for (const auto &reason : r.reasons)
                     why.emplace_back(reason);
                   obj.emplace(std::string(whyKey), llm::Json(std::move(why)));
                 },
             },
             entry.entryResult);
  return llm::Json(std::move(obj));
}

llm::Json discoveryEntriesToJson(const std::vector<DiscoveryEntry> &entries) {
  llm::JsonArray out;
  out.reserve(entries.size());
  for (const auto &entry : entries)
    out.push_back(discoveryEntryToJson(entry));
  return llm::Json(std::move(out));
}

llm::Json discoveryAnswerToJson(const DiscoveryEntries &answer) {
  llm::JsonObject obj;
  obj.emplace(std::string(entriesKey), discoveryEntriesToJson(answer.entries));
  return llm::Json(std::move(obj));
}

llm::JsonResult<DiscoveryEntry> parseDiscoveryEntry(const llm::JsonCursor &value) {
  // Only tests that the value is an object. The result is dropped, and the members are read from
  // value itself.
  if (auto obj = llm::readObject(value, "entry"); !obj)
    return std::unexpected(std::move(obj.error()));
  auto probe = member<std::string>(value, probeKey, llm::readText);
  if (!probe)
    return std::unexpected(std::move(probe.error()));
  // Read before the members that depend on it, since it tells which of them must be there. Keys
  // are required one after another, so an entry lacking several reports only the first.
  auto state = member<std::string>(value, stateKey, llm::readText);
  if (!state)
    return std::unexpected(std::move(state.error()));
  // Moves probe out, so it may run only once per entry; each branch below returns its result at
  // once.
  const auto done = [&](DiscoveryResult result) -> llm::JsonResult<DiscoveryEntry> {
    return DiscoveryEntry{std::move(*probe), std::move(result)};
  };
  if (*state == addableWord) {
    auto backend = member<BackendSpec>(value, backendKey, parseBackendSpec);
    if (!backend)
      return std::unexpected(std::move(backend.error()));
    auto leaves = member<bool>(value, leavesKey, llm::readBool);
    if (!leaves)
      return std::unexpected(std::move(leaves.error()));
    return done(Addable{std::move(*backend), *leaves});
  }
  if (*state == presentWord) {
    auto label = member<std::string>(value, labelKey, llm::readText);
    if (!label)
      return std::unexpected(std::move(label.error()));
    return done(Present{BackendLabel{std::move(*label)}});
  }
  if (*state == absentWord) {
    auto why = member<std::vector<std::string>>(value, whyKey, [](const llm::JsonCursor &c) {
      return llm::readList<std::string>(c, llm::readText);
    });
    if (!why)
      return std::unexpected(std::move(why.error()));
    return done(Absent{std::move(*why)});
  }
  return std::unexpected(value.fail("an entry is addable, present or absent, not " + *state));
}

llm::JsonResult<std::vector<DiscoveryEntry>> parseDiscoveryEntries(const llm::JsonCursor &value) {
  return llm::readList<DiscoveryEntry>(value, parseDiscoveryEntry);
}

llm::JsonResult<DiscoveryEntries> parseDiscoveryAnswer(const llm::JsonCursor &value) {
  if (auto obj = llm::readObject(value, entriesKey); !obj)
    return std::unexpected(std::move(obj.error()));
  auto entries = member<std::vector<DiscoveryEntry>>(value, entriesKey, parseDiscoveryEntries);
  if (!entries)
    return std::unexpected(std::move(entries.error()));
  return DiscoveryEntries{std::move(*entries)};
}

std::expected<std::vector<DiscoveryEntry>, std::string> readDiscoveryAnswer(std::string_view body) {
  auto answer = readAnswerBody(body, parseDiscoveryAnswer);
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  return std::move(answer->entries);
}

// ---- Listing ----------------------------------------------------------------------------

std::string describeBackend(const BackendLabel &label, const llm::BackendKind &kind) {
  // Shared by the listing and the question about adding, so a backend reads the same in both.
  std::string out = label.text;
  out += " (";
  out += llm::backendFacts(kind).factsDescription;
  out += ')';
  return out;
}

std::string discoveryListing(const std::vector<DiscoveryEntry> &entries) {
  std::size_t width = 0;
  // Widths are counted in code points, not bytes, so a probe with accented letters is not padded
  // too little. The widest has to be known before the first line is written, hence a pass of its
  // own.
  for (const auto &entry : entries)
    width = std::max(width, llm::codePointCount(entry.entryProbe));
  std::string out;
  for (const auto &entry : entries) {
    out += entry.entryProbe;
    // width is the maximum over these same entries, so the unsigned subtraction cannot wrap. With
    // probes of 4 and 9 code points the first gets 7 spaces and the second 2, and both texts start
    // after 11.
    out.append(width - llm::codePointCount(entry.entryProbe) + 2, ' ');
    std::visit(overloaded{
                   [&](const Addable &r) {
                     out += "can be added: ";
                     out += describeBackend(r.backend.specLabel, r.backend.specKind);
                     if (r.leaves)
                       out += "; asking it sends text to another machine";
                   },
                   [&](const Present &r) {
                     out += "found; ";
                     out += r.label.text;
                     out += " is in the configuration already";
                   },
                   [&](const Absent &r) {
                     if (r.reasons.empty()) {
                       out += "not found";
                       // Leaves only this visitor, so the line end after the visit is still
                       // written.
                       return;
                     }
                     out += "not found: ";
                     joinInto(out, r.reasons, "; ");
                   },
               },
               entry.entryResult);
    out += '\n';
  }
  return out;
}

// ---- Adding -----------------------------------------------------------------------------

namespace {

// An entry answers to its probe, and also to its backend's label unless it is Absent, which has no
// label to compare.
bool answersTo(const std::string &name, const DiscoveryEntry &entry) {
  if (name == entry.entryProbe)
    return true;
  if (const auto *present = std::get_if<Present>(&entry.entryResult))
    return name == present->label.text;
  if (const auto *addable = std::get_if<Addable>(&entry.entryResult))
    return name == addable->backend.specLabel.text;
  return false;
}

std::expected<ChosenBackend, std::string> chooseByName(const std::string &name,
                                                       const std::vector<DiscoveryEntry> &report) {
  // The first entry in report order that answers wins. If its probe equals the label of a later
  // entry, that name does not reach the later one.
  const auto it = std::ranges::find_if(
      report, [&](const DiscoveryEntry &entry) { return answersTo(name, entry); });
  if (it == report.end())
    return std::unexpected("There is no probe or backend called " + name + ".");
  return std::visit(overloaded{
                        [](const Addable &r) -> std::expected<ChosenBackend, std::string> {
                          return ChosenBackend{r.backend, r.leaves};
                        },
                        [](const Present &r) -> std::expected<ChosenBackend, std::string> {
                          // Told with the entry's label rather than the name asked for, which may
                          // have been the probe; the label is what stands in the configuration.
                          return std::unexpected(r.label.text +
                                                 " is in the configuration already.");
                        },
                        [&](const Absent &r) -> std::expected<ChosenBackend, std::string> {
                          // Here name is the probe, as an absent entry answers to nothing else.
                          // For a probe "p" with reasons "a" and "b" the sentence is "p was not
                          // found: a; b.", and without reasons "p was not found."
                          std::string sentence = name + " was not found";
                          if (!r.reasons.empty()) {
                            sentence += ": ";
                            joinInto(sentence, r.reasons, "; ");
                          }
                          sentence += '.';
                          return std::unexpected(std::move(sentence));
                        },
                    },
                    it->entryResult);
}

} // namespace

std::expected<std::vector<ChosenBackend>, std::string>
chooseBackends(const std::vector<std::string> &names, const std::vector<DiscoveryEntry> &report) {
  std::vector<ChosenBackend> chosen;
  // With no names, the choice is each addable entry that does not leave the machine and for which
  // narrowedProfile gives a result. The others are passed over without an error, so the result may
  // be empty, and a backend that leaves is chosen only by name.
  if (names.empty()) {
    for (const auto &entry : report)
      if (const auto *addable = std::get_if<Addable>(&entry.entryResult))
        if (!addable->leaves && narrowedProfile(addable->backend.specKind))
          chosen.push_back(ChosenBackend{addable->backend, false});
    return chosen;
  }
  chosen.reserve(names.size());
  // Named backends are not held to the two tests above, so one that leaves can be chosen here, and
  // its flag travels along for the sentence in addBackendText. The first name that fails ends the
  // whole choice, so a caller gets everything it named or an error. A name given twice is chosen
  // twice.
  for (const auto &name : names) {
    auto one = chooseByName(name, report);
    if (!one)
      return std::unexpected(std::move(one.error()));
    chosen.push_back(std::move(*one));
  }
  return chosen;
}

std::vector<std::string> addBackendText(const std::vector<ChosenBackend> &chosen) {
  std::vector<std::string> pieces;
  // Two pieces for each backend, the sentence and its line end, and two for the closing line:
  // three backends make 8.
  pieces.reserve(2 * chosen.size() + 2);
  for (const auto &backend : chosen) {
    std::string sentence = "Add the backend ";
    sentence += describeBackend(backend.chosenBackend.specLabel, backend.chosenBackend.specKind);
    sentence += '.';
    if (backend.chosenLeaves)
      sentence += " Asking it sends text to another machine.";
    pieces.push_back(std::move(sentence));
    pieces.emplace_back("\n");
  }
  pieces.emplace_back("A site still has to be allowed to use it.");
  pieces.emplace_back("\n");
  return pieces;
}

// ---- For a terminal ---------------------------------------------------------------------

std::string shownDiscoveryListing(const std::vector<DiscoveryEntry> &entries) {
  return person::shownToPerson(discoveryListing(entries));
}

std::string shownAddQuestion(const std::vector<ChosenBackend> &chosen) {
  // The pieces carry their own line ends, so plain joining gives the text. The question's end is
  // added before shownToPerson runs, so the whole text goes through it once.
  std::string text;
  for (const auto &piece : addBackendText(chosen))
    text += piece;
  text += addQuestionEnd;
  return person::shownToPerson(text);
}

// Gives a single sentence, such as an error from chooseBackends, the same last step as the listing
// and the question.
std::string shownSentence(std::string_view sentence) { return person::shownToPerson(sentence); }

} // namespace gateway
