#include "Llm/Claude.hpp"

namespace llm {

std::span<const std::string_view> claudeToolNames(CliTool tool) {
  switch (tool) {
  case CliTool::ReadFiles:
    return claudeReadFilesTools;
  case CliTool::WriteFiles:
    return claudeWriteFilesTools;
  case CliTool::RunCommands:
    return claudeRunCommandsTools;
  case CliTool::UseWeb:
    return claudeUseWebTools;
  }
  return {};
}

std::vector<std::string> grantedClaudeTools(const std::vector<Power> &powers) {
  std::vector<std::string> out;
  for (const CliTool tool : allTools)
    if (grantsTool(powers, tool))
      for (const auto name : claudeToolNames(tool))
        out.emplace_back(name);
  return out;
}

Profile claudeNarrowing(const std::vector<Power> &granted) {
  Profile profile{std::string(claudeProfileId), claudeProfileVersion, {}};
  if (grantsTool(granted, CliTool::RunCommands)) {
    for (const CliTool tool : allTools)
      profile.profilePower.push_back(Power{tool, Anywhere{}});
    return profile;
  }
  const Reach files = reachOf({CliTool::ReadFiles, CliTool::WriteFiles}, granted);
  const Reach shared =
      reachOf({CliTool::ReadFiles}, {Power{CliTool::ReadFiles, Within{{workdirPlace}}},
                                     Power{CliTool::ReadFiles, files}});
  if (grantsTool(granted, CliTool::ReadFiles))
    profile.profilePower.push_back(Power{CliTool::ReadFiles, shared});
  if (grantsTool(granted, CliTool::WriteFiles))
    profile.profilePower.push_back(Power{CliTool::WriteFiles, shared});
  if (grantsTool(granted, CliTool::UseWeb))
    profile.profilePower.push_back(Power{CliTool::UseWeb, Anywhere{}});
  return profile;
}

std::vector<std::string> claudePowers(std::string_view home, const Profile &profile) {
  const Reach files = reachOf({CliTool::ReadFiles, CliTool::WriteFiles}, profile.profilePower);
  const auto *within = std::get_if<Within>(&files);
  if (!within)
    return {"/"};
  std::vector<std::string> out;
  for (const auto &place : within->withinPlaces)
    // The working folder reaches claude as the folder it runs in.
    if (place.pathRoot != Root::FromWorkdir)
      out.push_back(placePath(home, "", place));
  return out;
}

} // namespace llm
