#include "Program/AgentHosts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace llm {
namespace {

std::vector<HostPort> table(LlmCli agent) {
  const auto hosts = agentHosts(agent);
  return {hosts.begin(), hosts.end()};
}

TEST(RunReach, WebReachesEverythingElseOnlyTheAgentsOwnBaseUrlOrItsHosts) {
  const Power web{CliTool::UseWeb, Anywhere{}};
  const Power read{CliTool::ReadFiles, Anywhere{}};
  struct Case {
    std::string name;
    std::vector<Power> powers;
    std::optional<LlmCli> agent;
    std::vector<std::string> environment;
    RunReach reach;
  };
  const std::vector<Case> cases{
      {"with Web", {read, web}, LlmCli::ClaudeCli, {}, {true, {}}},
      {"claude", {read}, LlmCli::ClaudeCli, {}, {false, table(LlmCli::ClaudeCli)}},
      {"codex", {}, LlmCli::CodexCli, {"HOME=/h"}, {false, table(LlmCli::CodexCli)}},
      {"agy", {}, LlmCli::AgyCli, {}, {false, table(LlmCli::AgyCli)}},
      {"claude's base URL",
       {},
       LlmCli::ClaudeCli,
       {"ANTHROPIC_BASE_URL=https://Models.Example:8443/v1", "ANTHROPIC_BASE_URL=http://b.test"},
       {false, {{"models.example", 443 + 8000}}}},
      {"codex's base URL without a port",
       {},
       LlmCli::CodexCli,
       {"OPENAI_BASE_URL=http://models.example/v1"},
       {false, {{"models.example", 80}}}},
      {"another agent's base URL",
       {},
       LlmCli::ClaudeCli,
       {"OPENAI_BASE_URL=https://models.example"},
       {false, table(LlmCli::ClaudeCli)}},
      {"an empty base URL",
       {},
       LlmCli::CodexCli,
       {"OPENAI_BASE_URL="},
       {false, table(LlmCli::CodexCli)}},
      {"a base URL that names no host",
       {},
       LlmCli::CodexCli,
       {"OPENAI_BASE_URL=models"},
       {false, {}}},
      {"no agent", {}, std::nullopt, {}, {false, {}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RunReach reach = runReach(c.powers, c.agent, c.environment);
    EXPECT_EQ(reach.web, c.reach.web);
    EXPECT_EQ(reach.agentHosts, c.reach.agentHosts);
  }
  // Names are told apart without regard to case, ports exactly.
  const RunReach claude = runReach({}, LlmCli::ClaudeCli, {});
  EXPECT_TRUE(claude.reaches("API.anthropic.com", 443));
  EXPECT_FALSE(claude.reaches("api.anthropic.com", 80));
  EXPECT_FALSE(claude.reaches("api.anthropic.com.evil.test", 443));
}

} // namespace
} // namespace llm
