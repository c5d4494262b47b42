#pragma once

// What the command-line client makes of the control API's answers: the readers of the
// answers that only the client reads (a compaction's counts, a check's changes, an error),
// the one rule for a failed or unreadable answer, the bodies it sends, and every fixed text
// its commands print. Pure: the caller sends the requests and prints the results.
//
// Aliases: requestChange's reading = changeOutcome; readView = the per-view outcomes;
// logRequestQuery = logQuery; configAnswerText = dumpOutcome.

#include "Gateway/Config/Shape.hpp"
#include "Gateway/Control.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Report.hpp"
#include "Llm/Profile.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway::client {

// A command's output text, or its failure text.
using Outcome = std::expected<std::string, std::string>;

// Query pairs in the order they are sent.
using Query = std::vector<std::pair<std::string, std::string>>;

using control::GrantPlanView;

// ---- Fixed texts ------------------------------------------------------------------------

inline constexpr std::string_view nothingToChange = "Nothing to change.\n";
inline constexpr std::string_view nothingGranted = "Nothing granted.\n";
inline constexpr std::string_view noDifference =
    "No difference: loading this file changes nothing.\n";
inline constexpr std::string_view thisRunRefusal =
    "No gateway is running, so a change for this run only would be lost as this command ends. "
    "Leave out --run to save it, or start the gateway.";
inline constexpr std::string_view unusableFilePrefix = "The file cannot be used: ";
inline constexpr std::string_view byHandHeading =
    "Add this to the backends of the configuration by hand:\n";
inline constexpr std::string_view unwritablePattern = "cannot be written";
inline constexpr std::string_view notUtf8Text = "The gateway's answer is not valid UTF-8.";

// ---- Answers only the client reads ------------------------------------------------------

struct Compacted {
  std::int64_t before;
  std::int64_t after;
  bool operator==(const Compacted &) const = default;
};

// {"before", "after"} at the top level, whole 64-bit numbers, "before" read first; other
// members ignored.
[[nodiscard]] llm::JsonResult<Compacted> parseCompacted(const llm::JsonCursor &value);
// {"changes": [strings]}.
[[nodiscard]] llm::JsonResult<std::vector<std::string>> parseChanges(const llm::JsonCursor &value);
// {"error": string}.
[[nodiscard]] llm::JsonResult<std::string> parseErrorAnswer(const llm::JsonCursor &value);

// The failure of an answer the command cannot use: the body's "error" string unchanged, else
// "The gateway answered " + status + ".".
std::string answerFailure(std::int64_t status, std::string_view body);

// ---- Lines ------------------------------------------------------------------------------

// Each text, then "\n".
std::string textLines(const std::vector<std::string> &texts);
// Each event's sentence (control characters escaped), then "\n".
std::string eventsInWords(const std::vector<Event> &events);
// Each event's history line, then "\n"; DEL and the C1 controls, which JSON leaves raw, are
// written as \u escapes so no line can drive a terminal (the value read back is the same).
std::string eventsAsJsonLines(const std::vector<Event> &events);

// ---- Readings of one answer (status and body) ----------------------------------------------

// A change's answer: 200 or 422 with events; a refusal among them makes it a failure.
Outcome changeOutcome(std::int64_t status, std::string_view body);
Outcome statusOutcome(std::int64_t status, std::string_view body);
// The status read where no gateway runs: always a failure, saying so, with what the
// configuration holds.
Outcome noGatewayStatusOutcome(std::int64_t status, std::string_view body);
Outcome permissionsOutcome(std::int64_t status, std::string_view body);
// `asLines`: the history lines, else sentences.
Outcome logOutcome(std::int64_t status, std::string_view body, bool asLines);
Outcome compactOutcome(std::int64_t status, std::string_view body);
Outcome checkOutcome(std::int64_t status, std::string_view body);
// The body as it came, when it is UTF-8.
Outcome dumpOutcome(std::int64_t status, std::string_view body);
Outcome explainOutcome(std::int64_t status, std::string_view body);
Outcome screenTestOutcome(std::int64_t status, std::string_view body);
// The discover route's entries, or the failure.
[[nodiscard]] std::expected<std::vector<DiscoveryEntry>, std::string>
discoveryOutcome(std::int64_t status, std::string_view body);
[[nodiscard]] std::expected<GrantPlanView, std::string> planOutcome(std::int64_t status,
                                                                    std::string_view body);

// ---- Texts of the outcomes ----------------------------------------------------------------

// "Running, with no configuration loaded: every request is refused.\n" or "Running, with a
// configuration of N sites.\n".
std::string statusText(const control::Status &status);
// "No gateway is running; its configuration holds N sites." or "No gateway is running, and no
// configuration is loaded.".
std::string noGatewayText(const control::Status &status);
// The refusal of a command whose --config names another file than the running gateway's.
std::string otherConfigText(std::string_view running, std::string_view given);
std::string compactionSentence(const Compacted &counts);
// "There is no file " + path + ".".
std::string noSuchFileText(std::string_view path);

// ---- Requests -----------------------------------------------------------------------------

// ("limit"), ("origin"), ("text", "no") as given, in that order.
Query logQuery(std::optional<std::int64_t> limit, const std::optional<std::string> &site,
               bool withoutText);
// ("backend"), one ("with") per power, ("scope") when given.
Query planQuery(std::string_view backend, const std::vector<llm::Power> &powers,
                const std::optional<std::string> &scope);
// The plan's lines, then "Accept this for " + site as typed + "? ".
std::string acceptQuestion(std::string_view site, const std::vector<std::string> &lines);

// The bodies, compact JSON.
std::string allowRequestBody(const Origin &origin, std::string_view backend, Lasting lasting,
                             const GrantPlanView &plan);
std::string siteRequestBody(const Origin &origin, Lasting lasting);
std::string answerRequestBody(std::string_view ref, bool answer);
std::string screenTestRequestBody(const std::optional<std::string> &scope,
                                  const std::optional<std::string> &ref,
                                  const std::optional<std::string> &text);
std::string setScopeRequestBody(std::string_view name, const std::vector<llm::Power> &rights,
                                const std::optional<std::string> &policy);
std::string removeScopeRequestBody(std::string_view name);
std::string addBackendsBody(const std::vector<BackendSpec> &specs);

// The add request's failure; when it says the configuration "cannot be written", the chosen
// backends follow as JSON to paste by hand.
std::string handAddFailure(std::string_view failure, const std::vector<BackendSpec> &specs);

} // namespace gateway::client
