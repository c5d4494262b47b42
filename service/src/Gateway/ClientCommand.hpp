#pragma once

// The client commands as records: what the command line parses a command into, and what the
// settings page turns an edit into; and the runner that carries one out and gives its output
// or its failure. Neither where a command is carried (Gateway.Cli.Command) nor how it is typed
// (Gateway.Cli.Grammar): the settings page speaks these commands without the command line. The
// names are the command line's, in its namespace.

#include "Gateway/Control.hpp"
#include "Llm/Profile.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gateway::cli {

// Whether a client command may go ahead without asking: `--yes`, or the question put to the
// person (the terminal's yes-or-no question, unless a test hands another).
using Asker = std::function<bool(const std::string &question)>;
struct Confirmed {};
struct Ask {
  Asker ask;
};
using Confirm = std::variant<Confirmed, Ask>;

enum class LogForm { InWords, Lines, LinesWithoutText };

using control::Lasting;

// The client commands, in their declaration order. Texts are kept exactly as typed; the
// command's run checks them.
struct CmdStatus {};
struct CmdPermissions {};
struct CmdLog {
  std::optional<std::int64_t> limit;
  std::optional<std::string> site;
  LogForm form;
};
struct CmdAllow {
  std::string site;
  std::string backend;
  std::vector<llm::Power> powers;
  std::optional<std::string> scope;
  Lasting lasting;
  Confirm confirm;
};
struct CmdRevoke {
  std::string site;
  Lasting lasting;
};
struct CmdBlock {
  std::string site;
  Lasting lasting;
};
struct CmdDump {};
struct CmdReload {};
struct CmdCompact {};
struct CmdCheck {
  std::string file;
};
struct CmdAnswer {
  std::string ref;
  bool answer; // true for yes
};
struct CmdExplain {
  std::string ref;
};
struct CmdScreenTest {
  std::optional<std::string> scope;
  std::optional<std::string> ref;
  std::optional<std::string> text;
};
struct CmdDiscover {};
struct CmdSetScope {
  std::string name;
  std::vector<llm::Power> rights;
  std::optional<std::string> policy;
};
struct CmdRemoveScope {
  std::string name;
};
struct CmdAddBackends {
  std::vector<std::string> names;
  Confirm confirm;
};
using Cmd = std::variant<CmdStatus, CmdPermissions, CmdLog, CmdAllow, CmdRevoke, CmdBlock, CmdDump,
                         CmdReload, CmdCompact, CmdCheck, CmdAnswer, CmdExplain, CmdScreenTest,
                         CmdDiscover, CmdSetScope, CmdRemoveScope, CmdAddBackends>;

// The command word that made a client command ("scope set", "discover --add", ...).
std::string commandWord(const Cmd &cmd);

// A command's output text, or its failure text.
using CommandResult = std::expected<std::string, std::string>;

// The command runner bound to one target (the settings page runs its edits through one).
using CommandRunner = std::function<CommandResult(const Cmd &)>;

} // namespace gateway::cli
