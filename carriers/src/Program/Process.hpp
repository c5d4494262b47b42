#pragma once

// Running a program as a child process: staged files, pipes, the time limit and clean-up.

#include "Posix/ThreadStop.hpp"
#include "Program.hpp"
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

// Thrown by a run that a stop reached, once its child's process group has been ended as at a
// time limit and its staged folder removed.
class RunStopped : public std::runtime_error {
public:
  RunStopped();
};

// While a StopOnThisThread stands (Posix/ThreadStop.hpp), every run started on this thread also
// ends when its token is asked to stop: the run's child and everything it started end as at the
// time limit, and the run throws `RunStopped`.

// While one stands, every run of the process is stopped as above: those under way at once,
// those that start at their start. Letting go of the last one waits a little (about two
// seconds at most) for the process groups that were ended to be gone.
class AllRunsStopped {
public:
  AllRunsStopped();
  ~AllRunsStopped();
  AllRunsStopped(const AllRunsStopped &) = delete;
  AllRunsStopped &operator=(const AllRunsStopped &) = delete;
};

// For tests: while one stands, a run on this thread fails as when memory runs out once either
// of its streams brings more than `bytes`.
class OutputRoomForTests {
public:
  explicit OutputRoomForTests(std::size_t bytes);
  ~OutputRoomForTests();
  OutputRoomForTests(const OutputRoomForTests &) = delete;
  OutputRoomForTests &operator=(const OutputRoomForTests &) = delete;

private:
  std::size_t before_;
};

// Runs the invocation to its end as a child process and gives what it wrote and its exit
// status. The limit covers everything after the working folder is made: 0 times out at once,
// a negative limit sets none. A child that ends by a signal reports 128 plus the signal's
// number as its exit status. The child leads a process group of its own; at the limit the
// whole group is asked to end and, a second later, killed. A stop (see above) ends the group
// the same way and throws `RunStopped`. A run whose output does not fit in memory ends its group
// the same way and gives `CouldNotStart` with `outOfMemoryText`, as an answer that does not fit.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runInvocation(std::int64_t seconds, const Invocation &invocation);

// Each such run is kept by the starter (Program/Starter.hpp), a small program of its own: it leads
// the run's group, is the subreaper of all the run starts, and, once the program has exited, ends
// what it left (asked to end, killed after its grace) before it exits as the program did. A
// starter that ends before it told how the program ended ends the run at once, and the run fails
// with a sentence that says so.

// The same run for a tool that the gateway opens for the person (a dialog): no run, and started
// directly in a process group of its own.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runPersonTool(std::int64_t seconds, const Invocation &invocation);

// The same run for an agent: once runs are enclosed (Program/Enclosure.hpp), in an enclosure of
// its own.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runAgentInvocation(std::int64_t seconds, const Invocation &invocation);

// The same run under a limit of any length; a time-out reports `seconds`.
[[nodiscard]] std::expected<ProgramOutput, ProgramError>
runInvocationWithin(std::chrono::microseconds limit, std::int64_t seconds,
                    const Invocation &invocation);

// A new, empty folder under the system's temporary folder, readable by this user only.
[[nodiscard]] std::expected<std::string, IoFailure> createStagedFolder();

// Writes the file of each staged argument at position i to folder/i/name, in argument
// order, and gives the argument texts (a staged argument: its prefix and the file's path).
[[nodiscard]] std::expected<std::vector<std::string>, IoFailure>
stageArguments(const std::string &folder, const std::vector<ProgramArgument> &arguments);

// Removes a staged folder with everything beneath it.
[[nodiscard]] std::expected<void, IoFailure> removeStagedFolder(const std::string &folder);

// "Could not run <program>: <failure>".
std::string couldNotRunMessage(const Invocation &invocation, const IoFailure &failure);

// A child that came without its three pipes.
[[nodiscard]] IoFailure pipesNotCreated();

// Waits for a program left running and gives its exit status.
using WaitOperation = std::function<std::expected<std::int64_t, IoFailure>()>;

// Starts the program in a session of its own, its standard streams on the null device, and
// does not wait for it. It is reaped when it ends, whether or not anyone waits for it.
[[nodiscard]] std::expected<WaitOperation, ProgramError>
startLeftRunning(const Invocation &invocation);

} // namespace llm
