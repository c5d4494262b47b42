// Screening and judgement: the screeners of a question, the person asked, and what their
// answers, their silence and their waits come to.

#include "../PublicAppFixture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace gateway::testing_public {
namespace {

// A model server that reads what it is sent and never answers; it counts the connections that
// brought a request, and those of them that the gateway has closed.
class SilentServer {
public:
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
  std::size_t asked() const { return asked_; }
  std::size_t closed() const { return closed_; }

private:
  void hold(int connection) {
    bool asking = false;
    char bytes[4096];
    while (server_.readable(connection)) {
      if (::recv(connection, bytes, sizeof bytes, 0) > 0) {
        if (!asking)
          ++asked_;
        asking = true;
        continue;
      }
      if (asking)
        ++closed_;
      return;
    }
  }

  std::atomic<std::size_t> asked_ = 0, closed_ = 0;
  llm::testing::RawServer server_{[this](int connection) { hold(connection); }}; // last
};

TEST_F(PublicAppTest, AQuestionThePolicyAsksAboutRunsOnceThePersonAllowsIt) {
  serve();
  Subscription events = machine->subscribeEvents();
  auto person = std::async(std::launch::async, [&] {
    for (;;) {
      SharedEvent event = events.nextUntil(std::chrono::steady_clock::now() + 10s);
      if (!event)
        return false;
      if (const auto *judged = std::get_if<RequestJudged>(event.get())) {
        EXPECT_EQ(judged->ruling, Ruling::Asked);
        runOnMachine(*machine, cmd::Answer{utcFromClock(std::chrono::system_clock::now()),
                                           Ref{"r-deadbeef"}, AskAnswer::AskAllowed});
        return true;
      }
    }
  });
  const std::size_t before = history().size();
  const Reply reply = call("POST", "/v1/ask", "https://ask.test", questionAbout("my password"));
  EXPECT_TRUE(person.get());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"request-admitted", "request-asked",
                                                          "ask-answered", "request-finished"}));
}

TEST_F(PublicAppTest, AQuestionNobodyAnswersLapsesAndIsDeclined) {
  PartialLimits limits;
  limits.setAsk = Duration::fromPicoseconds(50'000'000'000); // 50 ms
  serve(limits);
  const std::size_t before = history().size();
  const Reply reply = call("POST", "/v1/ask", "https://ask.test", questionAbout("my password"));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"error":{"message":"This gateway's policy declined the request )"
                        R"((reference r-deadbeef)."}})");
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"request-admitted", "request-asked",
                                                          "ask-answered", "request-finished"}));
  const auto events = history();
  EXPECT_EQ(std::get<AskAnswered>(events[events.size() - 2]).answer, AskAnswer::AskLapsed);
  const auto finished = std::get<RequestFinished>(events.back());
  EXPECT_EQ(finished.outcome, Outcome{Failed{"declined"}});
  EXPECT_EQ(finished.asked, 0);
  EXPECT_TRUE(asks.empty());
}

TEST_F(PublicAppTest, StoppingTheWaitsDeclinesAWaitingQuestion) {
  serve();
  auto waiting = std::async(std::launch::async, [&] {
    return call("POST", "/v1/ask", "https://ask.test", questionAbout("my password"));
  });
  Subscription events = machine->subscribeEvents();
  while (kindsAfter(0).back() != "request-asked")
    (void)events.nextUntil(std::chrono::steady_clock::now() + 100ms);
  stopWaits.request_stop();
  EXPECT_EQ(waiting.get().status, 403);
  EXPECT_EQ(kindsAfter(0).back(), "request-finished");
  EXPECT_EQ(std::get<RequestFinished>(history().back()).outcome, Outcome{Failed{"declined"}});
}

TEST_F(PublicAppTest, AQuestionWhosePageGoesWhileThePersonIsAskedLapsesAndIsDeclined) {
  serve(); // the person would be given two minutes
  Subscription events = machine->subscribeEvents();
  const std::size_t before = history().size();
  const std::string body = questionAbout("my password");
  const int page = testing::sendAndKeepOpen(
      port, "POST /v1/ask HTTP/1.1\r\n" + hostLine() +
                "Origin: https://ask.test\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  const auto seen = [&](std::string_view kind) {
    for (;;) {
      SharedEvent event = events.nextUntil(std::chrono::steady_clock::now() + 20s);
      if (!event)
        return false;
      if (kindWord(eventKind(*event)) == kind)
        return true;
    }
  };
  ASSERT_TRUE(seen("request-asked"));
  ::close(page);
  ASSERT_TRUE(seen("request-finished"));
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"request-admitted", "request-asked",
                                                          "ask-answered", "request-finished"}));
  const auto recorded = history();
  EXPECT_EQ(std::get<AskAnswered>(recorded[recorded.size() - 2]).answer, AskAnswer::AskLapsed);
  EXPECT_EQ(std::get<RequestFinished>(recorded.back()).outcome, Outcome{Failed{"declined"}});
  EXPECT_TRUE(asks.empty());
}

// Model screeners ask their servers on the loop too: one that answers gives its scores, one whose
// server never answers is stopped at its own time limit and found timed out, and the question
// goes on to its backend.
TEST_F(SlowSiteTest, ModelScreenersAskOnTheLoopAndOneThatHangsTimesOut) {
  Config c = slowSiteConfig();
  const CategoryTexts secrets{{Category{"secret"}, "Secrets."}};
  c.cfgScreeners["classifier"] =
      ModelSpec{BackendLabel{"keyed"}, "m1", secrets, false, 5, std::nullopt, OnError::PassOnError};
  c.cfgScreeners["stuck"] =
      ModelSpec{BackendLabel{"slow"}, "m1", secrets, false, 1, std::nullopt, OnError::PassOnError};
  c.cfgPolicies["models"] =
      Policy{{},
             {PolicyRule{Rule{"classifier", Category{"secret"}, Score{0.9}, Action::Block}},
              PolicyRule{Rule{"stuck", Category{"secret"}, Score{0.9}, Action::Block}}},
             {}};
  c.cfgScopes[ScopeName{"models"}] = Scope{{}, std::string("models")};
  grantOnly(c, "https://c.test", "ollama", "models");
  serveWith(c);
  const Reply reply = call("POST", "/v1/ask", "https://c.test", questionAbout("Hi."));
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  std::optional<Findings> found;
  for (const auto &event : history())
    if (const auto *judged = std::get_if<RequestJudged>(&event))
      found = judged->screening.screeningFindings;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->foundScores,
            (Scores{{ScoreKey{"classifier", Category{"secret"}}, Score{0.25}}}));
  EXPECT_EQ(found->foundFailed, (std::vector<Failure>{{"stuck", "timed-out"}}));
}

// A model screener whose backend's key comes from a command and whose server never answers is
// stopped at its own time limit, the command having given its key: found timed out, and the
// question and serve go on.
TEST_F(ScreenersAndRunsTest, AScreenerWhoseKeyComesFromACommandTimesOutAndServeGoesOn) {
  Config c = slowSiteConfig();
  c.cfgBackends.push_back(
      server("commanded", slow.port(), llm::CredentialRef{llm::FromCommand{"echo sk-command"}}));
  serveWith(screenedBy(c, {"commanded"}, 1));
  const auto asking = std::chrono::steady_clock::now();
  Reply reply = call("POST", "/v1/ask", siteC, questionAbout("Hi."));
  EXPECT_LT(std::chrono::steady_clock::now() - asking, 5s); // its wait is 1 s
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  EXPECT_EQ(slowAsks.load(), 1u); // with the command's key
  const std::optional<Findings> found = lastFindings();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->foundFailed, (std::vector<Failure>{{"commanded-screener", "timed-out"}}));
  reply = call("POST", "/v1/ask", siteC, questionAbout("Again."));
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
}

// A page that goes stops its screeners as it stops its question's call: a model screener's
// server sees its connection closed, and an agent screener's run ends, long before their waits.
TEST_F(ScreenersAndRunsTest, APageThatGoesStopsItsScreeners) {
  SilentServer silent;
  Config c = slowSiteConfig();
  c.cfgBackends.push_back(server("silent", silent.port(), std::nullopt));
  agent = [this](const Workplace &place) -> std::optional<llm::AskOutcome> {
    if (!std::holds_alternative<ScreeningPlace>(place))
      return std::nullopt;
    return sleepingAgent(runs);
  };
  serveWith(screenedBy(c, {"silent", "claude"}, 60));
  const int page =
      testing::sendAndKeepOpen(port, pageRequest("POST", "/v1/ask", siteC, questionAbout("Hi.")));
  ASSERT_TRUE(soon([&] { return silent.asked() == 1 && agentsIn(runs).size() == 1; }));
  std::this_thread::sleep_for(100ms); // the agent's number is written
  const pid_t screening = agentsIn(runs).front();
  const auto going = std::chrono::steady_clock::now();
  ::close(page);
  EXPECT_TRUE(soon([&] { return silent.closed() == 1; }));
  EXPECT_TRUE(processEnds(screening));
  EXPECT_LT(std::chrono::steady_clock::now() - going, 10s); // their waits are 60 s
}

// A screener's wait counts from when the screening began, its turn in the queue included: a site
// that holds a run already, while another's runs fill the pool, has its agent screener's run wait
// its turn, and the screener is timed out at its wait, not once a run frees.
TEST_F(ScreenersAndRunsTest, AnAgentScreenersWaitCountsItsTurnInTheQueue) {
  Config c = slowSiteConfig();
  c.cfgSites[0].siteGrants.push_back(
      Grant{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt});
  c = screenedBy(c, {"claude"}, 1);
  c.cfgSites.back().siteGrants.push_back(
      Grant{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt});
  agentRuns = 2;
  agent = [&](const Workplace &place) -> std::optional<llm::AskOutcome> {
    if (!std::holds_alternative<SitePlace>(place))
      return std::nullopt; // a screener that ran too late would answer at once
    return sleepingAgent(runs);
  };
  serveWith(c);
  std::vector<int> pages;
  const auto holdRun = [&](const std::string &site, std::size_t agents) {
    pages.push_back(testing::sendAndKeepOpen(
        port, pageRequest("POST", "/v1/ask", site, questionAbout("Wait.", "claude"))));
    return soon([&] { return agentsIn(runs).size() == agents; });
  };
  ASSERT_TRUE(holdRun(siteA, 1));
  ASSERT_TRUE(holdRun(siteA, 2));
  ASSERT_TRUE(holdRun(siteC, 3)); // beyond the bound, as C had none running

  const auto asking = std::chrono::steady_clock::now();
  EXPECT_EQ(call("POST", "/v1/ask", siteC, questionAbout("Hi.")).body,
            R"({"content":"{\"a\":2}"})");
  EXPECT_LT(std::chrono::steady_clock::now() - asking, 5s); // its wait is 1 s
  const std::optional<Findings> found = lastFindings();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->foundFailed, (std::vector<Failure>{{"claude-screener", "timed-out"}}));
  for (const int fd : pages)
    ::close(fd);
  for (const pid_t pid : agentsIn(runs))
    EXPECT_TRUE(processEnds(pid)) << pid;
}

} // namespace
} // namespace gateway::testing_public
