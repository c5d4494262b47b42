#include "Llm/Agy.hpp"

#include <string>

namespace llm {

namespace {

Reach agyFileReach(const std::vector<Power> &granted) {
  const Reach files = reachOf({CliTool::ReadFiles, CliTool::WriteFiles}, granted);
  const auto *within = std::get_if<Within>(&files);
  if (!within)
    return Anywhere{};
  if (within->withinPlaces.empty())
    return Within{{workdirPlace}};
  if (auto enclosing = commonPlace(within->withinPlaces))
    return Within{{std::move(*enclosing)}};
  return Anywhere{};
}

} // namespace

Profile agyProfile(const std::vector<Power> &granted) {
  const Reach files = agyFileReach(granted);
  Profile profile{std::string(agyProfileId),
                  agyProfileVersion,
                  {Power{CliTool::ReadFiles, files}, Power{CliTool::WriteFiles, files}}};
  if (grantsTool(granted, CliTool::RunCommands))
    profile.profilePower.push_back(Power{CliTool::RunCommands, Anywhere{}});
  if (grantsTool(granted, CliTool::UseWeb))
    profile.profilePower.push_back(Power{CliTool::UseWeb, Anywhere{}});
  return profile;
}

} // namespace llm
