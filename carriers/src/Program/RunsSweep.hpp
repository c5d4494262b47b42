#pragma once

// The runs' folders ("marrowvane-runs..." in the temporary folder) of gateways that were killed
// outright, which had no time to remove them. A gateway's own folder is locked (flock) by the
// gateway from before it takes its name until the gateway ends; a folder whose lock can be had is
// no live gateway's, and the next start takes it away. The sweep runs in a process of its own (the
// starter's `sweep`), so that it neither delays the start nor takes the gateway's memory.

#include <string>

namespace llm {

// Makes a runs' folder in `temp`, held by this process until it ends: its path, or empty with
// errno set.
[[nodiscard]] std::string makeHeldRunsFolder(const std::string &temp);

// Starts the sweep of `temp` in the starter `starter`, without waiting for it; nothing happens
// where it cannot be started.
void startRunsSweep(const std::string &starter, const std::string &temp) noexcept;

// Reaps the starter of the sweep begun last, which ends as soon as its sweep has begun.
void reapRunsSweep() noexcept;

// The sweep itself, in the sweeper's process: takes away every runs' folder of this user in
// `temp` whose lock it gets. Allocates nothing.
void sweepRunsFolders(const char *temp) noexcept;

} // namespace llm
