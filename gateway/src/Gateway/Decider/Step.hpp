#pragma once

// The decider's step: its sixteen commands, `decide` from a command and the state to the
// events to record, the sentences it states refusals and locks in, and the queries the step
// and the public API share: where a site stands and with each backend, whether an origin may
// use a backend, how a screening is ruled under the policies that apply, and the checks of
// backends to add. Pure: no file, clock or network; every event carries its command's time.
//
// Commands live in `gateway::cmd`, apart from the actions, answers and refusals of the same
// or near names (`Allow`, `Answer`, `Refuse`).

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Event.hpp"
#include "Llm/Bridge.hpp"
#include "Llm/Profile.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gateway {

// The grant that admits a request and the backend as served for it.
struct Admission {
  Grant grant;
  ServedBackend served;
  bool operator==(const Admission &) const = default;
};
using Authorization = std::variant<Refusal, Admission>;

// ---- What reading the configuration file gave -------------------------------------------

struct NoFile {
  bool operator==(const NoFile &) const = default;
};
struct Contents {
  std::string bytes; // not yet decoded
  bool operator==(const Contents &) const = default;
};
struct Unreadable {
  std::string why;
  bool operator==(const Unreadable &) const = default;
};
using ConfigInput = std::variant<NoFile, Contents, Unreadable>;

// ---- Commands ---------------------------------------------------------------------------

namespace cmd {

struct LoadConfig {
  UtcTime at;
  Source source;
  ConfigInput input;
};
struct Probe {
  UtcTime at;
  std::string path;
  Writability writability;
};
struct Wrote {
  UtcTime at;
  std::string path;
  std::expected<void, std::string> result; // the failure's reason
};
struct Authorize {
  UtcTime at;
  Origin origin;
  BackendLabel backend;
  // When set, the authorization the step's events tell is left there, so that the asker need
  // not work it out again from the state after them.
  Authorization *seen = nullptr;
};
struct Finish {
  UtcTime at;
  Origin origin;
  BackendLabel backend;
  Outcome outcome;
  std::int64_t asked = 0;
  std::int64_t answered = 0;
  std::int64_t millis = 0;
};
struct Allow {
  UtcTime at;
  Origin origin;
  Grant grant;
  Lasting lasting = Lasting::ThisRun;
};
struct Revoke {
  UtcTime at;
  Origin origin;
  Lasting lasting = Lasting::ThisRun;
};
struct BlockSite {
  UtcTime at;
  Origin origin;
  Lasting lasting = Lasting::ThisRun;
};
struct RequestAccess {
  UtcTime at;
  Origin origin;
  std::vector<BackendLabel> backends; // in the page's order
  std::vector<llm::Power> powers;     // none when the page names none
};
struct Refuse {
  UtcTime at;
  Attempt attempt;
};
struct Start {
  UtcTime at;
  Build build;
};
struct Judge {
  UtcTime at;
  Origin origin;
  BackendLabel backend;
  Screening screening;
};
struct Answer {
  UtcTime at;
  Ref ref;
  AskAnswer answer = AskAnswer::AskLapsed;
};
struct SetScope {
  UtcTime at;
  ScopeName name;
  std::optional<Scope> scope; // none removes the scope
};
struct AddBackends {
  UtcTime at;
  std::vector<BackendSpec> backends;
};
struct Lapse {
  UtcTime at;
};

} // namespace cmd

using Command =
    std::variant<cmd::LoadConfig, cmd::Probe, cmd::Wrote, cmd::Authorize, cmd::Finish, cmd::Allow,
                 cmd::Revoke, cmd::BlockSite, cmd::RequestAccess, cmd::Refuse, cmd::Start,
                 cmd::Judge, cmd::Answer, cmd::SetScope, cmd::AddBackends, cmd::Lapse>;

// ---- The step ---------------------------------------------------------------------------

// The events to record for the command, oldest first; every refusal is an event, and a
// command that would change nothing yields none. The state is not changed.
std::vector<Event> decide(const Command &command, const State &state);

// ---- Sentences --------------------------------------------------------------------------

// What a page receives: whole sentences.
inline constexpr std::string_view notConfiguredText = "This gateway has no configuration loaded.";
inline constexpr std::string_view unknownSiteText = "This gateway does not know this site.";
inline constexpr std::string_view blockedText = "This site is blocked.";
inline constexpr std::string_view notGrantedText = "This site may not use that backend.";
inline constexpr std::string_view needsAcceptanceText =
    "This site may not use that backend until the owner of this gateway accepts what it can do.";

// What refusal events carry: fragments in the manner of the configuration's problems.
inline constexpr std::string_view lockedText = "it is locked";
inline constexpr std::string_view cannotWriteText = "the configuration cannot be written (";
inline constexpr std::string_view cannotSaveText = "), so this cannot be saved";
inline constexpr std::string_view noConfigurationText = "no configuration is loaded";
inline constexpr std::string_view colonText = ": ";
inline constexpr std::string_view semicolonText = "; ";
inline constexpr std::string_view emptyText = "";
inline constexpr std::string_view theBackendText = "the backend ";
inline constexpr std::string_view thereAlreadyText = " is there already, described otherwise";
inline constexpr std::string_view givenTwiceText = " is given twice, described otherwise";

std::string_view refusalText(Refusal refusal);
std::string lockReason(const ConfigurationLock &lock);
std::string unwritableSentence(std::string_view reason);
std::string lockSentence(const ConfigurationLock &lock);

// A requested backend whose grant cannot be planned, with the planner's problem.
struct BackendProblem {
  BackendLabel backend;
  std::string problem;
  bool operator==(const BackendProblem &) const = default;
};

// "name: problem", the items joined by "; "; none give the empty text.
std::string unservableWhy(const std::vector<BackendProblem> &problems);

// ---- Standings --------------------------------------------------------------------------

// Where the site stands at `now`. A waiting request past its deadline counts as lapsed: it
// neither keeps its site pending nor fills the room to wait.
Standing siteStanding(const Config *config, const std::vector<Change> &overlay,
                      const PendingMap &pending, const Limits &defaults, const Origin &origin,
                      const UtcTime &now);
Standing siteStanding(const State &state, const Origin &origin, const UtcTime &now);

// Whether the site can already use the backend with the powers asked for.
bool alreadyGranted(const Config *config, const std::vector<Change> &overlay, const Origin &origin,
                    const std::vector<llm::Power> &powers, const BackendLabel &backend);

// Every configured backend, in configuration order, with where the site stands with it at
// `now`; none without a configuration.
std::vector<std::pair<BackendLabel, llm::bridge::BackendStanding>>
backendStatuses(const State &state, const Origin &origin, const std::vector<llm::Power> &powers,
                const UtcTime &now);

// ---- Authorization ----------------------------------------------------------------------

// Whether the origin may use the backend now. Only the site's first grant for the backend
// is tried.
Authorization authorize(const Config *config, const std::vector<Change> &overlay,
                        const Origin &origin, const BackendLabel &backend);
Authorization authorize(const State &state, const Origin &origin, const BackendLabel &backend);

// The admission that an `Authorize` step's events tell, read back from the state after it.
Authorization admissionOf(const State &state, std::span<const Event> events);

// ---- Judging ----------------------------------------------------------------------------

// The ruling of the findings under the scope's policy and the grant's own. A policy that
// cannot be resolved rules `Unscreened`, which refuses; a failed model screener whose
// failures pass is not held as failed.
Ruling judgeFindings(const Config &config, const ScopeName &scope,
                     const std::optional<std::string> &policy, const Findings &findings);

// The screening judged under the state's configuration; `Unscreened` without one.
Ruling judgeScreening(const State &state, const Screening &screening);

// ---- Backends to add --------------------------------------------------------------------

bool sameLabel(const BackendSpec &a, const BackendSpec &b);
// Same name and kinds that are not the same.
bool describedOtherwise(const BackendSpec &a, const BackendSpec &b);

std::vector<std::string> alreadyThereProblems(const std::vector<BackendSpec> &configured,
                                              const std::vector<BackendSpec> &toAdd);
std::vector<std::string> givenTwiceProblems(const std::vector<BackendSpec> &toAdd);
// Every "there already" problem, then every "given twice" one.
std::vector<std::string> backendProblems(const std::vector<BackendSpec> &configured,
                                         const std::vector<BackendSpec> &toAdd);

// The backends to add whose name no configured backend has, in order.
std::vector<BackendSpec> newBackends(const std::vector<BackendSpec> &configured,
                                     const std::vector<BackendSpec> &toAdd);
// `newBackends` with repeated names dropped: what an accepted addition adds.
std::vector<BackendSpec> backendsToAdd(const std::vector<BackendSpec> &configured,
                                       const std::vector<BackendSpec> &toAdd);

} // namespace gateway
