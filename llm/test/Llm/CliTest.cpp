/*
 * Checks how a conversation is split into prompt text and system text, and how a program that
 * could not finish becomes a transport error. renderTranscript drops what systemText collects, so
 * a caller needs both to pass on the whole conversation. runProgramAsLlm calls a runner and
 * reports its failure in the words programFailure uses. The runner here is a lambda, so nothing is
 * started.
 */
#include "Llm/Cli.hpp"

#include <gtest/gtest.h>

namespace llm {

// Lives in llm itself because googletest finds it through the llm types among the template
// arguments. The check comes first, as error() may not be called on a result that holds a value.
template <class T, class E> void PrintTo(const std::expected<T, E> &result, std::ostream *os) {
  if (result)
    *os << "value " << ::testing::PrintToString(*result);
  else
    *os << "error " << ::testing::PrintToString(result.error());
}

namespace {

using Conversation = std::vector<Message>;

TEST(RenderTranscript, WritesUserAndAssistantBlocksAndDropsSystemMessages) {
  struct Case {
    const char *what;
    Conversation conversation;
    std::string transcript;
  };
  // Whether a user turn is alone is decided after system messages are dropped, so System and User
  // still give a bare "T". Blocks are joined by a blank line and texts are not trimmed: "T\n" is
  // followed by three line feeds, its own and two from the join.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"system only", {System{"S1"}, System{"S2"}}, ""},
      {"lone user is bare", {User{"T"}}, "T"},
      {"system before user", {System{"S"}, User{"T"}}, "T"},
      {"system after user", {User{"T"}, System{"S"}}, "T"},
      {"lone assistant keeps its header", {Assistant{"A", std::nullopt}}, "[Assistant]\nA"},
      {"two users", {User{"T1"}, User{"T2"}}, "[User]\nT1\n\n[User]\nT2"},
      {"assistant then user",
       {Assistant{"A", std::nullopt}, User{"T"}},
       "[Assistant]\nA\n\n[User]\nT"},
      {"lone empty user", {User{""}}, ""},
      {"two empty users", {User{""}, User{""}}, "[User]\n\n\n[User]\n"},
      {"trailing line feed kept", {User{"T\n"}, User{"U"}}, "[User]\nT\n\n\n[User]\nU"},
      {"longer conversation",
       {System{"S"}, User{"Q1"}, Assistant{"A1", Json(true)}, User{"Q2"}},
       "[User]\nQ1\n\n[Assistant]\nA1\n\n[User]\nQ2"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(renderTranscript(c.conversation), c.transcript) << c.what;
}

TEST(SystemText, JoinsSystemMessagesAndIsAbsentOnlyWithoutThem) {
  // The user turn between the two system messages does not keep them from being joined.
  const Conversation both = {System{"S1"}, User{"T"}, System{"S2"}};
  EXPECT_EQ(systemTexts(both), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(systemText(both), "S1\n\nS2");

  EXPECT_EQ(systemText({User{"T"}, Assistant{"A", std::nullopt}}), std::nullopt);
  EXPECT_EQ(systemText({}), std::nullopt);
  // An empty system message still counts as present; only a conversation without any gives
  // nullopt.
  EXPECT_EQ(systemText({System{""}}), std::optional<std::string>(""));
  EXPECT_EQ(systemTexts({System{""}, System{""}}), (std::vector<std::string>{"", ""}));
}

TEST(ProgramFailure, TurnsRunFailuresIntoTransportErrorsAndPassesOutputs) {
  using Run = std::expected<ProgramOutput, ProgramError>;
  const auto transport = [](std::string message) {
    return std::expected<ProgramOutput, LlmError>(std::unexpect,
                                                  LlmError{Transport{}, std::move(message)});
  };
  // The seconds come from the error value, and the wording stays plural even for 1.
  EXPECT_EQ(programFailure(Run(std::unexpect, TimedOut{600})),
            transport("No response within 600 seconds."));
  EXPECT_EQ(programFailure(Run(std::unexpect, TimedOut{1})),
            transport("No response within 1 seconds."));
  EXPECT_EQ(programFailure(Run(std::unexpect, TimedOut{0})),
            transport("No response within 0 seconds."));
  EXPECT_EQ(programFailure(Run(std::unexpect, CouldNotStart{"Could not run x: why"})),
            transport("Could not run x: why"));

  // A non-zero exit code is no failure at this level; the output passes unchanged for the caller
  // to judge.
  const ProgramOutput failed{1, "out", "err"};
  EXPECT_EQ(programFailure(Run(failed)), failed);
}

TEST(RunProgramAsLlm, CallsTheRunnerOnceWithTheInvocation) {
  const Invocation invocation{"prog", textArguments({"a"}), "in", "."};
  int calls = 0;
  // Returning int instead of ProgramOutput shows that the value type is up to the runner.
  auto runner = [&](const Invocation &seen) -> std::expected<int, ProgramError> {
    ++calls;
    EXPECT_EQ(seen, invocation);
    return std::unexpected(TimedOut{5});
  };
  const auto result = runProgramAsLlm(runner, invocation);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, (std::expected<int, LlmError>(
                        std::unexpect, LlmError{Transport{}, "No response within 5 seconds."})));
}

} // namespace
} // namespace llm
