#pragma once

// The decider's state and the records inside it, the fold of recorded events into it, and
// the questions the rest of the gateway asks of a state: the configuration to save, the
// effective state of every site, the backends on offer, the limits in force, the lock on
// saved changes, the live questions and waiting sites at a time, and the rulings of judged
// requests. Everything here is a pure function of its arguments; nothing reads a clock.
//
// Aliases: `applyChanges` is `applyOverlay`.

#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Policy.hpp"
#include "Support/Show.hpp"

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gateway {

// ---- Records ----------------------------------------------------------------------------

// One change made for this run only.
struct Granted {
  Origin origin;
  Grant grant;
  bool operator==(const Granted &) const = default;
};
struct Removed {
  Origin origin;
  bool operator==(const Removed &) const = default;
};
struct Blocking {
  Origin origin;
  bool operator==(const Blocking &) const = default;
};
using Change = std::variant<Granted, Removed, Blocking>;

const Origin &changeOrigin(const Change &change);

// A site's request for access, waiting for the person.
struct Pending {
  UtcTime pendingSince;
  std::vector<BackendLabel> pendingBackends;
  bool operator==(const Pending &) const = default;
};

// A judged request waiting for the person's yes or no.
struct Asking {
  UtcTime askingSince;
  Origin askingOrigin;
  BackendLabel askingBackend;
  Shared<std::vector<Turn>> askingConversation; // the judgement's event's own
  Findings askingFindings;
  bool operator==(const Asking &) const = default;
};

// A site's effective state: this run's grants first, the most recent first, then the
// configured ones in their order.
using LastingGrant = std::pair<Grant, Lasting>;
struct SiteState {
  std::vector<LastingGrant> ssGrants;
  bool ssBlocked = false;
  bool operator==(const SiteState &) const = default;
};

// Where a site stands as a whole.
struct StandingGranted {
  std::vector<BackendLabel> backends; // never empty
  bool operator==(const StandingGranted &) const = default;
};
struct StandingPending {
  bool operator==(const StandingPending &) const = default;
};
struct StandingBlocked {
  bool operator==(const StandingBlocked &) const = default;
};
struct StandingUnknown {
  bool operator==(const StandingUnknown &) const = default;
};
struct StandingBusy {
  bool operator==(const StandingBusy &) const = default;
};
struct StandingUnconfigured {
  bool operator==(const StandingUnconfigured &) const = default;
};
using Standing = std::variant<StandingGranted, StandingPending, StandingBlocked, StandingUnknown,
                              StandingBusy, StandingUnconfigured>;

// Why a change that would be saved in the configuration cannot be made.
struct LockedByConfiguration {
  bool operator==(const LockedByConfiguration &) const = default;
};
struct LockedByUnwritableFile {
  std::string why;
  bool operator==(const LockedByUnwritableFile &) const = default;
};
using ConfigurationLock = std::variant<LockedByConfiguration, LockedByUnwritableFile>;

using PendingMap = std::map<Origin, Pending>;
using AskingMap = std::map<Ref, Asking>;
using SiteStates = std::map<Origin, SiteState>;

// A configuration held by the state: null while none is loaded. Immutable and shared, so the
// configuration in force and the written one are one value until a change sets them apart,
// and copying a state copies no configuration.
using ConfigPtr = std::shared_ptr<const Config>;

// Both absent, or both present and equal (the same value is equal without a look inside).
bool equalOptionalConfig(const ConfigPtr &a, const ConfigPtr &b);

// The decider's state: the recorded events folded into a value.
struct State {
  ConfigPtr stConfig;                       // the configuration in force
  ConfigPtr stWritten;                      // the one last loaded or written
  std::vector<Change> stOverlay;            // this run's changes, oldest first
  std::optional<Writability> stWritability; // unknown until probed
  PendingMap stPending;                     // sites waiting to be allowed
  AskingMap stAsking;                       // judged requests waiting for an answer
  Limits stDefaults = defaultLimits;        // the limits given at start
  // The seven fields in order; configurations by value.
  bool operator==(const State &other) const;
};

// The state of a gateway that has recorded nothing.
const State &emptyState();

// ---- The fold ---------------------------------------------------------------------------

// Folds one event into the state, in place.
void evolveInPlace(State &state, const Event &event);

// Whether folding the event leaves every state as it was: a question's admission, refusal, plain
// judgement and finish, a summary. Kept beside `evolveInPlace`, which it mirrors.
bool foldLeavesState(const Event &event);

// The next state; the given one is taken by value, so a caller that moves it in copies
// nothing.
State evolve(State state, const Event &event);

// The events folded in order into the starting state.
State replay(std::span<const Event> events, State start);

// The events folded into the empty state.
State stateFromEvents(std::span<const Event> events);

// The refusal or the admitting scope that an authorization's events tell: the first
// `RequestAdmitted` or `RequestRefused`; `NotConfigured` when there is neither.
std::variant<Refusal, ScopeName> authorizationOutcome(std::span<const Event> events);

// ---- The configuration to save ----------------------------------------------------------

bool hasUnsavedChanges(const State &state);

// The configuration to write now: the one in force when it differs from the written one and
// no lock stands; null otherwise.
ConfigPtr configToWrite(const State &state);

// The names asked for that are configured backends, in the asked order, the first of
// repeats; none without a configuration.
std::vector<BackendLabel> offeredBackends(const State &state,
                                          const std::vector<BackendLabel> &names);

// ---- Site states ------------------------------------------------------------------------

// Every grant as the configuration holds it.
std::vector<LastingGrant> persistedGrants(const std::vector<Grant> &grants);

// The changes laid over the map, oldest first, each on what the earlier ones left.
SiteStates applyOverlay(const std::vector<Change> &changes, SiteStates states);
inline SiteStates applyChanges(const std::vector<Change> &changes, SiteStates states) {
  return applyOverlay(changes, std::move(states));
}

// The configuration's sites (a later one of an origin replacing an earlier one) with the
// changes laid over them; with no configuration, the changes over nothing.
SiteStates siteStates(const Config *config, const std::vector<Change> &overlay);
SiteStates siteStates(const State &state);

// The effective state of one site, computed for that site alone.
std::optional<SiteState> siteStateOf(const Config *config, const std::vector<Change> &overlay,
                                     const Origin &origin);

// What `siteStateOf` tells of the site and one backend, worked out without making the site's
// state: whether the site is known and blocked, and its first grant for the backend (null when
// it has none), which points into the configuration or the overlay.
struct SiteGrant {
  bool known = false;
  bool blocked = false;
  const Grant *grant = nullptr;
};
SiteGrant siteGrantOf(const Config *config, const std::vector<Change> &overlay,
                      const Origin &origin, const BackendLabel &backend);

bool isKnownSite(const State &state, const Origin &origin);

// The backends of the site's grants that may be used now (accepted or needing no acceptance),
// in grant order; none without a configuration, for an unknown site or a blocked one.
std::vector<BackendLabel> usableGrants(const Config *config, const std::vector<Change> &overlay,
                                       const Origin &origin);
std::vector<BackendLabel> usableGrants(const State &state, const Origin &origin);

// ---- Limits, locks, deadlines -----------------------------------------------------------

// The defaults given at start with the configuration's limits laid over them, clamped.
Limits stateLimits(const State &state);

// The configuration's own lock first, then a file found unwritable; none otherwise.
std::optional<ConfigurationLock> configurationLock(const State &state);

// The time `ttl` after `time`, counting days of 86,400 s.
UtcTime timeAfter(const UtcTime &time, const Duration &ttl);

// Whether something that began to wait at `since`, with `ttl` to live, has lapsed by `now`.
// Deadlines are exclusive: at the deadline itself it has lapsed. The one test of every
// waiting request and question.
bool lapsedBy(const UtcTime &since, const Duration &ttl, const UtcTime &now);
bool pendingLapsed(const Pending &pending, const Limits &limits, const UtcTime &now);
bool askingLapsed(const Asking &asking, const Limits &limits, const UtcTime &now);

// The questions still live at `now`, under the limits in force now.
AskingMap liveQuestions(const UtcTime &now, const State &state);

// The sites still waiting at `now`; an entry past its deadline counts as lapsed even before
// its `AccessLapsed` is recorded.
PendingMap livePending(const UtcTime &now, const State &state);

// When the site's waiting request lapses; nothing when it does not wait.
std::optional<UtcTime> pendingLapsesAt(const State &state, const Origin &origin);

// The rulings of the judged requests among the events, in order; the first, or `Unscreened`.
std::vector<Ruling> judgedRulings(std::span<const Event> events);
Ruling judgedRuling(std::span<const Event> events);

// ---- Equality ---------------------------------------------------------------------------

inline bool equalState(const State &a, const State &b) { return a == b; }
inline bool equalChange(const Change &a, const Change &b) { return a == b; }
inline bool equalAsking(const Asking &a, const Asking &b) { return a == b; }
inline bool equalPending(const Pending &a, const Pending &b) { return a == b; }
inline bool equalSiteState(const SiteState &a, const SiteState &b) { return a == b; }
inline bool equalStanding(const Standing &a, const Standing &b) { return a == b; }
inline bool equalConfigurationLock(const ConfigurationLock &a, const ConfigurationLock &b) {
  return a == b;
}
inline bool equalPendingMaps(const PendingMap &a, const PendingMap &b) { return a == b; }
inline bool equalAskingMaps(const AskingMap &a, const AskingMap &b) { return a == b; }

// ---- Text forms, for diagnosis only -----------------------------------------------------

MV_SHOW_CONSTRUCTOR(Granted, (origin, grant))
MV_SHOW_CONSTRUCTOR(Removed, (origin))
MV_SHOW_CONSTRUCTOR(Blocking, (origin))
MV_SHOW_RECORD(Pending, (pendingSince, pendingBackends))
MV_SHOW_RECORD(Asking,
               (askingSince, askingOrigin, askingBackend, askingConversation, askingFindings))
MV_SHOW_RECORD(SiteState, (ssGrants, ssBlocked))
MV_SHOW_CONSTRUCTOR(StandingGranted, (backends))
MV_SHOW_CONSTRUCTOR(StandingPending, ())
MV_SHOW_CONSTRUCTOR(StandingBlocked, ())
MV_SHOW_CONSTRUCTOR(StandingUnknown, ())
MV_SHOW_CONSTRUCTOR(StandingBusy, ())
MV_SHOW_CONSTRUCTOR(StandingUnconfigured, ())
MV_SHOW_CONSTRUCTOR(LockedByConfiguration, ())
MV_SHOW_CONSTRUCTOR(LockedByUnwritableFile, (why))

// "State {stConfig = Nothing, ..., stPending = fromList [], ..., stDefaults = Limits {...}}".
void showsPrec(std::string &out, int prec, const State &state);
void PrintTo(const State &state, std::ostream *os);

// Each type's form at a precedence followed by `rest`, alone, and a list followed by `rest`.
#define MV_DECIDER_SHOW_FORMS(T)                                                                   \
  std::string show##T(int prec, const T &value, std::string_view rest = {});                       \
  std::string show##T##Text(const T &value);                                                       \
  std::string show##T##List(const std::vector<T> &values, std::string_view rest = {});
MV_DECIDER_SHOW_FORMS(State)
MV_DECIDER_SHOW_FORMS(SiteState)
MV_DECIDER_SHOW_FORMS(Change)
MV_DECIDER_SHOW_FORMS(Pending)
MV_DECIDER_SHOW_FORMS(Asking)
MV_DECIDER_SHOW_FORMS(ConfigurationLock)
MV_DECIDER_SHOW_FORMS(Standing)
#undef MV_DECIDER_SHOW_FORMS

void PrintTo(const Change &change, std::ostream *os);
void PrintTo(const Standing &standing, std::ostream *os);
void PrintTo(const ConfigurationLock &lock, std::ostream *os);

} // namespace gateway
