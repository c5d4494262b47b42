/*
 * Folds recorded events into a state held by value and answers questions from that state alone.
 * evolveInPlace and its helpers do the writing: a saved change makes a new shared configuration,
 * while a change for this run is appended to an overlay, which the site queries lay over the
 * configuration at each call. After a load the configuration in force and the written one are the
 * same object; a saved change parts them, and configToWrite reports that difference until a write
 * is recorded. Deadlines are worked out by the readers from start times and the limits in force,
 * so an entry past its time stays in the state until an event removes it.
 */
#include "Gateway/Decider/State.hpp"

#include "Gateway/Config/Edits.hpp"
#include "Gateway/Config/Grants.hpp"
#include "Support/Overloaded.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <type_traits>

namespace gateway {

const Origin &changeOrigin(const Change &change) {
  // The explicit return type matters: a lambda with a deduced type would return a copy, and the
  // reference handed out would dangle. As it is, the result lives as long as the change it came
  // from.
  return std::visit([](const auto &c) -> const Origin & { return c.origin; }, change);
}

bool equalOptionalConfig(const ConfigPtr &a, const ConfigPtr &b) {
  if (a == b)
    return true;
  // Two nulls were already equal above, so a single null here means that they differ. Past this
  // point both pointers can be dereferenced.
  if (!a || !b)
    return false;
  return *a == *b;
}

// A defaulted comparison would compare the two configuration pointers by address, so equal states
// folded separately would come out different. A field added to State has to be added here by hand.
bool State::operator==(const State &other) const {
  return equalOptionalConfig(stConfig, other.stConfig) &&
         equalOptionalConfig(stWritten, other.stWritten) && stOverlay == other.stOverlay &&
         stWritability == other.stWritability && stPending == other.stPending &&
         stAsking == other.stAsking && stDefaults == other.stDefaults;
}

const State &emptyState() {
  static const State empty{};
  return empty;
}

// ---- The fold ---------------------------------------------------------------------------

namespace {

// Copy on write: the edit reads the old configuration and its result becomes a new object, so
// stWritten and any copied state that share the old one keep it unchanged. With no configuration
// loaded the edit is dropped.
template <class F> void changeConfig(State &state, F &&edit) {
  if (state.stConfig)
    state.stConfig = std::make_shared<const Config>(edit(*state.stConfig));
}

void dropChanges(State &state, const Origin &origin) {
  std::erase_if(state.stOverlay, [&](const Change &c) { return changeOrigin(c) == origin; });
}

// The three site changes: this run's go to the overlay, saved ones into the configuration,
// dropping this run's changes of the site; either way the site no longer waits.
template <class F>
void siteChange(State &state, const Origin &origin, Lasting lasting, Change thisRun, F &&edit) {
  // A change for this run is recorded even when no configuration is loaded. Earlier changes of the
  // same site stay in the overlay, because the readers apply them in order.
  if (lasting == Lasting::ThisRun) {
    state.stOverlay.push_back(std::move(thisRun));
  } else {
    // The site's overlay entries must go with a saved change, since the overlay is laid over the
    // configuration. If a block for this run stayed behind, a grant saved after it would still
    // read as blocked.
    changeConfig(state, edit);
    dropChanges(state, origin);
  }
  state.stPending.erase(origin);
}

} // namespace

// An event type without a handler of its own falls to the generic last lambda and changes nothing.
// A new type that should change the state therefore compiles without one; it needs a handler here
// and an entry in foldLeavesState.
void evolveInPlace(State &state, const Event &event) {
  std::visit(
      llm::overloaded{
          [&](const ConfigLoaded &e) {
            state.stConfig = std::make_shared<const Config>(*e.config);
            // Sharing the pointer makes the loaded configuration count as already written, so
            // nothing is due to be saved until a later event edits it. Waiting sites and open
            // questions survive a load.
            state.stWritten = state.stConfig;
            state.stOverlay.clear();
          },
          [&](const AccessGranted &e) {
            siteChange(state, e.origin, e.lasting, Granted{e.origin, e.grant},
                       [&](const Config &c) { return withGrant(e.origin, e.grant, c); });
          },
          [&](const AccessRevoked &e) {
            siteChange(state, e.origin, e.lasting, Removed{e.origin},
                       [&](const Config &c) { return withoutSite(e.origin, c); });
          },
          [&](const AccessBlocked &e) {
            siteChange(state, e.origin, e.lasting, Blocking{e.origin},
                       [&](const Config &c) { return withSiteBlocked(e.origin, c); });
          },
          [&](const AccessRequested &e) {
            // A second request from the same site replaces the first, both its backends and its
            // start time, so the wait begins again.
            state.stPending.insert_or_assign(e.origin, Pending{e.at, e.backends});
          },
          [&](const AccessLapsed &e) { state.stPending.erase(e.origin); },
          [&](const BackendsAdded &e) {
            // Like the scope edits below, this touches only the configuration in force. stWritten
            // keeps the old object, which is what marks the edit as unsaved.
            changeConfig(state, [&](const Config &c) { return withBackendsAdded(e.backends, c); });
          },
          [&](const ScopeSet &e) {
            changeConfig(state, [&](const Config &c) { return withScope(e.name, e.scope, c); });
          },
          [&](const ScopeRemoved &e) {
            changeConfig(state,
                         [&](const Config &c) { return withScope(e.name, std::nullopt, c); });
          },
          [&](const ConfigProbed &e) { state.stWritability = e.writability; },
          [&](const ConfigWritten &) { state.stWritten = state.stConfig; },
          [&](const ConfigWriteFailed &e) { state.stWritability = Unwritable{e.why}; },
          [&](const RequestJudged &e) {
            // Only a judgement that asks the person leaves something to wait for. The entry is
            // keyed by the screening's reference, the key by which AskAnswered later erases it.
            if (e.ruling != Ruling::Asked)
              return;
            state.stAsking.insert_or_assign(e.screening.screeningRef,
                                            Asking{e.at, e.origin, e.backend,
                                                   e.screening.screeningConversation,
                                                   e.screening.screeningFindings});
          },
          [&](const AskAnswered &e) { state.stAsking.erase(e.ref); },
          [&](const GatewayStarted &e) {
            // A start drops what waited in the earlier run, but leaves the configuration, the
            // written one and the writability as they were until later events replace them.
            state.stPending.clear();
            state.stAsking.clear();
            // A run's own changes end with it, even when the next start's configuration is
            // rejected and so nothing else would empty them.
            state.stOverlay.clear();
            // A start event without build details keeps the defaults already in the state.
            if (e.build)
              state.stDefaults = e.build->buildDefaults;
          },
          [](const auto &) {},
      },
      event);
}

// Judges by the kind of event and not by its effect on a given state: an AccessLapsed for a site
// that is not waiting changes nothing, yet the answer is false. Only RequestJudged needs a look at
// its contents.
bool foldLeavesState(const Event &event) {
  return std::visit(
      llm::overloaded{
          [](const RequestJudged &e) { return e.ruling != Ruling::Asked; },
          [](const auto &e) {
            using E = std::decay_t<decltype(e)>;
            // These are the types that have a handler in evolveInPlace, apart from RequestJudged.
            // A type missing from the list is reported as leaving the state alone, whatever its
            // handler does.
            return !(std::is_same_v<E, ConfigLoaded> || std::is_same_v<E, AccessGranted> ||
                     std::is_same_v<E, AccessRevoked> || std::is_same_v<E, AccessBlocked> ||
                     std::is_same_v<E, AccessRequested> || std::is_same_v<E, AccessLapsed> ||
                     std::is_same_v<E, BackendsAdded> || std::is_same_v<E, ScopeSet> ||
                     std::is_same_v<E, ScopeRemoved> || std::is_same_v<E, ConfigProbed> ||
                     std::is_same_v<E, ConfigWritten> || std::is_same_v<E, ConfigWriteFailed> ||
                     std::is_same_v<E, AskAnswered> || std::is_same_v<E, GatewayStarted>);
          },
      },
      event);
}

State evolve(State state, const Event &event) {
  evolveInPlace(state, event);
  return state;
}

State replay(std::span<const Event> events, State start) {
  for (const Event &e : events)
    evolveInPlace(start, e);
  return start;
}

State stateFromEvents(std::span<const Event> events) { return replay(events, emptyState()); }

std::variant<Refusal, ScopeName> authorizationOutcome(std::span<const Event> events) {
  for (const Event &e : events) {
    // The first event of either kind decides, so an admission that follows a refusal is not seen.
    // Other events are passed over.
    if (const auto *admitted = std::get_if<RequestAdmitted>(&e))
      return admitted->scope;
    if (const auto *refused = std::get_if<RequestRefused>(&e))
      return refused->reason;
  }
  return Refusal::NotConfigured;
}

// ---- The configuration to save ----------------------------------------------------------

bool hasUnsavedChanges(const State &state) {
  // Compares contents, so edits that bring the configuration back to what was written leave
  // nothing to save, although each edit made a new object.
  return !equalOptionalConfig(state.stConfig, state.stWritten);
}

ConfigPtr configToWrite(const State &state) {
  if (!state.stConfig)
    return nullptr;
  if (state.stWritten && equalOptionalConfig(state.stWritten, state.stConfig))
    return nullptr;
  // A recorded write failure sets the writability to Unwritable, which counts as a lock. The edits
  // then stay in force but unsaved, and this returns null until a ConfigProbed event replaces that
  // writability.
  if (configurationLock(state))
    return nullptr;
  return state.stConfig;
}

std::vector<BackendLabel> offeredBackends(const State &state,
                                          const std::vector<BackendLabel> &names) {
  std::vector<BackendLabel> out;
  if (!state.stConfig)
    return out;
  const auto &backends = state.stConfig->cfgBackends;
  for (const BackendLabel &name : names) {
    const bool configured = std::ranges::any_of(
        backends, [&](const BackendSpec &spec) { return spec.specLabel == name; });
    // With "local" and "cloud" configured, the names cloud, other, local, cloud give cloud, local:
    // the unknown name is dropped, and so is the repeat.
    if (configured && std::ranges::find(out, name) == out.end())
      out.push_back(name);
  }
  return out;
}

// ---- Site states ------------------------------------------------------------------------

std::vector<LastingGrant> persistedGrants(const std::vector<Grant> &grants) {
  std::vector<LastingGrant> out;
  out.reserve(grants.size());
  for (const Grant &g : grants)
    out.emplace_back(g, Lasting::Persisted);
  return out;
}

namespace {

// One change on one site's state, absent meaning unknown.
void applyChange(const Change &change, std::optional<SiteState> &site) {
  std::visit(llm::overloaded{
                 [&](const Granted &c) {
                   // Starting from a fresh SiteState also lifts a block, since ssBlocked begins as
                   // false.
                   SiteState next;
                   next.ssGrants.emplace_back(c.grant, Lasting::ThisRun);
                   // Grants for other backends keep their order behind the new one, and every
                   // older grant for the same backend goes. Grants for local and cloud followed by
                   // a new one for cloud become cloud, local.
                   if (site)
                     for (LastingGrant &old : site->ssGrants)
                       if (old.first.grantBackend != c.grant.grantBackend)
                         next.ssGrants.push_back(std::move(old));
                   site = std::move(next);
                 },
                 [&](const Removed &) { site.reset(); },
                 [&](const Blocking &) {
                   // A block discards the grants instead of hiding them, so a later grant brings
                   // back only its own backend.
                   site = SiteState{{}, true};
                 },
             },
             change);
}

} // namespace

SiteStates applyOverlay(const std::vector<Change> &changes, SiteStates states) {
  for (const Change &change : changes) {
    const Origin &origin = changeOrigin(change);
    auto it = states.find(origin);
    std::optional<SiteState> site;
    // Moving the state out leaves a hollow entry in the map. Both outcomes after applyChange deal
    // with it: a state is written back over it, or the entry is erased.
    if (it != states.end())
      site = std::move(it->second);
    applyChange(change, site);
    if (site)
      states.insert_or_assign(origin, std::move(*site));
    else if (it != states.end())
      states.erase(it);
  }
  return states;
}

// Assigning, rather than plain inserting, lets the last configured entry of an origin win.
// siteStateOf and configuredSite keep the same rule, and the three must agree.
SiteStates siteStates(const Config *config, const std::vector<Change> &overlay) {
  SiteStates base;
  if (config)
    for (const Site &site : config->cfgSites)
      base.insert_or_assign(site.siteOrigin,
                            SiteState{persistedGrants(site.siteGrants), site.siteBlocked});
  return applyOverlay(overlay, std::move(base));
}

SiteStates siteStates(const State &state) {
  return siteStates(state.stConfig.get(), state.stOverlay);
}

std::optional<SiteState> siteStateOf(const Config *config, const std::vector<Change> &overlay,
                                     const Origin &origin) {
  std::optional<SiteState> site;
  // The loop runs to the end on purpose of the rule that the last entry wins; stopping at the
  // first match would disagree with siteStates when an origin is configured twice.
  if (config)
    for (const Site &s : config->cfgSites)
      if (s.siteOrigin == origin)
        site = SiteState{persistedGrants(s.siteGrants), s.siteBlocked};
  for (const Change &change : overlay)
    if (changeOrigin(change) == origin)
      applyChange(change, site);
  return site;
}

namespace {

// The last configured site of the origin: the one `siteStateOf` starts from.
const Site *configuredSite(const Config *config, const Origin &origin) {
  if (!config)
    return nullptr;
  const auto &sites = config->cfgSites;
  // Searching backwards finds the last entry first. The pointer returned leads into the
  // configuration and is valid only while that object lives.
  for (auto it = sites.rbegin(); it != sites.rend(); ++it)
    if (it->siteOrigin == origin)
      return &*it;
  return nullptr;
}

} // namespace

// Follows `applyChange`: a grant goes first and drops the earlier ones of its own backend
// only, so the first grant for another backend stays what it was; a removal forgets the site
// and a block empties it.
SiteGrant siteGrantOf(const Config *config, const std::vector<Change> &overlay,
                      const Origin &origin, const BackendLabel &backend) {
  // Must give the same answer as siteStateOf. Take a configured grant for local, then a block and
  // a grant for cloud in this run: asked about local, the block clears the grant and the cloud
  // grant lifts the block, leaving known, not blocked, and no grant. The grant pointer may lead
  // into the overlay, so it must not be kept across a change to that vector.
  SiteGrant out;
  if (const Site *site = configuredSite(config, origin)) {
    out.known = true;
    out.blocked = site->siteBlocked;
    const auto first = std::ranges::find(site->siteGrants, backend, &Grant::grantBackend);
    if (first != site->siteGrants.end())
      out.grant = &*first;
  }
  for (const Change &change : overlay) {
    if (changeOrigin(change) != origin)
      continue;
    if (const auto *granted = std::get_if<Granted>(&change)) {
      out.known = true;
      out.blocked = false;
      // Overwriting makes the newest grant for the backend win, as applyChange does by putting it
      // first.
      if (granted->grant.grantBackend == backend)
        out.grant = &granted->grant;
    } else {
      // A block gives known and blocked, a removal gives neither, and both forget the grant found
      // so far.
      out = SiteGrant{std::holds_alternative<Blocking>(change),
                      std::holds_alternative<Blocking>(change), nullptr};
    }
  }
  return out;
}

bool isKnownSite(const State &state, const Origin &origin) {
  bool known = configuredSite(state.stConfig.get(), origin) != nullptr;
  // Each change of the site overrides the answer before it, so the last one decides: a grant or a
  // block makes the site known, even if it was removed earlier.
  for (const Change &change : state.stOverlay)
    if (changeOrigin(change) == origin)
      known = !std::holds_alternative<Removed>(change);
  return known;
}

std::vector<BackendLabel> usableGrants(const Config *config, const std::vector<Change> &overlay,
                                       const Origin &origin) {
  std::vector<BackendLabel> out;
  // Acceptance is judged against the configuration's backends and scopes, so without one even a
  // grant in the overlay is not usable.
  if (!config)
    return out;
  const auto site = siteStateOf(config, overlay, origin);
  if (!site || site->ssBlocked)
    return out;
  for (const auto &[grant, lasting] : site->ssGrants) {
    // Worked out afresh at each call, so an edit to a backend or a scope can change which grants
    // are usable with no event about the site itself.
    const Acceptance acceptance = grantAcceptance(config->cfgBackends, config->cfgScopes, grant);
    if (std::holds_alternative<Unneeded>(acceptance) || std::holds_alternative<Current>(acceptance))
      out.push_back(grant.grantBackend);
  }
  return out;
}

std::vector<BackendLabel> usableGrants(const State &state, const Origin &origin) {
  return usableGrants(state.stConfig.get(), state.stOverlay, origin);
}

// ---- Limits, locks, deadlines -----------------------------------------------------------

Limits stateLimits(const State &state) {
  return effectiveLimits(state.stDefaults,
                         state.stConfig ? state.stConfig->cfgLimits : emptyPartialLimits);
}

std::optional<ConfigurationLock> configurationLock(const State &state) {
  if (state.stConfig && state.stConfig->cfgLocked)
    return LockedByConfiguration{};
  // A writability that has not been probed yet does not lock.
  if (state.stWritability)
    if (const auto *unwritable = std::get_if<Unwritable>(&*state.stWritability))
      return LockedByUnwritableFile{unwritable->why};
  return std::nullopt;
}

namespace {

// Division that rounds down, where C++ rounds toward zero. For -1 and 10 the quotient is 0 with a
// remainder of -1; the signs differ, so the result is -1. The divisor must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

UtcTime timeAfter(const UtcTime &time, const Duration &ttl) {
  const auto ps = ttl.picoseconds();
  if (!ps) {
    // Beyond about 106 days; no clamped limit comes near. Saturate far away.
    constexpr std::int64_t far = std::numeric_limits<std::int64_t>::max() / 4;
    // The start time is ignored here. A huge positive ttl gives a day that no ordinary time
    // reaches, so nothing lapses; a huge negative one gives a day before any ordinary time, so
    // everything has lapsed.
    return UtcTime{ttl.isNegative() ? -far : far, 0};
  }
  // Rounding down keeps the rest non-negative for a negative ttl too. A ttl of -1 s gives -1 day
  // and a rest of 86,399 s, so midnight of day 10 becomes day 9 at 86,399 s.
  const std::int64_t days = floorDiv(*ps, picosecondsPerDay);
  const std::int64_t rest = *ps - days * picosecondsPerDay; // [0, one day)
  // The sum can pass midnight and is carried into the day. From 23:00 on day 5, a ttl of 2 h gives
  // 25 h, a carry of 1, and so 01:00 on day 6.
  const std::int64_t of = time.picoseconds + rest;
  const std::int64_t carry = floorDiv(of, picosecondsPerDay);
  return UtcTime{time.day + days + carry, of - carry * picosecondsPerDay};
}

bool lapsedBy(const UtcTime &since, const Duration &ttl, const UtcTime &now) {
  // A zero ttl has lapsed at the very moment the wait began.
  return now >= timeAfter(since, ttl);
}

bool pendingLapsed(const Pending &pending, const Limits &limits, const UtcTime &now) {
  return lapsedBy(pending.pendingSince, limits.pendingTtl, now);
}

bool askingLapsed(const Asking &asking, const Limits &limits, const UtcTime &now) {
  return lapsedBy(asking.askingSince, limits.askTtl, now);
}

// Filters a copy and leaves the state alone; a lapsed question stays in stAsking until it is
// answered or the gateway starts again. The source map is walked in key order, so the hint at the
// end places each entry without a search.
AskingMap liveQuestions(const UtcTime &now, const State &state) {
  const Limits limits = stateLimits(state);
  AskingMap out;
  for (const auto &[ref, asking] : state.stAsking)
    if (!askingLapsed(asking, limits, now))
      out.emplace_hint(out.end(), ref, asking);
  return out;
}

PendingMap livePending(const UtcTime &now, const State &state) {
  const Limits limits = stateLimits(state);
  PendingMap out;
  for (const auto &[origin, pending] : state.stPending)
    if (!pendingLapsed(pending, limits, now))
      out.emplace_hint(out.end(), origin, pending);
  return out;
}

std::optional<UtcTime> pendingLapsesAt(const State &state, const Origin &origin) {
  const auto it = state.stPending.find(origin);
  if (it == state.stPending.end())
    return std::nullopt;
  // Uses the limits in force now, not those at the time of the request, so a configuration with
  // another pendingTtl moves the deadline of a site already waiting. The time returned may already
  // be past.
  return timeAfter(it->second.pendingSince, stateLimits(state).pendingTtl);
}

std::vector<Ruling> judgedRulings(std::span<const Event> events) {
  std::vector<Ruling> out;
  for (const Event &e : events)
    if (const auto *judged = std::get_if<RequestJudged>(&e))
      out.push_back(judged->ruling);
  return out;
}

Ruling judgedRuling(std::span<const Event> events) {
  for (const Event &e : events)
    if (const auto *judged = std::get_if<RequestJudged>(&e))
      return judged->ruling;
  return Ruling::Unscreened;
}

// ---- Text forms -------------------------------------------------------------------------

namespace {

void showsOptionalConfig(std::string &out, const ConfigPtr &config) {
  if (!config) {
    out += "Nothing";
    return;
  }
  // The configuration is shown at argument precedence because it follows a constructor name, the
  // place where Haskell's notation puts parentheses round a record.
  out += "Just ";
  showsPrec(out, llm::argPrec, *config);
}

// The limits' record form with durations in seconds.
void showsLimits(std::string &out, const Limits &limits) {
  // The fields are spelled out by hand, so a new limit appears in the text only once it is added
  // here.
  out += "Limits {askTtl = " + durationText(limits.askTtl);
  out += ", pendingTtl = " + durationText(limits.pendingTtl);
  out += ", maxPending = " + std::to_string(limits.maxPending);
  out += ", maxBody = " + std::to_string(limits.maxBody);
  out += ", screenLimit = " + std::to_string(limits.screenLimit);
  out += ", screenTimeout = " + durationText(limits.screenTimeout);
  out += ", discoveryTimeout = " + durationText(limits.discoveryTimeout);
  out += ", logLines = " + std::to_string(limits.logLines) + "}";
}

template <class T> std::string showAt(int prec, const T &value, std::string_view rest) {
  std::string out;
  using llm::showsPrec;
  // The unqualified call lets argument-dependent lookup find this namespace's own overloads, such
  // as the one for State, beside those that the using-declaration brings in.
  showsPrec(out, prec, value);
  out += rest;
  return out;
}

template <class T> std::string showList(const std::vector<T> &values, std::string_view rest) {
  std::string out;
  llm::showsPrec(out, 0, values);
  out += rest;
  return out;
}

} // namespace

void showsPrec(std::string &out, int prec, const State &state) {
  // Parentheses are added only when the state is shown as an argument; at precedence 0, as in
  // showStateText, there are none.
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "State {stConfig = ";
  showsOptionalConfig(out, state.stConfig);
  out += ", stWritten = ";
  showsOptionalConfig(out, state.stWritten);
  out += ", stOverlay = ";
  llm::showsPrec(out, 0, state.stOverlay);
  out += ", stWritability = ";
  llm::showsPrec(out, 0, state.stWritability);
  out += ", stPending = ";
  showsPrec(out, 0, state.stPending);
  out += ", stAsking = ";
  showsPrec(out, 0, state.stAsking);
  out += ", stDefaults = ";
  showsLimits(out, state.stDefaults);
  out += '}';
  if (paren)
    out += ')';
}

void PrintTo(const State &state, std::ostream *os) { llm::printShown(os, showStateText(state)); }
void PrintTo(const Change &change, std::ostream *os) {
  llm::printShown(os, showChangeText(change));
}
void PrintTo(const Standing &standing, std::ostream *os) {
  llm::printShown(os, showStandingText(standing));
}
void PrintTo(const ConfigurationLock &lock, std::ostream *os) {
  llm::printShown(os, showConfigurationLockText(lock));
}

// For State this defines showState, showStateText and showStateList, matching the declarations
// that the header's macro of the same name makes.
#define MV_DECIDER_SHOW_FORMS(T)                                                                   \
  std::string show##T(int prec, const T &value, std::string_view rest) {                           \
    return showAt(prec, value, rest);                                                              \
  }                                                                                                \
  std::string show##T##Text(const T &value) { return showAt(0, value, {}); }                       \
  std::string show##T##List(const std::vector<T> &values, std::string_view rest) {                 \
    return showList(values, rest);                                                                 \
  }
// Keep this list equal to the header's. A type listed only there still compiles, and fails at link
// time once one of its functions is used.
MV_DECIDER_SHOW_FORMS(State)
MV_DECIDER_SHOW_FORMS(SiteState)
MV_DECIDER_SHOW_FORMS(Change)
MV_DECIDER_SHOW_FORMS(Pending)
MV_DECIDER_SHOW_FORMS(Asking)
MV_DECIDER_SHOW_FORMS(ConfigurationLock)
MV_DECIDER_SHOW_FORMS(Standing)
#undef MV_DECIDER_SHOW_FORMS

} // namespace gateway
