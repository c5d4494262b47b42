#include "Gateway/Cli/Command.hpp"

#include <iostream>

namespace gateway::cli {

CommandResult runCommand(const Target &, const Cmd &cmd) {
  return std::unexpected(notAvailableText(commandWord(cmd)));
}

std::expected<CommandResult, std::string>
withTarget(const Paths &, const std::function<CommandResult(const Target &)> &) {
  return std::unexpected(std::string("Client commands are not available in this build yet."));
}

int runClientCommand(const Paths &, const Command &command) {
  std::cerr << notAvailableText(commandWord(command.cmd)) << "\n";
  return 1;
}

} // namespace gateway::cli
