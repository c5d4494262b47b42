#pragma once

// The views and runs the control API answers with on this machine: the permissions view, the
// explanation of a recorded request, screening a test conversation and its reading, and
// looking for backends.

#include "Gateway/ControlApp.hpp"

#include <filesystem>

namespace gateway {

ControlServices controlServices(const std::filesystem::path &cache,
                                const std::filesystem::path &home);

} // namespace gateway
