#include "Llm/Codex.hpp"

#include <string>

namespace llm {

namespace {

Reach codexWriteReach(std::vector<Power> writes) {
  const Reach reach = reachOf({CliTool::WriteFiles}, writes);
  const auto *within = std::get_if<Within>(&reach);
  if (!within)
    return Anywhere{};
  if (within->withinPlaces.empty())
    return Within{{workdirPlace}};
  if (auto common = commonPlace(within->withinPlaces))
    return Within{{std::move(*common)}};
  return Anywhere{};
}

} // namespace

Profile codexProfile(const std::vector<Power> &granted) {
  const bool web = grantsTool(granted, CliTool::UseWeb);
  const bool write = grantsTool(granted, CliTool::WriteFiles);
  Profile profile{
      std::string(codexProfileId), codexProfileVersion, {Power{CliTool::ReadFiles, Anywhere{}}}};
  if (web || write) {
    std::vector<Power> writes = granted;
    if (web)
      writes.push_back(Power{CliTool::WriteFiles, Within{{workdirPlace}}});
    profile.profilePower.push_back(Power{CliTool::WriteFiles, codexWriteReach(std::move(writes))});
  }
  profile.profilePower.push_back(Power{CliTool::RunCommands, Anywhere{}});
  if (web)
    profile.profilePower.push_back(Power{CliTool::UseWeb, Anywhere{}});
  return profile;
}

} // namespace llm
