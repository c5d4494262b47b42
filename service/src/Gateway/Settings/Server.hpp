#pragma once

// The settings page's server: a loopback listener under a random key, serving the page and
// carrying its edits as client commands through a command runner.

#include "Gateway/Cli/Command.hpp"
#include "Gateway/Person/Loop.hpp"

#include <string>

namespace gateway::settings {

// The `settings` command: opens the page in the browser and serves it until it stops.
[[nodiscard]] cli::CommandResult openSettingsPage(const cli::CommandRunner &run);

// The "c" answer of a serving gateway: the page is started on the first call, its edits going
// to the gateway at the control socket; later calls open the same page with other powers.
person::SettingsOpener servingSettingsOpener(std::string socketPath);

} // namespace gateway::settings
