#pragma once

// The staging of a run's files: each staged argument's file is written to a private folder of the
// run's own before the program starts, and the folder is removed with everything in it after.

#include "Program.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace llm {

// A new, empty folder under the system's temporary folder, readable by this user only. Until it
// is removed, it goes when the process ends.
[[nodiscard]] std::expected<std::string, IoFailure> createStagedFolder();

// Writes the file of each staged argument at position i to folder/i/name, in argument
// order, and gives the argument texts (a staged argument: its prefix and the file's path).
[[nodiscard]] std::expected<std::vector<std::string>, IoFailure>
stageArguments(const std::string &folder, const std::vector<ProgramArgument> &arguments);

// Removes a staged folder with everything beneath it; what this process staged in it is removed
// with no descriptor of its own, so also when descriptors have run out.
[[nodiscard]] std::expected<void, IoFailure> removeStagedFolder(const std::string &folder);

// The argument texts of a run that stages no file.
std::vector<std::string> plainArguments(const std::vector<ProgramArgument> &arguments);

// The staged folder of a run; removed quietly if an unexpected failure skips the removal that
// reports.
struct StagedGuard {
  std::optional<std::string> path;
  StagedGuard() = default;
  StagedGuard(const StagedGuard &) = delete;
  StagedGuard &operator=(const StagedGuard &) = delete;
  ~StagedGuard();
};

} // namespace llm
