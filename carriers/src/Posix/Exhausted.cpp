#include "Posix/Exhausted.hpp"

#include "Posix/MemoryRoom.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace llm {

std::optional<Exhausted> exhaustedBy(int error) noexcept {
  switch (error) {
  case ENOMEM:
    return Exhausted::Memory;
  case EMFILE:
    return Exhausted::Descriptors;
  case ENFILE:
    return Exhausted::SystemDescriptors;
  case EAGAIN: {
    // A thread's stack of a few hundred KiB, twice over, is what such a start maps: the limit
    // of the address space or of the data refuses it so.
    constexpr std::uint64_t startMaps = std::uint64_t{4} << 20;
    const std::optional<MemoryRoom> own = processLimitNow();
    return own && own->left() < startMaps ? Exhausted::Memory : Exhausted::Processes;
  }
  default:
    return std::nullopt;
  }
}

Exhausted whatRanOut(int socket, int lastError) noexcept {
  if (lastError == EMFILE || lastError == ENFILE)
    return lastError == EMFILE ? Exhausted::Descriptors : Exhausted::SystemDescriptors;
  // A look takes a few descriptors at once: with fewer than that free, they are what it lacked.
  constexpr int aLooksWorth = 8;
  int copies[aLooksWorth];
  int made = 0, error = 0;
  for (; made < aLooksWorth; ++made) {
    copies[made] = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copies[made] < 0) {
      error = errno;
      break;
    }
  }
  for (int i = 0; i < made; ++i)
    ::close(copies[i]);
  return error == EMFILE   ? Exhausted::Descriptors
         : error == ENFILE ? Exhausted::SystemDescriptors
                           : Exhausted::Memory;
}

std::string_view exhaustedText(Exhausted exhausted) noexcept {
  switch (exhausted) {
  case Exhausted::Memory:
    break;
  case Exhausted::Descriptors:
    return "out of descriptors (the gateway has as many files, pipes and connections open as "
           "its limit allows; ulimit -n)";
  case Exhausted::SystemDescriptors:
    return "out of descriptors (the system has as many files open as it allows)";
  case Exhausted::Processes:
    return "out of processes (the system starts no more processes or threads for this user; "
           "ulimit -u)";
  }
  return "out of memory";
}

} // namespace llm
