/*
 * Replays lists of events into a State and checks what each one changes, then checks the questions
 * that are asked of a State. The first tests follow the fold, in which evolve applies one event
 * and replay a whole list. The later ones look at what is to be saved, the sites that result from
 * configuration plus overlay, limits and deadlines, equality, and the text forms. Times are
 * written into the events and passed as arguments, so no test waits or reads a clock. The
 * fixture's configuration is the usual starting point, and several expectations name its sites and
 * backends.
 */
#include "Gateway/Decider/State.hpp"

#include "../Event/Samples.hpp"
#include "Fixture.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

using namespace fixture;

// Several limits differ from defaultLimits, so a comparison shows whether the build's own limits
// were taken over at the start.
const Build build{"9.9", Limits{defaultLimits.askTtl, Duration::fromSeconds(60), 2, 1, 1,
                                defaultLimits.screenTimeout, defaultLimits.discoveryTimeout, 1}};

// Replays from the empty state unless a starting state is given. The events apply in list order,
// which many of the cases rely on.
State fold(const std::vector<Event> &events, State from = State{}) {
  return replay(events, std::move(from));
}

// ---- The fold ---------------------------------------------------------------------------

TEST(DeciderFold, EmptyAndReplay) {
  EXPECT_EQ(stateFromEvents({}), emptyState());
  EXPECT_EQ(emptyState().stDefaults, defaultLimits);
  EXPECT_FALSE(emptyState().stConfig);
  const State s = loaded();
  EXPECT_EQ(replay({}, s), s);
}

TEST(DeciderFold, LoadEmptiesTheOverlayOnly) {
  // Used twice below. The grant for siteB drops the first request, so it is made again after the
  // grants in order to have one waiting when the second load arrives.
  const Event requested = AccessRequested{at(9), siteB, labels({"ollama"}), {}};
  const Event asked =
      RequestJudged{at(9), siteB, label("ollama"), Ruling::Asked, screening("r1", "watched")};
  const State s = fold({ConfigLoaded{at(9), BuiltIn{}, config()}, requested, asked,
                        AccessGranted{at(9), siteB, grant("ollama"), Lasting::ThisRun},
                        AccessGranted{at(9), siteC, grant("ollama"), Lasting::ThisRun}, requested,
                        ConfigLoaded{at(10), BuiltIn{}, config()}});
  // The two grants of this run are gone after the reload, while the waiting request and the open
  // question survive it.
  EXPECT_TRUE(s.stOverlay.empty());
  EXPECT_EQ(s.stPending.size(), 1u);
  EXPECT_EQ(s.stAsking.size(), 1u);
  EXPECT_EQ(s.stConfig, s.stWritten); // one shared value
}

TEST(DeciderFold, ThisRunAndSavedChanges) {
  // The site is blocked and then granted, both for this run only, so that the overlay gets two
  // entries for one origin.
  State s = fold({ConfigLoaded{at(9), BuiltIn{}, config()},
                  AccessRequested{at(9), siteB, labels({"ollama"}), {}},
                  AccessBlocked{at(9), siteB, Lasting::ThisRun},
                  AccessGranted{at(9), siteB, grant("remote"), Lasting::ThisRun}});
  // The overlay is a log of changes: the grant is added after the block and does not replace it.
  // What the two add up to is worked out later by siteStates. Either decision settles the waiting
  // request.
  EXPECT_EQ(s.stOverlay, (std::vector<Change>{Blocking{siteB}, Granted{siteB, grant("remote")}}));
  EXPECT_TRUE(s.stPending.empty());

  // The saved grant goes into the configuration and removes both overlay entries of siteB, since
  // they would otherwise still override it. The removal of siteC, another origin, stays.
  s = fold({AccessRevoked{at(9), siteC, Lasting::ThisRun},
            AccessGranted{at(9), siteB, grant("ollama"), Lasting::Persisted}},
           s);
  EXPECT_EQ(s.stOverlay, (std::vector<Change>{Removed{siteC}}));
  // siteB was not in the configuration, so it is appended as a new site. It carries only the saved
  // grant; "remote" was for this run and is not written into it.
  EXPECT_EQ(s.stConfig->cfgSites.back(), (Site{siteB, {grant("ollama")}, false, std::nullopt}));
  // The change made a new configuration value while stWritten still holds the one that was loaded.
  EXPECT_TRUE(hasUnsavedChanges(s));

  // Saved changes with nothing loaded still drop the site's changes and its waiting request.
  const State none = fold({AccessRequested{at(9), siteB, {}, {}},
                           AccessGranted{at(9), siteB, grant("ollama"), Lasting::ThisRun},
                           AccessRevoked{at(9), siteB, Lasting::Persisted},
                           ScopeSet{at(9), ScopeName{"x"}, Scope{}}, BackendsAdded{at(9), {}}});
  // Saved changes do not bring a configuration into being: with none loaded, the revocation, the
  // scope and the added backends leave stConfig null.
  EXPECT_FALSE(none.stConfig);
  EXPECT_TRUE(none.stOverlay.empty());
  EXPECT_TRUE(none.stPending.empty());
}

TEST(DeciderFold, WaitingRequestsAndQuestions) {
  // A site has at most one waiting request. The second replaces the time and the backends of the
  // first, so "a" is gone rather than merged with "b". A lapse for a site with nothing waiting
  // changes nothing.
  State s = fold({AccessRequested{at(9), siteB, labels({"a"}), {readAnywhere}},
                  AccessRequested{at(10), siteB, labels({"b"}), {}}});
  EXPECT_EQ(s.stPending, (PendingMap{{siteB, Pending{at(10), labels({"b"})}}}));
  EXPECT_EQ(evolve(s, AccessLapsed{at(11), siteC}), s);
  EXPECT_TRUE(evolve(s, AccessLapsed{at(11), siteB}).stPending.empty());

  // Only the ruling Asked opens a question; a warned request leaves none.
  s = fold({RequestJudged{at(9), siteA, label("ollama"), Ruling::Warned, screening("r", "x")}});
  EXPECT_TRUE(s.stAsking.empty());
  // Both judgements use the ref "r", which is the key of the map, so the later one takes the place
  // of the earlier in full: time, origin, backend and findings.
  s = fold({RequestJudged{at(9), siteA, label("ollama"), Ruling::Asked, screening("r", "x")},
            RequestJudged{at(10), siteB, label("remote"), Ruling::Asked,
                          screening("r", "x", scored("words", "bad", 0.9))}});
  // The size is asserted before at() is called, which would throw if the key were missing.
  ASSERT_EQ(s.stAsking.size(), 1u);
  EXPECT_EQ(s.stAsking.at(Ref{"r"}), (Asking{at(10),
                                             siteB,
                                             label("remote"),
                                             {Turn{Speaker::UserSpeaker, "hello"}},
                                             scored("words", "bad", 0.9)}));
  // An answer to an unknown ref leaves the state as it was, and the open question "r" stays open.
  EXPECT_EQ(evolve(s, AskAnswered{at(11), siteA, Ref{"other"}, AskAnswer::AskDenied}), s);
  // The answer's origin is not compared with the question's.
  EXPECT_TRUE(
      evolve(s, AskAnswered{at(11), siteA, Ref{"r"}, AskAnswer::AskAllowed}).stAsking.empty());
}

TEST(DeciderFold, WritesAndProbes) {
  // The saved grant makes the configuration differ from the written one. The failed write keeps
  // that difference and records the reason, so the change is not lost.
  State s = fold({ConfigLoaded{at(9), FromFile{"/c.json"}, config()},
                  AccessGranted{at(9), siteB, grant("ollama"), Lasting::Persisted},
                  ConfigWriteFailed{at(9), "/c.json", "the file is read-only"}});
  EXPECT_EQ(s.stWritability, Writability{Unwritable{"the file is read-only"}});
  EXPECT_TRUE(hasUnsavedChanges(s));
  // A successful write settles what is saved but does not touch the writability. Only the probe
  // that follows sets it back to writable.
  s = evolve(s, ConfigWritten{at(10), "/c.json"});
  EXPECT_FALSE(hasUnsavedChanges(s));
  EXPECT_EQ(s.stWritability, Writability{Unwritable{"the file is read-only"}});
  EXPECT_EQ(evolve(s, ConfigProbed{at(11), "/c.json", Writable{}}).stWritability,
            Writability{Writable{}});
}

TEST(DeciderFold, StartEndsTheRun) {
  // Each kind of state that belongs to a run is filled first: a grant in the overlay, a waiting
  // request and an open question. Then the next start arrives.
  State s = fold({ConfigLoaded{at(9), BuiltIn{}, config()},
                  AccessGranted{at(9), siteB, grant("ollama"), Lasting::ThisRun},
                  AccessRequested{at(9), siteC, {}, {}},
                  RequestJudged{at(9), siteA, label("ollama"), Ruling::Asked, screening("r", "x")},
                  GatewayStarted{at(10), std::nullopt}});
  EXPECT_TRUE(s.stPending.empty());
  EXPECT_TRUE(s.stAsking.empty());
  EXPECT_EQ(s.stDefaults, defaultLimits);
  // The start does not drop the loaded configuration, and a start without a build falls back to
  // defaultLimits.
  ASSERT_TRUE(s.stConfig);
  // A grant for the last run only does not outlive it, even when the new run's
  // configuration is rejected and nothing is loaded.
  EXPECT_TRUE(s.stOverlay.empty());
  s = evolve(std::move(s), ConfigRejected{at(10), FromFile{"/c.json"}, "broken"});
  EXPECT_FALSE(siteStates(s).contains(siteB));

  // A start that carries a build takes its limits as the new defaults.
  EXPECT_EQ(evolve(s, GatewayStarted{at(11), build}).stDefaults, build.buildDefaults);
}

TEST(DeciderFold, EventsThatChangeNothing) {
  const State s = loaded();
  const std::vector<Event> inert = {
      ConfigRejected{at(9), BuiltIn{}, "x"},
      RequestAdmitted{at(9), siteA, label("ollama"), ScopeName{"strict"}, {}},
      RequestRefused{at(9), siteA, label("x"), Refusal::Blocked},
      RequestFinished{at(9), siteA, label("ollama"), Answered{}, 1, 2, 3},
      AccessRefused{at(9), siteA, "no"},
      AccessUnservable{at(9), siteA, {}, {}, "no"},
      BackendsRefused{at(9), "no"},
      ScopeRefused{at(9), "no"},
      AttemptRefused{at(9), NoOrigin{}},
      Summarized{at(9), at(10), EventClass::Usage, 4}};
  for (const Event &e : inert) {
    // Both sides are checked for each event: the fold really leaves the state alone, and
    // foldLeavesState says so.
    EXPECT_EQ(evolve(s, e), s) << eventText(e);
    EXPECT_TRUE(foldLeavesState(e)) << eventText(e);
  }
  // For a judged request the answer depends on the ruling: Allowed leaves the state, whereas Asked
  // adds a question and so may not be listed here.
  EXPECT_TRUE(foldLeavesState(
      RequestJudged{at(9), siteA, label("ollama"), Ruling::Allowed, screening("r1", "strict")}));
}

// A question's events may be worked out ahead of their turn only because their fold changes
// nothing: every event said to leave the state leaves each of these states as it was.
TEST(DeciderFold, WhatIsSaidToLeaveTheStateLeavesIt) {
  // The waiting request, the open question, the overlay entry and the known writability give an
  // event something to disturb. Against an empty state a wrong claim could go unnoticed, for
  // instance by clearing what is already empty.
  const State busy =
      fold({AccessRequested{at(9), siteB, labels({"ollama"}), {}},
            RequestJudged{at(9), siteB, label("ollama"), Ruling::Asked, screening("r1", "strict")},
            AccessGranted{at(9), siteC, grant("ollama"), Lasting::ThisRun},
            ConfigProbed{at(9), "/c", Unwritable{"read-only"}}},
           loaded());
  // Counts the events that were really compared. Without it the test would pass if foldLeavesState
  // were false for every sample.
  int leaving = 0;
  for (const State &start : {emptyState(), loaded(), busy})
    for (const Event &e : samples::allEvents())
      if (foldLeavesState(e)) {
        ++leaving;
        EXPECT_EQ(evolve(start, e), start) << eventText(e);
      }
  EXPECT_GT(leaving, 0);
}

TEST(DeciderFold, AuthorizationOutcome) {
  const std::vector<Event> events = {
      AccessLapsed{at(9), siteA}, RequestRefused{at(9), siteA, label("x"), Refusal::Blocked},
      RequestAdmitted{at(9), siteA, label("ollama"), ScopeName{"strict"}, {}}};
  // The first event that settles the matter decides. The lapse says nothing about it and is passed
  // over, and the refusal wins over the admission after it.
  EXPECT_EQ(authorizationOutcome(events), (std::variant<Refusal, ScopeName>(Refusal::Blocked)));
  // Without the first two events only the admission is left, and its scope is the outcome.
  EXPECT_EQ(authorizationOutcome(std::span(events).subspan(2)),
            (std::variant<Refusal, ScopeName>(ScopeName{"strict"})));
  // With no deciding event the outcome is a refusal, not an admission.
  EXPECT_EQ(authorizationOutcome({}), (std::variant<Refusal, ScopeName>(Refusal::NotConfigured)));
}

// ---- The configuration to save ----------------------------------------------------------

TEST(DeciderSave, WhatToWrite) {
  EXPECT_FALSE(hasUnsavedChanges(emptyState()));
  // With no configuration on either side there is no difference and nothing to write.
  EXPECT_FALSE(configToWrite(emptyState()));
  State s = loaded();
  EXPECT_FALSE(configToWrite(s));
  // A grant for this run lives in the overlay and leaves the configuration untouched, so it does
  // not cause a write.
  EXPECT_FALSE(
      configToWrite(evolve(s, AccessGranted{at(9), siteB, grant("ollama"), Lasting::ThisRun})));

  s = evolve(s, AccessGranted{at(9), siteB, grant("ollama"), Lasting::Persisted});
  ASSERT_TRUE(configToWrite(s));
  EXPECT_EQ(*configToWrite(s), *s.stConfig);
  // Only a file known to be unwritable prevents the write. Before any probe, as in the check
  // above, and after a good one, the configuration is offered.
  EXPECT_TRUE(configToWrite(evolve(s, ConfigProbed{at(9), "/c", Writable{}})));
  EXPECT_FALSE(configToWrite(evolve(s, ConfigProbed{at(9), "/c", Unwritable{"no"}})));
  State locked = s;
  Config c = *s.stConfig;
  // The shared configuration is const, so the lock is set on a copy. A locked configuration is not
  // offered for writing, yet it still counts as having unsaved changes: the two questions have
  // separate answers.
  c.cfgLocked = true;
  locked.stConfig = share(c);
  EXPECT_FALSE(configToWrite(locked));
  EXPECT_TRUE(hasUnsavedChanges(locked));
  // Nothing written yet counts as different.
  State unwritten = s;
  unwritten.stWritten = nullptr;
  EXPECT_TRUE(configToWrite(unwritten));
}

TEST(DeciderSave, OfferedBackends) {
  const State s = loaded();
  // The result keeps the order of the request and not of the configuration. The second "remote" is
  // dropped, "nope" is unknown, and "Ollama" fails because labels are compared with their case.
  EXPECT_EQ(offeredBackends(s, labels({"remote", "nope", "ollama", "remote", "Ollama"})),
            labels({"remote", "ollama"}));
  EXPECT_TRUE(offeredBackends(emptyState(), labels({"ollama"})).empty());
}

// ---- Site states ------------------------------------------------------------------------

// What the site's state tells of each backend, asked without making that state, is what the
// state made in full tells.
void expectSameGrants(const Config *c, const std::vector<Change> &overlay, const Origin &site,
                      const std::string &name) {
  // The state made in full serves as the reference for the two shorter ways, isKnownSite and
  // siteGrantOf.
  const std::optional<SiteState> whole = siteStateOf(c, overlay, site);
  State s;
  s.stConfig = c ? share(*c) : nullptr;
  s.stOverlay = overlay;
  EXPECT_EQ(isKnownSite(s, site), whole.has_value()) << name;
  // "missing" is not in the configuration, so a backend without any grant is compared as well.
  for (const char *backend : {"claude", "ollama", "remote", "missing"}) {
    const SiteGrant one = siteGrantOf(c, overlay, site, label(backend));
    EXPECT_EQ(one.known, whole.has_value()) << name << ", " << backend;
    // For an unknown site there is no state to look into; the expected answer is then not blocked.
    EXPECT_EQ(one.blocked, whole && whole->ssBlocked) << name << ", " << backend;
    // Finds the first grant of the backend in the full state, which is the one siteGrantOf must
    // return.
    const LastingGrant *first = nullptr;
    if (whole)
      for (const LastingGrant &g : whole->ssGrants)
        if (!first && g.first.grantBackend == label(backend))
          first = &g;
    // The two must agree on whether there is a grant before either is dereferenced. A failing
    // ASSERT leaves only this helper, and the caller goes on with its next case.
    ASSERT_EQ(one.grant != nullptr, first != nullptr) << name << ", " << backend;
    if (first) {
      EXPECT_EQ(*one.grant, first->first) << name << ", " << backend;
    }
  }
}

TEST(DeciderSites, OverlayOverTheConfiguration) {
  Config c = config();
  // siteB gets two saved grants, so the cases can show which of them an overlay keeps, replaces or
  // drops.
  c.cfgSites.push_back(Site{siteB, {grant("ollama"), grant("remote")}, false, std::nullopt});
  const auto p = [](Grant g) { return LastingGrant{std::move(g), Lasting::Persisted}; };
  const auto t = [](Grant g) { return LastingGrant{std::move(g), Lasting::ThisRun}; };
  struct Case {
    std::string name;
    std::vector<Change> overlay;
    // nullopt means that the site does not appear among the states at all, which differs from a
    // site with no grants.
    std::optional<SiteState> b;
  };
  const Grant ollamaWatched = grant("ollama", "watched");
  // The overlay is applied in order. A grant goes to the front and replaces an earlier one for the
  // same backend, so this run's grants come first, newest first, then the remaining saved ones. A
  // block or a removal in the overlay drops the earlier grants, saved ones too: "blocked then
  // granted" ends with claude alone.
  const std::vector<Case> cases = {
      {"configured", {}, SiteState{{p(grant("ollama")), p(grant("remote"))}, false}},
      {"granted again replaces",
       {Granted{siteB, ollamaWatched}},
       SiteState{{t(ollamaWatched), p(grant("remote"))}, false}},
      {"two grants, one backend",
       {Granted{siteB, grant("claude")}, Granted{siteB, grant("claude", "reading")}},
       SiteState{{t(grant("claude", "reading")), p(grant("ollama")), p(grant("remote"))}, false}},
      {"most recent first",
       {Granted{siteB, grant("claude")}, Granted{siteB, ollamaWatched}},
       SiteState{{t(ollamaWatched), t(grant("claude")), p(grant("remote"))}, false}},
      {"granted then blocked",
       {Granted{siteB, grant("claude")}, Blocking{siteB}},
       SiteState{{}, true}},
      {"blocked then granted",
       {Blocking{siteB}, Granted{siteB, grant("claude")}},
       SiteState{{t(grant("claude"))}, false}},
      {"removed", {Removed{siteB}}, std::nullopt},
      {"removed then granted",
       {Removed{siteB}, Granted{siteB, grant("claude")}},
       SiteState{{t(grant("claude"))}, false}},
  };
  // Each case goes through three ways to the same answer: the map of all sites, the state of one
  // site, and the grant of one backend.
  for (const Case &k : cases) {
    const SiteStates states = siteStates(&c, k.overlay);
    const auto it = states.find(siteB);
    EXPECT_EQ(it == states.end() ? std::nullopt : std::optional(it->second), k.b) << k.name;
    EXPECT_EQ(siteStateOf(&c, k.overlay, siteB), k.b) << k.name;
    expectSameGrants(&c, k.overlay, siteB, k.name);
  }
}

TEST(DeciderSites, BlockedSitesUnknownSitesAndRepeats) {
  Config c = config();
  // A blocked site granted for this run is unblocked and keeps its other grants.
  c.cfgSites[1].siteGrants = {grant("ollama"), grant("remote")};
  // Here the block comes from the configuration and not from the overlay, and this is why the
  // saved grants come back: claude in front, then ollama and remote.
  const SiteStates states = siteStates(&c, {Granted{blockedSite, grant("claude")}});
  EXPECT_EQ(states.at(blockedSite), (SiteState{{{grant("claude"), Lasting::ThisRun},
                                                {grant("ollama"), Lasting::Persisted},
                                                {grant("remote"), Lasting::Persisted}},
                                               false}));
  // The later of two sites of one origin counts.
  c.cfgSites.push_back(Site{siteA, {grant("remote")}, true, std::nullopt});
  // The later entry replaces the earlier one as a whole. The first entry's grant for ollama is not
  // merged in, and the blocked flag is the later one's.
  EXPECT_EQ(siteStates(&c, {}).at(siteA),
            (SiteState{{{grant("remote"), Lasting::Persisted}}, true}));
  // Without a configuration only the changes make sites.
  EXPECT_TRUE(siteStates(nullptr, {}).empty());
  EXPECT_EQ(siteStates(nullptr, {Granted{siteC, grant("ollama")}, Blocking{siteB}}),
            (SiteStates{{siteB, SiteState{{}, true}},
                        {siteC, SiteState{{{grant("ollama"), Lasting::ThisRun}}, false}}}));
  // Removing a site that was never there leaves no empty entry behind.
  EXPECT_EQ(siteStates(nullptr, {Removed{siteC}}), SiteStates{});

  const std::vector<Change> unblocked = {Granted{blockedSite, grant("claude")}};
  expectSameGrants(&c, unblocked, blockedSite, "blocked, then granted");
  // With a block in the overlay as well, the saved grants are dropped before remote is granted
  // again, unlike in the case above.
  expectSameGrants(&c, {Blocking{blockedSite}, Granted{blockedSite, grant("remote")}}, blockedSite,
                   "blocked twice, then granted");
  expectSameGrants(&c, {}, siteA, "the later of two");
  expectSameGrants(&c, {Removed{siteA}}, siteA, "the later of two, removed");
  expectSameGrants(nullptr, {Granted{siteC, grant("ollama")}, Blocking{siteB}}, siteC,
                   "no configuration");
}

TEST(DeciderSites, KnownSitesAndUsableGrants) {
  // The fixture knows siteA and the blocked site but not siteB. A blocked site is known all the
  // same; it just offers nothing usable.
  State s = loaded();
  EXPECT_TRUE(isKnownSite(s, siteA));
  EXPECT_TRUE(isKnownSite(s, blockedSite));
  EXPECT_FALSE(isKnownSite(s, siteB));
  EXPECT_EQ(usableGrants(s, siteA), labels({"ollama"}));
  EXPECT_TRUE(usableGrants(s, blockedSite).empty());
  EXPECT_TRUE(usableGrants(s, siteB).empty());

  // Unholdable (no such backend, no such scope) and stale grants are left out.
  llm::ProfileRef stale = claudeReading();
  // One version further than the profile the configuration gives, so the acceptance no longer fits
  // and the grant is stale.
  stale.refVersion += 1;
  // Four grants of which only "remote" can be used: one names a missing backend, one has a stale
  // acceptance, and one names a scope that does not exist.
  s.stOverlay = {Granted{siteB, grant("remote")}, Granted{siteB, grant("missing")},
                 Granted{siteB, grant("claude", "reading", stale)},
                 Granted{siteB, grant("ollama", "nowhere")}};
  EXPECT_EQ(usableGrants(s, siteB), labels({"remote"}));
  // The fresh acceptance replaces the stale claude grant, as both are for the same backend, and
  // being the newest it comes first in the result.
  s.stOverlay.push_back(Granted{siteB, grant("claude", "reading", claudeReading())});
  EXPECT_EQ(usableGrants(s, siteB), labels({"claude", "remote"}));

  // A grant of this run with nothing loaded makes the site known but gives nothing usable.
  State none;
  none.stOverlay = {Granted{siteC, grant("ollama")}};
  EXPECT_TRUE(isKnownSite(none, siteC));
  EXPECT_TRUE(usableGrants(none, siteC).empty());
}

// ---- Limits, locks, deadlines -----------------------------------------------------------

TEST(DeciderLimits, LimitsAndLocks) {
  State s;
  // Far above the allowed maximum. The stored default stays as it is; stateLimits brings it down
  // to 100 when it is read.
  s.stDefaults.maxPending = 1000;
  EXPECT_EQ(stateLimits(s).maxPending, 100); // clamped
  EXPECT_EQ(stateLimits(emptyState()), defaultLimits);
  Config c = config();
  // A limit set in the configuration goes before the state's default.
  c.cfgLimits.setPending = Duration::fromSeconds(30);
  EXPECT_EQ(stateLimits(loaded(c)).pendingTtl, Duration::fromSeconds(30));

  EXPECT_EQ(configurationLock(emptyState()), std::nullopt);
  // A file that cannot be written locks the configuration even when none is loaded, and the reason
  // is passed on. An unknown writability, as in the empty state above, does not lock.
  s.stWritability = Unwritable{"the file is read-only"};
  EXPECT_EQ(configurationLock(s),
            std::optional<ConfigurationLock>(LockedByUnwritableFile{"the file is read-only"}));
  State l = loaded();
  l.stWritability = Writable{};
  EXPECT_EQ(configurationLock(l), std::nullopt);
  c.cfgLocked = true;
  l = loaded(c);
  // Both reasons hold at once, and the configuration's own lock is the one reported.
  l.stWritability = Unwritable{"x"};
  EXPECT_EQ(configurationLock(l), std::optional<ConfigurationLock>(LockedByConfiguration{}));
}

TEST(DeciderLimits, TimeAfterCountsDays) {
  // 23:59:00 plus 120 seconds is 00:01:00 on the next day, so the carry goes into the date.
  EXPECT_EQ(timeAfter(at(23, 59), Duration::fromSeconds(120)), utcTime(2026, 3, 2, 0, 1, 0));
  // A negative duration borrows from the seconds, the minute and the hour: one picosecond before
  // 09:00:00.
  EXPECT_EQ(timeAfter(at(9), Duration::fromPicoseconds(-1)), at(8, 59, 59, 999'999'999'999));
  EXPECT_EQ(timeAfter(at(9), Duration::fromSeconds(86'400 * 3)), utcTime(2026, 3, 4, 9, 0, 0));
}

TEST(DeciderLimits, LiveQuestionsAndLapses) {
  State s = loaded();
  // One question is asked early in the day and one a minute before midnight, so that the second
  // one's deadline falls on the next date.
  s = replay(std::vector<Event>{RequestJudged{at(9), siteA, label("ollama"), Ruling::Asked,
                                              screening("early", "watched")},
                                RequestJudged{at(23, 59), siteA, label("ollama"), Ruling::Asked,
                                              screening("late", "watched")},
                                AccessRequested{at(9), siteB, labels({"ollama"}), {}}},
             s);
  // Live strictly before the deadline (askTtl 120 s), to the last picosecond.
  EXPECT_EQ(liveQuestions(seconds(at(9), 119, 999'999'999'999), s).size(), 2u);
  // At exactly 09:02:00 the early question is over. The one left is "late", which counts although
  // by this clock it has not been asked yet.
  EXPECT_EQ(liveQuestions(seconds(at(9), 120), s).size(), 1u);
  // Asked at 23:59:00 with 120 seconds to answer, "late" lives until 00:01:00 on the next day and
  // is gone at that very instant.
  EXPECT_TRUE(liveQuestions(utcTime(2026, 3, 2, 0, 0, 30), s).contains(Ref{"late"}));
  EXPECT_FALSE(liveQuestions(utcTime(2026, 3, 2, 0, 1, 0), s).contains(Ref{"late"}));
  EXPECT_EQ(liveQuestions(at(8), s).size(), 2u); // a clock set back

  // A configuration with a shorter time to answer moves open questions' deadlines.
  Config c = config();
  c.cfgLimits.setAsk = Duration::fromSeconds(60);
  const State shorter = evolve(s, ConfigLoaded{at(9, 1), BuiltIn{}, c});
  // The deadline is not stored with the question but worked out from the time of asking and the
  // current limit. After 90 seconds "early" is past the new 60 and only "late" is left.
  EXPECT_EQ(liveQuestions(seconds(at(9), 90), shorter).size(), 1u);

  // The request was made at 09:00 and the default is 900 seconds, so it lapses at 09:15. A site
  // without a waiting request has no such time.
  EXPECT_EQ(pendingLapsesAt(s, siteB), seconds(at(9), 900));
  EXPECT_EQ(pendingLapsesAt(s, siteC), std::nullopt);
  c.cfgLimits.setPending = Duration::fromSeconds(30);
  // As with questions, a limit in a newly loaded configuration applies to a request that is
  // already waiting.
  EXPECT_EQ(pendingLapsesAt(evolve(s, ConfigLoaded{at(9), BuiltIn{}, c}), siteB),
            seconds(at(9), 30));

  // The rule is the same as for questions: live at 899 seconds, over at 900. livePending and
  // pendingLapsed must agree on that instant.
  EXPECT_EQ(livePending(seconds(at(9), 899), s).size(), 1u);
  EXPECT_TRUE(livePending(seconds(at(9), 900), s).empty());
  EXPECT_TRUE(pendingLapsed(s.stPending.at(siteB), stateLimits(s), seconds(at(9), 900)));
  // One picosecond short of the full second has not lapsed yet.
  EXPECT_FALSE(lapsedBy(at(9), Duration::fromSeconds(1), seconds(at(9), 0, 999'999'999'999)));
}

TEST(DeciderLimits, JudgedRulings) {
  EXPECT_TRUE(judgedRulings({}).empty());
  // With no judgement among the events the ruling is Unscreened, not Allowed.
  EXPECT_EQ(judgedRuling({}), Ruling::Unscreened);
  const std::vector<Event> events = {
      AccessLapsed{at(9), siteA},
      RequestJudged{at(9), siteA, label("o"), Ruling::Warned, screening("r", "s")},
      RequestFinished{at(9), siteA, label("o"), Answered{}, 0, 0, 0},
      RequestJudged{at(9), siteA, label("o"), Ruling::Flagged, screening("r", "s")}};
  // Only judged requests contribute, in the order of the events. The single ruling is the first of
  // them, so the later Flagged does not change it.
  EXPECT_EQ(judgedRulings(events), (std::vector{Ruling::Warned, Ruling::Flagged}));
  EXPECT_EQ(judgedRuling(events), Ruling::Warned);
}

// ---- Equality ---------------------------------------------------------------------------

TEST(DeciderEquality, RecordsCompareAsValues) {
  // Both changes hold the same origin, so only the kind of change can tell them apart.
  EXPECT_NE(Change(Removed{siteA}), Change(Blocking{siteA}));
  llm::ProfileRef other = claudeReading();
  // The difference sits deep inside, in the version accepted by the grant, and still has to count.
  other.refVersion += 1;
  EXPECT_FALSE(equalChange(Granted{siteA, grant("claude", "reading", claudeReading())},
                           Granted{siteA, grant("claude", "reading", other)}));
  EXPECT_FALSE(
      equalPending(Pending{at(9), labels({"a", "b"})}, Pending{at(9), labels({"b", "a"})}));
  // Times are compared to the picosecond, and the order of the labels above matters as well.
  EXPECT_FALSE(equalPending(Pending{at(9), {}}, Pending{at(9, 0, 0, 1), {}}));
  const Asking asking{at(9), siteA, label("o"), {Turn{Speaker::UserSpeaker, "x"}}, {}};
  Asking spoken = asking;
  // The same words from another speaker make a different conversation.
  spoken.askingConversation = std::vector<Turn>{{Speaker::AssistantSpeaker, "x"}};
  EXPECT_FALSE(equalAsking(asking, spoken));
  EXPECT_FALSE(equalSiteState(SiteState{{{grant("o"), Lasting::ThisRun}}, false},
                              SiteState{{{grant("o"), Lasting::Persisted}}, false}));
  EXPECT_FALSE(equalConfigurationLock(LockedByUnwritableFile{"Ro"}, LockedByUnwritableFile{"ro"}));
  EXPECT_TRUE(equalConfigurationLock(LockedByConfiguration{}, LockedByConfiguration{}));
  EXPECT_FALSE(equalPendingMaps({}, {{siteA, Pending{at(9), {}}}}));
  EXPECT_TRUE(equalStanding(StandingGranted{labels({"a"})}, StandingGranted{labels({"a"})}));
  EXPECT_FALSE(equalStanding(StandingGranted{labels({"a"})}, StandingGranted{labels({"b"})}));

  // States: configurations by value, the overlay in order.
  State a = loaded(), b = loaded();
  // Each call of loaded() builds its own configuration, so the two pointers differ. The states are
  // equal only if the configurations are compared by content.
  EXPECT_EQ(a, b);
  // The same two changes in another order. Order decides what an overlay adds up to, so these
  // states must not be equal.
  a.stOverlay = {Removed{siteA}, Blocking{siteB}};
  b.stOverlay = {Blocking{siteB}, Removed{siteA}};
  EXPECT_NE(a, b);
  State c = loaded();
  // A missing written configuration differs from a present one, and comparing the two must not
  // dereference the null pointer.
  c.stWritten = nullptr;
  EXPECT_NE(c, loaded());
}

// ---- Text forms -------------------------------------------------------------------------

TEST(DeciderText, EmptyStateAndLimits) {
  // Pins the whole text, so a new member, a changed default or another order of members shows up
  // here.
  EXPECT_EQ(showStateText(emptyState()),
            "State {stConfig = Nothing, stWritten = Nothing, stOverlay = [], stWritability = "
            "Nothing, stPending = fromList [], stAsking = fromList [], stDefaults = Limits "
            "{askTtl = 120s, pendingTtl = 900s, maxPending = 5, maxBody = 4194304, screenLimit "
            "= 32000, screenTimeout = 15s, discoveryTimeout = 5s, logLines = 50}}");
  // The first argument is the precedence of the surroundings: at 11 the record is put in
  // parentheses. The last argument is text that follows the closing one.
  EXPECT_EQ(showState(11, emptyState(), "!").front(), '(');
  EXPECT_TRUE(showState(11, emptyState(), "!").ends_with("})!"));
}

TEST(DeciderText, StateWithEverything) {
  State s = loaded();
  s.stWritability = Unwritable{"ro"};
  s.stOverlay = {Removed{siteB}};
  // Half a second in picoseconds, printed as 09:00:00.5. The question's time below has no fraction
  // and is printed without one.
  s.stPending = {{siteB, Pending{at(9, 0, 0, 500'000'000'000), labels({"ollama"})}}};
  s.stAsking = {{Ref{"r"}, Asking{at(9), siteA, label("o"), {}, {}}}};
  const std::string text = showStateText(s);
  // Only the beginning of the configuration's text is checked, and the search below starts at the
  // overlay. The long middle part can change without breaking this test.
  EXPECT_TRUE(text.starts_with("State {stConfig = Just (Config {cfgPort = Nothing"));
  EXPECT_NE(text.find("stOverlay = [Removed (Origin \"https://b.test\")], stWritability = Just "
                      "(Unwritable \"ro\"), stPending = fromList [(Origin \"https://b.test\","
                      "Pending {pendingSince = 2026-03-01 09:00:00.5 UTC, pendingBackends = "
                      "[\"ollama\"]})], stAsking = fromList [(Ref \"r\",Asking {askingSince = "
                      "2026-03-01 09:00:00 UTC, askingOrigin = Origin \"https://a.test\", "
                      "askingBackend = \"o\", askingConversation = [], askingFindings = Findings "
                      "{foundScores = Scores (fromList []), foundFailed = []}})], stDefaults = "
                      "Limits {askTtl = 120s"),
            std::string::npos)
      << text;
  s.stWritability = Writable{};
  // Writable has no argument and stands without parentheses after Just, unlike (Unwritable "ro")
  // above.
  EXPECT_NE(showStateText(s).find("stWritability = Just Writable,"), std::string::npos);
}

TEST(DeciderText, RecordsAtBothPrecedences) {
  const Grant g = grant("ollama");
  const std::string grantText = "Grant {grantBackend = \"ollama\", grantScope = \"strict\", "
                                "grantAccepted = Nothing, grantPolicy = Nothing}";
  EXPECT_EQ(showChangeText(Granted{siteA, g}),
            "Granted (Origin \"https://a.test\") (" + grantText + ")");
  // The origin is in parentheses at either precedence because it is itself an argument; 11 adds
  // the outer pair.
  EXPECT_EQ(showChange(11, Blocking{siteA}), "(Blocking (Origin \"https://a.test\"))");
  // List elements are separated by a comma alone, while the members of a record have a space after
  // the comma.
  EXPECT_EQ(showChangeList({Removed{siteA}, Blocking{siteB}}, "."),
            "[Removed (Origin \"https://a.test\"),Blocking (Origin \"https://b.test\")].");
  EXPECT_EQ(showSiteStateText(SiteState{{{g, Lasting::ThisRun}}, true}),
            "SiteState {ssGrants = [(" + grantText + ",ThisRun)], ssBlocked = True}");
  EXPECT_EQ(showSiteState(11, SiteState{}, ""), "(SiteState {ssGrants = [], ssBlocked = False})");
  EXPECT_EQ(showPendingText(Pending{at(9), {}}),
            "Pending {pendingSince = 2026-03-01 09:00:00 UTC, pendingBackends = []}");
  EXPECT_EQ(
      showAskingText(Asking{
          at(9), siteA, label("o"), {Turn{Speaker::UserSpeaker, "hi"}}, scored("s", "c", 0.5)}),
      "Asking {askingSince = 2026-03-01 09:00:00 UTC, askingOrigin = Origin "
      "\"https://a.test\", askingBackend = \"o\", askingConversation = [Turn UserSpeaker "
      "\"hi\"], askingFindings = Findings {foundScores = Scores (fromList "
      "[((\"s\",Category \"c\"),Score 0.5)]), foundFailed = []}}");
  // A value without arguments gets no parentheses even at 11; one with an argument does, even if
  // that argument is an empty string.
  EXPECT_EQ(showConfigurationLock(11, LockedByConfiguration{}), "LockedByConfiguration");
  EXPECT_EQ(showConfigurationLock(11, LockedByUnwritableFile{""}), "(LockedByUnwritableFile \"\")");
  // The "1" is a separate literal because C++ would otherwise read it as part of the hex escape.
  // The output has the same problem: the character is written as its number, \233, and \& ends
  // that number so that the 1 after it is not read as 2331.
  EXPECT_EQ(showConfigurationLockText(LockedByUnwritableFile{"a \"b\"\\\n\t\xc3\xa9"
                                                             "1"}),
            "LockedByUnwritableFile \"a \\\"b\\\"\\\\\\n\\t\\233\\&1\"");
  EXPECT_EQ(showStanding(11, StandingGranted{labels({"a", "b"})}),
            "(StandingGranted [\"a\",\"b\"])");
  // Covers the standings without arguments in one list, and StandingBusy again below at 11, where
  // it stays without parentheses.
  EXPECT_EQ(showStandingList({StandingPending{}, StandingBlocked{}, StandingUnknown{},
                              StandingBusy{}, StandingUnconfigured{}}),
            "[StandingPending,StandingBlocked,StandingUnknown,StandingBusy,StandingUnconfigured]");
  EXPECT_EQ(showStanding(11, StandingBusy{}), "StandingBusy");
}

} // namespace
} // namespace gateway
