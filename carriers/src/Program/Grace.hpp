#pragma once

// The graces between asking a run's processes to end (SIGTERM) and killing them (SIGKILL), stated
// together because their order matters: the starter is done with what the run left before the
// gateway kills the run's group, and the supervisor, which acts only once the gateway is gone,
// gives as much as the gateway would have.

#include <chrono>

namespace llm {

// From the gateway's SIGTERM to a run's group to its SIGKILL.
inline constexpr std::chrono::milliseconds runGrace{1000};
// What the starter gives what is left beneath it: less than the run's own grace.
inline constexpr std::chrono::milliseconds starterGrace{900};
// What the supervisor gives the groups still listed once the gateway has gone.
inline constexpr std::chrono::milliseconds supervisorGrace = runGrace;

static_assert(starterGrace < runGrace);

} // namespace llm
