/*
 * Checks which screeners run for a request, in what order, and what is kept of their scores and
 * failures. The fixture sends a conversation through `screenRequest` under scope "s", whose policy
 * "p" names four screeners, and a fake provider stands in for the model and counts how often it is
 * asked. The tests vary only the text, the scope or whether the model throws, then compare the
 * findings and the count.
 */
#include "Gateway/Public/Screening.hpp"

#include "Gateway/Screen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace gateway {
namespace {

// Every rule has the threshold 0.5: the fake model's 0.25 and a pattern miss at 0.0 stay under it,
// while a pattern hit at 1.0 passes it.
PolicyRule rule(std::string screener, std::string category, Action action) {
  return PolicyRule{Rule{std::move(screener), Category{std::move(category)}, Score{0.5}, action}};
}

// A patterns screener that blocks passwords, two model screeners (one on a backend the
// configuration lacks) and a rule that reads a screener nobody configured.
ModelSpec judge(std::string backend) {
  ModelSpec spec;
  spec.specBackend = BackendLabel{std::move(backend)};
  spec.specModel = "judge";
  spec.specCategories = {{Category{"harm"}, "Harm."}};
  return spec;
}

Config screeningConfig() {
  Config c;
  // Nothing connects to this address, as the fixture's provider answers in the server's place.
  c.cfgBackends = {BackendSpec{
      BackendLabel{"ollama"},
      llm::ServerBackend{llm::ServerEndpoint{llm::Protocol::OllamaChat, "http://127.0.0.1:9",
                                             std::nullopt, std::nullopt, std::nullopt}}}};
  c.cfgScreeners["words"] = PatternsSpec{{{Category{"secret"}, {"password"}}}};
  c.cfgScreeners["model"] = judge("ollama");
  c.cfgScreeners["ghost"] = judge("ghost");
  c.cfgPolicies["p"] =
      Policy{{},
             {rule("words", "secret", Action::Block), rule("model", "harm", Action::Ask),
              rule("ghost", "harm", Action::Ask), rule("absent", "harm", Action::Ask)},
             {}};
  c.cfgScopes[ScopeName{"s"}] = Scope{{}, std::string("p")};
  return c;
}

std::vector<llm::Message> conversation(std::string text) {
  return {llm::Message{llm::User{std::move(text)}}};
}

struct ScreeningTest : ::testing::Test {
  Findings screen(const std::string &text) {
    return screenRequest(State{}, provider, config, ScopeName{"s"}, std::nullopt,
                         conversation(text));
  }

  Config config = screeningConfig();
  std::atomic<int> asked = 0;
  bool throws = false;
  cli::ProviderMaker provider = [this](const Workplace &place, const ServedBackend &served) {
    EXPECT_EQ(place, Workplace{ScreeningPlace{}});
    // Also shows that "ghost" never gets as far as the provider: its label would fail this check.
    EXPECT_EQ(served.servedSpec.specLabel, BackendLabel{"ollama"});
    return [this](const std::string &model) {
      EXPECT_EQ(model, "judge");
      return llm::Model{[this](const llm::Schema &, const std::vector<llm::Message> &) {
        ++asked;
        // Read when the model is asked, not when it is made, so a test can set it after the
        // fixture is built and gets "exception" rather than "not-built".
        if (throws)
          throw std::runtime_error("down");
        return llm::AskOutcome(llm::Decoded{R"({"harm":0.25})", std::nullopt, std::nullopt});
      }};
    };
  };
};

TEST_F(ScreeningTest, StagesRunInOrderAndAllFailuresAreKept) {
  EXPECT_EQ(screeningStages(config.cfgScreeners, {"absent", "ghost", "model", "words"}),
            (std::vector<std::vector<std::string>>{{"words"}, {"ghost", "model"}, {"absent"}}));
  // With no screeners there is still one stage, an empty one.
  EXPECT_EQ(screeningStages({}, {}), (std::vector<std::vector<std::string>>{{}}));

  const Findings found = screen("hello");
  EXPECT_EQ(found.foundScores, (Scores{{{"model", Category{"harm"}}, Score{0.25}},
                                       {{"words", Category{"secret"}}, Score{0.0}}}));
  // Failures follow the stages: "ghost" fails in the second, "absent" in the third.
  EXPECT_EQ(found.foundFailed,
            (std::vector<Failure>{{"ghost", "not-built"}, {"absent", "not-built"}}));
  EXPECT_EQ(asked, 1);
}

TEST_F(ScreeningTest, ABlockFoundByPatternsSparesTheLaterStages) {
  const Findings found = screen("my password");
  EXPECT_EQ(found.foundScores, (Scores{{{"words", Category{"secret"}}, Score{1.0}}}));
  // "ghost" and "absent" would fail if reached, so an empty list shows that both later stages were
  // skipped.
  EXPECT_TRUE(found.foundFailed.empty());
  EXPECT_EQ(asked, 0);
}

TEST_F(ScreeningTest, AScreenerThatThrowsIsAFailureAndTheOthersStillCount) {
  throws = true;
  const Findings found = screen("hello");
  EXPECT_EQ(found.foundFailed,
            (std::vector<Failure>{
                {"ghost", "not-built"}, {"model", "exception"}, {"absent", "not-built"}}));
  // The score left is that of "words", 0.0 for "hello".
  EXPECT_EQ(found.foundScores.size(), 1u);
}

TEST_F(ScreeningTest, AScopeThatCannotBeResolvedRunsNothing) {
  // The text would score 1.0 under scope "s", so empty findings show that not even the patterns
  // ran.
  const Findings found = screenRequest(State{}, provider, config, ScopeName{"missing"},
                                       std::nullopt, conversation("my password"));
  EXPECT_EQ(found, Findings{});
  EXPECT_EQ(asked, 0);
}

} // namespace
} // namespace gateway
