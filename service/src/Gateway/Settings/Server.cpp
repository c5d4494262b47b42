#include "Gateway/Settings/Server.hpp"

#include <iostream>

namespace gateway::settings {

cli::CommandResult openSettingsPage(const cli::CommandRunner &) {
  return std::unexpected(cli::notAvailableText("settings"));
}

person::SettingsOpener servingSettingsOpener(std::string) {
  return [](const std::vector<llm::Power> &) {
    std::cerr << cli::notAvailableText("settings") << "\n";
  };
}

} // namespace gateway::settings

namespace gateway::cli {

int runSettings(const Paths &) {
  std::cerr << notAvailableText("settings") << "\n";
  return 1;
}

} // namespace gateway::cli
