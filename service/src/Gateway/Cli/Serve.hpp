#pragma once

// `serve`: the runner started on the history, the configuration loaded, the person loop when
// a person can be asked, then the control socket and the public API until Ctrl-C.

#include "Gateway/Cli.hpp"

namespace gateway::cli {} // namespace gateway::cli
