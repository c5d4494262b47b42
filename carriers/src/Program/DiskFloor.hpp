#pragma once

// The free space of the file system that holds a run's working folder, looked at while the run
// lives: a run that brings it below its floor is ended, so that the history, the other sites'
// runs and everything else of the person's on that disk keep room to go on.

#include "Posix/Fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace llm {

// The floor of a file system of `total` bytes: 5% of it, or 1 GiB, whichever is smaller.
[[nodiscard]] std::uint64_t diskFloorFor(std::uint64_t total) noexcept;

class DiskFloor {
public:
  using Clock = std::chrono::steady_clock;
  // How often the free space is looked at while the run lives.
  static constexpr std::chrono::milliseconds lookEvery{100};

  // Watches nothing.
  DiskFloor() = default;
  // Watches the file system that holds `folder`; nothing when the folder cannot be opened.
  explicit DiskFloor(const std::string &folder);

  bool watches() const { return static_cast<bool>(folder_); }
  // Milliseconds until the next look, for poll; -1 when nothing is watched.
  int pollTimeout(Clock::time_point now = Clock::now()) const;
  // Once a look is due, whether the free space is below the floor: then the reason the run is
  // ended, told as it stands after "Could not run PROGRAM: ".
  [[nodiscard]] std::optional<std::string> reached(Clock::time_point now = Clock::now());

private:
  Fd folder_;
  Clock::time_point next_{};
};

} // namespace llm
