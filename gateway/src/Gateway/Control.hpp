#pragma once

// The control API's vocabulary: the bodies that the command-line client sends to the routes
// that change the gateway (allow, revoke, block, answer, scope, screen-test, backends), the
// plan route's answer and the status route's answer, each with its JSON in both directions.
// The readers look up only their own keys; an optional key set to null reads as absent; a
// value handed to another reader (an origin, a profile, a scope, a backend) keeps that
// reader's strictness. Aliases: parseAllowBody = allowBodyFromJson, and so on for each body.

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Event/Json.hpp"
#include "Gateway/Origin.hpp"
#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway::control {

// How long a grant, revocation or block holds, and the reference under which a request and
// a question about it wait: the history's own types, words and readers.
using gateway::Lasting;
using gateway::lastingToJson;
using gateway::parseLasting;
using gateway::Ref;
inline std::string_view lastingWord(Lasting lasting) { return lastingText(lasting); }

struct AllowBody {
  Origin allowBodyOrigin;
  BackendLabel allowBodyBackend;
  std::optional<std::string> allowBodyScope; // none: the route chooses
  Lasting allowBodyLasting;
  std::optional<llm::ProfileRef> allowBodyAccepts; // what the person accepted
  bool operator==(const AllowBody &) const = default;
};

// The body of the revoke route and of the block route.
struct SiteBody {
  Origin siteBodyOrigin;
  Lasting siteBodyLasting;
  bool operator==(const SiteBody &) const = default;
};

struct AnswerBody {
  Ref answerBodyRef;
  bool answerBodyAnswer; // yes
  bool operator==(const AnswerBody &) const = default;
};

struct ScopeBody {
  std::string scopeBodyName;
  std::optional<Scope> scopeBodyScope; // none: the scope is removed
  bool operator==(const ScopeBody &) const = default;
};

// What to screen, and under which scope; every combination reads.
struct TestBody {
  std::optional<std::string> testBodyScope;
  std::optional<std::string> testBodyRef;
  std::optional<std::string> testBodyText;
  bool operator==(const TestBody &) const = default;
};

struct AddBody {
  std::vector<BackendSpec> addBodyBackends;
  bool operator==(const AddBody &) const = default;
};

// The plan route's answer: what giving a backend to a site would mean.
struct GrantPlanView {
  std::string planViewScope;
  llm::ProfileRef planViewAccepts;
  bool planViewNeeds;
  std::vector<std::string> planViewLines;
  bool operator==(const GrantPlanView &) const = default;
};
MV_SHOW_RECORD(GrantPlanView, (planViewScope, planViewAccepts, planViewNeeds, planViewLines))

// The status route's answer.
struct Status {
  bool statusConfigured;
  std::int64_t statusSites;
  bool operator==(const Status &) const = default;
};
MV_SHOW_RECORD(Status, (statusConfigured, statusSites))

// The answer of every route to a body that does not read; the reason is never shown.
inline constexpr std::string_view unreadableBodyText =
    "The request body is not one this route reads.";
// {"error": "The request body is not one this route reads."}
llm::Json unreadableBodyJson();

// Reads a route's body: exactly one JSON value that the reader takes, or nothing.
template <class F>
std::optional<llm::ReadValue<F>> readControlBody(const F &read, std::string_view bytes) {
  std::string_view rest;
  auto parsed = llm::parseJsonPrefix(bytes, &rest);
  if (!parsed || !llm::isJsonWhiteSpaceOnly(rest))
    return std::nullopt;
  auto value = read(llm::JsonCursor(*parsed));
  if (!value)
    return std::nullopt;
  return std::move(*value);
}

[[nodiscard]] llm::JsonResult<AllowBody> parseAllowBody(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<SiteBody> parseSiteBody(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<AnswerBody> parseAnswerBody(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<ScopeBody> parseScopeBody(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<TestBody> parseTestBody(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<AddBody> parseAddBody(const llm::JsonCursor &value);

// The client's writers. Optional values are left out, but a removal writes "scope": null.
llm::Json allowBodyToJson(const AllowBody &body);
llm::Json siteBodyToJson(const SiteBody &body);
llm::Json answerBodyToJson(const AnswerBody &body);
llm::Json scopeBodyToJson(const ScopeBody &body);
llm::Json testBodyToJson(const TestBody &body);
llm::Json addBodyToJson(const AddBody &body);

// {"accepts", "description", "needsAcceptance", "scope"}, all four always; the reader
// (label "a grant plan") requires all four and ignores other keys.
llm::Json grantPlanViewToJson(const GrantPlanView &view);
[[nodiscard]] llm::JsonResult<GrantPlanView> parseGrantPlanView(const llm::JsonCursor &value);

// {"configured", "protocol": 1, "sites"}; the reader ignores "protocol".
llm::Json statusToJson(const Status &status);
llm::Json statusToJson(bool configured, std::int64_t sites);
[[nodiscard]] llm::JsonResult<Status> parseStatus(const llm::JsonCursor &value);
// The config-file route's answer: {"config": the configuration file the gateway runs on}, so
// that a command can tell whether it names that file; {} when the path is not UTF-8.
llm::Json configFileToJson(std::string_view configPath);
// The "config" of that answer, when it has one (an older gateway gave it in its status answer).
[[nodiscard]] std::optional<std::string> configFileOf(std::string_view body);

// {"configured", "protocol": 1, "sites"} of one state: whether a configuration is loaded and
// how many sites it and this run's changes know.
Status statusOf(const State &state);

// What giving a backend to a site would mean, from the planner's plan.
GrantPlanView grantPlanViewOf(const GrantPlan &plan);

// ---- Answers --------------------------------------------------------------------------------

// {"error": message}: the control API's error body (not the public API's).
llm::Json errorJson(std::string_view message);

// {"events": [history line objects]}.
llm::Json eventsAnswerToJson(const std::vector<Event> &events);
// Each element through the history's reader with its format gate; one bad element refuses all.
[[nodiscard]] llm::JsonResult<std::vector<Event>> parseEventsAnswer(const llm::JsonCursor &value);
// The same answer read from its bytes one element at a time, with no value made of the whole:
// each event is given to `each` as it is read. True when the body is one JSON text that
// parseEventsAnswer reads; false, after any number of events given, where it is not.
[[nodiscard]] bool readEventsAnswer(std::string_view body,
                                    const std::function<void(Event &&)> &each);
// The same, each event written as its line (encodeEvent's bytes) at the end of `out`, and
// `written` told where the line begins; the texts of a question's conversation go from the body
// to `out` with no event holding them.
[[nodiscard]] bool readEventsAnswerLines(std::string_view body, std::string &out,
                                         const std::function<void(std::size_t from)> &written);

// {"changes": [lines]}, the check route's answer.
llm::Json changesToJson(const std::vector<std::string> &lines);
// {"after": n, "before": m}, the compact route's answer.
llm::Json compactionToJson(std::int64_t before, std::int64_t after);

// A refusal of a change: the events that make a command's answer a 422.
bool isChangeRefusal(const Event &event);

// ---- Query parameters ----------------------------------------------------------------------

// A query item as the server decoded it: the name, and the value when it had "=".
using QueryItem = std::pair<std::string, std::optional<std::string>>;

// A query value that is not UTF-8: the request fails as a whole.
struct InvalidQueryText {
  std::string name;
  bool operator==(const InvalidQueryText &) const = default;
};

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool isStrictUtf8(std::string_view bytes);

// The value of the first item of that name; none when there is none or it has no "="; later
// items of the name are never looked at.
[[nodiscard]] std::expected<std::optional<std::string>, InvalidQueryText>
queryParam(std::string_view name, const std::vector<QueryItem> &items);

// Every "with" value, in order, read as a power; the first that is not one gives its
// reader's message.
struct PowersRead {
  std::expected<std::vector<llm::Power>, std::string> powers;
};
[[nodiscard]] std::expected<PowersRead, InvalidQueryText>
queryPowers(const std::vector<QueryItem> &items);

// A "limit" made of ASCII digits only (at least one), saturating at the largest number;
// anything else gives none.
std::optional<std::int64_t> parseLimit(std::string_view text);

// The log route's choice: the events of the origin (every event without one), the last
// `limit` of them, their page texts removed when asked.
std::vector<Event> selectLogEvents(const std::vector<Event> &events,
                                   const std::optional<Origin> &origin, std::int64_t limit,
                                   bool withoutText);

void PrintTo(const AllowBody &body, std::ostream *os);
void PrintTo(const ScopeBody &body, std::ostream *os);
void PrintTo(const AddBody &body, std::ostream *os);

} // namespace gateway::control
