/*
 * Writes text to standard output or standard error through stdio and reports a failed write or
 * flush as an IoFailure that names the stream.
 */
#include "Gateway/Person/Console.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace gateway::person {

namespace {

std::mutex &consoleLock() {
  static std::mutex lock;
  return lock;
}

// Through stdio, which the iostreams are synchronised with, so ordering holds with writers
// that use either.
std::expected<void, llm::IoFailure> writeWhole(std::FILE *stream, std::string_view text,
                                               const char *name) {
  const std::lock_guard guard(consoleLock());
  // Cleared so that an older error is not blamed for this write; a short write or failed flush
  // that leaves errno at 0 is reported as EIO.
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
  const int flushed = std::fflush(stream);
  if (written != text.size() || flushed != 0) {
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(stream);
    llm::IoFailure failure = llm::ioFailureFromErrno(err, "write");
    failure.ioHandle = name;
    return std::unexpected(std::move(failure));
  }
  return {};
}

} // namespace

std::expected<void, llm::IoFailure> writeStandardOutput(std::string_view text) {
  return writeWhole(stdout, text, "<stdout>");
}

std::expected<void, llm::IoFailure> writeStandardError(std::string_view text) {
  return writeWhole(stderr, text, "<stderr>");
}

} // namespace gateway::person
