/*
 * Fills a buffer from getrandom, asking again for the rest after a short read or an interrupting
 * signal.
 */
#include "Gateway/Random.hpp"

#include <cerrno>

#include <sys/random.h>

namespace gateway {

std::expected<void, llm::IoFailure> fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  // An empty span succeeds without a system call.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(llm::ioFailureFromErrno(errno, "getrandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace gateway
