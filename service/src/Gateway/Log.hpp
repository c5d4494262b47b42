#pragma once

// The history file "events.jsonl": held under an exclusive lock on "events.jsonl.lock" while a
// gateway runs, read strictly with an unfinished last line cut off, appended to through the
// descriptor held with the lock (the lines of many steps staged, then written in one append),
// and rewritten whole. The lines themselves are Gateway.Event.Line's.

#include "Gateway/Event.hpp"
#include "Support/IoFailure.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// The held lock: a close-on-exec descriptor of the lock file, flock'ed, and beside it the
// history held open for appending, the end of its last complete line and the lines staged for
// the next write. Released by the first `closeLog`, or when the last `Log` sharing it is gone.
struct LogLock;

// The open history, made only by `openLog`.
struct Log {
  std::string logPath; // as given to openLog; messages quote it
  std::shared_ptr<LogLock> logLock;
};

// The lock file's path: the history's path with ".lock" appended.
std::string lockPath(std::string_view historyPath);

// "<path> is in use; is another gateway running?"
std::string inUseMessage(std::string_view historyPath);

// Why the history could not be opened or read. `InUse` and `BadLine` carry the sentences
// that the gateway reports as they are; `Io` the one-line sentence of a failure of the file
// system.
struct LogFailure {
  enum class Kind { InUse, BadLine, Io };
  Kind kind = Kind::Io;
  std::string text;
  bool operator==(const LogFailure &) const = default;
};

struct OpenedLog {
  Log log;
  std::vector<Event> events;
};

// Makes the folder (0700, with its missing parents), the history and the lock file (0600)
// when missing; takes the lock without waiting (another holder, in this process or another,
// gives the in-use message); reads every complete line. A bad line releases the lock and
// leaves the file as it was; otherwise an unfinished last line is cut off the file.
[[nodiscard]] std::expected<OpenedLog, LogFailure> openLog(const std::string &path);

// The events of the complete lines at `path`, without the lock and changing nothing.
[[nodiscard]] std::expected<std::vector<Event>, LogFailure> readLogFile(const std::string &path);

// Releases the lock; a second call does nothing. Any thread may call it.
[[nodiscard]] std::expected<void, llm::IoFailure> closeLog(const Log &log);

// Adds one line per event at the end, in one batch: `stageEvents` then `flushLog`.
[[nodiscard]] std::expected<void, llm::IoFailure> appendEvents(const Log &log,
                                                               const std::vector<Event> &events);

// Adds the events' lines behind those already staged; nothing is written yet.
void stageEvents(const Log &log, const std::vector<Event> &events);

// Writes every staged line in one append to the descriptor held since `openLog`. The end of
// the last complete line is known, so the file's end is looked at again only when the file at
// the path is not the one held or not the size known (then an unfinished tail, never a
// complete line, is cut off first). A write that fails part way is undone (the file cut back
// to its last complete line, or else cut before the next append), so a failure never leaves a
// broken line among good ones; the staged lines are dropped either way. With nothing staged
// nothing is opened.
[[nodiscard]] std::expected<void, llm::IoFailure> flushLog(const Log &log);

// What each flush that had lines to write gave since the last call, in order: for the runner,
// which answers the jobs whose lines a flush wrote, or failed to write, by it.
std::vector<std::optional<llm::IoFailure>> takeFlushOutcomes(const Log &log);

// Replaces the whole history with the events: written to the path with ".new" appended,
// flushed to disk, renamed over the history, the folder flushed; staged lines are written
// first. A failure leaves the history as it was. The lock file is not touched, so the lock
// stays held.
[[nodiscard]] std::expected<void, llm::IoFailure> rewriteLog(const Log &log,
                                                             const std::vector<Event> &events);

} // namespace gateway
