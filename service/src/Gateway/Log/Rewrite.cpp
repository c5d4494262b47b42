// The rewrite of Gateway.Log: the whole history replaced by a new file made beside it, under the
// writer's lock and after what was staged is written. The file written whole and its rename are
// Posix.Fd's; the writer (Log/Writer) opens the new file at its next append.

#include "Gateway/Log.hpp"

#include "Gateway/Event/Line.hpp"
#include "Gateway/Log/File.hpp"
#include "Gateway/Log/Writer.hpp"
#include "Posix/Fd.hpp"

#include <optional>
#include <string>
#include <utility>

namespace gateway {

using namespace logfile;

std::expected<void, llm::IoFailure> rewriteLog(const Log &log, const std::vector<Event> &events) {
  const WriterLock lock(*log.logLock);
  if (auto flushed = flushStaged(*log.logLock, log.logPath); !flushed)
    return flushed;
  auto replaced = llm::replaceFileWhole(log.logPath, encodeLines(events));
  if (replaced) {
    log.logLock->history.reset(); // the next append opens the new file
    forgetNoted(*log.logLock);
  }
  return replaced;
}

std::expected<bool, LogFailure> rewriteLogStreamed(
    const Log &log,
    const std::function<std::expected<bool, LogFailure>(const EmitEvent &)> &produce) {
  constexpr std::size_t flushAt = std::size_t{1} << 20;
  const WriterLock lock(*log.logLock);
  if (auto flushed = flushStaged(*log.logLock, log.logPath); !flushed)
    return std::unexpected(ioLogFailure(std::move(flushed.error())));
  std::optional<LogFailure> failed;
  auto replaced = llm::replaceFileWith(
      log.logPath, [&](const llm::Fd &file) -> std::expected<bool, llm::IoFailure> {
        std::string pending;
        pending.reserve(flushAt + 4096);
        std::optional<llm::IoFailure> writeFailed;
        LineOffset written = 0;
        const EmitEvent emit = [&](const Event &event) -> LineOffset {
          const LineOffset at = written + pending.size();
          if (writeFailed)
            return at;
          appendEncodedEvent(pending, event);
          pending += '\n';
          if (pending.size() >= flushAt) {
            if (auto w = llm::writeAll(file, pending); !w)
              writeFailed = std::move(w.error());
            written += pending.size();
            pending.clear();
          }
          return at;
        };
        auto wanted = produce(emit);
        if (writeFailed)
          return std::unexpected(std::move(*writeFailed));
        if (!wanted) {
          failed = std::move(wanted.error());
          return false;
        }
        if (!*wanted)
          return false;
        if (auto w = llm::writeAll(file, pending); !w)
          return std::unexpected(std::move(w.error()));
        return true;
      });
  if (!replaced)
    return std::unexpected(ioLogFailure(std::move(replaced.error())));
  if (failed)
    return std::unexpected(std::move(*failed));
  if (*replaced) {
    log.logLock->history.reset(); // the next append opens the new file
    forgetNoted(*log.logLock);
  }
  return *replaced;
}

} // namespace gateway
