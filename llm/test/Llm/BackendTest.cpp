#include "Llm/Backend.hpp"

#include "Llm/Agy.hpp"
#include "Llm/Claude.hpp"
#include "Llm/Codex.hpp"
#include "PowerNotation.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using testing::powersOf;

TEST(BackendFacts, CommandLineAgentsNarrowTheirGrantAndLeaveTheMachine) {
  const struct {
    LlmCli cli;
    Profile (*narrowing)(const std::vector<Power> &);
    ConversationMemory memory;
    const char *description;
    std::optional<std::string> defaultModel;
  } cases[] = {
      {LlmCli::ClaudeCli, claudeNarrowing, ConversationMemory::KeepsSession,
       "the claude CLI, run with only the tools it is granted", std::nullopt},
      {LlmCli::AgyCli, agyProfile, ConversationMemory::ForgetsConversation,
       "the agy CLI, run headless in the folder it is granted", "default"},
      {LlmCli::CodexCli, codexProfile, ConversationMemory::KeepsSession,
       "the codex CLI, run headless in a sandbox, in the folder it is granted to write", "default"},
  };
  const auto grant = powersOf("Read in ~/notes; Web");
  for (const auto &c : cases) {
    const BackendFacts facts = backendFacts(CliBackend{c.cli});
    ASSERT_TRUE(std::holds_alternative<Narrowable>(facts.factsRuns)) << show(c.cli);
    EXPECT_EQ(runsProfile(facts.factsRuns, grant), c.narrowing(grant)) << show(c.cli);
    EXPECT_EQ(runsProfile(facts.factsRuns, {}), c.narrowing({})) << show(c.cli);
    EXPECT_EQ(facts.factsMemory, c.memory) << show(c.cli);
    EXPECT_TRUE(facts.factsRemote) << show(c.cli);
    EXPECT_EQ(facts.factsDescription, c.description);
    EXPECT_EQ(facts.factsDefaultModel, c.defaultModel) << show(c.cli);
  }
}

ServerEndpoint endpoint(Protocol protocol, std::string url) {
  return ServerEndpoint{protocol, std::move(url), std::nullopt, std::nullopt, std::nullopt};
}

TEST(BackendFacts, AServerIsRemoteUnlessItsUrlNamesALoopbackHost) {
  const struct {
    const char *url;
    bool remote;
  } cases[] = {
      {"http://127.0.0.1:11434", false},
      {"http://LocalHost:8080/v1", false},
      {"https://[::1]:8443", false},
      {"http://localhost", false},
      {"http://127.0.0.2:11434", true},
      {"http://0.0.0.0:11434", true},
      {"http://localhost.localdomain:11434", true},
      {"https://api.example.com/v1", true},
      // Urls the address reader refuses.
      {"ftp://localhost/", true},
      {"HTTP://localhost:11434", true},
      {"http://user@localhost:11434", true},
      {"http://localhost:0", true},
      {"http://[::1:11434", true},
      {"", true},
  };
  for (const auto &c : cases) {
    const BackendFacts facts = backendFacts(ServerBackend{endpoint(Protocol::OllamaChat, c.url)});
    EXPECT_EQ(facts.factsRemote, c.remote) << c.url;
    // The description quotes the url as stored, also one the reader refuses.
    EXPECT_EQ(facts.factsDescription, std::string("the ollama server at ") + c.url);
  }
}

TEST(BackendFacts, AServerRunsWithTheServerProfileAndForgetsTheConversation) {
  ServerEndpoint plain = endpoint(Protocol::OpenAIChat, "http://127.0.0.1:11434/v1/");
  const BackendFacts facts = backendFacts(ServerBackend{plain});
  ASSERT_TRUE(std::holds_alternative<Fixed>(facts.factsRuns));
  EXPECT_EQ(std::get<Fixed>(facts.factsRuns).fixedProfile, serverProfile);
  EXPECT_EQ(runsProfile(facts.factsRuns, powersOf("Run; Read")), serverProfile);
  EXPECT_EQ(facts.factsMemory, ConversationMemory::ForgetsConversation);
  EXPECT_FALSE(facts.factsRemote);
  EXPECT_EQ(facts.factsDescription, "the openai server at http://127.0.0.1:11434/v1/");
  EXPECT_EQ(facts.factsDefaultModel, std::nullopt);

  // Only the default model of the endpoint's other members shows in the facts.
  ServerEndpoint named = plain;
  named.endpointDefaultModel = "qwen3:8b";
  named.endpointContext = 8192;
  named.endpointCredential = CredentialRef{FromEnv{"KEY"}};
  const BackendFacts namedFacts = backendFacts(ServerBackend{named});
  EXPECT_EQ(namedFacts.factsDefaultModel, "qwen3:8b");
  EXPECT_EQ(namedFacts.factsRemote, facts.factsRemote);
  EXPECT_EQ(namedFacts.factsDescription, facts.factsDescription);
}

TEST(BackendFacts, ConversationMemoryPrintsItsName) {
  EXPECT_EQ(show(ConversationMemory::KeepsSession), "KeepsSession");
  EXPECT_EQ(showArg(ConversationMemory::ForgetsConversation), "ForgetsConversation");
}

} // namespace
} // namespace llm
