#pragma once

// The permissions view: who may use what, as the control API's permissions route answers it
// and the command line reads it back. Its five records, their JSON both ways (the readers look
// up only their own members and ignore any other), equality and debugging text form; the
// date-time reader that every answer the command line reads back uses for its UTC times.
//
// Aliases: `equalGrantView` and the like are the records' `==`; the streaming form of a
// record is `llm::writeJson` of its JSON value.

#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Usage.hpp"
#include "Json.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace gateway {

// ---- The records ------------------------------------------------------------------------

// One grant of one site.
struct GrantView {
  BackendLabel gvBackend;
  ScopeName gvScope;
  Lasting gvLasting = Lasting::ThisRun;
  // The acceptance words; none when the grant needs no acceptance.
  std::optional<std::string> gvAcceptance;
  bool operator==(const GrantView &) const = default;
};

// One site, with its use as the history records it.
struct SiteView {
  Origin svOrigin;
  std::vector<GrantView> svGrants; // this run's before the saved ones
  bool svBlocked = false;
  std::optional<UtcTime> svLastUsed;
  std::int64_t svRequests = 0;
  bool operator==(const SiteView &) const = default;
};

// A site whose request to be allowed waits for the person.
struct PendingView {
  Origin pvOrigin;
  std::vector<BackendLabel> pvBackends; // in the order asked for
  UtcTime pvSince;
  bool operator==(const PendingView &) const = default;
};

// A screened request whose question waits for the person's yes or no.
struct AskingView {
  Ref avRef;
  Origin avOrigin;
  BackendLabel avBackend;
  UtcTime avSince;
  bool operator==(const AskingView &) const = default;
};

// The whole view.
struct Permissions {
  bool pConfigured = false;
  std::optional<std::string> pSource; // a file's path or "the built-in default"
  std::optional<std::string> pLocked; // why changes cannot be saved
  bool pUnsaved = false;
  std::vector<SiteView> pSites;
  std::vector<PendingView> pPending;
  std::vector<AskingView> pAsking;
  bool operator==(const Permissions &) const = default;
};

inline bool equalGrantView(const GrantView &a, const GrantView &b) { return a == b; }
inline bool equalSiteView(const SiteView &a, const SiteView &b) { return a == b; }
inline bool equalPendingView(const PendingView &a, const PendingView &b) { return a == b; }
inline bool equalAskingView(const AskingView &a, const AskingView &b) { return a == b; }
inline bool equalPermissions(const Permissions &a, const Permissions &b) { return a == b; }

// "GrantView {gvBackend = \"claude\", ...}", in parentheses at precedence 11 and above.
MV_SHOW_RECORD(GrantView, (gvBackend, gvScope, gvLasting, gvAcceptance))
MV_SHOW_RECORD(SiteView, (svOrigin, svGrants, svBlocked, svLastUsed, svRequests))
MV_SHOW_RECORD(PendingView, (pvOrigin, pvBackends, pvSince))
MV_SHOW_RECORD(AskingView, (avRef, avOrigin, avBackend, avSince))
MV_SHOW_RECORD(Permissions, (pConfigured, pSource, pLocked, pUnsaved, pSites, pPending, pAsking))

// ---- Times ------------------------------------------------------------------------------

// Reads a date-time: a year of four to fifteen digits with an optional sign, "-MM-DD", "T"
// or a blank, "HH:MM", optionally ":SS" with a fraction of one to twelve digits, and a zone,
// "Z" or a sign with two-digit hours and optionally two-digit minutes, with or without a
// colon. The time is the one given less the zone's offset; the offset moves the hours and
// minutes, so a leap second stays a leap second. The failure is the reason alone.
[[nodiscard]] std::expected<UtcTime, std::string> parseDateTime(std::string_view text);

// A UTC time as JSON: its string in the history's form (utcTimeText), and the reader
// ("parsing UTCTime failed, expected String, ..." or "could not parse date: " + reason).
llm::Json utcTimeToJson(const UtcTime &time);
[[nodiscard]] llm::JsonResult<UtcTime> readUtcTime(const llm::JsonCursor &value);

// ---- JSON -------------------------------------------------------------------------------

// Compact objects, members in key order; "acceptance" and "lastUsed" left out when absent,
// "source" and "locked" written as null.
llm::Json grantViewToJson(const GrantView &grant);
llm::Json grantViewsToJson(const std::vector<GrantView> &grants);
llm::Json siteViewToJson(const SiteView &site);
llm::Json siteViewsToJson(const std::vector<SiteView> &sites);
llm::Json pendingViewToJson(const PendingView &pending);
llm::Json pendingViewsToJson(const std::vector<PendingView> &pending);
llm::Json askingViewToJson(const AskingView &asking);
llm::Json askingViewsToJson(const std::vector<AskingView> &asking);
llm::Json permissionsToJson(const Permissions &view);

// Readers: members looked up in the record's field order, so that of several faults the first
// field's is reported; unknown members are ignored; null is absence only for "acceptance",
// "lastUsed", "source" and "locked". Labels "grant", "site", "pending", "asking",
// "permissions", and "[]" for the lists.
[[nodiscard]] llm::JsonResult<GrantView> parseGrantView(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<GrantView>>
parseGrantViewList(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<SiteView> parseSiteView(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<SiteView>>
parseSiteViewList(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<PendingView> parsePendingView(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<PendingView>>
parsePendingViewList(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<AskingView> parseAskingView(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<std::vector<AskingView>>
parseAskingViewList(const llm::JsonCursor &value);
[[nodiscard]] llm::JsonResult<Permissions> parsePermissions(const llm::JsonCursor &value);

// ---- Member readers shared by the views' readers ---------------------------------------

using llm::readOptionalMember;
using llm::readRequired;

// ---- Answers the command line reads back ------------------------------------------------

// What the command line says of a 200 answer whose body it cannot read; the reader's own
// message is not shown.
inline constexpr std::string_view unreadableAnswer =
    "The gateway's answer is not one this program reads.";

// The body as exactly one JSON text (white space around it only) read by `reader`; any
// failure is `unreadableAnswer`.
template <class F>
[[nodiscard]] auto readAnswerBody(std::string_view body, F &&reader)
    -> std::expected<typename std::invoke_result_t<F, const llm::JsonCursor &>::value_type,
                     std::string> {
  auto json = llm::parseJson(body);
  if (!json)
    return std::unexpected(std::string(unreadableAnswer));
  auto value = reader(llm::JsonCursor(*json));
  if (!value)
    return std::unexpected(std::string(unreadableAnswer));
  return std::move(*value);
}

// The permissions route's body read back.
[[nodiscard]] std::expected<Permissions, std::string> readPermissionsAnswer(std::string_view body);

// ---- Building the view -------------------------------------------------------------------

// Why changes cannot be saved: "it is locked" for a locked configuration, else the reason
// the file was found unwritable; none otherwise. The one rule behind every lock sentence.
std::optional<std::string> cannotSaveReason(const State &state);

// The acceptance words of a grant under the loaded configuration: none without one or when
// the grant needs no acceptance, "accepted", "NEEDS ACCEPTANCE of ...", "NEEDS ACCEPTANCE
// AGAIN: accepted ..., now ..." or "CANNOT BE HELD at this scope".
std::optional<std::string> acceptanceWords(const Config *config, const Grant &grant);

// What the view takes of the history: the usage of every site and the source of the last
// configuration loaded. Folded chunk by chunk, so a history can be read in pieces and
// never held whole.
struct PermissionsHistory {
  std::map<Origin, Usage> phUsage;
  std::optional<Source> phSource;
  bool operator==(const PermissionsHistory &) const = default;
};

// Folds the events (oldest first) into what the earlier ones gave.
void foldPermissionsHistory(PermissionsHistory &into, std::span<const Event> events);
PermissionsHistory permissionsHistory(std::span<const Event> events);

// The view of one snapshot. Pure and total. A waiting site past its deadline counts as
// lapsed and is not listed, even before its lapse is recorded; a question is listed while
// `now` is strictly before its deadline.
Permissions buildPermissions(const UtcTime &now, const State &state,
                             const PermissionsHistory &history);
Permissions buildPermissions(const UtcTime &now, const State &state, std::span<const Event> events);

// ---- The text --------------------------------------------------------------------------

// The text the permissions command prints: whole lines, each ending in a line feed, every
// field as it stands. Pure and exact.
std::string renderPermissions(const Permissions &view);

// The view with the texts a page chose (the backend names a waiting site asked for) made
// visible on one line: what a terminal or a page shows, so a name can forge no line and
// move no cursor. Render this, not the raw view, wherever the text is shown to a person.
Permissions shownPermissions(Permissions view);

} // namespace gateway
