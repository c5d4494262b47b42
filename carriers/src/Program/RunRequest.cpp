/*
 * Builds the request for each kind of run, copying this process's environment at the call, so that
 * later changes to it do not reach a request already made.
 */
#include "Program/RunRequest.hpp"

#include <utility>

extern char **environ;

namespace llm {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  return environment;
}

RunRequest commandRun() {
  return RunRequest{RunKind::Command, {}, processEnvironment(), nullptr, {}};
}

RunRequest personToolRun() {
  return RunRequest{RunKind::PersonTool, {}, processEnvironment(), nullptr, {}};
}

RunRequest agentRun(RunScope scope, std::shared_ptr<RunEncloser> enclosure) {
  // Only an agent's request carries a scope and an encloser.
  return RunRequest{RunKind::Agent, std::move(scope), processEnvironment(), std::move(enclosure), {}};
}

} // namespace llm
