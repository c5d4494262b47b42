#pragma once

// The first enclosure's try of a serve, and the answer kept from it for the next start: what the
// answer stands on (its key), read from the programs, this boot of this kernel and its settings
// under /proc, the user and the folders the enclosure names; and the answer "enclosed", kept in a
// file of the gateway's beside that key. A start whose key meets the kept one need not wait for
// its own try.

#include "Program/Enclosure.hpp"
#include "Program/EnclosurePlan.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace llm {

// What an enclosure of runs is made with, as far as its first try's answer depends on it.
struct ProbeBasis {
  std::string bwrap, starter;
  // The temporary folder that holds the runs' folder, and the PATH that bwrap was found on.
  std::string temp;
  std::optional<std::string> path;
  // The gateway's places (Program/EnclosurePlan.hpp's PlanInput), the runs' folder left out.
  std::vector<std::string> hidden, hiddenFiles, sealed, readOnly;
  std::vector<RootEntry> system;
};

// The key that an answer is kept with: one line for each thing it stands on. Anything else that
// changes the answer (a security module's policy, say) is told once the try is through.
[[nodiscard]] std::string probeKey(const ProbeBasis &basis);

// Whether the answer kept at `at` was tried on `key` and was that runs are enclosed.
[[nodiscard]] bool keptEnclosedOn(const std::string &at, const std::string &key);

// Keeps "enclosed" for the next start, whole or not at all; forgets it when runs are no longer.
void keepAnswer(const std::string &at, const std::string &key, bool isEnclosed);

// Makes the enclosure of a run of `true` that starts in `work`, as every run's is made.
using EncloseProbe =
    std::function<std::expected<EnclosedRun, EncloseFailure>(const std::string &work)>;

// The first enclosure's try: made as every run's is, with the starter in it, in a folder of its
// own in `runsFolder`, and run by `run`. Nothing when runs are enclosed, else why not. Throws
// RunStopped where every run was stopped meanwhile.
[[nodiscard]] std::optional<NotEnclosed> tryEnclosure(const std::string &runsFolder,
                                                      const EncloseProbe &enclose,
                                                      const RunEncloser::ProbeRun &run);

} // namespace llm
