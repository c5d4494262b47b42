#pragma once

// Client commands: where they are carried (a running gateway over its control socket, or a
// runner started for this command on the files), and the one runner that knows, for each
// command, which control route it calls and how the answer reads.
//
// Aliases: targetRequest = callControl; requestChange = sendChange; requestDiscovery =
// fetchDiscovery; runCliCommand = runCommand.

#include "Gateway/Cli.hpp"
#include "Gateway/ClientText.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/Route.hpp"
#include "Gateway/Transport.hpp"

#include <expected>
#include <functional>
#include <ostream>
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
  // The runner under the application, when the command may read the files through it itself.
  Machine *machine = nullptr;
};
using Target = std::variant<Running, Local>;

// Carries out one client command against the target. Every text meant for a person (all but
// dump's configuration and log's history lines) comes with its control characters escaped,
// and so does every question put to the person.
[[nodiscard]] CommandResult runCommand(const Target &target, const Cmd &cmd);

// Runs `body` with the target for these paths: Running when the gateway's control socket
// answers its status route, else Local (a runner started on the history with the
// configuration loaded, stopped when `body` returns). The error is a problem of finding the
// target (the history locked or unreadable, ...), written as it stands. Only a socket that
// this user owns is asked: anything else at the path counts as no gateway. `noGateway`, when
// given, is set once the gateway was found not to run.
[[nodiscard]] std::expected<CommandResult, std::string>
withTarget(const Paths &paths, const std::function<CommandResult(const Target &)> &body,
           bool *noGateway = nullptr);

// ---- The steps the runner is made of ----------------------------------------------------

// One control call: the route's method on its path with the query; the transport's failure
// ("No gateway is running at ...") or the status and body. A Local call always answers.
using ControlAnswer = std::expected<ControlReply, std::string>;
[[nodiscard]] ControlAnswer callControl(const Target &target, Route route,
                                        const client::Query &query, std::string body);

// A change sent and its recorded events told.
[[nodiscard]] CommandResult sendChange(const Target &target, Route route, std::string body);

// A log read on the files by the runner of a Local target, each line written to `out` as it
// is read, so that a long log is never held whole; a history with a bad line writes nothing
// and gives the problem. The output of the command is then empty.
[[nodiscard]] CommandResult streamLocalLog(Machine &machine, const CmdLog &log, std::ostream &out);

// The bytes of `check`'s file: "There is no file PATH." when nothing but a folder or nothing
// at all is there, the reason when it cannot be read.
[[nodiscard]] std::expected<std::string, std::string> readCheckFile(const std::string &path);

} // namespace gateway::cli
