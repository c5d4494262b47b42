#include "Gateway/Decider/Step.hpp"

#include "Gateway/Config.hpp"
#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Config/Edits.hpp"
#include "Gateway/Config/Policies.hpp"
#include "Support/Overloaded.hpp"

#include <algorithm>
#include <ranges>

namespace gateway {

// ---- Sentences --------------------------------------------------------------------------

std::string_view refusalText(Refusal refusal) {
  switch (refusal) {
  case Refusal::NotConfigured:
    return notConfiguredText;
  case Refusal::UnknownSite:
    return unknownSiteText;
  case Refusal::Blocked:
    return blockedText;
  case Refusal::NotGranted:
    return notGrantedText;
  case Refusal::NeedsAcceptance:
    return needsAcceptanceText;
  }
  return notConfiguredText;
}

std::string lockReason(const ConfigurationLock &lock) {
  return std::visit(llm::overloaded{
                        [](const LockedByConfiguration &) { return std::string(lockedText); },
                        [](const LockedByUnwritableFile &l) { return l.why; },
                    },
                    lock);
}

std::string unwritableSentence(std::string_view reason) {
  std::string out(cannotWriteText);
  out += reason;
  out += cannotSaveText;
  return out;
}

std::string lockSentence(const ConfigurationLock &lock) {
  return unwritableSentence(lockReason(lock));
}

std::string unservableWhy(const std::vector<BackendProblem> &problems) {
  std::string out(emptyText);
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0)
      out += semicolonText;
    out += problems[i].backend.text;
    out += colonText;
    out += problems[i].problem;
  }
  return out;
}

// ---- Standings --------------------------------------------------------------------------

namespace {

bool usable(const Acceptance &acceptance) {
  return std::holds_alternative<Unneeded>(acceptance) ||
         std::holds_alternative<Current>(acceptance);
}

// Whether the configuration cannot take a saved change: its own lock, or a file found
// unwritable (the writability is not looked at when the configuration is locked).
bool cannotSave(const Config &config, const std::optional<Writability> &writability) {
  return config.cfgLocked || (writability && std::holds_alternative<Unwritable>(*writability));
}

// The site's waiting request when it is still waiting at `now`.
const Pending *waitingAt(const PendingMap &pending, const Limits &limits, const Origin &origin,
                         const UtcTime &now) {
  const auto it = pending.find(origin);
  if (it == pending.end() || pendingLapsed(it->second, limits, now))
    return nullptr;
  return &it->second;
}

std::int64_t waitingCount(const PendingMap &pending, const Limits &limits, const UtcTime &now) {
  std::int64_t n = 0;
  for (const auto &[origin, p] : pending)
    if (!pendingLapsed(p, limits, now))
      ++n;
  return n;
}

} // namespace

Standing siteStanding(const Config *config, const std::vector<Change> &overlay,
                      const PendingMap &pending, const Limits &defaults, const Origin &origin,
                      const UtcTime &now) {
  if (!config)
    return StandingUnconfigured{};
  const auto site = siteStateOf(config, overlay, origin);
  if (site && site->ssBlocked)
    return StandingBlocked{};
  if (auto grants = usableGrants(config, overlay, origin); !grants.empty())
    return StandingGranted{std::move(grants)};
  if (config->cfgUnlisted == Unlisted::RefuseUnlisted && !site)
    return StandingBlocked{};
  const Limits limits = effectiveLimits(defaults, config->cfgLimits);
  if (waitingAt(pending, limits, origin, now))
    return StandingPending{};
  if (waitingCount(pending, limits, now) >= limits.maxPending)
    return StandingBusy{};
  return StandingUnknown{};
}

Standing siteStanding(const State &state, const Origin &origin, const UtcTime &now) {
  return siteStanding(state.stConfig.get(), state.stOverlay, state.stPending, state.stDefaults,
                      origin, now);
}

namespace {

bool grantedIn(const Config &config, const std::optional<SiteState> &site,
               const std::vector<llm::Power> &powers, const BackendLabel &backend) {
  if (!site || site->ssBlocked)
    return false;
  return std::ranges::any_of(site->ssGrants, [&](const LastingGrant &pair) {
    const Grant &grant = pair.first;
    return grant.grantBackend == backend &&
           usable(grantAcceptance(config.cfgBackends, config.cfgScopes, grant)) &&
           grantCovers(config.cfgBackends, grant, powers);
  });
}

} // namespace

bool alreadyGranted(const Config *config, const std::vector<Change> &overlay, const Origin &origin,
                    const std::vector<llm::Power> &powers, const BackendLabel &backend) {
  if (!config)
    return false;
  return grantedIn(*config, siteStateOf(config, overlay, origin), powers, backend);
}

std::vector<std::pair<BackendLabel, llm::bridge::BackendStanding>>
backendStatuses(const State &state, const Origin &origin, const std::vector<llm::Power> &powers,
                const UtcTime &now) {
  using llm::bridge::BackendStanding;
  std::vector<std::pair<BackendLabel, BackendStanding>> out;
  if (!state.stConfig)
    return out;
  const Config &config = *state.stConfig;
  const bool blocked = std::holds_alternative<StandingBlocked>(siteStanding(state, origin, now));
  const auto site = siteStateOf(&config, state.stOverlay, origin);
  const std::vector<BackendLabel> usableNames = usableGrants(state, origin);
  const Pending *waiting = waitingAt(state.stPending, stateLimits(state), origin, now);
  const bool locked = cannotSave(config, state.stWritability);

  for (const BackendSpec &spec : config.cfgBackends) {
    const BackendLabel &name = spec.specLabel;
    BackendStanding standing = BackendStanding::BackendUnasked;
    if (blocked)
      standing = BackendStanding::BackendDenied;
    else if (grantedIn(config, site, powers, name))
      standing = BackendStanding::BackendAllowed;
    else if (locked && !planGrant(config.cfgBackends, config.cfgScopes, name, powers, std::nullopt))
      standing = BackendStanding::BackendLocked;
    else if (waiting &&
             std::ranges::find(waiting->pendingBackends, name) != waiting->pendingBackends.end())
      standing = BackendStanding::BackendWaiting;
    else if (std::ranges::find(usableNames, name) != usableNames.end())
      standing = BackendStanding::BackendNeedsMore;
    out.emplace_back(name, standing);
  }
  return out;
}

// ---- Authorization ----------------------------------------------------------------------

namespace {

// The refusal; or nothing, and the admission made in `out`, where the caller keeps it.
std::optional<Refusal> admitInto(Authorization &out, const Config *config,
                                 const std::vector<Change> &overlay, const Origin &origin,
                                 const BackendLabel &backend) {
  if (!config)
    return Refusal::NotConfigured;
  const SiteGrant site = siteGrantOf(config, overlay, origin, backend);
  if (!site.known)
    return Refusal::UnknownSite;
  if (site.blocked)
    return Refusal::Blocked;
  if (!site.grant)
    return Refusal::NotGranted;
  auto served = servedGrant(config->cfgBackends, config->cfgScopes, *site.grant);
  if (!served)
    return Refusal::NeedsAcceptance;
  out.emplace<Admission>(*site.grant, std::move(*served));
  return std::nullopt;
}

void authorizeInto(Authorization &out, const Config *config, const std::vector<Change> &overlay,
                   const Origin &origin, const BackendLabel &backend) {
  if (const auto refusal = admitInto(out, config, overlay, origin, backend))
    out = *refusal;
}

} // namespace

Authorization authorize(const Config *config, const std::vector<Change> &overlay,
                        const Origin &origin, const BackendLabel &backend) {
  Authorization out = Refusal::NotConfigured;
  authorizeInto(out, config, overlay, origin, backend);
  return out;
}

Authorization authorize(const State &state, const Origin &origin, const BackendLabel &backend) {
  return authorize(state.stConfig.get(), state.stOverlay, origin, backend);
}

Authorization admissionOf(const State &state, std::span<const Event> events) {
  for (const Event &e : events)
    if (const auto *admitted = std::get_if<RequestAdmitted>(&e))
      return authorize(state, admitted->origin, admitted->backend);
  for (const Event &e : events)
    if (const auto *refused = std::get_if<RequestRefused>(&e))
      return refused->reason;
  return Refusal::NotConfigured;
}

// ---- Judging ----------------------------------------------------------------------------

Ruling judgeFindings(const Config &config, const ScopeName &scope,
                     const std::optional<std::string> &policy, const Findings &findings) {
  const auto rules = resolvePolicy(config, scope, policy);
  if (!rules)
    return Ruling::Unscreened;
  if (findings.foundFailed.empty())
    return rulingOf(*rules, findings);
  Findings counted{findings.foundScores, {}};
  for (const Failure &failure : findings.foundFailed) {
    const auto it = config.cfgScreeners.find(failure.first);
    const bool passes = it != config.cfgScreeners.end() &&
                        std::holds_alternative<ModelSpec>(it->second) &&
                        std::get<ModelSpec>(it->second).specOnError == OnError::PassOnError;
    if (!passes)
      counted.foundFailed.push_back(failure);
  }
  return rulingOf(*rules, counted);
}

Ruling judgeScreening(const State &state, const Screening &screening) {
  if (!state.stConfig)
    return Ruling::Unscreened;
  return judgeFindings(*state.stConfig, screening.screeningScope, screening.screeningPolicy,
                       screening.screeningFindings);
}

// ---- Backends to add --------------------------------------------------------------------

bool sameLabel(const BackendSpec &a, const BackendSpec &b) { return a.specLabel == b.specLabel; }

bool describedOtherwise(const BackendSpec &a, const BackendSpec &b) {
  return sameLabel(a, b) && !(a.specKind == b.specKind);
}

namespace {

std::string backendSentence(const BackendLabel &label, std::string_view ending) {
  std::string out(theBackendText);
  out += label.text;
  out += ending;
  return out;
}

} // namespace

std::vector<std::string> alreadyThereProblems(const std::vector<BackendSpec> &configured,
                                              const std::vector<BackendSpec> &toAdd) {
  std::vector<std::string> out;
  for (const BackendSpec &b : toAdd) {
    const auto first =
        std::ranges::find_if(configured, [&](const BackendSpec &c) { return sameLabel(c, b); });
    if (first != configured.end() && describedOtherwise(*first, b))
      out.push_back(backendSentence(b.specLabel, thereAlreadyText));
  }
  return out;
}

std::vector<std::string> givenTwiceProblems(const std::vector<BackendSpec> &toAdd) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < toAdd.size(); ++i)
    for (std::size_t j = i + 1; j < toAdd.size(); ++j)
      if (describedOtherwise(toAdd[i], toAdd[j])) {
        out.push_back(backendSentence(toAdd[i].specLabel, givenTwiceText));
        break;
      }
  return out;
}

std::vector<std::string> backendProblems(const std::vector<BackendSpec> &configured,
                                         const std::vector<BackendSpec> &toAdd) {
  std::vector<std::string> out = alreadyThereProblems(configured, toAdd);
  for (std::string &p : givenTwiceProblems(toAdd))
    out.push_back(std::move(p));
  return out;
}

std::vector<BackendSpec> newBackends(const std::vector<BackendSpec> &configured,
                                     const std::vector<BackendSpec> &toAdd) {
  std::vector<BackendSpec> out;
  for (const BackendSpec &b : toAdd)
    if (std::ranges::none_of(configured, [&](const BackendSpec &c) { return sameLabel(c, b); }))
      out.push_back(b);
  return out;
}

std::vector<BackendSpec> backendsToAdd(const std::vector<BackendSpec> &configured,
                                       const std::vector<BackendSpec> &toAdd) {
  std::vector<BackendSpec> out;
  for (BackendSpec &b : newBackends(configured, toAdd))
    if (std::ranges::none_of(out, [&](const BackendSpec &kept) { return sameLabel(kept, b); }))
      out.push_back(std::move(b));
  return out;
}

// ---- The step ---------------------------------------------------------------------------

namespace {

using Events = std::vector<Event>;

// One event, made in its place: a list of one from braces would copy it.
template <class E, class... A> Events only(A &&...args) {
  Events out;
  out.reserve(1);
  out.emplace_back(std::in_place_type<E>, std::forward<A>(args)...);
  return out;
}

// The event when folding it in changes the state; else nothing.
Events ifItChanges(Event event, const State &state) {
  if (evolve(state, event) == state)
    return {};
  return {std::move(event)};
}

Events loadConfig(const cmd::LoadConfig &c, const State &state) {
  return std::visit(
      llm::overloaded{
          [&](const NoFile &) {
            return ifItChanges(ConfigLoaded{c.at, BuiltIn{}, builtInConfig()}, state);
          },
          [&](const Contents &contents) {
            auto decoded = decodeConfig(contents.bytes);
            if (!decoded)
              return Events{ConfigRejected{c.at, c.source, decoded.error()}};
            return ifItChanges(ConfigLoaded{c.at, c.source, std::move(*decoded)}, state);
          },
          [&](const Unreadable &u) {
            return Events{ConfigRejected{c.at, c.source, u.why}};
          },
      },
      c.input);
}

Events wrote(const cmd::Wrote &c) {
  if (!c.result)
    return {ConfigWriteFailed{c.at, c.path, c.result.error()}};
  return {ConfigWritten{c.at, c.path}};
}

Events authorizeStep(const cmd::Authorize &c, const State &state) {
  Authorization own = Refusal::NotConfigured;
  Authorization &authorization = c.seen ? *c.seen : own;
  authorizeInto(authorization, state.stConfig.get(), state.stOverlay, c.origin, c.backend);
  if (const auto *refusal = std::get_if<Refusal>(&authorization))
    return only<RequestRefused>(c.at, c.origin, c.backend, *refusal);
  const Admission &a = std::get<Admission>(authorization);
  const llm::Profile &p = a.served.servedProfile;
  return only<RequestAdmitted>(c.at, c.origin, c.backend, a.grant.grantScope,
                               llm::ProfileRef{p.profileId, p.profileVersion, p.profilePower});
}

// A refusal of a saved change when a lock stands.
std::optional<Event> lockRefusal(const UtcTime &at, const Origin &origin, const State &state) {
  if (const auto lock = configurationLock(state))
    return AccessRefused{at, origin, lockSentence(*lock)};
  return std::nullopt;
}

Events allow(const cmd::Allow &c, const State &state) {
  if (!state.stConfig)
    return {AccessRefused{c.at, c.origin, std::string(noConfigurationText)}};
  const Config &config = *state.stConfig;
  if (auto problem = checkGrant(config.cfgBackends, config.cfgPolicies, config.cfgScopes, c.grant))
    return {AccessRefused{c.at, c.origin, std::move(*problem)}};
  if (auto problem =
          acceptanceProblem(grantAcceptance(config.cfgBackends, config.cfgScopes, c.grant)))
    return {AccessRefused{c.at, c.origin, std::move(*problem)}};
  if (c.lasting == Lasting::Persisted)
    if (auto refused = lockRefusal(c.at, c.origin, state))
      return {std::move(*refused)};
  return {AccessGranted{c.at, c.origin, c.grant, c.lasting}};
}

Events revoke(const cmd::Revoke &c, const State &state) {
  if (!isKnownSite(state, c.origin) && !state.stPending.contains(c.origin))
    return {};
  if (c.lasting == Lasting::Persisted)
    if (auto refused = lockRefusal(c.at, c.origin, state))
      return {std::move(*refused)};
  return {AccessRevoked{c.at, c.origin, c.lasting}};
}

Events blockSite(const cmd::BlockSite &c, const State &state) {
  if (!state.stConfig)
    return {AccessRefused{c.at, c.origin, std::string(noConfigurationText)}};
  if (c.lasting == Lasting::Persisted)
    if (auto refused = lockRefusal(c.at, c.origin, state))
      return {std::move(*refused)};
  return {AccessBlocked{c.at, c.origin, c.lasting}};
}

// One `AccessLapsed` per waiting site whose time has run out at `at`, in origin order.
Events lapses(const UtcTime &at, const State &state) {
  const Limits limits = stateLimits(state);
  Events out;
  for (const auto &[origin, pending] : state.stPending)
    if (pendingLapsed(pending, limits, at))
      out.push_back(AccessLapsed{at, origin});
  return out;
}

// The request decided on a state in which nothing waits past its deadline.
Events requestAccessOn(const cmd::RequestAccess &c, const State &state) {
  if (!state.stConfig)
    return {};
  const Config &config = *state.stConfig;
  if (config.cfgUnlisted == Unlisted::RefuseUnlisted && !isKnownSite(state, c.origin))
    return {};
  const std::vector<BackendLabel> offered = offeredBackends(state, c.backends);
  if (offered.empty())
    return {AttemptRefused{c.at, AskedForNothing{c.origin}}};
  std::vector<BackendLabel> wanted;
  for (const BackendLabel &b : offered)
    if (!alreadyGranted(&config, state.stOverlay, c.origin, c.powers, b))
      wanted.push_back(b);
  if (wanted.empty())
    return {};

  const Standing standing = siteStanding(state, c.origin, c.at);
  if (std::holds_alternative<StandingGranted>(standing)) {
    if (waitingAt(state.stPending, stateLimits(state), c.origin, c.at) ||
        waitingCount(state.stPending, stateLimits(state), c.at) >= stateLimits(state).maxPending)
      return {};
  } else if (!std::holds_alternative<StandingUnknown>(standing)) {
    return {};
  }

  std::vector<BackendProblem> problems;
  if (configurationLock(state))
    for (const BackendLabel &b : wanted)
      if (auto plan = planGrant(config.cfgBackends, config.cfgScopes, b, c.powers, std::nullopt);
          !plan)
        problems.push_back(BackendProblem{b, plan.error()});
  if (problems.size() == wanted.size())
    return {AccessUnservable{c.at, c.origin, wanted, c.powers, unservableWhy(problems)}};
  return {AccessRequested{c.at, c.origin, std::move(wanted), c.powers}};
}

// Waiting requests past their deadline lapse first, so that an abandoned request neither
// keeps its own site waiting for ever nor fills the room to wait for every other site.
Events requestAccess(const cmd::RequestAccess &c, const State &state) {
  Events out = lapses(c.at, state);
  if (out.empty())
    return requestAccessOn(c, state);
  const State lapsed = replay(out, state);
  for (Event &e : requestAccessOn(c, lapsed))
    out.push_back(std::move(e));
  return out;
}

Events answer(const cmd::Answer &c, const State &state) {
  const auto it = state.stAsking.find(c.ref);
  if (it == state.stAsking.end())
    return {};
  const Asking &asking = it->second;
  AskAnswer recorded = c.answer;
  if (recorded != AskAnswer::AskLapsed && askingLapsed(asking, stateLimits(state), c.at))
    recorded = AskAnswer::AskLapsed;
  return {AskAnswered{c.at, asking.askingOrigin, c.ref, recorded}};
}

Events setScope(const cmd::SetScope &c, const State &state) {
  if (!state.stConfig)
    return {ScopeRefused{c.at, std::string(noConfigurationText)}};
  const Config &config = *state.stConfig;
  const auto current = config.cfgScopes.find(c.name);
  const bool present = current != config.cfgScopes.end();
  if (!c.scope ? !present : (present && current->second == *c.scope))
    return {};
  if (const auto lock = configurationLock(state))
    return {ScopeRefused{c.at, lockSentence(*lock)}};
  if (auto problem = checkConfig(withScope(c.name, c.scope, config)))
    return {ScopeRefused{c.at, std::move(*problem)}};
  if (c.scope)
    return {ScopeSet{c.at, c.name, *c.scope}};
  return {ScopeRemoved{c.at, c.name}};
}

Events addBackends(const cmd::AddBackends &c, const State &state) {
  if (!state.stConfig)
    return {BackendsRefused{c.at, std::string(noConfigurationText)}};
  const Config &config = *state.stConfig;
  // Only the first problem counts: every "there already" one comes before any "given twice".
  if (auto there = alreadyThereProblems(config.cfgBackends, c.backends); !there.empty())
    return {BackendsRefused{c.at, std::move(there.front())}};
  if (auto twice = givenTwiceProblems(c.backends); !twice.empty())
    return {BackendsRefused{c.at, std::move(twice.front())}};
  std::vector<BackendSpec> adding = backendsToAdd(config.cfgBackends, c.backends);
  if (adding.empty())
    return {};
  if (const auto lock = configurationLock(state))
    return {BackendsRefused{c.at, lockSentence(*lock)}};
  if (auto problem = checkConfig(withBackendsAdded(adding, config)))
    return {BackendsRefused{c.at, std::move(*problem)}};
  return {BackendsAdded{c.at, std::move(adding)}};
}

} // namespace

std::vector<Event> decide(const Command &command, const State &state) {
  return std::visit(llm::overloaded{
                        [&](const cmd::LoadConfig &c) { return loadConfig(c, state); },
                        [&](const cmd::Probe &c) {
                          return ifItChanges(ConfigProbed{c.at, c.path, c.writability}, state);
                        },
                        [&](const cmd::Wrote &c) { return wrote(c); },
                        [&](const cmd::Authorize &c) { return authorizeStep(c, state); },
                        [&](const cmd::Finish &c) {
                          return only<RequestFinished>(c.at, c.origin, c.backend, c.outcome,
                                                       c.asked, c.answered, c.millis);
                        },
                        [&](const cmd::Allow &c) { return allow(c, state); },
                        [&](const cmd::Revoke &c) { return revoke(c, state); },
                        [&](const cmd::BlockSite &c) { return blockSite(c, state); },
                        [&](const cmd::RequestAccess &c) { return requestAccess(c, state); },
                        [&](const cmd::Refuse &c) {
                          return Events{AttemptRefused{c.at, c.attempt}};
                        },
                        [&](const cmd::Start &c) {
                          return Events{GatewayStarted{c.at, c.build}};
                        },
                        [&](const cmd::Judge &c) {
                          return only<RequestJudged>(c.at, c.origin, c.backend,
                                                     judgeScreening(state, c.screening),
                                                     c.screening);
                        },
                        [&](const cmd::Answer &c) { return answer(c, state); },
                        [&](const cmd::SetScope &c) { return setScope(c, state); },
                        [&](const cmd::AddBackends &c) { return addBackends(c, state); },
                        [&](const cmd::Lapse &c) { return lapses(c.at, state); },
                    },
                    command);
}

} // namespace gateway
