/*
 * Looks at a file system's free space at intervals, through a folder held open. The caller sleeps
 * for what pollTimeout gives and then asks reached, which sets the time of the next look.
 */
#include "Program/DiskFloor.hpp"

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <sys/statvfs.h>

namespace llm {

// 10 GiB gives 512 MiB; from 20 GiB up it stays at 1 GiB.
std::uint64_t diskFloorFor(std::uint64_t total) noexcept {
  return std::min<std::uint64_t>(total / 20, std::uint64_t{1} << 30);
}

DiskFloor::DiskFloor(const std::string &folder)
    : folder_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

int DiskFloor::pollTimeout(Clock::time_point now) const {
  if (!folder_)
    return -1;
  if (next_ <= now)
    return 0;
  // Rounded up, since a poll that woke early would find no look due yet.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next_ - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::optional<std::string> DiskFloor::reached(Clock::time_point now) {
  if (!folder_ || now < next_)
    return std::nullopt;
  // Set before the look, so that a failed one also waits its turn.
  next_ = now + lookEvery;
  struct statvfs disk {};
  // A look that fails ends nothing: the run's own writes meet whatever the disk says.
  if (::fstatvfs(folder_.get(), &disk) != 0 || disk.f_blocks == 0)
    return std::nullopt;
  const std::uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
  const std::uint64_t total = static_cast<std::uint64_t>(disk.f_blocks) * unit;
  // f_bavail leaves out the blocks reserved for root.
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * unit;
  const std::uint64_t floor = diskFloorFor(total);
  if (free >= floor)
    return std::nullopt;
  return "the run was ended: the disk that holds its working folder has less than " +
         std::to_string(std::max<std::uint64_t>(floor >> 20, 1)) +
         " MiB free, the room kept for the gateway and everything else on it";
}

} // namespace llm
