#include "Program/AgentHosts.hpp"

#include "Program/AddressPolicy.hpp"
#include "Program/EnclosurePlan.hpp"
#include "Support/Ascii.hpp"

#include <algorithm>
#include <array>

namespace llm {
namespace {

// The host and port that a base URL names, its host in lower case.
std::optional<HostPort> baseUrlHost(std::string_view url) {
  const auto named = urlHostPort(url);
  if (!named)
    return std::nullopt;
  return HostPort{ascii::lowered(named->first), named->second};
}

} // namespace

bool RunReach::reaches(std::string_view host, unsigned port) const {
  return web || std::ranges::any_of(agentHosts, [&](const HostPort &known) {
           return known.port == port && ascii::equalIgnoringCase(known.host, host);
         });
}

std::span<const HostPort> agentHosts(LlmCli agent) {
  // Each agent's hosts, as the agent was seen to connect through a proxy with its network
  // closed: to answer with a key and with a login, and to refresh a login whose token had run
  // out.
  static const std::array<HostPort, 2> claudeHosts{
      {{"api.anthropic.com", 443}, {"platform.claude.com", 443}}};
  static const std::array<HostPort, 3> codexHosts{
      {{"chatgpt.com", 443}, {"api.openai.com", 443}, {"auth.openai.com", 443}}};
  // Not seen yet, but assumed from its keys' API: its models' API and its login's services.
  static const std::array<HostPort, 3> agyHosts{{{"generativelanguage.googleapis.com", 443},
                                                 {"cloudcode-pa.googleapis.com", 443},
                                                 {"oauth2.googleapis.com", 443}}};
  switch (agent) {
  case LlmCli::ClaudeCli:
    return claudeHosts;
  case LlmCli::CodexCli:
    return codexHosts;
  case LlmCli::AgyCli:
    return agyHosts;
  }
  return {};
}

RunReach runReach(const std::vector<Power> &powers, const std::optional<LlmCli> &agent,
                  const std::vector<std::string> &environment) {
  RunReach reach;
  reach.web = std::ranges::any_of(
      powers, [](const Power &power) { return power.powerTool == CliTool::UseWeb; });
  if (reach.web || !agent)
    return reach;
  if (const auto name = agentBaseUrlVariable(*agent)) {
    // The first entry of a name is the one that the agent's getenv finds.
    const auto entry = std::ranges::find_if(environment, [&](const std::string &e) {
      return e.size() > name->size() && e.starts_with(*name) && e[name->size()] == '=';
    });
    if (entry != environment.end() && entry->size() > name->size() + 1) {
      // A base URL that names no host reaches none.
      if (auto host = baseUrlHost(std::string_view(*entry).substr(name->size() + 1)))
        reach.agentHosts.push_back(std::move(*host));
      return reach;
    }
  }
  const auto hosts = agentHosts(*agent);
  reach.agentHosts.assign(hosts.begin(), hosts.end());
  return reach;
}

} // namespace llm
