#pragma once

// The program's run: the command line parsed, the gateway's folders settled, then one of
// `serve`, `settings` or a client command, with what each prints and its exit status.
//
// Aliases: startUp = runProgram.

#include "Gateway/Cli/Grammar.hpp"

#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace gateway::cli {

// The folders and the configuration path that every command is run with, each as a plain
// path text; the configuration path is `--config` as typed, else the default file.
struct Paths {
  std::string state;
  std::string config;
  std::string cache;
  std::string home;
  bool configNamed = false; // by --config: then it must be there, and be the gateway's
  bool operator==(const Paths &) const = default;
};

// "There is no file PATH." when --config named a file that is not there: a name mistyped never
// falls back on the built-in configuration.
[[nodiscard]] std::optional<std::string> namedConfigMissing(const Paths &paths);

// Parses, settles the folders and runs the command; gives the exit status.
int runProgram(std::span<const std::string> args);

// The arms of the dispatch, each giving the exit status.
int runServe(const Paths &paths, const Options &options);
int runSettings(const Paths &paths);
int runClientCommand(const Paths &paths, const Command &command);

// How a client command ended: a problem of finding its target (written unchanged), the
// command's own problem (written without its trailing white space) or its output.
struct TargetProblem {
  std::string text;
};
struct CommandProblem {
  std::string text;
};
struct CommandOutput {
  std::string text;
};
using ClientOutcome = std::variant<TargetProblem, CommandProblem, CommandOutput>;

// Writes the outcome as the program does and gives the exit status: output unchanged on
// standard output with no line end added, or whole into the output file; a problem as one
// line on standard error, status 1.
int writeOutcome(const ClientOutcome &outcome, const std::optional<std::string> &outFile,
                 std::ostream &out, std::ostream &err);

} // namespace gateway::cli
