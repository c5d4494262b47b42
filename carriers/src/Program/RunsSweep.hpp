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

// The process of one sweep, the starter's, which ends as soon as its sweep has begun: reaped by
// `reap`, or when it goes.
class RunsSweep {
public:
  // Starts the sweep of `temp` in the starter `starter`, without waiting for it; none where it
  // cannot be started.
  [[nodiscard]] static RunsSweep start(const std::string &starter,
                                       const std::string &temp) noexcept;
  RunsSweep() = default;
  RunsSweep(RunsSweep &&other) noexcept;
  // Reaps the sweep it held first.
  RunsSweep &operator=(RunsSweep &&other) noexcept;
  RunsSweep(const RunsSweep &) = delete;
  RunsSweep &operator=(const RunsSweep &) = delete;
  ~RunsSweep();

  // Waits for the sweep's starter to end, once.
  void reap() noexcept;

private:
  int pid_ = -1;
};

// The sweep itself, in the sweeper's process: takes away every runs' folder of this user in
// `temp` whose lock it gets. Allocates nothing.
void sweepRunsFolders(const char *temp) noexcept;

} // namespace llm
