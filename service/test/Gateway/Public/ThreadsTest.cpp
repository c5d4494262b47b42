// The run threads: bounded, fair between sites, and room beyond the bound for a site with none
// running; what runs no program waits for none of them.

#include "../PublicAppFixture.hpp"

#include <poll.h>
#include <unistd.h>

#include <mutex>

namespace gateway::testing_public {
namespace {

// Agent runs are bounded, yet one site whose runs fill the pool holds up no other site's: while
// site A's agents hold every run (three times the bound asked, the rest waiting), site B's agent
// question starts beyond the bound and is answered, as are its listing of an agent's models, its
// question to a model server whose key comes from a command (a lane of its own), and site C's
// question screened by an agent. When the pages go, every agent ends and every question is
// finished once, those still waiting at once.
TEST_F(ScreenersAndRunsTest, OneSitesLongRunsHoldUpNoOtherSitesAndEndWithTheirPages) {
  Config c = slowSiteConfig();
  const auto grant = [](std::string label) {
    return Grant{BackendLabel{std::move(label)}, ScopeName{"strict"}, std::nullopt, std::nullopt};
  };
  c.cfgSites[0].siteGrants.push_back(grant("claude"));
  c.cfgBackends.push_back(
      server("commanded", backend.port(), llm::CredentialRef{llm::FromCommand{"echo sk-command"}}));
  c.cfgSites.back().siteGrants.push_back(grant("commanded")); // site B's
  agentRuns = 2;
  std::mutex startsMutex;
  std::vector<std::string> starts; // the sites of the agents' runs, as they started
  agent = [&](const Workplace &place) -> std::optional<llm::AskOutcome> {
    const auto *site = std::get_if<SitePlace>(&place);
    const bool fromA = site && site->origin == origin(siteA);
    {
      const std::lock_guard lock(startsMutex);
      starts.push_back(fromA ? "A" : site ? "B" : "screener");
    }
    if (!site)
      return llm::AskOutcome{llm::Decoded{R"({"secret":0.25})", std::nullopt, std::nullopt}};
    if (!fromA)
      return std::nullopt; // answers at once
    return sleepingAgent(runs);
  };
  serveWith(screenedBy(c, {"claude"}, 60));
  std::vector<int> pages;
  for (int i = 0; i < 6; ++i)
    pages.push_back(testing::sendAndKeepOpen(
        port, pageRequest("POST", "/v1/ask", siteA, questionAbout("Wait.", "claude"))));
  ASSERT_TRUE(soon([&] { return agentsIn(runs).size() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agentsIn(runs).size(), 2u);

  EXPECT_EQ(call("POST", "/v1/ask", siteB, questionAbout("Hi.", "claude")).body,
            R"({"content":"{\"a\":3}"})");
  EXPECT_EQ(call("GET", "/v1/models/claude", siteB).status, 200);
  EXPECT_EQ(call("POST", "/v1/ask", siteB, questionAbout("Hi.", "commanded")).body,
            R"({"content":"{\"a\":1}"})");
  EXPECT_EQ(call("POST", "/v1/ask", siteC, questionAbout("Hi.")).body,
            R"({"content":"{\"a\":2}"})");
  const std::optional<Findings> found = lastFindings();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->foundFailed.empty());
  EXPECT_EQ(agentsIn(runs).size(), 2u); // A's others still wait their turn
  {
    const std::lock_guard lock(startsMutex);
    EXPECT_EQ(starts, (std::vector<std::string>{"A", "A", "B", "screener"}));
  }

  for (const int fd : pages)
    ::close(fd);
  const auto finishedOfA = [&] {
    return finishedWhere([&](const RequestFinished &done) { return done.origin == origin(siteA); });
  };
  EXPECT_TRUE(soon([&] { return finishedOfA() == pages.size(); }));
  EXPECT_EQ(finishedOfA(), pages.size());
  for (const pid_t pid : agentsIn(runs))
    EXPECT_TRUE(processEnds(pid)) << pid;
}

// A listing that runs no program (claude's fixed list) is answered at once while every run thread
// and all the room beyond the bound are held; one that runs a program (codex's) waits its turn.
TEST_F(ScreenersAndRunsTest, AListingThatRunsNoProgramIsAnsweredWhileEveryRunIsHeld) {
  Config c = slowSiteConfig();
  c.cfgBackends.push_back(
      BackendSpec{BackendLabel{"codex"}, llm::CliBackend{llm::LlmCli::CodexCli}});
  const std::vector<llm::Power> running{readAnywhere,
                                        llm::Power{llm::CliTool::RunCommands, llm::Anywhere{}}};
  c.cfgScopes[ScopeName{"running"}] = Scope{running, "open"};
  const llm::Profile codex = llm::codexProfile(running);
  c.cfgSites.back().siteGrants.push_back( // site B's
      Grant{BackendLabel{"codex"}, ScopeName{"running"},
            llm::ProfileRef{codex.profileId, codex.profileVersion, codex.profilePower},
            std::nullopt});
  std::vector<std::string> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back("https://hold" + std::to_string(i) + ".test");
    grantOnly(c, holders.back(), "claude", "strict");
  }
  agentRuns = 1; // and a site's first beyond it, up to 4 in all
  agent = [&](const Workplace &) -> std::optional<llm::AskOutcome> { return sleepingAgent(runs); };
  serveWith(c);
  std::vector<int> pages;
  for (const std::string &site : holders)
    pages.push_back(testing::sendAndKeepOpen(
        port, pageRequest("POST", "/v1/ask", site, questionAbout("Wait.", "claude"))));
  ASSERT_TRUE(soon([&] { return agentsIn(runs).size() == holders.size(); }));

  const Reply claude = call("GET", "/v1/models/claude", siteB);
  EXPECT_EQ(claude.status, 200);
  EXPECT_NE(claude.body.find(R"("models":[)"), std::string::npos) << claude.body;
  const int listing =
      testing::sendAndKeepOpen(port, "GET /v1/models/codex HTTP/1.1\r\n" + hostLine() +
                                         "Origin: " + siteB + "\r\nConnection: close\r\n\r\n");
  pollfd answer{listing, POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 500), 0); // no answer while every run is held

  for (const int fd : pages)
    ::close(fd);
  EXPECT_EQ(testing::readUntilClosed(listing).rfind("HTTP/1.1 200 ", 0), 0u);
  for (const pid_t pid : agentsIn(runs))
    EXPECT_TRUE(processEnds(pid)) << pid;
}

} // namespace
} // namespace gateway::testing_public
