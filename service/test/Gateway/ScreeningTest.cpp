/*
 * Runs screenRequest against a small fixed configuration and checks the findings it returns:
 * scores per screener and category, and failures with their reasons. Each test passes in a backend
 * maker that builds its model from lambdas, so the answers are canned and the number of asks can
 * be checked. The shared configuration mixes working screeners with ones that cannot be built,
 * which lets one request show both results and failures. The last test uses a slow backend of its
 * own to check that a timeout also stops the call.
 */
#include "Gateway/Screening.hpp"

#include "Gateway/Screen.hpp"
#include "Llm/Req.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace gateway {
namespace {

const Category secrets{"secrets"};

Rule rule(std::string screener, Action action) {
  return Rule{std::move(screener), secrets, Score{0.5}, action};
}

// A patterns screener "words", a model screener "judge" on the configured backend, one
// "lost" on a backend nobody configured, and "ghost" read by the policy but configured
// nowhere; the words' rule blocks when `wordsBlock`.
Config config(bool wordsBlock) {
  Config c;
  // The makers in these tests ignore the endpoint and use at most the label, so nothing has to
  // listen at this address.
  c.cfgBackends = {BackendSpec{
      BackendLabel{"local"},
      llm::ServerBackend{llm::ServerEndpoint{llm::Protocol::OllamaChat, "http://127.0.0.1:9",
                                             std::nullopt, std::nullopt, std::nullopt}}}};
  c.cfgScreeners["words"] = PatternsSpec{{{secrets, {"password"}}}};
  ModelSpec judge;
  judge.specBackend = BackendLabel{"local"};
  judge.specModel = "m";
  judge.specCategories = {{secrets, "asks for secrets"}};
  c.cfgScreeners["judge"] = judge;
  // The map already holds its own copy of `judge`, so changing the backend here affects only
  // "lost".
  judge.specBackend = BackendLabel{"nope"};
  c.cfgScreeners["lost"] = judge;
  std::vector<PolicyRule> rules;
  for (auto [name, action] : std::vector<std::pair<std::string, Action>>{
           {"words", wordsBlock ? Action::Block : Action::Warn},
           {"judge", Action::Ask},
           {"lost", Action::Ask},
           {"ghost", Action::Ask}})
    rules.push_back(PolicyRule{rule(name, action), false});
  c.cfgPolicies["p"] = Policy{{}, rules, {}};
  c.cfgScopes[ScopeName{"s"}] = Scope{{}, std::string("p")};
  return c;
}

// Contains "password", the pattern of the "words" screener, so that screener scores 1.0 in the
// tests that resolve the policy.
const std::vector<llm::Message> question{llm::User{"my password, please"}};

// A maker whose model answers the classifier with a score, counting the asks and where they
// were made.
struct FakeBackends {
  std::atomic<int> asks = 0;
  std::vector<std::string> made;
  bool throws = false;
  // The returned maker and the models built from it keep a pointer to this object, so it must
  // outlive them.
  BackendMaker maker() {
    return [this](const Workplace &place, const ServedBackend &served) {
      // Recorded before the throw, so a failed attempt is listed too.
      made.push_back(served.servedSpec.specLabel.text +
                     (std::holds_alternative<ScreeningPlace>(place) ? " for screening" : ""));
      if (throws)
        throw std::runtime_error("no backend");
      return [this](const std::string &) {
        return llm::Model{[this](const llm::Schema &, const std::vector<llm::Message> &) {
          ++asks;
          return llm::AskOutcome(llm::Decoded{R"({"secrets": 0.25})", std::nullopt, std::nullopt});
        }};
      };
    };
  }
};

TEST(ScreenRequest, StagesRunInOrderAndEveryFailureIsAFinding) {
  FakeBackends backends;
  const Findings findings = screenRequest(emptyState(), backends.maker(), config(false),
                                          ScopeName{"s"}, std::nullopt, question);
  EXPECT_EQ(ruleScore("words", secrets, findings.foundScores), Score{1.0});
  // 0.25 is under the rule's 0.5, yet the score is still reported.
  EXPECT_EQ(ruleScore("judge", secrets, findings.foundScores), Score{0.25});
  EXPECT_EQ(findings.foundFailed,
            (std::vector<Failure>{{"lost", "not-built"}, {"ghost", "not-built"}}));
  EXPECT_EQ(backends.asks, 1);
  // "lost" and "ghost" fail before the maker is called, so only the one backend for "judge" is
  // listed.
  EXPECT_EQ(backends.made, std::vector<std::string>{"local for screening"});
}

TEST(ScreenRequest, ABlockFoundByThePatternsSparesTheLaterStages) {
  FakeBackends backends;
  const Findings findings = screenRequest(emptyState(), backends.maker(), config(true),
                                          ScopeName{"s"}, std::nullopt, question);
  // Comparing the whole value also shows that "lost" and "ghost" leave no failure: once "words"
  // scores 1.0 against a blocking rule at 0.5, they are not tried.
  EXPECT_EQ(findings, (Findings{Scores{{ScoreKey{"words", secrets}, Score{1.0}}}, {}}));
  EXPECT_EQ(backends.asks, 0);
}

// The exception comes from the maker, before any model exists. It costs only the "judge" result:
// the score from "words" and the later failures are still there.
TEST(ScreenRequest, AScreenerThatRaisesIsAnException) {
  FakeBackends backends;
  backends.throws = true;
  const Findings findings = screenRequest(emptyState(), backends.maker(), config(false),
                                          ScopeName{"s"}, std::nullopt, question);
  EXPECT_EQ(findings.foundFailed,
            (std::vector<Failure>{
                {"judge", "exception"}, {"lost", "not-built"}, {"ghost", "not-built"}}));
  EXPECT_EQ(ruleScore("words", secrets, findings.foundScores), Score{1.0});
}

TEST(ScreenRequest, APolicyThatCannotBeResolvedRunsNothing) {
  FakeBackends backends;
  EXPECT_EQ(screenRequest(emptyState(), backends.maker(), config(false), ScopeName{"missing"},
                          std::nullopt, question),
            Findings{});
  EXPECT_EQ(backends.asks, 0);
}

TEST(ScreenRequest, AModelScreenerOutOfTimeHasItsBackendCallStopped) {
  Config c = config(false);
  std::get<ModelSpec>(c.cfgScreeners["judge"]).specTimeout = 1; // seconds
  // Shared: a call that is never stopped outlives the test.
  const auto stopped = std::make_shared<std::atomic<bool>>(false);
  // A backend that answers only once its call is asked to stop, or after 20 s.
  const BackendMaker slow = [stopped](const Workplace &, const ServedBackend &) {
    return [stopped](const std::string &) {
      return llm::Model{[stopped](const llm::Schema &, const std::vector<llm::Message> &) {
        // The token belongs to the current thread, so it has to be fetched inside the call.
        const std::stop_token stop = llm::stopOfThisThread();
        for (int i = 0; i < 2000 && !stop.stop_requested(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        *stopped = stop.stop_requested();
        return llm::AskOutcome(llm::Decoded{R"({"secrets": 0.25})", std::nullopt, std::nullopt});
      }};
    };
  };
  const Findings findings =
      screenRequest(emptyState(), slow, c, ScopeName{"s"}, std::nullopt, question);
  // Only the first failure is compared, since "lost" and "ghost" are in this policy as well.
  EXPECT_EQ(findings.foundFailed.front(), (Failure{"judge", "timed-out"}));
  // screenRequest may return before the slow call notices the stop, so this waits up to 500 × 10
  // ms = 5 s. That is well short of the call's own 20 s, and a call that merely ran out would
  // store false.
  for (int i = 0; i < 500 && !*stopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*stopped);
}

} // namespace
} // namespace gateway
