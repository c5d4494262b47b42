#pragma once

// The agent's own state in a run: its sessions, settings and history kept by the gateway for each
// site and backend, in a folder of the gateway's, and the person's login read from the person's
// own files. The enclosure binds what this gives at the agent's usual paths under the home.

#include "Llm/Backend.hpp"
#include "Program/EnclosurePlan.hpp"
#include "Support/IoFailure.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace llm {

// What an agent's run is given of its own state: the places bound in, and the variables set in
// its environment ("NAME=value").
struct AgentStatePlaces {
  std::vector<StateBind> binds;
  std::vector<std::string> environment;
  bool operator==(const AgentStatePlaces &) const = default;
};

// Makes the kept folder `kept` when it is missing (and what the agent needs in it), and gives the
// binds that put it, and the person's login, at the agent's paths under `home`. `environment` is
// the run's: where it moves the agent's folder (CLAUDE_CONFIG_DIR, CODEX_HOME), the binds follow,
// and where it holds a key that the agent takes over its login, the person's login stays out.
// `runFor` is the run's time limit (zero: none known): claude's login is lent as its access
// token alone, and codex's copy without its refresh token, where the access token outlasts the
// run.
[[nodiscard]] std::expected<AgentStatePlaces, IoFailure>
prepareAgentState(LlmCli agent, const std::string &home, const std::string &kept,
                  const std::vector<std::string> &environment = {},
                  std::chrono::seconds runFor = {});

// After a run: a login that the agent refreshed in its own copy goes back to the person's file,
// so that the person's next run of the agent, in the gateway or not, is still logged in. Only
// codex keeps such a copy (it replaces its login file by a rename, which a bind cannot take);
// for the others this does nothing. prepareAgentState does the same first. What is not taken
// of a changed copy is said in a line on standard error.
[[nodiscard]] std::expected<void, IoFailure>
keepAgentLogin(LlmCli agent, const std::string &home, const std::string &kept,
               const std::vector<std::string> &environment = {});

// ---- The choices, without input or output ----------------------------------------------

// Where an agent keeps its state in the person's home (or where the environment moves it).
struct AgentFiles {
  // claude's ~/.claude, codex's ~/.codex, agy's ~/.agy.
  std::string folder;
  // The person's file that names the account (claude's ~/.claude.json), copied from.
  std::optional<std::string> account;
  // The person's credentials file, in the folder; none for an agent whose login is unknown.
  std::optional<std::string> login;
  bool operator==(const AgentFiles &) const = default;
};
[[nodiscard]] AgentFiles agentFiles(LlmCli agent, const std::string &home,
                                    const std::vector<std::string> &environment);

// The agent's folder as the kept folder holds it.
[[nodiscard]] std::string keptFolder(const std::string &kept);

// What a run is lent of the person's claude login: nothing (no login, or a key of the
// environment's that claude takes instead), the access token alone, or the credentials file
// itself, for a run that must refresh the token.
struct LentLogin {
  std::optional<std::string> token;
  bool file = false;
  bool operator==(const LentLogin &) const = default;
};

// Whether the environment holds a key or token that the agent takes over the person's login
// files (claude's ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN and CLAUDE_CODE_OAUTH_TOKEN, codex's
// CODEX_API_KEY), so that no run needs those files.
[[nodiscard]] bool agentHasOwnKey(LlmCli agent, const std::vector<std::string> &environment);

// How a run limited to `runFor` is lent claude's login whose credentials file holds `credentials`
// (none: there is no such file): its access token where the file says that it is valid beyond
// the run's end, else the file. A file that says nothing of its expiry is lent as today's file.
[[nodiscard]] LentLogin claudeLoginFor(const std::optional<std::string> &credentials,
                                       std::chrono::system_clock::time_point now,
                                       std::chrono::seconds runFor);

// The binds and variables for an agent whose files are `files`, kept in `kept`, lent `login` of
// the person's claude login. claude's configuration, which it keeps beside its folder, is kept in
// it (CLAUDE_CONFIG_DIR), so that one bind holds all of it.
[[nodiscard]] AgentStatePlaces agentStateBinds(LlmCli agent, const AgentFiles &files,
                                               const std::string &kept, const LentLogin &login);

// claude's kept configuration with the person's account put in: the members of the person's
// ~/.claude.json that name the account and its key, each set as the person has it or removed
// where the person has none; the rest is the run's own. Nothing when it is unchanged. Text that
// does not read as an object counts as an empty one.
[[nodiscard]] std::optional<std::string>
withPersonAccount(const std::optional<std::string> &kept, const std::optional<std::string> &person);

// What a run limited to `runFor` is lent of the person's codex login `person`: the file without
// its refresh token where its access token (a JWT) is valid beyond the run's end, else the file.
[[nodiscard]] std::string codexLoginFor(const std::string &person,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::seconds runFor);

// What is done with codex's copy of the login, from the person's file, the run's copy, and the
// login as it was last lent, the person's file whole or without its refresh token (each none
// where absent).
enum class LoginStep {
  Nothing,
  CopyIn,  // the person's login changed, or was never copied: the run's copy becomes it
  Remove,  // the person logged out: the run's copy goes too
  CopyOut, // a run lent the refresh token refreshed the login, its id_token naming the person's
           // account and user as the person's own does: its refresh goes to the person's file
};
[[nodiscard]] LoginStep codexLoginStep(const std::optional<std::string> &person,
                                       const std::optional<std::string> &copy,
                                       const std::optional<std::string> &lent);

// The person's codex login with a run's refresh of it taken in: the tokens and `last_refresh`
// that the run's copy holds, each as text, and nothing else of the copy.
[[nodiscard]] std::string withRefreshedLogin(const std::string &person, const std::string &copy);

} // namespace llm
