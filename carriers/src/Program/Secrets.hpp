#pragma once

// Where others' secrets are on this machine, for a run's plan to hide them.

#include "Program/EnclosurePlan.hpp"

#include <string>
#include <vector>

namespace llm {

// Of the configuration's credential files (in `in.credentialFiles` as named) and of each agent's
// login and state under `in.home`, at its usual paths and where `environment` moves them, keeps
// those that are on this machine, a link as the path it leads to.
void findSecrets(PlanInput &in, const std::vector<std::string> &environment);

} // namespace llm
