#pragma once

// A run as it is asked for: what kind of run it is, what its grant lets it reach, the environment
// it starts with, and, for an agent's, the enclosure of runs that it is made in. It is handed from
// where the run is asked for down to the start of its child.

#include "Program/RunScope.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace llm {

class RunEncloser;

// Command: a program of the gateway's (a credential's command), kept by the starter. Agent: the
// same, and enclosed once its encloser of runs encloses them. PersonTool: a tool that the gateway
// opens for the person (a dialog), which is no run: started directly in a process group of its
// own.
enum class RunKind { Command, Agent, PersonTool };

struct RunRequest {
  RunKind kind = RunKind::Command;
  RunScope scope;
  // The child's environment, NAME=VALUE each; an enclosed run's is made from it.
  std::vector<std::string> environment;
  // Where agents' runs are enclosed; none, or one that cannot enclose, leaves the run unenclosed.
  std::shared_ptr<RunEncloser> enclosure;
  // Told what a run leaves behind without changing its outcome (staged files that could not be
  // removed), one line each; none: nothing is told.
  std::function<void(const std::string &line)> report;
};

// This process's environment as it is now.
[[nodiscard]] std::vector<std::string> processEnvironment();

// The requests of each kind, with this process's environment as it is now.
[[nodiscard]] RunRequest commandRun();
[[nodiscard]] RunRequest personToolRun();
[[nodiscard]] RunRequest agentRun(RunScope scope, std::shared_ptr<RunEncloser> enclosure);

} // namespace llm
