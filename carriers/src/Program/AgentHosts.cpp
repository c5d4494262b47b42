#include "Program/AgentHosts.hpp"

#include "Llm/AgentTable.hpp"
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
  // The agents' table, as this module's values, made once.
  static const auto hosts = [] {
    std::array<std::vector<HostPort>, allClis.size()> each;
    for (const AgentEntry &entry : agentTable())
      for (const AgentHost &host : entry.hosts)
        each[cliPosition(entry.agent)].push_back(HostPort{std::string(host.host), host.port});
    return each;
  }();
  return hosts[cliPosition(agent)];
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
