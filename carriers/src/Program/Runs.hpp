#pragma once

// The processes of the runs under way: an agent's run is kept by the starter, a process
// that leads the run's process group and is the subreaper of everything the run starts, so what
// a command of the run leaves behind (a new session, a double fork whose parent exits) stays
// beneath it while the run lives. A process is a run's while a live run's keeper is it or among
// its ancestors, or its process group or session is a run's.

#include <cstdint>

#include <sys/types.h>

namespace llm {

// A run's keeper from its start until just before it is reaped (its number stays pinned in
// between). False when no more runs can be listed: the run must not go on then.
[[nodiscard]] bool runStarted(pid_t keeper) noexcept;
void runGone(pid_t keeper) noexcept;

// Whether any run is live: a check of a peer costs nothing more when none is.
[[nodiscard]] bool anyRunLive() noexcept;

// What a look among the live runs' processes found: Yes also when a process of a run could not
// be looked at (its line of parents changed too fast, or it hides its descriptors), so that a
// doubt counts as the run's; NoRoom when the gateway had no descriptor or memory for the look.
enum class RunMatch { No, Yes, NoRoom };

// Whether the process is one of a live run's.
[[nodiscard]] RunMatch isProcessOfRun(pid_t pid) noexcept;

} // namespace llm
