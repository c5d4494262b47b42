#pragma once

// The command line's grammar: one command word of seventeen, then that command's options and
// arguments, parsed into one `Action`; help on standard output with status 0, a refused
// command line as its message and usage line on standard error with status 1. The parser is
// our own, driven by one table of levels, so that every text, the order in which refusals are
// found and the streams are exactly the program's: no option parser library gives those.
//
// Aliases: commandLineParser = parseCommandLine.

#include "Gateway/ClientCommand.hpp"
#include "Gateway/Person/DialogTool.hpp"
#include "Llm/Profile.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway::cli {

using person::DialogTool;

// Where a person is asked.
struct AskAnywhere {
  bool operator==(const AskAnywhere &) const = default;
};
struct AskInTerminal {
  bool operator==(const AskInTerminal &) const = default;
};
struct AskInDialog {
  DialogTool tool;
  bool operator==(const AskInDialog &) const = default;
};
struct AskInBrowser {
  bool operator==(const AskInBrowser &) const = default;
};
using Asking = std::variant<AskAnywhere, AskInTerminal, AskInDialog, AskInBrowser>;

// The options of `serve`. The port is held wide and checked whole: a number outside the
// ports is refused by the parse, never wrapped into another port.
struct Options {
  std::optional<std::int64_t> port;
  std::optional<std::string> config; // as typed
  Asking asking;
  bool operator==(const Options &) const = default;
};

// One client command (not the decider's command): only `dump --output` sets the file.
struct Command {
  Cmd cmd;
  std::optional<std::string> outFile;
};

struct Serve {
  Options options;
};
struct Run {
  std::optional<std::string> config;
  Command command;
};
struct Settings {
  std::optional<std::string> config;
};
using Action = std::variant<Serve, Run, Settings>;

// What the program prints and returns instead of acting: help (status 0, standard output) or
// a refused command line (status 1, standard error).
struct ParseExit {
  int status;
  std::string out;
  std::string err;
  bool operator==(const ParseExit &) const = default;
};

inline constexpr std::string_view programName = "marrowvane-gateway";
inline constexpr std::int64_t builtInPort = 7878;
inline constexpr std::int64_t builtInLogLines = 50;

// The program's arguments, the program name excluded. `asker` is what `Ask` holds when
// `--yes` is absent.
[[nodiscard]] std::expected<Action, ParseExit> parseCommandLine(std::span<const std::string> args,
                                                                const Asker &asker);

// The readers of words, exactly as the parse uses them: the message of a refusal.
[[nodiscard]] std::expected<std::int64_t, std::string> readInteger(std::string_view word);
[[nodiscard]] std::expected<std::int64_t, std::string> readPort(std::string_view word);
[[nodiscard]] std::expected<std::int64_t, std::string> readLimit(std::string_view word);
[[nodiscard]] std::expected<Asking, std::string> readAsking(std::string_view word);
[[nodiscard]] std::expected<bool, std::string> readAnswer(std::string_view word);

} // namespace gateway::cli
