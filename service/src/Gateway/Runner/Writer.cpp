/*
 * Flushes the staged lines once and clears the flush outcomes on both paths, so that no later job
 * takes them for its own.
 */
#include "Gateway/Runner/Writer.hpp"

namespace gateway::runner {

std::exception_ptr writeStaged(const Log &log) {
  std::optional<llm::IoFailure> failed;
  try {
    if (auto written = flushLog(log); !written)
      failed = std::move(written.error());
  } catch (...) {
    (void)takeFlushOutcomes(log);
    return std::current_exception();
  }
  (void)takeFlushOutcomes(log);
  return cannotRecord(failed);
}

} // namespace gateway::runner
