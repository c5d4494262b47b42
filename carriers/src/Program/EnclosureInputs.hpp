#pragma once

// What a run's plan (Program/EnclosurePlan.hpp) is made from, read from this machine: once, as the
// enclosure of a serve's runs begins (the system's entries, which of the gateway's places are
// folders and which files, the gateway's own program), and for each run (its program's install,
// its agent's state, the links on the way). Everything else the plan takes is a value it is
// handed.

#include "Program/EnclosurePlan.hpp"
#include "Program/RunScope.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace llm {

// What every run of one serve is enclosed with (PlanInput's fields of the same names).
struct RunsBasis {
  std::string bwrap, starter;
  std::vector<RootEntry> system;
  std::vector<std::string> hidden, hiddenFiles, sealed, readOnly;
};

// The folders of the person's session that no run is to reach, from serve's environment: its
// runtime folder, tmux's sockets and screen's, each where it is named by an absolute path.
[[nodiscard]] std::vector<std::string> sessionFolders(const std::vector<std::string> &environment,
                                                      unsigned uid);

// The basis, as this machine has it now: `hidden` told into folders and files, `readOnly`
// folders sealed and files hidden alone (a configuration named outside a folder of its own), and
// the gateway's program and starter read-only.
[[nodiscard]] RunsBasis readRunsBasis(std::string bwrap, std::string starter,
                                      std::vector<std::string> hidden,
                                      std::vector<std::string> readOnly);

// True when the run takes its agent's state from `scope.stateFolder` (its home `home`).
[[nodiscard]] bool takesAgentState(const RunScope &scope, const std::string &home);

// One run's plan input but its sockets' folder: what `basis` and `ports` give, what its scope
// grants and keeps from it, its program's install and its agent's state as they are on this
// machine (a state folder that the person does not have yet made, as the agent would make it),
// and `environment` with the state's variables. Fails where the agent's state cannot be set up.
[[nodiscard]] std::expected<PlanInput, IoFailure>
readPlanInput(const RunsBasis &basis, std::set<unsigned> ports, const std::string &program,
              const std::string &cwd, const std::optional<std::string> &staged,
              const RunScope &scope, std::vector<std::string> environment);

} // namespace llm
