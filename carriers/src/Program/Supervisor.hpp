#pragma once

// The supervisor of the runs' process groups outside this process, so that no child of a run
// outlives it, however it ends: an orderly stop, a crash, a SIGKILL. It is a process of its own
// that is told over a socket of each run's group as the group starts, with a pidfd of its leader,
// and once it is gone. When the socket reaches its end (this process is gone, whichever way), it
// asks every group still listed to end, kills what is left a second later, and exits. It signals
// a group through its leader's pidfd, so never a group that was given the number later.

#include "Support/IoFailure.hpp"

#include <expected>

#include <sys/types.h>

namespace llm {

// Starts the supervisor. It forks: call it while the process has only one thread. Without it, runs
// work as they do with it; only this process ends their groups then.
[[nodiscard]] std::expected<void, IoFailure> startRunSupervisor();

// Tell the supervisor, when there is one, that a run's group started (`pidfd`: its leader's, taken
// while the leader is unreaped; a group without one is not listed), or that it has ended and is
// no longer to be signalled: told before its leader is reaped.
void supervisedGroupStarted(pid_t group, int pidfd) noexcept;
void supervisedGroupGone(pid_t group) noexcept;

// Whether a process group has a member that has not ended. Zombies do not count: one whose adopter
// has not reaped it yet holds nothing. Allocates nothing, so the supervisor may ask it too.
[[nodiscard]] bool processGroupLives(pid_t group) noexcept;

} // namespace llm
