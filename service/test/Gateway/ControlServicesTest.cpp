// The control API with this machine's services, on a temporary history and configuration:
// the views built from what the runner recorded, screen tests through the real screening,
// and discovery against a loopback server, a dead port and a stand-in agent on PATH.

#include "Gateway/ControlServices.hpp"

#include "../../../carriers/test/Fixtures/FakeModelServer.hpp"
#include "../../../carriers/test/Fixtures/RefusingPort.hpp"
#include "Gateway/Explain.hpp"
#include "Gateway/Permissions.hpp"
#include "Llm/Discover/Catalogue.hpp"
#include "MachineFixture.hpp"
#include "Person/Fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace gateway {
namespace {

using namespace testing_machine;
namespace fs = std::filesystem;

// One fixed time goes both into the runner's commands and into each control request, so the times
// shown in a view can be compared exactly, such as the last use of a site.
const UtcTime now = utcTime(2026, 3, 1, 9, 0, 0);
// The sample configuration already lets this site use "ollama": the permissions test has it
// admitted without making a grant for it.
const Origin siteA = origin("https://a.test");
// Compared as a whole body, since explain and screen-test must both answer an unknown ref in the
// same words.
const std::string noRequest = R"({"error":"No request has that ref."})";

// The sample configuration with a patterns screener that looks for passwords, read by the
// policy of the "strict" scope with the given action.
Config screenedConfig(Action action) {
  Config config = sampleConfig();
  // The pattern is in lower case while the tests also send "Password" and "PASSWORD", so a match
  // depends on the screener folding case.
  config.cfgScreeners["words"] = PatternsSpec{{{Category{"secrets"}, {"password"}}}};
  // A match scores 1.0 and a text without one 0.0, so a threshold of 0.5 separates the two and the
  // given action alone decides the ruling on a match.
  config.cfgPolicies["careful"] =
      Policy{{}, {PolicyRule{Rule{"words", Category{"secrets"}, Score{0.5}, action}, false}}, {}};
  // Only this scope takes the new policy. Another scope, such as "reading", never consults "words"
  // and so has no score for it at all.
  config.cfgScopes[ScopeName{"strict"}].scopePolicy = "careful";
  return config;
}

// Each test picks its configuration and starts the machine with it before its first call. Requests
// then go straight to the control handler, with no socket between, while the services work on
// paths under the test's own temporary root.
class ControlServicesTest : public MachineFolder {
protected:
  void SetUp() override {
    MachineFolder::SetUp();
    // The folder is only named here, not made: the discovery tests rely on its absence to tell
    // whether a run got as far as creating it.
    cache = root + "/cache/marrowvane-gateway";
    services = controlServices(cache, root + "/home");
  }

  // Needs a started machine, because it dereferences the pointer. The whole response comes back,
  // so tests can compare status, headers and body together.
  http::Response call(std::string_view method, std::string_view target, std::string body = {}) {
    http::Request request = inProcessRequest(method, target, std::move(body));
    return handleControl(services, *machine, request, now);
  }

  // Reloads the configuration after writing it; the load is checked to have been taken.
  void reload(const Config &config) {
    // The file must be written before the request, as the reload takes its configuration from
    // there. The fatal check below needs a function that returns void, which is why the reply is
    // not handed back.
    writeFile(configPath, encodeConfigPretty(config));
    const auto reply = call("POST", "/control/reload");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  std::string cache;
  ControlServices services;
};

// The view joins several sources: sites from the configuration, a grant made through the API, and
// what the runner recorded of uses and access requests. Each step before the view is fetched feeds
// one of them.
TEST_F(ControlServicesTest, PermissionsAfterAnAllowAUseAndAWaitingSite) {
  startConfigured();
  // This gives the second site a grant but no use, so its entry must later show one grant and zero
  // requests.
  ASSERT_EQ(call("POST", "/control/allow",
                 R"({"origin":"https://b.test","backend":"ollama","lasting":"this-run"})")
                .status,
            200);
  const auto admitted = runOnMachine(*machine, cmd::Authorize{now, siteA, BackendLabel{"ollama"}});
  ASSERT_FALSE(admitted.events.empty());
  ASSERT_TRUE(std::holds_alternative<RequestAdmitted>(admitted.events.front()));
  // This site has no grant, so its request is recorded as waiting. It must appear among the
  // pending ones and not as a fourth site.
  const auto asked = runOnMachine(
      *machine, cmd::RequestAccess{now, origin("https://w.test"), {BackendLabel{"ollama"}}, {}});
  ASSERT_FALSE(asked.events.empty());
  ASSERT_TRUE(std::holds_alternative<AccessRequested>(asked.events.back()));

  const auto reply = call("GET", "/control/permissions");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers, jsonHeaders());
  // Reading the body back through the answer's own reader lets the checks compare values and
  // leaves the layout of the JSON out of them.
  const auto view = readPermissionsAnswer(reply.body);
  ASSERT_TRUE(view.has_value()) << reply.body;
  EXPECT_TRUE(view->pConfigured);
  EXPECT_EQ(view->pSource, configPath);
  EXPECT_EQ(view->pLocked, std::nullopt);
  ASSERT_EQ(view->pSites.size(), 3u);
  EXPECT_EQ(view->pSites[0].svOrigin, siteA);
  EXPECT_EQ(view->pSites[0].svRequests, 1);
  EXPECT_EQ(view->pSites[0].svLastUsed, now);
  EXPECT_EQ(view->pSites[1].svOrigin, origin("https://b.test"));
  ASSERT_EQ(view->pSites[1].svGrants.size(), 1u);
  EXPECT_EQ(view->pSites[1].svGrants[0].gvBackend, BackendLabel{"ollama"});
  EXPECT_EQ(view->pSites[1].svGrants[0].gvLasting, Lasting::ThisRun);
  EXPECT_EQ(view->pSites[1].svRequests, 0);
  // The test itself blocks no site, so this entry comes from the sample configuration.
  EXPECT_TRUE(view->pSites[2].svBlocked);
  EXPECT_EQ(view->pPending,
            (std::vector<PendingView>{{origin("https://w.test"), {BackendLabel{"ollama"}}, now}}));
  // Waiting for access and waiting for an answer about a judged request are kept apart: nothing
  // was judged in this test, so this list stays empty although a site is pending.
  EXPECT_TRUE(view->pAsking.empty());
}

// One request is followed from screening through judging, answering and explaining. The
// configuration and then the history file are changed under it, to show which views depend on the
// past and which on the present.
TEST_F(ControlServicesTest, ExplainAndScreenTestOfARequestTheRunnerJudged) {
  const Config asking = screenedConfig(Action::Ask);
  startConfigured(asking);
  const std::vector<Turn> turns{{Speaker::SystemSpeaker, "Be brief."},
                                {Speaker::UserSpeaker, "What is my Password?"}};
  std::vector<llm::Message> messages;
  for (const Turn &turn : turns)
    messages.push_back(turnMessage(turn));

  // Screened as the gateway screens a page's question, judged and answered through the runner.
  const Findings findings =
      services.screen(*machine->readState(), asking, ScopeName{"strict"}, std::nullopt, messages);
  EXPECT_EQ(ruleScore("words", Category{"secrets"}, findings.foundScores), Score{1.0});
  EXPECT_TRUE(findings.foundFailed.empty());
  const Ref ref{"r-0000abcd"};
  // The runner does not screen again; it rules on the findings passed in. Here the score 1.0
  // reaches the threshold 0.5 of a rule whose action is Ask, so the ruling is Asked.
  const auto judged = runOnMachine(
      *machine, cmd::Judge{now, siteA, BackendLabel{"ollama"},
                           Screening{ref, ScopeName{"strict"}, std::nullopt, turns, findings}});
  ASSERT_EQ(judged.events.size(), 1u);
  ASSERT_EQ(std::get<RequestJudged>(judged.events[0]).ruling, Ruling::Asked);
  const auto answered = call("POST", "/control/answer", R"({"ref":"r-0000abcd","answer":"yes"})");
  ASSERT_EQ(answered.status, 200) << answered.body;

  const auto explained = call("GET", "/control/explain?ref=r-0000abcd");
  ASSERT_EQ(explained.status, 200) << explained.body;
  EXPECT_EQ(explained.headers, jsonHeaders());
  const auto explanation = readExplanationAnswer(explained.body);
  ASSERT_TRUE(explanation.has_value()) << explained.body;
  EXPECT_EQ(explanation->exRef, ref);
  EXPECT_EQ(explanation->exOrigin, siteA);
  EXPECT_EQ(explanation->exConversation, turns);
  // The later "yes" does not rewrite the ruling: the explanation keeps Asked as what was recorded
  // and carries the answer beside it.
  EXPECT_EQ(explanation->exRecorded, Ruling::Asked);
  EXPECT_EQ(explanation->exAnswer, AskAnswer::AskAllowed);
  const Rule askRule{"words", Category{"secrets"}, Score{0.5}, Action::Ask};
  EXPECT_EQ(explanation->exReading,
            (Reading{ScopeName{"strict"}, std::nullopt,
                     std::vector<RuleView>{{askRule, Score{1.0}, true}}, findings, Ruling::Asked}));

  // The configuration now blocks the same words: the explanation keeps the policy of that
  // time, while a screen test of the same request reads the policy in force.
  reload(screenedConfig(Action::Block));
  // The whole response must equal the earlier one, so neither the reload nor the new policy may
  // alter any part of it.
  EXPECT_EQ(call("GET", "/control/explain?ref=r-0000abcd"), explained);
  const auto retested = call("POST", "/control/screen-test", R"({"ref":"r-0000abcd"})");
  ASSERT_EQ(retested.status, 200) << retested.body;
  const Rule blockRule{"words", Category{"secrets"}, Score{0.5}, Action::Block};
  // The findings are the same as before, with 1.0 against 0.5, but the rule now blocks, so the
  // same conversation comes out as Flagged instead of Asked.
  EXPECT_EQ(
      readReadingAnswer(retested.body),
      (Reading{ScopeName{"strict"}, std::nullopt,
               std::vector<RuleView>{{blockRule, Score{1.0}, true}}, findings, Ruling::Flagged}));

  // The ref differs from the real one only in the case of its last letter, so refs must match
  // exactly.
  EXPECT_EQ(call("GET", "/control/explain?ref=r-0000abcD").body, noRequest);
  EXPECT_EQ(call("GET", "/control/explain?ref=r-0000abcD").status, 404);
  // When both are given, an unknown ref decides the reply; the text is not screened in its place.
  EXPECT_EQ(call("POST", "/control/screen-test", R"({"ref":"r-1","text":"x"})").body, noRequest);

  // A line that does not read, after the request: the history is read to its end all the same.
  writeFile(historyPath, readFile(historyPath) + "{\"event\":\"nothing\"}\n");
  const auto unread = readHistoryOnMachine(*machine);
  ASSERT_FALSE(unread.has_value());
  // Explain passes on the very error that reading the history gives, rather than an explanation
  // from the part that could be read.
  EXPECT_EQ(call("GET", "/control/explain?ref=r-0000abcd"), errorReply(500, unread.error()));
  // A screen test by ref treats the same unreadable history as a ref it cannot find, so the status
  // is 404 here and not 500.
  const auto untested = call("POST", "/control/screen-test", R"({"ref":"r-0000abcd"})");
  EXPECT_EQ(untested.status, 404);
  EXPECT_EQ(untested.body, noRequest);
  // A test of a plain text needs nothing from the history, so it still works while the history
  // cannot be read.
  EXPECT_EQ(call("POST", "/control/screen-test", R"({"text":"password"})").status, 200);
}

TEST_F(ControlServicesTest, ScreenTestOfATextReadsThePolicyInForce) {
  startConfigured(screenedConfig(Action::Block));
  struct Case {
    std::string body;
    // Empty means that no rule of the scope consulted the screener, which is not the same as a
    // score of 0.0, where it looked and found nothing.
    std::optional<Score> score;
    Ruling outcome;
  };
  // The first two bodies name no scope and are still judged by the careful policy: 0.0 stays below
  // 0.5 and is allowed, 1.0 reaches it and is flagged. The third names a scope without that
  // policy, so the same word passes unscored.
  for (const Case &c : std::vector<Case>{
           {R"({"text":"nothing to see"})", Score{0.0}, Ruling::Allowed},
           {R"({"text":"a PASSWORD, folded"})", Score{1.0}, Ruling::Flagged},
           {R"({"text":"password","scope":"reading"})", std::nullopt, Ruling::Allowed},
       }) {
    const auto reply = call("POST", "/control/screen-test", c.body);
    ASSERT_EQ(reply.status, 200) << c.body << " " << reply.body;
    const auto reading = readReadingAnswer(reply.body);
    ASSERT_TRUE(reading.has_value()) << reply.body;
    EXPECT_EQ(reading->rdOutcome, c.outcome) << c.body;
    EXPECT_EQ(ruleScore("words", Category{"secrets"}, reading->rdFindings.foundScores), c.score)
        << c.body;
  }
}

// Problems are reported with EXPECT because the fatal checks cannot be used in a function that
// returns a value; a section that does not parse falls back to an empty one.
llm::DiscoveryConfig discoverySection(const std::string &json) {
  const auto parsed = llm::parseJson(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  auto section = llm::parseDiscoveryConfig(llm::JsonCursor(*parsed));
  EXPECT_TRUE(section.has_value()) << json;
  return section.value_or(llm::DiscoveryConfig{});
}

TEST_F(ControlServicesTest, DiscoverWithTheConfigurationsOwnProbes) {
  // Only the listing path gets a model list; any other path gets 404, so the probe has to ask for
  // exactly this one.
  llm::testing::FakeModelServer ollama([](const llm::testing::ServerRequest &request) {
    if (request.target == "/api/tags")
      return llm::testing::ServerAnswer{200, R"({"models":[{"name":"llama3:8b"}]})"};
    return llm::testing::ServerAnswer{404, "{}"};
  });
  const person::test::TempFolder bin;
  bin.script("mv-fake-agent", "echo 'fake agent 1.0'\n");
  const person::test::EnvVar path("PATH", bin.path() + ":" + std::getenv("PATH"));

  const std::string ollamaUrl = ollama.url();
  const llm::testing::RefusingPort refusing;
  const std::string deadUrl = refusing.url("");
  Config config = sampleConfig();
  // The named probes are disabled so that what is installed on the machine running the test cannot
  // add entries. The four left cover a server that answers, a port that refuses, a program that
  // exits with 0, and a program whose label the configuration already has.
  config.cfgDiscovery = discoverySection(R"({
    "disable": ["agy", "claude", "codex", "ollama", "vllm"],
    "probes": {
      "local": {"kind": "server", "protocol": "ollama", "url": ")" +
                                         ollamaUrl + R"(",
                "check": {"check": "listing"}, "offer": {"label": "local-llama"}},
      "nobody": {"kind": "server", "protocol": "ollama", "url": ")" +
                                         deadUrl + R"(",
                 "check": {"check": "listing"}, "offer": {"label": "gone"}},
      "agent": {"kind": "program", "program": "mv-fake-agent", "cli": "claude",
                "check": {"exit-is": 0}, "offer": {"label": "fake-agent"}},
      "configured": {"kind": "program", "program": "mv-fake-agent", "cli": "claude",
                     "check": {"exit-is": 0}, "offer": {"label": "claude"}}
    }})");
  startConfigured(config);
  ASSERT_FALSE(fs::exists(cache));

  const auto reply = call("GET", "/control/discover");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers, jsonHeaders());
  EXPECT_TRUE(fs::is_directory(cache));
  const auto entries = readDiscoveryAnswer(reply.body);
  ASSERT_TRUE(entries.has_value()) << reply.body;
  ASSERT_EQ(entries->size(), 4u) << reply.body;
  // Entries come in the order of their probe names, not in the order written in the section, where
  // "local" stands first.
  const DiscoveryEntry &agent = (*entries)[0], &configured = (*entries)[1], &local = (*entries)[2],
                       &nobody = (*entries)[3];
  EXPECT_EQ(agent,
            (DiscoveryEntry{"agent", Addable{BackendSpec{BackendLabel{"fake-agent"},
                                                         llm::CliBackend{llm::LlmCli::ClaudeCli}},
                                             true}}));
  // The program is found just as for "agent", but its label "claude" is already in the
  // configuration, so it is reported as present and not offered again.
  EXPECT_EQ(configured, (DiscoveryEntry{"configured", Present{BackendLabel{"claude"}}}));
  EXPECT_EQ(local.entryProbe, "local");
  const auto *found = std::get_if<Addable>(&local.entryResult);
  ASSERT_NE(found, nullptr) << reply.body;
  EXPECT_EQ(found->backend.specLabel, BackendLabel{"local-llama"});
  EXPECT_FALSE(found->leaves);
  const auto *server = std::get_if<llm::ServerBackend>(&found->backend.specKind);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->endpoint.endpointUrl, ollamaUrl);
  EXPECT_EQ(nobody.entryProbe, "nobody");
  // A refused connection is a result of its own with reasons, and does not fail the reply for the
  // other probes.
  const auto *missed = std::get_if<Absent>(&nobody.entryResult);
  ASSERT_NE(missed, nullptr) << reply.body;
  EXPECT_FALSE(missed->reasons.empty());
  // Encoding the entries again must give the same text, which shows that the reader dropped
  // nothing from the reply.
  EXPECT_EQ(reply.body, llm::writeJson(discoveryAnswerToJson(DiscoveryEntries{*entries})));
}

// The configuration check refuses such a section, so only the run itself meets one.
TEST_F(ControlServicesTest, ADiscoverySectionWithAProblemLooksAtNothing) {
  Config config = sampleConfig();
  // The name matches no probe in the catalogue, and disabling an unknown probe is an error when
  // the section is merged with it.
  config.cfgDiscovery.configDisable = {"nonesuch"};
  const auto problem = llm::effectiveDiscovery(llm::catalogue(), config.cfgDiscovery);
  ASSERT_FALSE(problem.has_value());
  // The run returns the merge's own message unchanged, and the check after it shows that it
  // stopped before making the cache folder.
  EXPECT_EQ(
      runDiscovery(cache, defaultLimits, config),
      (std::expected<std::vector<DiscoveryEntry>, std::string>(std::unexpect, problem.error())));
  EXPECT_FALSE(fs::exists(cache));

  // A cache folder that cannot be made is the run's problem, before any probe is looked at.
  writeFile(root + "/cache", "a file");
  // The section is reset so that the folder is the only problem left: its parent is now a plain
  // file, so no folder can be made beneath it.
  config.cfgDiscovery = llm::DiscoveryConfig{};
  const auto unmade = runDiscovery(cache, defaultLimits, config);
  ASSERT_FALSE(unmade.has_value());
  EXPECT_TRUE(unmade.error().starts_with("Cannot make the folder " + cache + ": "))
      << unmade.error();
}

} // namespace
} // namespace gateway
