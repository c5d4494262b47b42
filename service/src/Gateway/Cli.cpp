/*
 * Turns a command line into serving, a client command or the settings page, and the result into an
 * exit status. runProgram parses the arguments, prepares the process, and then gathers the folders
 * and files into Paths for the chosen action. Failures travel as error texts in expected values
 * and are printed only at the outer level, on standard error with status 1.
 */
#include "Gateway/Cli.hpp"

#include "Gateway/Cli/Command.hpp"
#include "Gateway/Cli/Console.hpp"
#include "Gateway/Cli/Interrupt.hpp"
#include "Gateway/ClientText.hpp"
#include "Gateway/ConfigFile.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/LayoutFolders.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Settings/Server.hpp"
#include "Program/Supervisor.hpp"
#include "Support/Overloaded.hpp"

#include <iostream>
#include <ostream>
#include <variant>

namespace gateway::cli {

namespace {

// Writes one line on standard error and gives status 1.
int failWith(const std::string &line) {
  std::cerr << line << "\n";
  std::cerr.flush();
  return 1;
}

} // namespace

// Gives the error text only when the user named the config file and it does not exist. A missing
// file at the default path gives nothing, and neither does a file that is there but fails in
// another way.
std::optional<std::string> namedConfigMissing(const Paths &paths) {
  if (paths.configNamed && std::holds_alternative<NoFile>(readConfigInput(paths.config)))
    return client::noSuchFileText(paths.config);
  return std::nullopt;
}

int runSettings(const Paths &paths) {
  stopOnInterrupt();
  std::cerr << settings::openingLine << std::endl;
  const auto ended = withTarget(paths, [](const Target &target) {
    // Beside a serving gateway, whose runs this process does not know, the gateway is asked
    // whether a peer is a run's; with none serving, no run of it is live.
    const Running *running = std::get_if<Running>(&target);
    // The page's commands use target by reference, so this function must not be called once
    // withTarget's callback has returned.
    return settings::openSettingsPage([&target](const Cmd &cmd) { return runCommand(target, cmd); },
                                      running ? askingGatewayLook(running->socketPath) : nullptr);
  });
  // There are two layers of failure: the outer one means that withTarget gave no result, the inner
  // one that the settings page itself failed. The outer must be checked first, because *ended
  // needs a value.
  if (!ended) {
    std::cerr << ended.error() << "\n";
    return 1;
  }
  if (!*ended) {
    std::cerr << ended->error() << "\n";
    return 1;
  }
  return 0;
}

// Prints a client command's outcome and gives the exit status: 0 only when the output was written
// in full, 1 for a problem or a failed write.
int writeOutcome(const ClientOutcome &outcome, const std::optional<std::string> &outFile,
                 std::ostream &out, std::ostream &err) {
  return std::visit(llm::overloaded{
                        [&](const TargetProblem &problem) {
                          err << problem.text << "\n";
                          err.flush();
                          return 1;
                        },
                        [&](const CommandProblem &problem) {
                          err << problemLine(problem.text) << "\n";
                          err.flush();
                          return 1;
                        },
                        [&](const CommandOutput &output) {
                          // With an output file named, the text goes there alone and nothing is
                          // written to out.
                          if (outFile) {
                            if (auto written = writeConfigFile(*outFile, output.text); !written) {
                              err << written.error() << "\n";
                              err.flush();
                              return 1;
                            }
                            return 0;
                          }
                          if (auto written = writeWhole(out, output.text); !written) {
                            err << written.error() << "\n";
                            err.flush();
                            return 1;
                          }
                          return 0;
                        },
                    },
                    outcome);
}

// The order of steps matters. A fork copies only the calling thread, so whatever may start threads
// has to come after the supervisor's start. Should that start fail, serve still goes on, with a
// warning.
int runProgram(std::span<const std::string> args) {
  auto parsed = parseCommandLine(args, &askYesNo);
  if (!parsed) {
    // A parse that ends the program brings its own texts for both streams and its own status. That
    // status is returned unless standard output cannot be written, which gives 1 instead.
    const ParseExit &exit = parsed.error();
    std::cerr << exit.err;
    std::cerr.flush();
    if (auto written = writeWhole(std::cout, exit.out); !written)
      return failWith(written.error());
    return exit.status;
  }
  // The programs that serve runs end with it, however it ends: their supervisor is forked here,
  // while the program has its one thread.
  if (std::holds_alternative<Serve>(*parsed))
    if (auto kept = llm::startRunSupervisor(); !kept)
      std::cerr << "Could not start the supervisor of serve's programs, which may outlive serve: "
                << llm::describeIoFailure(kept.error()) << std::endl;
  // Ctrl-C and termination end the program through its clean-ups, not in the middle of them.
  stopOnInterrupt();

  const EnvironmentLookup environment = &processEnvironment;
  const auto state = stateDirectory(environment);
  if (!state)
    return failWith(state.error());
  // A path given on the command line is used as it stands. The default is worked out only without
  // one, so a failure to find it cannot stop a command that names its file.
  const auto configPath =
      [&](const std::optional<std::string> &given) -> std::expected<std::string, std::string> {
    if (given)
      return *given;
    auto path = defaultConfigPath(environment);
    if (!path)
      return std::unexpected(path.error());
    return path->string();
  };
  // The config option belongs to the parsed command, so the paths are put together inside the
  // branch that runs it. The first part that cannot be found ends the work with its error.
  const auto pathsWith =
      [&](const std::optional<std::string> &given) -> std::expected<Paths, std::string> {
    auto config = configPath(given);
    if (!config)
      return std::unexpected(config.error());
    auto cache = cacheDirectory(environment);
    if (!cache)
      return std::unexpected(cache.error());
    const std::optional<std::string> home = environment("HOME");
    if (!home)
      return std::unexpected(std::string("Cannot tell where the home folder is: set HOME."));
    // The last field records whether the user named the config file, which namedConfigMissing
    // depends on.
    return Paths{state->string(), *config, cache->string(), *home, given.has_value()};
  };
  // Each branch gives the exit status of its action, or prints why the paths could not be found
  // and gives 1.
  return std::visit(llm::overloaded{
                        [&](const Serve &serve) {
                          auto paths = pathsWith(serve.options.config);
                          return paths ? runServe(*paths, serve.options) : failWith(paths.error());
                        },
                        [&](const Run &run) {
                          auto paths = pathsWith(run.config);
                          return paths ? runClientCommand(*paths, run.command)
                                       : failWith(paths.error());
                        },
                        [&](const Settings &settings) {
                          auto paths = pathsWith(settings.config);
                          return paths ? runSettings(*paths) : failWith(paths.error());
                        },
                    },
                    *parsed);
}

} // namespace gateway::cli
