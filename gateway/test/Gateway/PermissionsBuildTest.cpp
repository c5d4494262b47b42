/*
 * Checks how buildPermissions turns a State, a list of past events and the current time into a
 * Permissions view, and how renderPermissions turns such a view into text. The build tests alter a
 * fixture state by hand, build the view and compare its fields: the state supplies sites, grants,
 * questions and save status, while the events supply the configuration's source and the usage
 * figures. The render tests fill Permissions values directly, so a wrong text there points at
 * rendering and not at building.
 */
#include "Gateway/Permissions.hpp"

#include "Decider/Fixture.hpp"
#include "Llm/Profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace gateway {
namespace {

using namespace fixture;

// Noon is the reference for the deadline test, whose 11:58 and 11:45 are worked out from it;
// moving this time means moving those too.
const UtcTime now = at(12);

// The configuration has a default because the tests that use this look at when and from where a
// load came, not at what was loaded.
ConfigLoaded loadedFrom(UtcTime when, Source source, Config c = config()) {
  return ConfigLoaded{when, std::move(source), Shared<Config>(std::move(c))};
}

// Backend, scope and profile are fixed: the usage figures under test are kept per site, so site
// and time are what the callers vary.
RequestAdmitted admitted(const Origin &site, UtcTime when) {
  return RequestAdmitted{when, site, label("ollama"), ScopeName{"strict"},
                         llm::ProfileRef{"server", 1, {}}};
}

// The result points into view.pSites, so the view must outlive it and its site list must not
// change meanwhile. An origin that is not listed gives null, which is why callers assert on the
// pointer before they read through it.
const SiteView *siteOf(const Permissions &view, const Origin &o) {
  for (const SiteView &s : view.pSites)
    if (s.svOrigin == o)
      return &s;
  return nullptr;
}

// Keeps the view's order and any duplicates, so one comparison checks membership, sorting and
// uniqueness together.
std::vector<Origin> originsOf(const Permissions &view) {
  std::vector<Origin> out;
  for (const SiteView &s : view.pSites)
    out.push_back(s.svOrigin);
  return out;
}

TEST(BuildPermissions, HeaderFields) {
  State locked = loaded();
  {
    Config c = config();
    c.cfgLocked = true;
    locked = loaded(c);
  }
  // Both obstacles are set on this state, the lock and the read-only folder, so the case can show
  // which reason is reported.
  locked.stWritability = Unwritable{"the folder is read-only"};
  State unwritable = loaded();
  unwritable.stWritability = Unwritable{"the folder is read-only"};
  State writable = loaded();
  writable.stWritability = Writable{};
  // A default State holds no configuration. Its reason for not being writable must still reach
  // pLocked, and its source must still come from the events.
  State none;
  none.stWritability = Unwritable{"no folder"};
  State unsaved = loaded();
  // Clearing the last written configuration while one is loaded is what makes pUnsaved true.
  unsaved.stWritten = nullptr;

  // The two histories hold the same pair of loads in opposite order. The later load must decide
  // the source, so a fold that kept the first one, or preferred files, would fail one of the two
  // cases.
  const std::vector<Event> fileThenBuiltIn{loadedFrom(at(8), FromFile{"/home/a/x.json"}),
                                           loadedFrom(at(9), BuiltIn{})};
  const std::vector<Event> builtInThenFile{loadedFrom(at(8), BuiltIn{}),
                                           loadedFrom(at(9), FromFile{"/home/a/x.json"})};
  struct Case {
    const char *name;
    State state;
    std::vector<Event> events;
    bool configured;
    // An empty optional stands for a header field that must be absent, which differs from one that
    // is present with an empty text.
    std::optional<std::string> source, locked;
    bool unsaved;
  };
  // The first case has a configuration but no load event and expects no source; the one without a
  // configuration expects the path from the history. Source and configured are thus independent of
  // each other.
  const std::vector<Case> cases{
      {"empty history", loaded(), {}, true, std::nullopt, std::nullopt, false},
      {"last load is built-in", loaded(), fileThenBuiltIn, true, "the built-in default",
       std::nullopt, false},
      {"last load is a file", loaded(), builtInThenFile, true, "/home/a/x.json", std::nullopt,
       false},
      {"locked wins over unwritable", locked, {}, true, std::nullopt, "it is locked", false},
      {"unwritable file", unwritable, {}, true, std::nullopt, "the folder is read-only", false},
      {"writable file", writable, {}, true, std::nullopt, std::nullopt, false},
      {"no configuration, source from history", none, builtInThenFile, false, "/home/a/x.json",
       "no folder", false},
      {"unsaved", unsaved, {}, true, std::nullopt, std::nullopt, true},
  };
  for (const Case &c : cases) {
    const Permissions view = buildPermissions(now, c.state, c.events);
    EXPECT_EQ(view.pConfigured, c.configured) << c.name;
    EXPECT_EQ(view.pSource, c.source) << c.name;
    EXPECT_EQ(view.pLocked, c.locked) << c.name;
    EXPECT_EQ(view.pUnsaved, c.unsaved) << c.name;
  }
  // The reason is also asked for directly, since pLocked has to agree with what cannotSaveReason
  // tells other callers.
  EXPECT_EQ(cannotSaveReason(locked), "it is locked");
  EXPECT_EQ(cannotSaveReason(writable), std::nullopt);
}

// Lays unsaved changes over the saved sites and checks the merged list. Overlays can replace a
// grant, lift a block, set a block, drop a site or add one, and the fixture has one overlay for
// each of these effects.
TEST(BuildPermissions, SitesWithOverlaysAndUsage) {
  Config c = config();
  // Listed b, a: shown a, b.
  c.cfgSites.insert(c.cfgSites.begin(), Site{siteB, {grant("remote")}, false, std::nullopt});
  c.cfgSites.push_back(Site{siteC, {grant("remote")}, false, std::nullopt});
  State s = loaded(c);
  const Origin newSite = origin("https://new.test");
  s.stOverlay = {Granted{siteA, grant("ollama", "watched")}, // over the saved grant of ollama
                 Granted{blockedSite, grant("remote")},      // unblocks
                 Blocking{siteB}, Removed{siteC}, Granted{newSite, grant("remote")}};
  // The admissions of siteA are out of time order (9, just past 11, 10), so the last use must be
  // the latest time and not the last event. The other two origins show that usage alone does not
  // list a site: siteC was removed and never.test is in neither the configuration nor the overlay.
  const std::vector<Event> events{admitted(siteA, at(9)), admitted(siteA, at(11, 0, 0, 5)),
                                  admitted(siteA, at(10)), admitted(siteC, at(10)),
                                  admitted(origin("https://never.test"), at(10))};
  const Permissions view = buildPermissions(now, s, events);

  EXPECT_EQ(originsOf(view), (std::vector<Origin>{siteA, siteB, blockedSite, newSite}));
  const SiteView *a = siteOf(view, siteA);
  ASSERT_NE(a, nullptr);
  // Exactly one grant is expected: the overlay for ollama takes the place of the saved one for the
  // same backend instead of standing beside it, and its lasting becomes ThisRun.
  EXPECT_EQ(a->svGrants, (std::vector<GrantView>{GrantView{label("ollama"), ScopeName{"watched"},
                                                           Lasting::ThisRun, std::nullopt}}));
  EXPECT_FALSE(a->svBlocked);
  EXPECT_EQ(a->svRequests, 3);
  EXPECT_EQ(a->svLastUsed, at(11, 0, 0, 5));

  const SiteView *b = siteOf(view, siteB);
  ASSERT_NE(b, nullptr);
  // Blocking hides the grant for remote that the configuration still holds for this site.
  EXPECT_TRUE(b->svBlocked);
  EXPECT_TRUE(b->svGrants.empty());
  EXPECT_EQ(b->svRequests, 0);
  EXPECT_EQ(b->svLastUsed, std::nullopt);

  const SiteView *unblocked = siteOf(view, blockedSite);
  ASSERT_NE(unblocked, nullptr);
  EXPECT_FALSE(unblocked->svBlocked);
  ASSERT_EQ(unblocked->svGrants.size(), 1u);
  EXPECT_EQ(unblocked->svGrants[0].gvBackend, label("remote"));
}

// Without a configuration there are no scopes or profiles to judge a grant by, so the overlay's
// grant is shown with no acceptance words. A state with neither configuration nor overlay gives no
// sites.
TEST(BuildPermissions, NoConfigurationShowsChangedSitesWithoutAcceptance) {
  State s;
  s.stOverlay = {Granted{siteA, grant("claude")}};
  const Permissions view = buildPermissions(now, s, std::vector<Event>{});
  ASSERT_EQ(view.pSites.size(), 1u);
  EXPECT_EQ(view.pSites[0].svGrants,
            (std::vector<GrantView>{
                GrantView{label("claude"), ScopeName{"strict"}, Lasting::ThisRun, std::nullopt}}));
  EXPECT_FALSE(view.pConfigured);
  EXPECT_TRUE(buildPermissions(now, State{}, std::vector<Event>{}).pSites.empty());
}

TEST(BuildPermissions, AcceptanceWordsForEachOutcome) {
  const llm::ProfileRef needed = claudeReading();
  // Differs from the needed reference in its version alone, which must be enough to make an
  // acceptance stale.
  const llm::ProfileRef older{needed.refProfile, needed.refVersion - 1, needed.refPower};
  const std::string neededText = llm::profileRefText(needed);
  // The agent that works in its folder whatever it is granted: it always needs acceptance.
  const llm::BackendKind agyKind = llm::CliBackend{llm::LlmCli::AgyCli};
  const llm::Power readWrite[]{readAnywhere, llm::Power{llm::CliTool::WriteFiles, llm::Anywhere{}}};
  const Scope open{{readWrite[0], readWrite[1]}, std::nullopt};
  // The expected profile is worked out by the same function from the same kind and scope, so the
  // wording check below survives a change of the profile's version or power.
  const auto agy = profileUnderScope(agyKind, {}, open);
  ASSERT_TRUE(agy.has_value());
  ASSERT_FALSE(agy->profilePower.empty());
  const std::string agyText =
      llm::profileRefText(llm::ProfileRef{agy->profileId, agy->profileVersion, agy->profilePower});
  struct Case {
    const char *name;
    Grant grant;
    std::optional<std::string> words;
  };
  const std::vector<Case> cases{
      {"unneeded", grant("ollama"), std::nullopt},
      {"unneeded though accepted", grant("ollama", "strict", older), std::nullopt},
      {"current", grant("claude", "reading", needed), "accepted"},
      {"not accepted", grant("agy", "open"), "NEEDS ACCEPTANCE of " + agyText},
      {"stale", grant("claude", "reading", older),
       "NEEDS ACCEPTANCE AGAIN: accepted " + llm::profileRefText(older) + ", now " + neededText},
      {"unknown backend", grant("gone"), "CANNOT BE HELD at this scope"},
      {"unknown scope", grant("ollama", "nowhere"), "CANNOT BE HELD at this scope"},
  };
  // The configuration is rebuilt for each case with a single site and a single grant, so index 0
  // is the grant under test.
  for (const Case &c : cases) {
    Config cfg = config();
    cfg.cfgBackends.push_back(spec("agy", agyKind));
    cfg.cfgScopes[ScopeName{"open"}] = open;
    cfg.cfgSites = {Site{siteA, {c.grant}, false, std::nullopt}};
    const Permissions view = buildPermissions(now, loaded(cfg), std::vector<Event>{});
    ASSERT_EQ(view.pSites.size(), 1u) << c.name;
    ASSERT_EQ(view.pSites[0].svGrants.size(), 1u) << c.name;
    EXPECT_EQ(view.pSites[0].svGrants[0].gvAcceptance, c.words) << c.name;
    // The grants come from the configuration and no overlay is set, so they stay Persisted even
    // where the backend or the scope is unknown.
    EXPECT_EQ(view.pSites[0].svGrants[0].gvLasting, Lasting::Persisted) << c.name;
  }
  // The same grant reads CANNOT BE HELD when a configuration is there; a null one gives no words.
  EXPECT_EQ(acceptanceWords(nullptr, grant("gone")), std::nullopt);
}

TEST(BuildPermissions, WaitingAndAskedUpToTheirDeadlines) {
  State s = loaded();
  // Pins the limits that the times below are computed from, so a changed default stops the test
  // here and not in a puzzling comparison later.
  ASSERT_EQ(stateLimits(s).askTtl, Duration::fromSeconds(120));
  ASSERT_EQ(stateLimits(s).pendingTtl, Duration::fromSeconds(900));
  const UtcTime askedAtDeadline = at(11, 58); // 120 s before now
  const UtcTime askedJustAfter = seconds(askedAtDeadline, 0, 1);
  // Two questions that differ in their start alone, one on each side of the limit. An age of
  // exactly 120 s already counts as expired, so r-1 is dropped and r-2 stays.
  const Asking question{askedAtDeadline, siteA, label("ollama"), {}, {}};
  Asking live = question;
  live.askingSince = askedJustAfter;
  s.stAsking = {{Ref{"r-1"}, question}, {Ref{"r-2"}, live}};
  const UtcTime waitedTooLong = at(11, 45); // 900 s before now
  // The same edge for waiting sites: siteB has waited exactly 900 s and is gone, siteC 899 s and
  // is shown with its backends in the order they were asked for.
  s.stPending = {{siteB, Pending{waitedTooLong, labels({"remote"})}},
                 {siteC, Pending{seconds(waitedTooLong, 1), labels({"remote", "ollama"})}}};

  const Permissions view = buildPermissions(now, s, std::vector<Event>{});
  EXPECT_EQ(view.pAsking, (std::vector<AskingView>{
                              AskingView{Ref{"r-2"}, siteA, label("ollama"), askedJustAfter}}));
  EXPECT_EQ(view.pPending, (std::vector<PendingView>{PendingView{
                               siteC, labels({"remote", "ollama"}), seconds(waitedTooLong, 1)}}));
}

// A history may be folded in pieces, with the PermissionsHistory carried from one call to the
// next. The cut after two events separates the two admissions of siteA and the two loads, so a
// fold that began afresh with the second piece would lose a count.
TEST(BuildPermissions, HistoryFoldsChunkByChunk) {
  const std::vector<Event> events{admitted(siteA, at(9)), loadedFrom(at(9), BuiltIn{}),
                                  admitted(siteA, at(10)), admitted(siteB, at(8)),
                                  loadedFrom(at(10), FromFile{"/x"})};
  PermissionsHistory chunked;
  foldPermissionsHistory(chunked, std::span(events).first(2));
  foldPermissionsHistory(chunked, std::span(events).subspan(2));
  EXPECT_EQ(chunked, permissionsHistory(events));
  EXPECT_EQ(chunked.phSource, (std::optional<Source>{FromFile{"/x"}}));
  EXPECT_EQ(chunked.phUsage, siteUsage(events));
}

// ---- The text ---------------------------------------------------------------------------

TEST(RenderPermissions, WholeTexts) {
  const UtcTime whole = utcTime(2026, 3, 1, 9, 5, 7);
  // The last argument is in picoseconds: 500'000'000'000 is half a second, printed as 07.5.
  const UtcTime half = utcTime(2026, 3, 1, 9, 5, 7, 500'000'000'000);
  struct Case {
    const char *name;
    Permissions view;
    std::string text;
  };
  // Covers odd but valid values: one request still reads "1 times", a waiting site without
  // backends leaves an empty place before the comma, and a blocked site gets no usage line
  // although its count is 4.
  Permissions everything{
      true,
      "/home/a/.config/marrowvane-gateway/config.json",
      "it is locked",
      true,
      {SiteView{origin("http://localhost:3000"),
                {GrantView{label("ollama"), ScopeName{"strict"}, Lasting::ThisRun, std::nullopt},
                 GrantView{label("claude"), ScopeName{"reading"}, Lasting::Persisted,
                           "NEEDS ACCEPTANCE of claude version 1"}},
                false,
                half,
                1},
       SiteView{origin("https://b.test"), {}, true, std::nullopt, 4}},
      {PendingView{origin("https://w.test"), labels({"a", "b", "c"}), whole},
       PendingView{origin("https://v.test"), {}, whole}},
      {AskingView{Ref{"r-5c1e"}, origin("https://a.test"), label("ollama"), half}}};
  // The place of the sites depends on whether there are any. "No sites." comes before the WAITING
  // lines, while a real list follows the WAITING and ASKED lines.
  const std::vector<Case> cases{
      {"nothing", Permissions{},
       "No configuration is loaded: every request is refused.\n"
       "No sites.\n"},
      {"loaded without source", Permissions{true, std::nullopt, std::nullopt, false, {}, {}, {}},
       "Configuration: loaded\n"
       "No sites.\n"},
      {"unwritable and unsaved, waiting after no sites",
       Permissions{true,
                   "the built-in default",
                   "the folder is read-only",
                   true,
                   {},
                   {PendingView{origin("https://w.test"), labels({"one"}), whole}},
                   {}},
       "Configuration: the built-in default\n"
       "The configuration cannot be written: the folder is read-only. Changes cannot be saved.\n"
       "There are changes that are not saved.\n"
       "No sites.\n"
       "WAITING https://w.test asks for one, since 2026-03-01T09:05:07Z  (allow it, or block it "
       "for this run)\n"},
      {"everything", everything,
       "Configuration: /home/a/.config/marrowvane-gateway/config.json\n"
       "The configuration cannot be written: it is locked. Changes cannot be saved.\n"
       "There are changes that are not saved.\n"
       "WAITING https://w.test asks for a, b, c, since 2026-03-01T09:05:07Z  (allow it, or block "
       "it for this run)\n"
       "WAITING https://v.test asks for , since 2026-03-01T09:05:07Z  (allow it, or block it for "
       "this run)\n"
       "ASKED r-5c1e: https://a.test asks ollama, since 2026-03-01T09:05:07.5Z  "
       "(marrowvane-gateway explain r-5c1e; answer r-5c1e yes or no)\n"
       "http://localhost:3000\n"
       "  ollama (strict) (this run only)\n"
       "  claude (reading) (saved)  NEEDS ACCEPTANCE of claude version 1\n"
       "  used 1 times, last 2026-03-01T09:05:07.5Z\n"
       "https://b.test  BLOCKED\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(renderPermissions(c.view), c.text) << c.name;
}

TEST(RenderPermissions, PageChosenBackendNamesShownEscaped) {
  Permissions view;
  // A line break inside the first name would start a line that looks like an ASKED entry, and the
  // second name begins with a terminal control sequence.
  view.pPending = {PendingView{origin("https://w.test"), labels({"x\nASKED forged", "\x1b[2Jy"}),
                               utcTime(2026, 3, 1, 9, 0, 0)}};
  const std::string raw = renderPermissions(view);
  EXPECT_NE(raw.find("x\nASKED forged"), std::string::npos); // the pure text stays exact
  // Escaping is a separate step on the view, before rendering. Code that prints for a person must
  // go through shownPermissions, because renderPermissions copies names as they are.
  const std::string shown = renderPermissions(shownPermissions(view));
  EXPECT_EQ(shown, "No configuration is loaded: every request is refused.\n"
                   "No sites.\n"
                   "WAITING https://w.test asks for x\\nASKED forged, \\u001b[2Jy, since "
                   "2026-03-01T09:00:00Z  (allow it, or block it for this run)\n");
}

} // namespace
} // namespace gateway
