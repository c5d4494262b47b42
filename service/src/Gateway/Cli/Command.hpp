#pragma once

// Client commands: where they are carried (a running gateway over its control socket, or a
// runner started for this command on the files), and the one runner that knows, for each
// command, which control route it calls and how the answer reads.

#include "Gateway/Cli.hpp"
#include "Gateway/Transport.hpp"

#include <expected>
#include <functional>
#include <string>
#include <variant>

namespace gateway::cli {

// A gateway that answered on its control socket.
struct Running {
  std::string socketPath;
};
// No gateway runs: the control application in this process, over a runner on the files.
struct Local {
  ControlApplication application;
};
using Target = std::variant<Running, Local>;

// A command's output text, or its failure text.
using CommandResult = std::expected<std::string, std::string>;

// The command runner bound to one target (the settings page runs its edits through one).
using CommandRunner = std::function<CommandResult(const Cmd &)>;

// Carries out one client command against the target.
[[nodiscard]] CommandResult runCommand(const Target &target, const Cmd &cmd);

// Runs `body` with the target for these paths: Running when the gateway's control socket
// answers its status route, else Local (a runner started on the history with the
// configuration loaded, stopped when `body` returns). The error is a problem of finding the
// target (the history locked or unreadable, ...), written as it stands.
[[nodiscard]] std::expected<CommandResult, std::string>
withTarget(const Paths &paths, const std::function<CommandResult(const Target &)> &body);

} // namespace gateway::cli
