/*
 * Checks how a grant decides what a backend may do for a site. A backend kind turns a set of
 * powers into a profile, which may use more than it was given; that profile has to fit the grant's
 * scope, and a person has to have accepted it if it uses any power. The tests follow this path
 * from profiles and scopes through acceptance and serving to planning a new grant. Most are tables
 * run against the shared backends and scopes below, and several repeat a call through the overload
 * or function that takes a whole Config.
 */
#include "Gateway/Config/Grants.hpp"

#include "Gateway/Config/Builtin.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gateway {
namespace {

using llm::Anywhere;
using llm::CliTool;
using llm::Power;
using llm::Profile;
using llm::ProfileRef;
using llm::Within;
using Powers = std::vector<Power>;

// The result is dereferenced without a check, so pass only text that parses as a place.
llm::Path place(std::string_view text) { return *llm::parsePlace(text); }

Power anywhere(CliTool tool) { return Power{tool, Anywhere{}}; }
// The places keep the order in which they are given, which shows in the text form: "~/a" and "/b"
// print as "Write in ~/a, /b".
Power within(CliTool tool, std::vector<std::string_view> places) {
  Within w;
  for (auto p : places)
    w.withinPlaces.push_back(place(p));
  return Power{tool, w};
}

// These constants are initialised from top to bottom, and later ones are built from earlier ones:
// the list of everything from these four, the backends from the kinds, the scopes from the powers.
// Moving one above something it uses would make it read an object that is not yet constructed.
const Power readAnywhere = anywhere(CliTool::ReadFiles);
const Power writeAnywhere = anywhere(CliTool::WriteFiles);
const Power runAnywhere = anywhere(CliTool::RunCommands);
const Power webAnywhere = anywhere(CliTool::UseWeb);
// The order matters, because lists of powers are compared element by element. A claude profile
// with all four powers is expected to hold them in exactly this order.
const Powers everything = {readAnywhere, writeAnywhere, runAnywhere, webAnywhere};

const llm::BackendKind claudeKind = llm::CliBackend{llm::LlmCli::ClaudeCli};
const llm::BackendKind agyKind = llm::CliBackend{llm::LlmCli::AgyCli};
const llm::BackendKind codexKind = llm::CliBackend{llm::LlmCli::CodexCli};
const llm::BackendKind ollamaKind = llm::ServerBackend{llm::ServerEndpoint{
    llm::Protocol::OllamaChat, "http://127.0.0.1:11434", std::nullopt, std::nullopt, std::nullopt}};
const llm::BackendKind remoteKind = llm::ServerBackend{llm::ServerEndpoint{
    llm::Protocol::OpenAIChat, "https://example.org/v1", std::nullopt, "big", std::nullopt}};

// Written out by hand and not computed, so a change to the profile that servers run with shows up
// as a failure. Both server kinds below are expected to get it, whatever powers they are given.
const Profile serverProfile{"server", 1, {}};

// The profile the backend of that kind makes of the powers.
Profile profileOf(const llm::BackendKind &kind, const Powers &given) {
  // Expected values made here come from the same facts about the kind that the backend's
  // description holds, so they follow a change in an agent's profile. Tests that depend on
  // particular powers assert or write them out themselves.
  return llm::runsProfile(llm::backendFacts(kind).factsRuns, given);
}

// Stands for a person having accepted exactly this profile: id, version and the powers it uses are
// all copied, and each of them can later make the acceptance stale.
ProfileRef refOf(const Profile &p) {
  return ProfileRef{p.profileId, p.profileVersion, p.profilePower};
}

BackendSpec spec(std::string label, llm::BackendKind kind) {
  return BackendSpec{BackendLabel{std::move(label)}, std::move(kind)};
}

// Left out, the last two arguments mean that nobody has accepted a profile and that the grant
// names no policy.
Grant grant(std::string backend, std::string scope, std::optional<ProfileRef> accepted = {},
            std::optional<std::string> policy = {}) {
  return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::move(accepted),
               std::move(policy)};
}

// Backends, among them one label twice: the first of the two is an agent.
const std::vector<BackendSpec> backends = {
    spec("claude", claudeKind), spec("codex", codexKind),      spec("agy", agyKind),
    spec("ollama", ollamaKind), spec("twin", claudeKind),      spec("twin", ollamaKind),
    spec("remote", remoteKind), spec("codex twin", codexKind), spec("codex twin", ollamaKind),
};

// "everything" gives all four powers, "strict" gives none, "read" allows reading anywhere and
// "docs" only below one folder. The step from "read" to "docs" is what separates a profile that
// reads anywhere from one that keeps to a place.
const ScopeMap scopes = {
    {ScopeName{"everything"}, Scope{everything, "open"}},
    {ScopeName{"strict"}, Scope{{}, std::nullopt}},
    {ScopeName{"read"}, Scope{{readAnywhere}, std::nullopt}},
    {ScopeName{"docs"}, Scope{{within(CliTool::ReadFiles, {"~/docs"})}, std::nullopt}},
};

// ---- Records ----------------------------------------------------------------------------

TEST(GrantRecords, AcceptanceEquality) {
  // "newer" differs from p in the version alone, and the "ordered" and "reordered" profiles differ
  // from each other only in the order of their powers. The table expects both kinds of difference
  // to count.
  const Profile p{"codex-headless", 1, {readAnywhere}};
  const Profile newer{"codex-headless", 2, {readAnywhere}};
  const Profile reordered{"codex-headless", 1, {runAnywhere, readAnywhere}};
  const Profile ordered{"codex-headless", 1, {readAnywhere, runAnywhere}};
  const ProfileRef r{"codex-headless", 1, {}};
  const ProfileRef r2{"codex-headless", 1, {readAnywhere}};
  struct Case {
    Acceptance a, b;
    bool equal;
  } cases[] = {
      {Unneeded{}, Unneeded{}, true},
      {Unholdable{}, Unholdable{}, true},
      {Current{}, Unneeded{}, false},
      {NotAccepted{p}, NotAccepted{p}, true},
      {NotAccepted{p}, Stale{p, r}, false},
      {NotAccepted{p}, NotAccepted{newer}, false},
      {NotAccepted{ordered}, NotAccepted{reordered}, false},
      {Stale{p, r}, Stale{p, r}, true},
      {Stale{p, r}, Stale{p, r2}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(equalAcceptance(c.a, c.b), c.equal) << llm::show(c.a) << " / " << llm::show(c.b);
    // Each pair is compared both ways round, since equality has to be symmetric.
    EXPECT_EQ(equalAcceptance(c.b, c.a), c.equal) << llm::show(c.a) << " / " << llm::show(c.b);
  }
}

TEST(GrantRecords, TextForms) {
  const Profile p{"codex-headless", 1, {readAnywhere}};
  const std::string profileText = "Profile {profileId = \"codex-headless\", profileVersion = 1, "
                                  "profilePower = [Power ReadFiles Anywhere]}";
  const std::string refText = "ProfileRef {refProfile = \"c\", refVersion = 0, refPower = []}";
  // An alternative that carries a profile prints it in parentheses. As an argument the whole gets
  // another pair, while a bare name such as Current gets none.
  EXPECT_EQ(llm::show(Acceptance{NotAccepted{p}}), "NotAccepted (" + profileText + ")");
  EXPECT_EQ(llm::showArg(Acceptance{NotAccepted{p}}), "(NotAccepted (" + profileText + "))");
  EXPECT_EQ(llm::show(Acceptance{Stale{p, ProfileRef{"c", 0, {}}}}),
            "Stale (" + profileText + ") (" + refText + ")");
  EXPECT_EQ(llm::showArg(Acceptance{Current{}}), "Current");
  EXPECT_EQ(llm::showArg(Acceptance{Unholdable{}}), "Unholdable");
  EXPECT_EQ(llm::show(Acceptance{Unneeded{}}), "Unneeded");

  // The label holds quotation marks to show that they are escaped in the text form.
  const GrantPlan plan{BackendLabel{"my \"local\""}, ScopeName{"strict"}, serverProfile};
  const std::string planText =
      "GrantPlan {planBackend = \"my \\\"local\\\"\", planScope = \"strict\", planProfile = "
      "Profile {profileId = \"server\", profileVersion = 1, profilePower = []}}";
  EXPECT_EQ(llm::show(plan), planText);
  EXPECT_EQ(llm::showArg(plan), "(" + planText + ")");
  EXPECT_EQ(llm::show(std::vector<GrantPlan>{}), "[]");
  EXPECT_EQ(llm::show(std::vector<GrantPlan>{plan, plan}), "[" + planText + "," + planText + "]");

  const ServedBackend served{spec("claude", claudeKind), Profile{"claude-restricted", 1, {}}};
  EXPECT_EQ(llm::show(served),
            "ServedBackend {servedSpec = BackendSpec {specLabel = \"claude\", specKind = "
            "CliBackend ClaudeCli}, servedProfile = Profile {profileId = \"claude-restricted\", "
            "profileVersion = 1, profilePower = []}}");
}

// ---- The profile a backend runs with ----------------------------------------------------

TEST(ProfileUnderScope, TheProfileMadeOfTheGivenPowersMustFitTheScope) {
  // The scope is a limit and not a source of powers. The profile is made of the given powers first
  // and then compared with the scope: if it uses anything the scope does not give, there is no
  // result, and it is never cut down to fit.
  const Scope none{{}, std::nullopt};
  const Scope readDocs = scopes.at(ScopeName{"docs"});
  const Scope readAndMore{{readAnywhere, webAnywhere}, std::nullopt};
  // A server runs with its fixed profile, whatever it is given.
  EXPECT_EQ(profileUnderScope(ollamaKind, everything, none), serverProfile);
  EXPECT_EQ(profileUnderScope(remoteKind, {}, none), serverProfile);
  // The codex profile always reads anywhere: never under a scope that reads only in a place.
  EXPECT_EQ(profileUnderScope(codexKind, {}, readDocs), std::nullopt);
  EXPECT_EQ(profileUnderScope(codexKind, {}, Scope{everything, std::nullopt}),
            profileOf(codexKind, {}));
  // An agent's profile of reading anywhere: not within a place, unchanged under more.
  EXPECT_EQ(profileUnderScope(claudeKind, {readAnywhere}, readDocs), std::nullopt);
  EXPECT_EQ(profileUnderScope(claudeKind, {readAnywhere}, readAndMore),
            profileOf(claudeKind, {readAnywhere}));
  // A profile without powers fits every scope; the given powers are not held against it.
  EXPECT_EQ(profileUnderScope(claudeKind, {}, none), (Profile{"claude-restricted", 1, {}}));
  // The overload that takes a whole spec goes by the kind; the label "x" plays no part.
  EXPECT_EQ(profileUnderScope(spec("x", ollamaKind), everything, none), serverProfile);
}

TEST(NarrowedProfile, OnlyWhenNothingIsUsedWithNothingGiven) {
  EXPECT_EQ(narrowedProfile(ollamaKind), serverProfile);
  EXPECT_EQ(narrowedProfile(remoteKind), serverProfile);
  EXPECT_EQ(narrowedProfile(claudeKind), (Profile{"claude-restricted", 1, {}}));
  // Codex has no such profile, because even when given nothing its profile still reads anywhere.
  EXPECT_EQ(narrowedProfile(codexKind), std::nullopt);
  EXPECT_EQ(narrowedProfile(spec("c", codexKind)), std::nullopt);
}

TEST(ServeBackend, TheFirstBackendOfTheLabel) {
  // Serving by label alone involves no grant, so only a backend whose profile uses nothing when
  // given nothing can be served. The lookup is exact: neither another case nor a leading blank
  // finds "ollama".
  EXPECT_EQ(serveBackend(backends, BackendLabel{"ollama"}),
            (ServedBackend{spec("ollama", ollamaKind), serverProfile}));
  EXPECT_EQ(serveBackend(backends, BackendLabel{"Ollama"}), std::nullopt);
  EXPECT_EQ(serveBackend(backends, BackendLabel{" ollama"}), std::nullopt);
  EXPECT_EQ(serveBackend(backends, BackendLabel{"nowhere"}), std::nullopt);
  // This backend is configured, unlike "nowhere" above. It is not served because its profile uses
  // powers even when it is given none.
  EXPECT_EQ(serveBackend(backends, BackendLabel{"codex"}), std::nullopt);
  // The first "twin" is the claude agent, so the ollama server listed later under the same label
  // is not the one served.
  EXPECT_EQ(serveBackend(backends, BackendLabel{"twin"}),
            (ServedBackend{spec("twin", claudeKind), Profile{"claude-restricted", 1, {}}}));
  // The first of the label decides even when a later one could be served.
  EXPECT_EQ(serveBackend(backends, BackendLabel{"codex twin"}), std::nullopt);
  Config cfg;
  cfg.cfgBackends = backends;
  EXPECT_EQ(serveBackend(cfg, BackendLabel{"remote"})->servedSpec, spec("remote", remoteKind));
}

TEST(GrantCovers, OnlyPowersCount) {
  // Running commands makes the claude profile use all four powers, so this acceptance covers
  // reading as well. The one below covers reading but not running.
  const auto claudeRun = refOf(profileOf(claudeKind, {runAnywhere}));
  const auto claudeRead = refOf(profileOf(claudeKind, {readAnywhere}));
  struct Case {
    const char *what;
    Grant grant;
    Powers wanted;
    bool covers;
  };
  // For an agent the wanted powers are held against the accepted ones, and neither the profile's
  // id nor its version matters: "old" version 0 still covers. A server covers whatever is wanted,
  // even with nothing accepted. Reading in ~/docs does not cover reading anywhere. For "twin" the
  // first backend decides, an agent that has had nothing accepted, so reading is not covered.
  const std::vector<Case> cases = {
      {"unknown backend", grant("nowhere", "everything", claudeRun), {}, false},
      {"server, nothing accepted", grant("ollama", "strict"), everything, true},
      {"server, something accepted", grant("remote", "strict", claudeRun), everything, true},
      {"nothing accepted, nothing used", grant("claude", "strict"), {}, true},
      {"nothing accepted, something used", grant("claude", "strict"), {readAnywhere}, false},
      {"accepted within a place, wanted anywhere",
       grant("claude", "everything",
             ProfileRef{"claude-restricted", 1, {within(CliTool::ReadFiles, {"~/docs"})}}),
       {readAnywhere},
       false},
      {"accepted more than wanted", grant("claude", "everything", claudeRun), {readAnywhere}, true},
      {"accepted less than wanted",
       grant("claude", "everything", claudeRead),
       {runAnywhere},
       false},
      {"another id and version, powers that cover",
       grant("claude", "everything", ProfileRef{"old", 0, claudeRun.refPower}),
       {readAnywhere},
       true},
      {"the first of a shared label", grant("twin", "everything"), {readAnywhere}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(grantCovers(backends, c.grant, c.wanted), c.covers) << c.what;
}

TEST(GrantFromPlan, AcceptsThePlannedProfileUnlessItHasNoPowers) {
  // The server profile has no powers, so there is nothing to accept and the grant's accepted
  // profile stays empty.
  EXPECT_EQ(grantFromPlan(GrantPlan{BackendLabel{"ollama"}, ScopeName{"strict"}, serverProfile}),
            grant("ollama", "strict"));
  const Profile p{"codex-headless", 1, {readAnywhere, runAnywhere}};
  // A profile with powers is copied into the grant whole, and this is what later checks compare
  // against.
  EXPECT_EQ(
      grantFromPlan(GrantPlan{BackendLabel{"codex"}, ScopeName{"everything"}, p}),
      grant("codex", "everything", ProfileRef{"codex-headless", 1, {readAnywhere, runAnywhere}}));
  // A grant without an accepted profile counts as one with an empty list of powers, so callers
  // need no separate case for it.
  EXPECT_EQ(acceptedPowers(grant("codex", "x")), Powers{});
  EXPECT_EQ(acceptedPowers(grant("codex", "x", ProfileRef{"a", 1, {webAnywhere}})),
            Powers{webAnywhere});
}

// ---- Acceptance -------------------------------------------------------------------------

// Whether an agent may run with powers: every verdict, and what a request is then served.
TEST(GrantAcceptance, EveryVerdict) {
  // Only running commands is given, and the profile comes out with all four powers. The assertion
  // below holds the table to that, since several rows write the full list out.
  const Profile claudeAll = profileOf(claudeKind, {runAnywhere});
  ASSERT_EQ(claudeAll.profilePower, everything);
  // Given nothing, this profile still has powers. That is why a codex grant without an acceptance
  // ends in NotAccepted and not in Unneeded.
  const Profile codexNothing = profileOf(codexKind, {});
  const Profile codexRead = profileOf(codexKind, {readAnywhere});
  ASSERT_NE(codexRead.profilePower, Powers{readAnywhere}); // it also runs commands
  // An id and version that belong to no backend here, used to show that a server's verdict ignores
  // whatever was accepted.
  const ProfileRef anyRef{"anything", 7, everything};
  struct Case {
    const char *what;
    Grant grant;
    Acceptance verdict;
  };
  // The accepted powers are turned into the profile the backend would run with. If that does not
  // fit the scope, or backend or scope is missing, the verdict is Unholdable. Without powers it is
  // Unneeded. Otherwise it is NotAccepted when nothing was accepted, Current when id and version
  // match and the accepted powers cover the profile, and Stale if not. Versions must be equal: for
  // a profile at version 1, both 0 and 2 are stale. The full claude acceptance under "read" is
  // Unholdable, because the fit is judged before the acceptance.
  const std::vector<Case> cases = {
      {"backend not configured", grant("nowhere", "everything", refOf(claudeAll)), Unholdable{}},
      {"backend label of another case", grant("Claude", "everything", refOf(claudeAll)),
       Unholdable{}},
      {"backend label with a blank", grant("claude ", "everything", refOf(claudeAll)),
       Unholdable{}},
      {"scope not configured", grant("claude", "Everything", refOf(claudeAll)), Unholdable{}},
      {"server: nothing to accept", grant("ollama", "strict"), Unneeded{}},
      {"server: whatever was accepted", grant("ollama", "strict", anyRef), Unneeded{}},
      {"agent with nothing accepted runs with nothing", grant("claude", "strict"), Unneeded{}},
      {"agent whose accepted powers make no powers, another profile named",
       grant("claude", "strict", ProfileRef{"other", 3, {}}), Unneeded{}},
      {"codex with nothing accepted still reads anywhere", grant("codex", "everything"),
       NotAccepted{codexNothing}},
      {"codex with nothing accepted, scope reading only in a place", grant("codex", "docs"),
       Unholdable{}},
      {"the profile needed now, accepted", grant("claude", "everything", refOf(claudeAll)),
       Current{}},
      {"accepted powers beyond what the scope gives", grant("claude", "read", refOf(claudeAll)),
       Unholdable{}},
      {"accepted more than the profile uses",
       grant("claude", "everything",
             ProfileRef{
                 "claude-restricted", 1, {readAnywhere, within(CliTool::ReadFiles, {"/srv"})}}),
       Current{}},
      {"profile id of another case",
       grant("claude", "everything", ProfileRef{"Claude-restricted", 1, everything}),
       Stale{claudeAll, ProfileRef{"Claude-restricted", 1, everything}}},
      {"accepted an older version",
       grant("claude", "everything", ProfileRef{"claude-restricted", 0, everything}),
       Stale{claudeAll, ProfileRef{"claude-restricted", 0, everything}}},
      {"accepted a newer version",
       grant("claude", "everything", ProfileRef{"claude-restricted", 2, everything}),
       Stale{claudeAll, ProfileRef{"claude-restricted", 2, everything}}},
      // The profile changed under the same id and version: it now uses more than was seen.
      {"changed profile",
       grant("codex", "everything", ProfileRef{"codex-headless", 1, {readAnywhere}}),
       Stale{codexRead, ProfileRef{"codex-headless", 1, {readAnywhere}}}},
      {"accepted within a place, needed anywhere",
       grant("codex", "everything",
             ProfileRef{"codex-headless",
                        1,
                        {within(CliTool::ReadFiles, {"/"}), within(CliTool::RunCommands, {"/"})}}),
       Stale{profileOf(codexKind,
                       {within(CliTool::ReadFiles, {"/"}), within(CliTool::RunCommands, {"/"})}),
             ProfileRef{"codex-headless",
                        1,
                        {within(CliTool::ReadFiles, {"/"}), within(CliTool::RunCommands, {"/"})}}}},
      {"the first backend of a shared label decides", grant("twin", "strict", refOf(claudeAll)),
       Unholdable{}},
      {"a power in no place gives an agent nothing",
       grant("claude", "strict",
             ProfileRef{"claude-restricted", 1, {Power{CliTool::RunCommands, Within{}}}}),
       Unneeded{}},
      {"agy writes wherever it reads, which a scope that only reads does not give",
       grant("agy", "docs",
             ProfileRef{"agy-headless", 2, {within(CliTool::ReadFiles, {"~/docs"})}}),
       Unholdable{}},
  };
  // The same backends and scopes packed into a Config, so that each row is also run through the
  // functions that take one.
  Config cfg;
  cfg.cfgBackends = backends;
  cfg.cfgScopes = scopes;
  for (const auto &c : cases) {
    const Acceptance verdict = grantAcceptance(backends, scopes, c.grant);
    EXPECT_EQ(verdict, c.verdict) << c.what << ": " << llm::show(verdict);
    EXPECT_EQ(configGrantAcceptance(cfg, c.grant), c.verdict) << c.what;
    // Only these two verdicts let a request run. The expected value is derived from the table, and
    // both grantUsable and the presence of a served backend have to agree with it.
    const bool usable =
        std::holds_alternative<Unneeded>(c.verdict) || std::holds_alternative<Current>(c.verdict);
    EXPECT_EQ(grantUsable(cfg, c.grant), usable) << c.what;
    const auto served = servedGrant(backends, scopes, c.grant);
    // An assertion, so the test stops at the first row where being served and being usable
    // disagree.
    ASSERT_EQ(served.has_value(), usable) << c.what;
    EXPECT_EQ(configServedGrant(cfg, c.grant), served) << c.what;
    if (served) {
      EXPECT_EQ(served->servedSpec.specLabel, c.grant.grantBackend) << c.what;
      // What is served is rebuilt from the accepted powers and not from the scope. A claude grant
      // under "everything" that accepted only reading therefore runs with the profile made of
      // reading.
      EXPECT_EQ(served->servedProfile,
                profileOf(served->servedSpec.specKind, acceptedPowers(c.grant)))
          << c.what;
      // Unneeded may only ever stand for a profile that uses no power, since it lets an agent run
      // without anybody having been asked.
      if (std::holds_alternative<Unneeded>(c.verdict)) {
        EXPECT_EQ(served->servedProfile.profilePower, Powers{}) << c.what;
      }
    }
  }
}

// The configuration that applies without a file grants its agents "everything" with nothing
// accepted: no agent may run with a power a person has not seen.
TEST(GrantAcceptance, BuiltInGrantsRunNoAgentWithPowersUnasked) {
  const Config &cfg = builtInConfig();
  ASSERT_EQ(cfg.cfgSites.size(), 1u);
  // One expected verdict for each built-in grant, by backend label. Codex and agy use powers even
  // when given none, so both wait for a person. The size check below makes a grant added to the
  // built-in site fail until it gets a verdict here.
  std::map<std::string, Acceptance> verdicts = {
      {"claude", Unneeded{}}, // made of nothing, it uses nothing
      {"codex", NotAccepted{profileOf(codexKind, {})}},
      {"agy", NotAccepted{profileOf(agyKind, {})}},
      {"ollama", Unneeded{}},
  };
  const auto &grants = cfg.cfgSites[0].siteGrants;
  ASSERT_EQ(grants.size(), verdicts.size());
  for (const auto &g : grants) {
    const std::string &label = g.grantBackend.text;
    ASSERT_TRUE(verdicts.contains(label)) << label;
    // No problem is reported even for codex and agy. This check is about names that exist and a
    // profile that fits the scope; whether a person has accepted the profile is the separate
    // question on the next line.
    EXPECT_EQ(configCheckGrant(cfg, g), std::nullopt) << label;
    EXPECT_EQ(configGrantAcceptance(cfg, g), verdicts.at(label)) << label;
    const auto served = configServedGrant(cfg, g);
    // Codex and agy end here, as a grant that is NotAccepted serves nothing. The checks below
    // apply to claude and ollama.
    if (!served)
      continue;
    EXPECT_EQ(served->servedProfile.profilePower, Powers{}) << label;
    // A request that wants any power is not covered, so it waits for a person.
    for (const auto &power : everything)
      EXPECT_EQ(grantCovers(cfg, g, {power}), label == "ollama") << label;
  }
}

// What a person accepts from a plan is what the backend then runs with: the grant a plan
// proposes is usable at once and serves exactly the planned profile, for every kind, also
// where the agent's profile reaches beyond the powers wanted.
TEST(GrantAcceptance, AGrantMadeFromAPlanServesThePlannedProfile) {
  // The sets range from nothing at all, through one or several places and mixtures of powers, to a
  // power that names no place. With nine backends this makes 63 plans.
  const std::vector<Powers> wanted = {
      {},
      {within(CliTool::ReadFiles, {"~/notes"})},
      {within(CliTool::ReadFiles, {"~/a/b", "~/a/c"}), within(CliTool::WriteFiles, {"workdir/x"})},
      {within(CliTool::ReadFiles, {"~/docs", "/data"})},
      {within(CliTool::WriteFiles, {"~/notes"}), webAnywhere},
      {within(CliTool::RunCommands, {"workdir"})},
      {Power{CliTool::ReadFiles, Within{}}},
  };
  // The loop variable hides the helper function of the same name. Planning goes by label, so the
  // second "twin" and the second "codex twin" are planned as the first backend of their label.
  for (const auto &spec : backends)
    for (const auto &powers : wanted) {
      const std::string what = spec.specLabel.text + " wanting " + llm::show(powers);
      // The scope is named and gives every power anywhere, so no plan can fail for want of a
      // fitting scope.
      const auto plan =
          planGrant(backends, scopes, spec.specLabel, powers, ScopeName{"everything"});
      // The message is evaluated only when the assertion fails, so error() is not called on a plan
      // that has a value.
      ASSERT_TRUE(plan.has_value()) << what << ": " << plan.error();
      const Grant g = grantFromPlan(*plan);
      // Current is the result for a profile with powers. Unneeded comes up when the planned
      // profile has none, because the grant then records no acceptance.
      const Acceptance verdict = grantAcceptance(backends, scopes, g);
      EXPECT_TRUE(std::holds_alternative<Current>(verdict) ||
                  std::holds_alternative<Unneeded>(verdict))
          << what << ": " << llm::show(verdict);
      const auto served = servedGrant(backends, scopes, g);
      ASSERT_TRUE(served.has_value()) << what;
      // The grant keeps the powers the planned profile uses, and serving makes a profile of those
      // again. The two are equal only if a profile made from its own powers comes out unchanged.
      // If it grew on the second round, a person would have accepted less than what runs.
      EXPECT_EQ(served->servedProfile, plan->planProfile) << what;
      // The accepted powers must also include what was wanted at the start, or the request behind
      // the plan would still not be covered.
      EXPECT_TRUE(grantCovers(backends, g, powers)) << what;
    }
}

TEST(PowersText, NothingOrEachPowerJoined) {
  EXPECT_EQ(powersText({}), "nothing");
  EXPECT_EQ(powersText({readAnywhere}), "Read");
  EXPECT_EQ(powersText({readAnywhere, webAnywhere}), "Read; Web");
  // A semicolon separates powers and a comma separates places. A power that holds anywhere is
  // shown by its name alone.
  EXPECT_EQ(powersText({within(CliTool::WriteFiles, {"~/a", "/b"}), runAnywhere}),
            "Write in ~/a, /b; Run");
  // These texts name what the backend would use and not what it was given: a server given
  // everything uses nothing, and claude given only the running of commands uses all four.
  EXPECT_EQ(backendPowersText(ollamaKind, everything), "nothing");
  EXPECT_EQ(backendPowersText(claudeKind, {runAnywhere}), "Read; Write; Run; Web");
  EXPECT_EQ(specPowersText(spec("c", codexKind), {}),
            powersText(profileOf(codexKind, {}).profilePower));
}

// ---- Problems ---------------------------------------------------------------------------

TEST(CheckGrant, FirstProblemInOrder) {
  // A single policy called "open", which the scope "everything" names too. The table also asks for
  // "Open" and "gone", which must not be found.
  const PolicyMap policies = {{"open", Policy{}}};
  // Computed from the profile, so the expected messages need no change when the powers codex uses
  // by itself do.
  const auto codexNothing = powersText(profileOf(codexKind, {}).profilePower);
  struct Case {
    const char *what;
    Grant grant;
    std::optional<std::string> problem;
  };
  // The order is backend, policy, scope, and last whether the profile fits the scope; only the
  // first problem is reported. "nowhere" with the scope "gone" names the backend, and "ollama"
  // with both policy and scope "gone" names the policy. For the fit only the accepted powers
  // count, so the unknown profile id "x" passes under "everything".
  const std::vector<Case> cases = {
      {"backend and scope missing", grant("nowhere", "gone"), "there is no backend called nowhere"},
      {"empty label", grant("", "strict"), "there is no backend called "},
      {"policy before scope", grant("ollama", "gone", std::nullopt, "gone"),
       "there is no policy called gone"},
      {"policy compared exactly", grant("ollama", "strict", std::nullopt, "Open"),
       "there is no policy called Open"},
      {"an existing policy", grant("ollama", "strict", std::nullopt, "open"), std::nullopt},
      {"empty scope name", grant("ollama", ""), "there is no scope called "},
      {"a server fits a scope without rights", grant("ollama", "strict"), std::nullopt},
      {"nothing accepted, the profile of nothing still reads", grant("codex", "docs"),
       "codex can use " + codexNothing + ", which the scope docs does not give"},
      {"accepted beyond the scope",
       grant("claude", "read", refOf(profileOf(claudeKind, {runAnywhere}))),
       "claude can use Read; Write; Run; Web, which the scope read does not give"},
      {"a stale profile is not this check's",
       grant("claude", "everything", ProfileRef{"x", 1, everything}), std::nullopt},
      {"the first of a shared label", grant("codex twin", "strict"),
       "codex twin can use " + codexNothing + ", which the scope strict does not give"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkGrant(backends, policies, scopes, c.grant), c.problem) << c.what;

  // Without policies a grant that names none is never refused for its policy.
  Config cfg;
  // The policies are left empty on purpose: a grant that names none passes, while one that names
  // "open" is refused.
  cfg.cfgBackends = backends;
  cfg.cfgScopes = scopes;
  EXPECT_EQ(configCheckGrant(cfg, grant("ollama", "strict")), std::nullopt);
  EXPECT_EQ(configCheckGrant(cfg, grant("ollama", "strict", std::nullopt, "open")),
            "there is no policy called open");
}

TEST(AcceptanceProblem, WhatAPersonHasToAccept) {
  // The needed profile is one version ahead of the accepted one and uses two powers, while the
  // accepted one lists none. The stale message shows both forms: "version 1" alone and "version 2,
  // using ...".
  const Profile needed{"codex-headless", 2, {readAnywhere, within(CliTool::WriteFiles, {"~/w"})}};
  const ProfileRef accepted{"codex-headless", 1, {}};
  EXPECT_EQ(acceptanceProblem(Unneeded{}), std::nullopt);
  EXPECT_EQ(acceptanceProblem(Current{}), std::nullopt);
  // Unholdable gives no text here, as there is nothing a person could accept. A missing backend or
  // scope, or a profile beyond the scope, is put into words by checkGrant.
  EXPECT_EQ(acceptanceProblem(Unholdable{}), std::nullopt);
  EXPECT_EQ(acceptanceProblem(NotAccepted{needed}),
            "codex-headless version 2, using Read; Write in ~/w can use something, which a "
            "person has to accept");
  // Without powers the part that starts with "using" is left out.
  EXPECT_EQ(acceptanceProblem(NotAccepted{Profile{"p", 3, {}}}),
            "p version 3 can use something, which a person has to accept");
  EXPECT_EQ(acceptanceProblem(Stale{needed, accepted}),
            "the grant accepted codex-headless version 1, and the profile is now codex-headless "
            "version 2, using Read; Write in ~/w");
}

// ---- Planning ---------------------------------------------------------------------------

TEST(PlanGrant, NamedOrNarrowestScope) {
  const Powers readOnly = {readAnywhere};
  // For reading, three of these scopes will do: "all", "b-read" and "c-read-again". The last two
  // give the same right, one of them twice, so neither is narrower and the name decides.
  const ScopeMap wide = {
      // Equally narrow pairs and unrelated rights, not in name order of their narrowness.
      {ScopeName{"all"}, Scope{everything, std::nullopt}},
      {ScopeName{"b-read"}, Scope{{readAnywhere}, std::nullopt}},
      {ScopeName{"c-read-again"}, Scope{{readAnywhere, readAnywhere}, std::nullopt}},
      {ScopeName{"web"}, Scope{{webAnywhere}, std::nullopt}},
  };
  // A server's profile fits both of these, and "strict" is the narrower. An agent that reads fits
  // only "everything".
  const ScopeMap everythingAndStrict = {{ScopeName{"everything"}, Scope{everything, std::nullopt}},
                                        {ScopeName{"strict"}, Scope{{}, std::nullopt}}};
  // Neither of these rights includes the other, so neither scope is narrower. The map puts "w-web"
  // first by name although it is listed second.
  const ScopeMap webAndRead = {{ScopeName{"x-read"}, Scope{{readAnywhere}, std::nullopt}},
                               {ScopeName{"w-web"}, Scope{{webAnywhere}, std::nullopt}}};
  const auto plan = [](std::string label, std::string scope, Profile profile) {
    return std::expected<GrantPlan, std::string>(
        GrantPlan{BackendLabel{std::move(label)}, ScopeName{std::move(scope)}, std::move(profile)});
  };
  // The tag says that the text is the error and not the plan.
  const auto problem = [](std::string text) {
    return std::expected<GrantPlan, std::string>(std::unexpect, std::move(text));
  };
  const auto claudeRead = profileOf(claudeKind, readOnly);
  struct Case {
    const char *what;
    ScopeMap scopes;
    std::string label;
    Powers wanted;
    // Empty asks the planner to choose; a name takes that scope or fails.
    std::optional<ScopeName> scope;
    std::expected<GrantPlan, std::string> result;
  };
  const ScopeMap none;
  // The backend is looked up first, then a named scope, which is used as it is or refused, never
  // swapped for a better one. Without a name the choice falls on the narrowest scope that gives
  // what the profile uses, and the first by name where none is narrower. Of "a-all" and "z-read" a
  // claude that only reads gets "z-read". "twin" gets "everything", because its first backend is
  // an agent and "strict" would not let it read. No scopes at all and no fitting scope have
  // messages of their own.
  const std::vector<Case> cases = {
      {"unknown backend first",
       none,
       "nowhere",
       {},
       ScopeName{"gone"},
       problem("there is no backend called nowhere")},
      {"label compared exactly",
       wide,
       "Claude",
       {},
       std::nullopt,
       problem("there is no backend called Claude")},
      {"named scope missing, though there are no scopes",
       none,
       "ollama",
       {},
       ScopeName{"s"},
       problem("there is no scope called s")},
      {"named scope taken though a narrower one would do", wide, "claude", readOnly,
       ScopeName{"all"}, plan("claude", "all", claudeRead)},
      {"named scope that does not give it", wide, "claude", readOnly, ScopeName{"web"},
       problem("claude can use Read, which the scope web does not give")},
      {"a server takes the narrowest", everythingAndStrict, "ollama", everything, std::nullopt,
       plan("ollama", "strict", serverProfile)},
      {"equally narrow: the first by name", wide, "claude", readOnly, std::nullopt,
       plan("claude", "b-read", claudeRead)},
      {"rights that do not allow each other: the first by name",
       webAndRead,
       "ollama",
       {},
       std::nullopt,
       plan("ollama", "w-web", serverProfile)},
      {"the narrower of two, though later by name",
       ScopeMap{{ScopeName{"a-all"}, Scope{everything, std::nullopt}},
                {ScopeName{"z-read"}, Scope{{readAnywhere}, std::nullopt}}},
       "claude", readOnly, std::nullopt, plan("claude", "z-read", claudeRead)},
      {"reading in a place does not do for reading anywhere",
       ScopeMap{{ScopeName{"docs"}, Scope{{within(CliTool::ReadFiles, {"~/docs"})}, std::nullopt}}},
       "codex",
       {},
       std::nullopt,
       problem("no scope gives what codex can use (" +
               powersText(profileOf(codexKind, {}).profilePower) +
               "); define one in the configuration's scopes")},
      {"no scopes at all",
       none,
       "ollama",
       {},
       std::nullopt,
       problem("the configuration has no scopes")},
      {"the first of a shared label decides the kind", everythingAndStrict, "twin", readOnly,
       std::nullopt, plan("twin", "everything", claudeRead)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(planGrant(backends, c.scopes, BackendLabel{c.label}, c.wanted, c.scope), c.result)
        << c.what;

  // A fixed profile: the wanted powers change nothing.
  Config cfg;
  // The policies stay empty here too, which does not matter to planning: it takes backends and
  // scopes only.
  cfg.cfgBackends = backends;
  cfg.cfgScopes = wide;
  EXPECT_EQ(planGrant(cfg, BackendLabel{"remote"}, everything, std::nullopt),
            planGrant(cfg, BackendLabel{"remote"}, {}, std::nullopt));
}

} // namespace
} // namespace gateway
