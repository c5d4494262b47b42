#include "Llm/AgentTable.hpp"

#include "Support/Fatal.hpp"

#include <algorithm>
#include <array>

namespace llm {
namespace {

constexpr std::string_view claudeKeys[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                           "CLAUDE_CODE_OAUTH_TOKEN"};
// codex logs in by CODEX_API_KEY; OPENAI_API_KEY it does not take for one.
constexpr std::string_view codexKeys[] = {"OPENAI_API_KEY", "CODEX_API_KEY"};
constexpr std::string_view codexLoginKeys[] = {"CODEX_API_KEY"};
constexpr std::string_view agyKeys[] = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};

// Each agent's hosts, as the agent was seen to connect through a proxy with its network closed:
// to answer with a key and with a login, and to refresh a login whose token had run out.
constexpr AgentHost claudeHosts[] = {{"api.anthropic.com", 443}, {"platform.claude.com", 443}};
constexpr AgentHost codexHosts[] = {
    {"chatgpt.com", 443}, {"api.openai.com", 443}, {"auth.openai.com", 443}};
// Not seen yet, but assumed from its keys' API: its models' API and its login's services.
constexpr AgentHost agyHosts[] = {{"generativelanguage.googleapis.com", 443},
                                  {"cloudcode-pa.googleapis.com", 443},
                                  {"oauth2.googleapis.com", 443}};

constexpr std::array agents{
    AgentEntry{.agent = LlmCli::ClaudeCli,
               .baseUrl = "ANTHROPIC_BASE_URL",
               .keys = claudeKeys,
               .loginKeys = claudeKeys,
               .hosts = claudeHosts,
               .folder = ".claude",
               .folderVariable = "CLAUDE_CONFIG_DIR",
               .account = ".claude.json",
               .login = ".credentials.json"},
    AgentEntry{.agent = LlmCli::CodexCli,
               .baseUrl = "OPENAI_BASE_URL",
               .keys = codexKeys,
               .loginKeys = codexLoginKeys,
               .hosts = codexHosts,
               .folder = ".codex",
               .folderVariable = "CODEX_HOME",
               .account = std::nullopt,
               .login = "auth.json"},
    AgentEntry{.agent = LlmCli::AgyCli,
               .baseUrl = std::nullopt,
               .keys = agyKeys,
               .loginKeys = {},
               .hosts = agyHosts,
               .folder = ".agy",
               .folderVariable = std::nullopt,
               .account = std::nullopt,
               .login = std::nullopt},
};
static_assert(std::ranges::all_of(allClis,
                                  [](LlmCli agent) {
                                    return std::ranges::count(agents, agent, &AgentEntry::agent) ==
                                           1;
                                  }),
              "each agent has one entry");

} // namespace

std::span<const AgentEntry> agentTable() { return agents; }

const AgentEntry &agentEntry(LlmCli agent) {
  const auto *entry = std::ranges::find(agents, agent, &AgentEntry::agent);
  if (entry == agents.end())
    fatal("agentEntry", "no entry for the agent " + std::string(cliWord(agent)));
  return *entry;
}

} // namespace llm
