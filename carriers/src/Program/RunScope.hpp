#pragma once

// What an agent's run may reach, as its backend's grant for its site says: the enclosure is made
// from it (Program/EnclosurePlan.hpp). A listing of models and a discovery run with no powers.

#include "Llm/Backend.hpp"
#include "Llm/Profile.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace llm {

// The variables that the configuration's backends take their credentials from, and the files
// (absolute) that they read them from: a run is given none of the variables but its own agent's
// keys, and sees none of the files.
struct RunCredentials {
  std::vector<std::string> variables, files;
};

struct RunScope {
  std::vector<Power> powers;
  // Where "~" places start, and the run's working folder, where "workdir" places start; an empty
  // working folder is the folder the run starts in.
  std::string home, work;
  // The agent that runs, and the folder where the gateway keeps its state for this site and
  // backend (none: the agent runs without its state).
  std::optional<LlmCli> agent;
  std::string stateFolder;
  // The run's time limit, in seconds (0: none known), which the person's login must outlast to
  // be lent as a token alone.
  std::int64_t seconds = 0;
  // The credentials of the configuration in force when the run was asked for.
  RunCredentials credentials = {};
};

} // namespace llm
