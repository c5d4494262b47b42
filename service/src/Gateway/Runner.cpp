/*
 * Stages and flushes a job's history lines, and turns the log's error values into the exceptions
 * or texts that its submitter gets.
 */
#include "Gateway/Runner.hpp"

#include "Gateway/Event/Line.hpp"
#include "Posix/Fd.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace gateway {

void recordEvents(const Log &log, const std::vector<Event> &events) { stageEvents(log, events); }

void writeRecorded(const Log &log) {
  // During a configuration save, applyOnWorker catches this throw, returns false to writeConfig so
  // the old file stays, then rethrows it.
  if (auto written = flushLog(log); !written)
    throw CannotRecord(llm::describeIoFailure(written.error()));
}

bool hasRejection(const std::vector<Event> &events) {
  return std::ranges::any_of(
      events, [](const Event &e) { return std::holds_alternative<ConfigRejected>(e); });
}

std::string changedFileRefusal(std::string_view why) {
  return "it changed since the gateway last read or wrote it and cannot be loaded (" +
         std::string(why) +
         "), so it was left as it is; mend it and run \"marrowvane-gateway reload\", then make "
         "the change again";
}

LogSnapshot snapshotOrThrow(const Log &log) {
  auto snapshot = snapshotLog(log.logPath);
  // A failure without io details still throws, carrying a default IoFailure.
  if (!snapshot)
    throw IoError(snapshot.error().io.value_or(llm::IoFailure{}));
  return std::move(*snapshot);
}

std::string historyProblem(LogFailure failure) {
  // Other kinds return their text, which the callers wrap in std::unexpected.
  if (failure.kind == LogFailure::Kind::Io)
    throw IoError(failure.io.value_or(llm::IoFailure{}));
  return std::move(failure.text);
}

} // namespace gateway
