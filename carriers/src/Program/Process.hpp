#pragma once

// Running a program as a child process: its start, and the runs of agents and of the person's
// tools. Its staged files (Program/Staging.hpp), its pipes and time limit (Program/Pump.hpp), its
// stops (Program/RunStops.hpp) and the ending of its process group (Program/RunGroup.hpp) have
// files of their own.

#include "Posix/ThreadStop.hpp"
#include "Program.hpp"
#include "Program/Pump.hpp"
#include "Program/RunRequest.hpp"
#include "Program/RunStops.hpp"
#include "Program/Staging.hpp"
#include "Support/IoFailure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace llm {

// Runs the invocation to its end as a child process and gives what it wrote and its exit
// status. The limit covers everything after the working folder is made: 0 times out at once,
// a negative limit sets none. A child that ends by a signal reports 128 plus the signal's
// number as its exit status. The child leads a session, and so a process group, of its own, with
// no controlling terminal; at the limit the whole group is asked to end and, a second later,
// killed. A stop (Program/RunStops.hpp) ends the
// group the same way and throws `RunStopped`. A run whose output does not fit in memory ends its
// group the same way and gives `CouldNotStart` with `outOfMemoryText`, as an answer that does not
// fit.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runInvocation(std::int64_t seconds, const Invocation &invocation);

// Each such run is kept by the starter (Program/Starter.hpp), a small program of its own: it leads
// the run's session and group (or bwrap does, around it, for an enclosed run), is the subreaper of
// all the run starts, and, once the program has exited, ends what it left (asked to end, killed
// after its grace) before it exits as the program did. The program's start is waited for within
// the run's limit. A starter that ends before it told how the program ended ends the run at once,
// and the run fails with a sentence that says so; so does a program whose starter is not beside
// it.

// The same run for a tool that the gateway opens for the person (a dialog): no run, and started
// directly in a process group of its own.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runPersonTool(std::int64_t seconds, const Invocation &invocation);

// The same run as it was asked for (Program/RunRequest.hpp): an agent's, once its enclosure of
// runs encloses them (Program/Enclosure.hpp), in an enclosure of its own, made from what its scope
// lets it reach.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runRequested(std::int64_t seconds, const Invocation &invocation, const RunRequest &request);

// The same runs under a limit of any length; a time-out reports `seconds`.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runInvocationWithin(std::chrono::microseconds limit, std::int64_t seconds,
                    const Invocation &invocation);
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runRequestedWithin(std::chrono::microseconds limit, std::int64_t seconds,
                   const Invocation &invocation, const RunRequest &request);

// "Could not run <program>: <failure>".
std::string couldNotRunMessage(const Invocation &invocation, const IoFailure &failure);

// Waits for a program left running and gives its exit status.
using WaitOperation = std::function<std::expected<std::int64_t, IoFailure>()>;

// Starts the program in a session of its own, its standard streams on the null device, and
// does not wait for it. It is reaped when it ends, whether or not anyone waits for it.
[[nodiscard]] std::expected<WaitOperation, ProgramError>
startLeftRunning(const Invocation &invocation);

} // namespace llm
