#pragma once

// The folder of the runs' sockets ("marrowvane-runs..." in the temporary folder), which every
// run's own folder goes in, and the set of those that this process made: each is removed whole at
// the process's end, when no run of its own uses it any longer.

#include <expected>
#include <string>

namespace llm {

struct RunsFolderMade {
  // The runs' folder, and the temporary folder that holds it (absolute even when TMPDIR is
  // relative: bwrap binds the runs' folders by their paths).
  std::string runs, temp;
};

// A runs' folder that could not be made: the name it was to have, and the error number.
struct RunsFolderRefused {
  std::string path;
  int error = 0;
};

// Makes a runs' folder, held by this process until it ends, and removed then with whatever is
// left in it.
[[nodiscard]] std::expected<RunsFolderMade, RunsFolderRefused> makeRunsFolder();

// Removes the runs' folder once it is empty (no run holds a folder in it any longer): true when it
// went, and it is no longer removed at the end.
[[nodiscard]] bool dropRunsFolder(const std::string &runs) noexcept;

} // namespace llm
