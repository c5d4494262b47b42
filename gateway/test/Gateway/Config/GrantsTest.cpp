#include "Gateway/Config/Grants.hpp"

#include <gtest/gtest.h>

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

llm::Path place(std::string_view text) { return *llm::parsePlace(text); }

Power anywhere(CliTool tool) { return Power{tool, Anywhere{}}; }
Power within(CliTool tool, std::vector<std::string_view> places) {
  Within w;
  for (auto p : places)
    w.withinPlaces.push_back(place(p));
  return Power{tool, w};
}

const Power readAnywhere = anywhere(CliTool::ReadFiles);
const Power runAnywhere = anywhere(CliTool::RunCommands);
const Power webAnywhere = anywhere(CliTool::UseWeb);

const llm::BackendKind claudeKind = llm::CliBackend{llm::LlmCli::ClaudeCli};
const Profile serverProfile{"server", 1, {}};

BackendSpec spec(std::string label, llm::BackendKind kind) {
  return BackendSpec{BackendLabel{std::move(label)}, std::move(kind)};
}

Grant grant(std::string backend, std::string scope, std::optional<ProfileRef> accepted = {},
            std::optional<std::string> policy = {}) {
  return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::move(accepted),
               std::move(policy)};
}

// ---- Records ----------------------------------------------------------------------------

TEST(GrantRecords, AcceptanceEquality) {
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
    EXPECT_EQ(equalAcceptance(c.b, c.a), c.equal) << llm::show(c.a) << " / " << llm::show(c.b);
  }
}

TEST(GrantRecords, TextForms) {
  const Profile p{"codex-headless", 1, {readAnywhere}};
  const std::string profileText = "Profile {profileId = \"codex-headless\", profileVersion = 1, "
                                  "profilePower = [Power ReadFiles Anywhere]}";
  const std::string refText = "ProfileRef {refProfile = \"c\", refVersion = 0, refPower = []}";
  EXPECT_EQ(llm::show(Acceptance{NotAccepted{p}}), "NotAccepted (" + profileText + ")");
  EXPECT_EQ(llm::showArg(Acceptance{NotAccepted{p}}), "(NotAccepted (" + profileText + "))");
  EXPECT_EQ(llm::show(Acceptance{Stale{p, ProfileRef{"c", 0, {}}}}),
            "Stale (" + profileText + ") (" + refText + ")");
  EXPECT_EQ(llm::showArg(Acceptance{Current{}}), "Current");
  EXPECT_EQ(llm::showArg(Acceptance{Unholdable{}}), "Unholdable");
  EXPECT_EQ(llm::show(Acceptance{Unneeded{}}), "Unneeded");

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

TEST(GrantFromPlan, AcceptsThePlannedProfileUnlessItHasNoPowers) {
  EXPECT_EQ(grantFromPlan(GrantPlan{BackendLabel{"ollama"}, ScopeName{"strict"}, serverProfile}),
            grant("ollama", "strict"));
  const Profile p{"codex-headless", 1, {readAnywhere, runAnywhere}};
  EXPECT_EQ(
      grantFromPlan(GrantPlan{BackendLabel{"codex"}, ScopeName{"everything"}, p}),
      grant("codex", "everything", ProfileRef{"codex-headless", 1, {readAnywhere, runAnywhere}}));
  EXPECT_EQ(acceptedPowers(grant("codex", "x")), Powers{});
  EXPECT_EQ(acceptedPowers(grant("codex", "x", ProfileRef{"a", 1, {webAnywhere}})),
            Powers{webAnywhere});
}

TEST(PowersText, NothingOrEachPowerJoined) {
  EXPECT_EQ(powersText({}), "nothing");
  EXPECT_EQ(powersText({readAnywhere}), "Read");
  EXPECT_EQ(powersText({readAnywhere, webAnywhere}), "Read; Web");
  EXPECT_EQ(powersText({within(CliTool::WriteFiles, {"~/a", "/b"}), runAnywhere}),
            "Write in ~/a, /b; Run");
}

TEST(AcceptanceProblem, WhatAPersonHasToAccept) {
  const Profile needed{"codex-headless", 2, {readAnywhere, within(CliTool::WriteFiles, {"~/w"})}};
  const ProfileRef accepted{"codex-headless", 1, {}};
  EXPECT_EQ(acceptanceProblem(Unneeded{}), std::nullopt);
  EXPECT_EQ(acceptanceProblem(Current{}), std::nullopt);
  EXPECT_EQ(acceptanceProblem(Unholdable{}), std::nullopt);
  EXPECT_EQ(acceptanceProblem(NotAccepted{needed}),
            "codex-headless version 2, using Read; Write in ~/w can use something, which a "
            "person has to accept");
  EXPECT_EQ(acceptanceProblem(NotAccepted{Profile{"p", 3, {}}}),
            "p version 3 can use something, which a person has to accept");
  EXPECT_EQ(acceptanceProblem(Stale{needed, accepted}),
            "the grant accepted codex-headless version 1, and the profile is now codex-headless "
            "version 2, using Read; Write in ~/w");
}

} // namespace
} // namespace gateway
