/*
 * Checks the decider of the gateway: decide() takes a command and a state and returns the events
 * to record, and the tests compare those events whole, time and order included. Most tests are
 * tables of rows that runCases() plays independently of each other. Where the state afterwards
 * matters, replay() folds the events into it and the test looks at the result or puts another
 * command to it. The queries on a state, such as siteStanding() and backendStatuses(), are checked
 * directly. Expected problem texts come either from literal sentences or from the checking
 * functions themselves, so that a refusal must carry their words unchanged.
 */
#include "Gateway/Decider/Step.hpp"

#include "Fixture.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

using namespace fixture;
using llm::bridge::BackendStanding;

// The common "now" of the tests, 09:00. Deadlines are worked out around it: with 900 seconds to
// wait, an access request from 08:45 ends exactly here.
const UtcTime t = at(9);
const Build build{"1.2.3.4", defaultLimits};
// A power beyond what the "reading" scope gives, used to ask for more than a usable grant covers.
const llm::Power writeAnywhere{llm::CliTool::WriteFiles, llm::Anywhere{}};

// Both obstacles to writing are present, the configuration's own lock and the unwritable file.
// Rows with this state expect lockedWhy(), so they also show that the lock is the reason named
// when both apply.
State lockedState() {
  Config c = config();
  c.cfgLocked = true;
  State s = loaded(c);
  s.stWritability = Unwritable{"the file is read-only"};
  return s;
}
// Only the file stands in the way here, so a change to be saved is refused with readOnlyWhy(),
// whose words in parentheses are the reason stored here.
State unwritableState() {
  State s = loaded();
  s.stWritability = Unwritable{"the file is read-only"};
  return s;
}
// Replaces the overlay instead of adding to it. The state comes in by value, so a state shared by
// several rows stays as it was.
State withOverlay(State s, std::vector<Change> overlay) {
  s.stOverlay = std::move(overlay);
  return s;
}
// Replaces all waiting access requests. An entry holds the time its request began, from which its
// deadline follows, and the backends asked for.
State withPending(State s, PendingMap pending) {
  s.stPending = std::move(pending);
  return s;
}
// The edit works on a fresh config(), so edits from separate calls do not add up.
Config configWith(auto edit) {
  Config c = config();
  edit(c);
  return c;
}

// One version ahead of the reading that claudeReading() accepts. A grant carrying it has an
// acceptance that does not match the profile served, which makes the grant unusable although its
// backend and scope exist.
llm::ProfileRef staleReading() {
  llm::ProfileRef p = claudeReading();
  p.refVersion += 1;
  return p;
}

// Works out the profile reference that a RequestAdmitted event has to carry for a grant.
// EXPECT_TRUE does not end the test, so the placeholder profile keeps the code from reading an
// empty result after a failure.
llm::ProfileRef servedRef(const Config &c, const Grant &g) {
  const auto served = servedGrant(c.cfgBackends, c.cfgScopes, g);
  EXPECT_TRUE(served.has_value());
  const llm::Profile p = served ? served->servedProfile : llm::Profile{"", 0, {}};
  return llm::ProfileRef{p.profileId, p.profileVersion, p.profilePower};
}

// Written out instead of taken from lockSentence(), so a change of wording fails the tests. The
// sentence test at the end compares the two.
std::string lockedWhy() {
  return "the configuration cannot be written (it is locked), so this "
         "cannot be saved";
}
std::string readOnlyWhy() {
  return "the configuration cannot be written (the file is read-only), so this cannot be saved";
}
std::string noConfig() { return "no configuration is loaded"; }

// One row: the command put to the state must give exactly these events in this order. An empty
// list means that nothing is recorded, which differs from a refusal, since a refusal is an event
// too.
struct Case {
  std::string name;
  State state;
  Command command;
  std::vector<Event> events;
};

// EXPECT_EQ lets the remaining rows run after a failure, and the streamed name tells which row
// failed. No events are folded between rows, so their order does not matter.
void runCases(const std::vector<Case> &cases) {
  for (const Case &c : cases)
    EXPECT_EQ(decide(c.command, c.state), c.events) << c.name;
}

// Other tests rest on this: changes of scopes and backends check the whole changed configuration,
// so a fault in the fixture would show up there as an unrelated refusal.
TEST(DeciderFixture, TheConfigurationPassesItsCheck) {
  EXPECT_EQ(checkConfig(config()), std::nullopt);
}

// ---- Configuration commands -------------------------------------------------------------

TEST(DeciderStep, ConfigurationCommands) {
  // The configuration goes through the encoder and the decoder, and the decoded value is the one
  // expected, because that is what a load of these bytes puts in force.
  const std::string bytes = encodeConfigPretty(config());
  const auto decoded = decodeConfig(bytes);
  ASSERT_TRUE(decoded.has_value());
  // Port 0 does not decode. The error text is kept because ConfigRejected must repeat it word for
  // word.
  const auto broken = decodeConfig("{\"port\": 0}");
  ASSERT_FALSE(broken.has_value());
  const Source file = FromFile{"/home/u/.config/c.json"};
  // The state a load without a file leads to, so a second such load has nothing new to record.
  const State builtIn = loaded(builtInConfig());
  State probed = loaded();
  probed.stWritability = Writable{};

  // A missing file stands for the built-in configuration, while an unreadable one is rejected.
  // Loading what is in force records nothing, even from another source, unless this run has an
  // overlay: then the load is recorded again. For a probe only the writability and its reason
  // count, so "/d" after "/c" with the same result is silent.
  runCases({
      {"no file on the empty state",
       State{},
       cmd::LoadConfig{t, file, NoFile{}},
       {ConfigLoaded{t, BuiltIn{}, builtInConfig()}}},
      {"no file again", builtIn, cmd::LoadConfig{t, file, NoFile{}}, {}},
      {"the same after a change of this run",
       withOverlay(builtIn, {Removed{siteA}}),
       cmd::LoadConfig{t, file, NoFile{}},
       {ConfigLoaded{t, BuiltIn{}, builtInConfig()}}},
      {"a file",
       State{},
       cmd::LoadConfig{t, file, Contents{bytes}},
       {ConfigLoaded{t, file, *decoded}}},
      {"the same file, whatever its source",
       loaded(*decoded),
       cmd::LoadConfig{t, BuiltIn{}, Contents{bytes}},
       {}},
      {"a rejected file",
       loaded(),
       cmd::LoadConfig{t, file, Contents{"{\"port\": 0}"}},
       {ConfigRejected{t, file, broken.error()}}},
      {"an unreadable file",
       State{},
       cmd::LoadConfig{t, file, Unreadable{"c.json: read: permission denied"}},
       {ConfigRejected{t, file, "c.json: read: permission denied"}}},
      {"a first probe",
       State{},
       cmd::Probe{t, "/c", Writable{}},
       {ConfigProbed{t, "/c", Writable{}}}},
      {"the same writability, another path", probed, cmd::Probe{t, "/d", Writable{}}, {}},
      {"another reason",
       unwritableState(),
       cmd::Probe{t, "/c", Unwritable{"it is a link"}},
       {ConfigProbed{t, "/c", Unwritable{"it is a link"}}}},
      {"the same reason",
       unwritableState(),
       cmd::Probe{t, "/c", Unwritable{"the file is read-only"}},
       {}},
      {"written", loaded(), cmd::Wrote{t, "/c", {}}, {ConfigWritten{t, "/c"}}},
      {"a failed write",
       loaded(),
       cmd::Wrote{t, "/c", std::unexpected("disk full")},
       {ConfigWriteFailed{t, "/c", "disk full"}}},
      {"start", State{}, cmd::Start{t, build}, {GatewayStarted{t, build}}},
  });
  // A rejected file leaves the configuration in force.
  const State s = loaded();
  // Equality of the whole state shows that folding a rejection touches nothing, the configuration
  // and the overlay included.
  EXPECT_EQ(replay(decide(cmd::LoadConfig{t, file, Contents{"nope"}}, s), s), s);
}

// ---- Requests ---------------------------------------------------------------------------

TEST(DeciderStep, AuthorizeWithEveryRefusalAndItsSentence) {
  // The first ollama grant names a scope that does not exist, the second would do. The refusal
  // expected below shows that there is no falling back to the second.
  const Config twoGrants = configWith([](Config &c) {
    c.cfgSites[0].siteGrants = {grant("ollama", "nowhere"), grant("ollama")};
  });
  const Config stale = configWith(
      [](Config &c) { c.cfgSites[0].siteGrants = {grant("claude", "reading", staleReading())}; });
  // The backend "gone" is not configured, but a grant names it. The answer is therefore
  // NeedsAcceptance and not NotGranted, which is kept for a site without a grant for that backend.
  const Config missing = configWith([](Config &c) { c.cfgSites[0].siteGrants = {grant("gone")}; });
  // A refusal is checked twice: as the reason in the event and as the sentence on the page shown
  // to the site.
  struct Refused {
    std::string name;
    State state;
    Origin origin;
    std::string backend;
    Refusal reason;
    std::string page;
  };
  // The rows also fix which reason wins. A missing configuration comes before a grant in the
  // overlay, a block comes before a grant in the configuration, and a site removed for this run
  // counts as unknown although the configuration still lists it.
  const std::vector<Refused> refusals = {
      {"no configuration", withOverlay(State{}, {Granted{siteA, grant("ollama")}}), siteA, "ollama",
       Refusal::NotConfigured, "This gateway has no configuration loaded."},
      {"unknown, whatever unlistedSites says", loaded(), siteB, "ollama", Refusal::UnknownSite,
       "This gateway does not know this site."},
      {"removed for this run", withOverlay(loaded(), {Removed{siteA}}), siteA, "ollama",
       Refusal::UnknownSite, "This gateway does not know this site."},
      {"blocked with a grant",
       loaded(configWith([](Config &c) { c.cfgSites[1].siteGrants = {grant("ollama")}; })),
       blockedSite, "ollama", Refusal::Blocked, "This site is blocked."},
      {"another backend", loaded(), siteA, "remote", Refusal::NotGranted,
       "This site may not use that backend."},
      {"stale acceptance", loaded(stale), siteA, "claude", Refusal::NeedsAcceptance,
       "This site may not use that backend until the owner of this gateway accepts what it can "
       "do."},
      {"only the first grant is tried", loaded(twoGrants), siteA, "ollama",
       Refusal::NeedsAcceptance,
       "This site may not use that backend until the owner of this gateway accepts what it can "
       "do."},
      {"a grant of a missing backend", loaded(missing), siteA, "gone", Refusal::NeedsAcceptance,
       "This site may not use that backend until the owner of this gateway accepts what it can "
       "do."},
  };
  for (const Refused &r : refusals) {
    EXPECT_EQ(decide(cmd::Authorize{t, r.origin, label(r.backend)}, r.state),
              (std::vector<Event>{RequestRefused{t, r.origin, label(r.backend), r.reason}}))
        << r.name;
    EXPECT_EQ(refusalText(r.reason), r.page) << r.name;
  }

  const Config c = config();
  // This acceptance matches the profile now served, unlike staleReading(), so the grant is usable.
  const Grant accepted = grant("claude", "reading", claudeReading());
  // An admission carries the scope of the grant and the profile served, not only the backend. In
  // the overlay the later change wins: Blocking followed by Granted admits the site. Finish and
  // Refuse turn into their events as given, and Refuse needs no configuration.
  runCases({
      {"admitted",
       loaded(),
       cmd::Authorize{t, siteA, label("ollama")},
       {RequestAdmitted{t, siteA, label("ollama"), ScopeName{"strict"},
                        servedRef(c, grant("ollama"))}}},
      {"blocked, then granted for this run",
       withOverlay(loaded(), {Blocking{blockedSite}, Granted{blockedSite, accepted}}),
       cmd::Authorize{t, blockedSite, label("claude")},
       {RequestAdmitted{t, blockedSite, label("claude"), ScopeName{"reading"},
                        servedRef(c, accepted)}}},
      {"finish",
       loaded(),
       cmd::Finish{t, siteA, label("ollama"), Failed{"timed-out"}, 10, 0, 30000},
       {RequestFinished{t, siteA, label("ollama"), Failed{"timed-out"}, 10, 0, 30000}}},
      {"refuse", State{}, cmd::Refuse{t, BadHost{}}, {AttemptRefused{t, BadHost{}}}},
  });
  // Ties the two helpers together: what is served for the accepted grant is exactly the reading
  // that was accepted.
  EXPECT_EQ(servedRef(c, accepted), claudeReading());
}

// admissionOf() gets the state with the events already folded in, together with those events, and
// finds the grant and the backend again that the admission stands for.
TEST(DeciderStep, AdmissionOfAnAuthorization) {
  const State s = loaded();
  const auto events = decide(cmd::Authorize{t, siteA, label("ollama")}, s);
  const Authorization admission = admissionOf(replay(events, s), events);
  ASSERT_TRUE(std::holds_alternative<Admission>(admission));
  EXPECT_EQ(std::get<Admission>(admission).grant, grant("ollama"));
  EXPECT_EQ(std::get<Admission>(admission).served.servedSpec, spec("ollama", ollamaKind));
  EXPECT_EQ(admissionOf(s, decide(cmd::Authorize{t, blockedSite, label("ollama")}, s)),
            Authorization(Refusal::Blocked));
  // Without any event there is no outcome to read, and the answer is a refusal, so a caller with
  // an empty list does not get an admission by default.
  EXPECT_EQ(admissionOf(s, {}), Authorization(Refusal::NotConfigured));
}

// The optional last field of Authorize points to a place where decide() leaves the authorization,
// so that a caller need not derive it from the events. Both ways must agree.
TEST(DeciderStep, AuthorizeLeavesTheAuthorizationItsEventsTell) {
  const State s = loaded();
  for (const auto &[site, backend] :
       {std::pair{siteA, "ollama"}, std::pair{blockedSite, "ollama"}, std::pair{siteA, "nope"}}) {
    // The starting value differs from the outcomes of the first two pairs, an admission and
    // Blocked, so a decide() that left the pointer alone would fail here.
    Authorization seen = Refusal::NotConfigured;
    const auto events = decide(cmd::Authorize{t, site, label(backend), &seen}, s);
    EXPECT_EQ(seen, admissionOf(replay(events, s), events)) << site.text() << " " << backend;
  }
}

// ---- Changes of site access -------------------------------------------------------------

TEST(DeciderStep, AllowRevokeBlock) {
  const Config c = config();
  const Grant nope = grant("nope");
  const Grant stale = grant("claude", "reading", staleReading());
  // Two separate checks can refuse a grant: this one finds that it names something not configured,
  // the next that its acceptance does not match. Their texts are expected unchanged in
  // AccessRefused.
  const auto referenceProblem = checkGrant(c.cfgBackends, c.cfgPolicies, c.cfgScopes, nope);
  const auto staleProblem = acceptanceProblem(grantAcceptance(c.cfgBackends, c.cfgScopes, stale));
  ASSERT_TRUE(referenceProblem && staleProblem);
  // siteB has no grant here, only a waiting request. That is enough for a revoke to have something
  // to take away.
  const State waiting = withPending(loaded(), {{siteB, Pending{t, labels({"ollama"})}}});
  // Nothing is loaded, yet a request waits and the file is writable. A saved revoke goes through
  // in this state, whereas allowing or blocking is refused without a configuration.
  State waitingUnconfigured = withPending(State{}, {{siteB, Pending{t, {}}}});
  waitingUnconfigured.stWritability = Writable{};
  const Grant g = grant("remote");

  // For Allow a bad reference is reported before the lock, so the owner hears of a mistake that
  // unlocking would not cure. The lock and the unwritable file stop only changes that are to be
  // saved; changes for this run pass. A file not yet probed does not count as unwritable. A revoke
  // that would change nothing records nothing, even when locked, because that is settled before
  // the lock is looked at.
  runCases({
      {"allow without a configuration",
       State{},
       cmd::Allow{t, siteB, g, Lasting::ThisRun},
       {AccessRefused{t, siteB, noConfig()}}},
      {"a reference problem before the lock",
       lockedState(),
       cmd::Allow{t, siteB, nope, Lasting::Persisted},
       {AccessRefused{t, siteB, *referenceProblem}}},
      {"an acceptance problem, this run",
       loaded(),
       cmd::Allow{t, siteB, stale, Lasting::ThisRun},
       {AccessRefused{t, siteB, *staleProblem}}},
      {"this run is never locked",
       lockedState(),
       cmd::Allow{t, siteC, g, Lasting::ThisRun},
       {AccessGranted{t, siteC, g, Lasting::ThisRun}}},
      {"saved under the configuration's lock",
       lockedState(),
       cmd::Allow{t, siteB, g, Lasting::Persisted},
       {AccessRefused{t, siteB, lockedWhy()}}},
      {"saved to an unwritable file",
       unwritableState(),
       cmd::Allow{t, siteB, g, Lasting::Persisted},
       {AccessRefused{t, siteB, readOnlyWhy()}}},
      {"saved, never probed",
       loaded(),
       cmd::Allow{t, blockedSite, g, Lasting::Persisted},
       {AccessGranted{t, blockedSite, g, Lasting::Persisted}}},

      {"revoke of nothing known", loaded(), cmd::Revoke{t, siteB, Lasting::ThisRun}, {}},
      {"revoke of nothing known, saved",
       lockedState(),
       cmd::Revoke{t, siteB, Lasting::Persisted},
       {}},
      {"revoke of a waiting site",
       waiting,
       cmd::Revoke{t, siteB, Lasting::ThisRun},
       {AccessRevoked{t, siteB, Lasting::ThisRun}}},
      {"revoke with nothing loaded",
       waitingUnconfigured,
       cmd::Revoke{t, siteB, Lasting::Persisted},
       {AccessRevoked{t, siteB, Lasting::Persisted}}},
      {"revoke saved under the lock",
       lockedState(),
       cmd::Revoke{t, siteA, Lasting::Persisted},
       {AccessRefused{t, siteA, lockedWhy()}}},
      {"revoke of a site already removed",
       withOverlay(loaded(), {Removed{siteA}}),
       cmd::Revoke{t, siteA, Lasting::ThisRun},
       {}},

      {"block without a configuration",
       State{},
       cmd::BlockSite{t, siteB, Lasting::ThisRun},
       {AccessRefused{t, siteB, noConfig()}}},
      {"block an unknown site for this run, locked",
       lockedState(),
       cmd::BlockSite{t, siteB, Lasting::ThisRun},
       {AccessBlocked{t, siteB, Lasting::ThisRun}}},
      {"block saved, unwritable",
       unwritableState(),
       cmd::BlockSite{t, siteA, Lasting::Persisted},
       {AccessRefused{t, siteA, readOnlyWhy()}}},
      {"block saved",
       loaded(),
       cmd::BlockSite{t, siteB, Lasting::Persisted},
       {AccessBlocked{t, siteB, Lasting::Persisted}}},
  });

  // Folded in: a saved revoke after a grant of this run leaves nothing of the site.
  State s = loaded();
  // Each command is decided on the state left by the one before, so the revoke meets the grant in
  // the overlay.
  for (const Command &command : std::vector<Command>{cmd::Allow{t, siteB, g, Lasting::ThisRun},
                                                     cmd::Revoke{t, siteB, Lasting::Persisted}})
    s = replay(decide(command, s), s);
  // The overlay must be empty, not hold a Removed entry: siteB is not in the configuration, so no
  // entry is needed to hide it.
  EXPECT_TRUE(s.stOverlay.empty());
  EXPECT_FALSE(isKnownSite(s, siteB));
}

// ---- Access requests --------------------------------------------------------------------

TEST(DeciderStep, RequestAccess) {
  const Config refusing = configWith([](Config &c) { c.cfgUnlisted = Unlisted::RefuseUnlisted; });
  // Room for two waiting requests, which othersWait fills with siteB and siteC. A third site is
  // then one too many.
  const Config twoWaiting = configWith([](Config &c) { c.cfgLimits.setWaiting = 2; });
  const PendingMap othersWait = {{siteB, Pending{t, labels({"remote"})}},
                                 {siteC, Pending{t, labels({"remote"})}}};
  const Origin d = origin("https://d.test");
  // With no scopes there is nothing to grant into, and the lock keeps new ones from being written.
  // Only the two together make a request unservable.
  const Config noScopes = configWith([](Config &c) {
    c.cfgLocked = true;
    c.cfgScopes.clear();
  });
  // Still locked, but with scopes left, so a grant can be planned for at least one backend asked
  // for.
  const Config onlyReading = configWith([](Config &c) {
    c.cfgLocked = true;
    c.cfgScopes.erase(ScopeName{"strict"});
    c.cfgScopes.erase(ScopeName{"watched"});
  });
  // Gets the expected reason from planGrant() itself. If a plan succeeds against expectation, the
  // check fails and an empty string is returned, since there is then no error to read.
  const auto problem = [&](const Config &c, std::string backend, std::vector<llm::Power> p) {
    const auto plan = planGrant(c.cfgBackends, c.cfgScopes, label(backend), p, std::nullopt);
    EXPECT_FALSE(plan.has_value()) << backend;
    return plan ? std::string() : plan.error();
  };
  // The reasons stand in the order in which the backends were asked for, remote before ollama,
  // each after its label.
  const std::string unservable =
      "remote: " + problem(noScopes, "remote", {}) + "; ollama: " + problem(noScopes, "ollama", {});

  const auto ask = [](const Origin &o, std::vector<BackendLabel> b,
                      std::vector<llm::Power> p = {}) {
    return cmd::RequestAccess{t, o, std::move(b), std::move(p)};
  };
  // The list asked for is cut down before it is recorded: remote, gpt, ollama, remote becomes
  // remote, ollama, without the unknown name and the repeat and in the order first asked. Names
  // match by case, so "Ollama" is not on offer. Backends already granted drop out as well. A list
  // with nothing on offer is refused before the block is looked at. A site that waits already, or
  // finds no room, records nothing, and a grant does not exempt it from either rule.
  runCases({
      {"no configuration", State{}, ask(siteB, labels({"ollama"})), {}},
      {"unlisted sites refused", loaded(refusing), ask(siteB, labels({"ollama"})), {}},
      {"unlisted sites refused, but listed for this run",
       withOverlay(loaded(refusing), {Granted{siteB, grant("remote")}}),
       ask(siteB, labels({"ollama"})),
       {AccessRequested{t, siteB, labels({"ollama"}), {}}}},
      {"nothing on offer, even for a blocked site",
       loaded(),
       ask(blockedSite, labels({"Ollama", "gpt"})),
       {AttemptRefused{t, AskedForNothing{blockedSite}}}},
      {"already granted", loaded(), ask(siteA, labels({"ollama"})), {}},
      {"blocked", loaded(), ask(blockedSite, labels({"ollama"})), {}},
      {"an unknown site",
       loaded(),
       ask(siteB, labels({"remote", "gpt", "ollama", "remote"}), {readAnywhere}),
       {AccessRequested{t, siteB, labels({"remote", "ollama"}), {readAnywhere}}}},
      {"a granted site asks for more",
       loaded(),
       ask(siteA, labels({"ollama", "remote"})),
       {AccessRequested{t, siteA, labels({"remote"}), {}}}},
      {"a granted site that waits",
       withPending(loaded(), {{siteA, Pending{t, {}}}}),
       ask(siteA, labels({"remote"})),
       {}},
      {"a site that waits", withPending(loaded(), othersWait), ask(siteB, labels({"ollama"})), {}},
      {"busy", withPending(loaded(twoWaiting), othersWait), ask(d, labels({"ollama"})), {}},
      {"busy, granted",
       withPending(loaded(twoWaiting), othersWait),
       ask(siteA, labels({"remote"})),
       {}},
      {"locked, nothing can be planned",
       loaded(noScopes),
       ask(siteB, labels({"remote", "ollama"})),
       {AccessUnservable{t, siteB, labels({"remote", "ollama"}), {}, unservable}}},
      {"locked, one can be planned",
       loaded(onlyReading),
       ask(siteB, labels({"claude", "ollama"}), {writeAnywhere}),
       {AccessRequested{t, siteB, labels({"claude", "ollama"}), {writeAnywhere}}}},
  });
  // Guards the expectation itself: the text must really join two reasons.
  EXPECT_NE(unservable.find("; "), std::string::npos);
}

TEST(DeciderStep, RequestsPastTheirDeadlineHaveLapsed) {
  // pendingTtl 900 s: requests that began at 08:45 have lapsed at 09:00.
  const UtcTime old = at(8, 45);
  const Config twoWaiting = configWith([](Config &c) { c.cfgLimits.setWaiting = 2; });
  const Origin d = origin("https://d.test");

  // A site's own abandoned request does not keep it pending for ever.
  runCases({
      {"its own request lapsed",
       withPending(loaded(), {{siteB, Pending{old, labels({"remote"})}}}),
       cmd::RequestAccess{t, siteB, labels({"ollama"}), {}},
       {AccessLapsed{t, siteB}, AccessRequested{t, siteB, labels({"ollama"}), {}}}},
      {"abandoned requests do not fill the room to wait",
       withPending(loaded(twoWaiting),
                   {{siteB, Pending{old, {}}}, {siteC, Pending{seconds(old, 1), {}}}}),
       cmd::RequestAccess{t, d, labels({"ollama"}), {}},
       {AccessLapsed{t, siteB}, AccessRequested{t, d, labels({"ollama"}), {}}}},
  });

  // Nor does the standing count them; one second short of the deadline it still does.
  const State s = withPending(
      loaded(twoWaiting), {{siteB, Pending{old, labels({"remote"})}}, {siteC, Pending{old, {}}}});
  // 08:59:59, when both requests still wait and fill the two places, so a further site finds the
  // gateway busy.
  const UtcTime before = seconds(old, 899);
  EXPECT_EQ(siteStanding(s, siteB, before), Standing(StandingPending{}));
  EXPECT_EQ(siteStanding(s, d, before), Standing(StandingBusy{}));
  // The state is the same as above and no lapse was folded in. Only the time passed to the query
  // differs, so the queries leave out expired requests by themselves.
  EXPECT_EQ(siteStanding(s, siteB, t), Standing(StandingUnknown{}));
  EXPECT_EQ(siteStanding(s, d, t), Standing(StandingUnknown{}));
  const auto statuses = backendStatuses(s, siteB, {}, before);
  // Index 1 is remote, the backend siteB asked for; the statuses come in the order ollama, remote,
  // claude.
  EXPECT_EQ(statuses[1].second, BackendStanding::BackendWaiting);
  EXPECT_EQ(backendStatuses(s, siteB, {}, t)[1].second, BackendStanding::BackendUnasked);
}

// ---- Standings --------------------------------------------------------------------------

TEST(DeciderStanding, SiteStanding) {
  const Config twoWaiting = configWith([](Config &c) { c.cfgLimits.setWaiting = 2; });
  const Config refusing = configWith([](Config &c) { c.cfgUnlisted = Unlisted::RefuseUnlisted; });
  // siteA and siteB fill the room of two. siteA has a grant as well, which lets the rows show
  // which of the two facts wins.
  const PendingMap waiting = {{siteA, Pending{t, {}}}, {siteB, Pending{t, {}}}};
  const Origin d = origin("https://d.test");
  struct Row {
    std::string name;
    State state;
    Origin origin;
    Standing standing;
  };
  // The order of precedence: no configuration, then a block, then a usable grant, then the site's
  // own waiting request, then a full room. A site that is not listed counts as blocked when
  // unlisted sites are refused, even if a request of its own is waiting.
  const std::vector<Row> rows = {
      {"no configuration", withOverlay(State{}, {Granted{siteA, grant("ollama")}}), siteA,
       StandingUnconfigured{}},
      {"blocked for this run", withOverlay(loaded(), {Blocking{siteA}}), siteA, StandingBlocked{}},
      {"granted while waiting", withPending(loaded(twoWaiting), waiting), siteA,
       StandingGranted{labels({"ollama"})}},
      {"waiting", withPending(loaded(twoWaiting), waiting), siteB, StandingPending{}},
      {"busy", withPending(loaded(twoWaiting), waiting), d, StandingBusy{}},
      {"unknown", loaded(), d, StandingUnknown{}},
      {"unlisted, refused", withPending(loaded(refusing), waiting), siteB, StandingBlocked{}},
      {"stale grant only", loaded(configWith([](Config &c) {
         // The only grant has an outdated acceptance, so the standing is that of a site without
         // grants.
         c.cfgSites[0].siteGrants = {grant("claude", "reading", staleReading())};
       })),
       siteA, StandingUnknown{}},
  };
  for (const Row &r : rows)
    EXPECT_EQ(siteStanding(r.state, r.origin, t), r.standing) << r.name;
}

TEST(DeciderStanding, BackendStatuses) {
  using enum BackendStanding;
  using Statuses = std::vector<std::pair<BackendLabel, BackendStanding>>;
  // Pairs the given standings with the labels by position. More than three values would run past
  // the end of names.
  const auto statuses = [](std::initializer_list<BackendStanding> s) {
    Statuses out;
    const auto names = labels({"ollama", "remote", "claude"});
    std::size_t i = 0;
    for (BackendStanding b : s)
      out.emplace_back(names[i++], b);
    return out;
  };
  // Without a configuration there are no backends to list, so the result is empty and not a list
  // of refusals.
  EXPECT_TRUE(backendStatuses(State{}, siteA, {}, t).empty());
  EXPECT_EQ(backendStatuses(loaded(), blockedSite, {}, t),
            statuses({BackendDenied, BackendDenied, BackendDenied}));
  EXPECT_EQ(backendStatuses(loaded(), siteA, {}, t),
            statuses({BackendAllowed, BackendUnasked, BackendUnasked}));
  // A usable grant that does not cover the powers asked for needs more.
  const State reading =
      withOverlay(loaded(), {Granted{siteB, grant("claude", "reading", claudeReading())}});
  // The grant's scope gives the power to read, so nothing is left to ask for; the power to write
  // is outside it and the same grant no longer suffices.
  EXPECT_TRUE(alreadyGranted(reading.stConfig.get(), reading.stOverlay, siteB, {readAnywhere},
                             label("claude")));
  EXPECT_FALSE(alreadyGranted(reading.stConfig.get(), reading.stOverlay, siteB, {writeAnywhere},
                              label("claude")));
  // Only claude, which has a grant, needs more. The other two have none and stay unasked whatever
  // powers are wanted.
  EXPECT_EQ(backendStatuses(reading, siteB, {writeAnywhere}, t),
            statuses({BackendUnasked, BackendUnasked, BackendNeedsMore}));
  // Waiting, and locked where nothing can be planned.
  const State waits = withPending(loaded(), {{siteB, Pending{t, labels({"remote", "claude"})}}});
  // A waiting request marks just the backends it names, so ollama can still be asked for.
  EXPECT_EQ(backendStatuses(waits, siteB, {}, t),
            statuses({BackendUnasked, BackendWaiting, BackendWaiting}));
  Config noScopes = config();
  noScopes.cfgScopes.clear();
  noScopes.cfgLocked = true;
  // Locked wins over waiting: remote and claude are in the waiting request and show as locked all
  // the same.
  EXPECT_EQ(backendStatuses(withPending(loaded(noScopes), waits.stPending), siteB, {}, t),
            statuses({BackendLocked, BackendLocked, BackendLocked}));
  // Same missing scopes, but unlocked: the waiting request shows again. A missing scope alone
  // therefore does not lock a backend, since one can still be added.
  noScopes.cfgLocked = false;
  EXPECT_EQ(backendStatuses(withPending(loaded(noScopes), waits.stPending), siteB, {}, t),
            statuses({BackendUnasked, BackendWaiting, BackendWaiting}));
}

// ---- Judging ----------------------------------------------------------------------------

TEST(DeciderJudge, JudgeAnswerLapse) {
  const State s = loaded();
  // The same word and category score 0.9 here and 0.1 in the next line. Under the scope "watched"
  // the first leads to a question and the second passes.
  const Screening watched = screening("r1", "watched", scored("words", "bad", 0.9));
  const Screening calm = screening("r2", "watched", scored("words", "bad", 0.1));
  // This screening names a scope that is not configured, the next one a policy that is not. Both
  // must end as Unscreened, not as Allowed.
  const Screening lost = screening("r3", "nowhere", scored("words", "bad", 0.9));
  const Screening noPolicy = screening("r4", "strict", {}, "missing");
  // Folding a judgement of Asked puts the question among those waiting for an answer, found again
  // by its reference "r1". The rows on answers need this state, hence the ASSERT that follows.
  const State asked = replay(decide(cmd::Judge{t, siteA, label("ollama"), watched}, s), s);
  ASSERT_EQ(asked.stAsking.size(), 1u);
  // A question put at 09:00 may be answered for 120 seconds. At the deadline it is too late;
  // 119.999999999999 seconds, in the next line, is still in time.
  const UtcTime deadline = seconds(t, 120);
  const UtcTime justBefore = seconds(t, 119, 999'999'999'999);
  // At 09:00 siteB is exactly at its deadline, siteC one second short of it and blockedSite 60
  // seconds past it.
  const State stranger =
      withPending(withOverlay(asked, {}), {{siteB, Pending{at(8, 45), {}}},
                                           {siteC, Pending{seconds(at(8, 45), 1), {}}},
                                           {blockedSite, Pending{at(8, 44), {}}}});

  // Judging looks at the scope and the policy only: an unlisted site and the unknown backend "x"
  // are judged like others. An answer that comes too late is recorded as AskLapsed, whatever was
  // answered. Lapse deals with access requests alone: at 10:00 the question "r1" is long overdue
  // and still gives no event. Lapsed sites do not come in order of age, since siteB precedes the
  // older blockedSite.
  runCases({
      {"judged, asked",
       s,
       cmd::Judge{t, siteA, label("ollama"), watched},
       {RequestJudged{t, siteA, label("ollama"), Ruling::Asked, watched}}},
      {"judged, allowed, any site",
       s,
       cmd::Judge{t, siteB, label("x"), calm},
       {RequestJudged{t, siteB, label("x"), Ruling::Allowed, calm}}},
      {"no configuration",
       State{},
       cmd::Judge{t, siteA, label("ollama"), watched},
       {RequestJudged{t, siteA, label("ollama"), Ruling::Unscreened, watched}}},
      {"an unknown scope fails closed",
       s,
       cmd::Judge{t, siteA, label("ollama"), lost},
       {RequestJudged{t, siteA, label("ollama"), Ruling::Unscreened, lost}}},
      {"an unknown policy fails closed",
       s,
       cmd::Judge{t, siteA, label("ollama"), noPolicy},
       {RequestJudged{t, siteA, label("ollama"), Ruling::Unscreened, noPolicy}}},

      {"an answer nothing waits for", asked, cmd::Answer{t, Ref{"zz"}, AskAnswer::AskAllowed}, {}},
      {"yes in time",
       asked,
       cmd::Answer{justBefore, Ref{"r1"}, AskAnswer::AskAllowed},
       {AskAnswered{justBefore, siteA, Ref{"r1"}, AskAnswer::AskAllowed}}},
      {"no at the deadline",
       asked,
       cmd::Answer{deadline, Ref{"r1"}, AskAnswer::AskDenied},
       {AskAnswered{deadline, siteA, Ref{"r1"}, AskAnswer::AskLapsed}}},
      {"given up early",
       asked,
       cmd::Answer{t, Ref{"r1"}, AskAnswer::AskLapsed},
       {AskAnswered{t, siteA, Ref{"r1"}, AskAnswer::AskLapsed}}},

      {"nothing waits", asked, cmd::Lapse{at(10)}, {}},
      {"past, at and short of the deadline",
       stranger,
       cmd::Lapse{seconds(at(8, 45), 900)},
       {AccessLapsed{seconds(at(8, 45), 900), siteB},
        AccessLapsed{seconds(at(8, 45), 900), blockedSite}}},
  });
  // The fold of an answer takes the question away; a second answer records nothing.
  const State answered =
      replay(decide(cmd::Answer{t, Ref{"r1"}, AskAnswer::AskAllowed}, asked), asked);
  EXPECT_TRUE(answered.stAsking.empty());
  EXPECT_TRUE(decide(cmd::Answer{t, Ref{"r1"}, AskAnswer::AskAllowed}, answered).empty());
  // A lowered time to answer applies to questions already put.
  Config quick = config();
  // The question was put at 09:00 and is answered after 90 seconds, which is within the old 120
  // but beyond the new 60. The deadline thus follows from the configuration in force when the
  // answer comes and is not fixed when the question is put.
  quick.cfgLimits.setAsk = Duration::fromSeconds(60);
  // Loading a configuration must leave the waiting questions in place, or the answer below would
  // find nothing.
  const State reloaded = evolve(asked, ConfigLoaded{t, BuiltIn{}, quick});
  EXPECT_EQ(
      decide(cmd::Answer{seconds(t, 90), Ref{"r1"}, AskAnswer::AskAllowed}, reloaded),
      (std::vector<Event>{AskAnswered{seconds(t, 90), siteA, Ref{"r1"}, AskAnswer::AskLapsed}}));
}

TEST(DeciderJudge, PolicyRulesAndPassingFailures) {
  Config c = config();
  // Builds screeners that differ only in what a failure means, so that different rulings below can
  // be put down to OnError.
  const auto model = [](OnError onError) {
    return ModelSpec{label("ollama"), "m",          {{Category{"bad"}, "bad things"}},
                     false,           std::nullopt, std::nullopt,
                     onError};
  };
  c.cfgScreeners["passing"] = model(OnError::PassOnError);
  c.cfgScreeners["refusing"] = model(OnError::RefuseOnError);
  c.cfgPolicies["onPassing"] = Policy{
      {}, {PolicyRule{Rule{"passing", Category{"bad"}, Score{0.5}, Action::Block}, false}}, {}};
  c.cfgPolicies["onRefusing"] = Policy{
      {}, {PolicyRule{Rule{"refusing", Category{"bad"}, Score{0.5}, Action::Block}, false}}, {}};
  // No screener called "gone" is configured, so there is no OnError to consult when it fails.
  c.cfgPolicies["onGone"] =
      Policy{{}, {PolicyRule{Rule{"gone", Category{"bad"}, Score{0.5}, Action::Block}, false}}, {}};
  // A failure and no scores: the rule of the policy has nothing to compare and the ruling depends
  // on the failure alone.
  const auto failed = [](std::string screener) {
    return Findings{{}, {Failure{std::move(screener), "timed-out"}}};
  };
  const ScopeName strict{"strict"}, watched{"watched"};
  // The scope "strict" has no policy of its own, so only the named policy counts. Failures pass
  // only where the screener says so; a refusing screener and a missing one both give Unscreened.
  EXPECT_EQ(judgeFindings(c, strict, "onPassing", failed("passing")), Ruling::Allowed);
  EXPECT_EQ(judgeFindings(c, strict, "onRefusing", failed("refusing")), Ruling::Unscreened);
  EXPECT_EQ(judgeFindings(c, strict, "onGone", failed("gone")), Ruling::Unscreened);
  // The failure belongs to "words", which no rule of this policy names, so it does not affect the
  // ruling.
  EXPECT_EQ(judgeFindings(c, strict, "onPassing", failed("words")), Ruling::Allowed);
  // The scope's rules, then the grant's policy's.
  Findings both = scored("words", "bad", 0.9);
  // Both scores are now 0.9: "words" concerns the scope's own policy, and "passing" exceeds the
  // 0.5 in the rule of onPassing.
  both.foundScores.emplace(ScoreKey{"passing", Category{"bad"}}, Score{0.9});
  EXPECT_EQ(judgeFindings(c, watched, std::nullopt, both), Ruling::Asked);
  // Adding the grant's policy changes the ruling from Asked to Flagged. Its rule has the action
  // Block but false as its second value, and the result is not a block.
  EXPECT_EQ(judgeFindings(c, watched, "onPassing", both), Ruling::Flagged);
  // High scores alone do nothing: without a rule that looks at them the request is allowed.
  EXPECT_EQ(judgeFindings(c, strict, std::nullopt, both), Ruling::Allowed);
  EXPECT_EQ(judgeFindings(c, ScopeName{"nowhere"}, std::nullopt, {}), Ruling::Unscreened);
  EXPECT_EQ(judgeScreening(State{}, screening("r", "strict")), Ruling::Unscreened);
}

// ---- Scopes and backends ----------------------------------------------------------------

TEST(DeciderStep, SetScope) {
  const Config c = config();
  const Scope extra{{readAnywhere}, std::string("open")};
  // A grant still names "strict", so the configuration without it fails its check. The next check
  // fails because a scope with rights has to name a policy.
  const auto removeStrict = checkConfig(withScope(ScopeName{"strict"}, std::nullopt, c));
  const auto noPolicy =
      checkConfig(withScope(ScopeName{"bare"}, Scope{{readAnywhere}, std::nullopt}, c));
  ASSERT_TRUE(removeStrict && noPolicy);
  const Scope twoRights{{readAnywhere, writeAnywhere}, std::string("open")};
  const State two = loaded(withScope(ScopeName{"x"}, twoRights, c));
  // The same two rights as twoRights in reverse order. Scopes are compared with the order of their
  // rights, so setting this one counts as a change and is recorded.
  const Scope reordered{{writeAnywhere, readAnywhere}, std::string("open")};

  // A command that changes nothing is silent even when locked, because the comparison comes before
  // the lock. The scope set again in the third row equals "strict" in the fixture: no rights and
  // no policy. A scope that no grant names, such as "watched", can be removed.
  runCases({
      {"no configuration",
       State{},
       cmd::SetScope{t, ScopeName{"x"}, extra},
       {ScopeRefused{t, noConfig()}}},
      {"removing nothing, locked",
       lockedState(),
       cmd::SetScope{t, ScopeName{"x"}, std::nullopt},
       {}},
      {"setting the same, locked",
       lockedState(),
       cmd::SetScope{t, ScopeName{"strict"}, Scope{{}, std::nullopt}},
       {}},
      {"a change, locked",
       lockedState(),
       cmd::SetScope{t, ScopeName{"x"}, extra},
       {ScopeRefused{t, lockedWhy()}}},
      {"a change, unwritable",
       unwritableState(),
       cmd::SetScope{t, ScopeName{"x"}, extra},
       {ScopeRefused{t, readOnlyWhy()}}},
      {"removing a scope a grant names",
       loaded(),
       cmd::SetScope{t, ScopeName{"strict"}, std::nullopt},
       {ScopeRefused{t, *removeStrict}}},
      {"rights and no policy",
       loaded(),
       cmd::SetScope{t, ScopeName{"bare"}, Scope{{readAnywhere}, std::nullopt}},
       {ScopeRefused{t, *noPolicy}}},
      {"set",
       loaded(),
       cmd::SetScope{t, ScopeName{"x"}, extra},
       {ScopeSet{t, ScopeName{"x"}, extra}}},
      {"the same rights in another order",
       two,
       cmd::SetScope{t, ScopeName{"x"}, reordered},
       {ScopeSet{t, ScopeName{"x"}, reordered}}},
      {"removed",
       loaded(),
       cmd::SetScope{t, ScopeName{"watched"}, std::nullopt},
       {ScopeRemoved{t, ScopeName{"watched"}}}},
  });
}

TEST(DeciderStep, AddBackends) {
  // fresh and freshOther share a name that the configuration does not have; ollamaOther takes a
  // name that it does have, with another kind.
  const BackendSpec fresh = spec("fresh", remoteKind);
  const BackendSpec freshOther = spec("fresh", ollamaKind);
  const BackendSpec ollamaOther = spec("ollama", claudeKind);
  llm::ServerEndpoint moreContext = std::get<llm::ServerBackend>(ollamaKind).endpoint;
  // Only the context size differs from the configured server, and that is enough to count as
  // described otherwise.
  moreContext.endpointContext = 8192;
  const BackendSpec ollamaContext = spec("ollama", llm::ServerBackend{moreContext});
  const std::string twice = "the backend fresh is given twice, described otherwise";
  const std::string there = "the backend ollama is there already, described otherwise";

  // Backends already configured with the same description are dropped, and so are repeats; if
  // nothing is left, nothing is recorded, locked or not. A clash with a configured backend is
  // reported before one within the command, and before the lock. One bad entry refuses the whole
  // command. Names differ by case, so "Ollama" can stand beside "ollama".
  runCases({
      {"no configuration", State{}, cmd::AddBackends{t, {fresh}}, {BackendsRefused{t, noConfig()}}},
      {"nothing", loaded(), cmd::AddBackends{t, {}}, {}},
      {"one known, one new",
       loaded(),
       cmd::AddBackends{t, {spec("ollama", ollamaKind), fresh}},
       {BackendsAdded{t, {fresh}}}},
      {"the same new one twice",
       loaded(),
       cmd::AddBackends{t, {fresh, fresh}},
       {BackendsAdded{t, {fresh}}}},
      {"one name, two descriptions",
       loaded(),
       cmd::AddBackends{t, {fresh, freshOther}},
       {BackendsRefused{t, twice}}},
      {"there already, before the lock",
       lockedState(),
       cmd::AddBackends{t, {ollamaContext}},
       {BackendsRefused{t, there}}},
      {"there already comes first",
       loaded(),
       cmd::AddBackends{t, {fresh, freshOther, ollamaOther}},
       {BackendsRefused{t, there}}},
      {"only known ones, locked",
       lockedState(),
       cmd::AddBackends{t, {spec("remote", remoteKind)}},
       {}},
      {"a new one, locked",
       lockedState(),
       cmd::AddBackends{t, {fresh}},
       {BackendsRefused{t, lockedWhy()}}},
      {"names differ in case",
       loaded(),
       cmd::AddBackends{t, {spec("Ollama", claudeKind)}},
       {BackendsAdded{t, {spec("Ollama", claudeKind)}}}},
  });
  // A problem is counted for an entry when a later one of the same name differs from it. Here both
  // copies of fresh are followed by freshOther, which makes two; in the next line only the leading
  // freshOther is followed by something different, which makes one.
  EXPECT_EQ(givenTwiceProblems({fresh, fresh, freshOther}), (std::vector{twice, twice}));
  EXPECT_TRUE(givenTwiceProblems({freshOther, fresh, fresh}).size() == 1);
  // Decides which sentence a refusal shows: the first problem in this list is the clash with the
  // configuration.
  EXPECT_EQ(backendProblems(config().cfgBackends, {fresh, freshOther, ollamaOther}),
            (std::vector{there, twice}));
  EXPECT_TRUE(
      describedOtherwise(spec("a", claudeKind), spec("a", llm::CliBackend{llm::LlmCli::AgyCli})));
  // The whole changed configuration is checked: a problem it had before refuses the change.
  const Config broken = configWith([](Config &c) { c.cfgSites[1].siteGrants = {grant("ollama")}; });
  const auto problem = checkConfig(withBackendsAdded({fresh}, broken));
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(decide(cmd::AddBackends{t, {fresh}}, loaded(broken)),
            (std::vector<Event>{BackendsRefused{t, *problem}}));
}

// ---- Sentences --------------------------------------------------------------------------

TEST(DeciderSentences, LocksAndUnservable) {
  EXPECT_EQ(lockReason(LockedByConfiguration{}), "it is locked");
  EXPECT_EQ(lockSentence(LockedByConfiguration{}), lockedWhy());
  // The reason goes in as it is: its own parentheses and the space at its end are kept.
  EXPECT_EQ(lockSentence(LockedByUnwritableFile{"x (y): z "}),
            "the configuration cannot be written (x (y): z ), so this cannot be saved");
  // An empty reason still leaves the parentheses in the sentence.
  EXPECT_EQ(lockSentence(LockedByUnwritableFile{""}),
            "the configuration cannot be written (), so this cannot be saved");
  // No backends give an empty text, one gives its label and reason without a separator, and
  // further ones are joined by "; " in the order given.
  EXPECT_EQ(unservableWhy({}), "");
  EXPECT_EQ(unservableWhy({{label("A b"), "p"}}), "A b: p");
  EXPECT_EQ(unservableWhy({{label("a"), "p"}, {label("b"), "q"}, {label("c"), "r"}}),
            "a: p; b: q; c: r");
}

} // namespace
} // namespace gateway
