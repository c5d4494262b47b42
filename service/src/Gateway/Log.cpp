// Gateway.Log's opening and closing: the folder, the files and the lock made and taken, the
// history read whole and its unfinished tail cut, and the lock let go. The writer's work is
// Log/Writer's, reading Log/Reader's, the rewrite Log/Rewrite's.

#include "Gateway/Log.hpp"

#include "Gateway/Log/File.hpp"
#include "Gateway/Log/Writer.hpp"
#include "Posix/Fd.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

using namespace logfile;

std::string lockPath(std::string_view historyPath) { return std::string(historyPath) + ".lock"; }

std::string inUseMessage(std::string_view historyPath) {
  return std::string(historyPath) + " is in use; is another gateway running?";
}

// The steps depend on their order: the history is made to exist, the lock taken, and only then is
// the history opened for use, read, cut and handed to the lock object. A failure at any step
// returns early, and the descriptors opened so far are closed by their owners.
std::expected<Log, LogFailure> openLog(const std::string &path, const EventSink &sink,
                                       LineTexts texts) {
  const auto io = [](llm::IoFailure f) { return std::unexpected(ioLogFailure(std::move(f))); };
  if (auto made = ensureFolder(llm::directoryPart(path)); !made)
    return io(made.error());
  {
    // Only makes sure that the file exists. The descriptor is closed at once, and nothing is read
    // or changed before the lock is held.
    auto created = llm::openFile(path, O_WRONLY | O_CREAT);
    if (!created)
      return io(created.error());
    if (auto closed = created->close(); !closed)
      return io(closed.error());
  }
  auto lockFd = llm::openFile(lockPath(path), O_WRONLY | O_CREAT);
  if (!lockFd)
    return io(lockFd.error());
  auto locked = llm::lockExclusive(*lockFd, llm::LockWait::NoWait);
  if (!locked)
    return io(locked.error());
  // Not getting the lock is a result of its own here, apart from a failed call: it becomes
  // `InUse`, not `Io`.
  if (!*locked)
    return std::unexpected(LogFailure{LogFailure::Kind::InUse, inUseMessage(path), std::nullopt});
  auto lock = std::make_shared<LogLock>();
  lock->fd = std::move(*lockFd);

  // From here a failure drops `lock`, which releases it.
  auto history = llm::openFile(path, O_RDWR | O_APPEND);
  if (!history)
    return io(history.error());
  struct stat st {};
  if (::fstat(history->get(), &st) != 0)
    return io(failure(errno, "hFileSize", path));
  // With 120 bytes whose last line feed is at offset 99, this gives 100: the snapshot covers bytes
  // 0 to 99, and the last 20 are cut below.
  auto complete = completeSize(*history);
  if (!complete)
    return io(complete.error());
  auto shared = std::make_shared<llm::Fd>(std::move(*history));
  const LogSnapshot snapshot{path, shared, static_cast<std::uint64_t>(*complete)};
  // Reading comes before the cut, so a bad line returns with the file's bytes untouched.
  if (auto read = streamLog(snapshot, sink, 0, texts); !read)
    return std::unexpected(std::move(read.error()));
  if (st.st_size > *complete)
    if (auto cut = truncateTo(*shared, *complete); !cut)
      return io(cut.error());
  // The runner appends through this descriptor from now on.
  lock->device = st.st_dev;
  // Device and inode may come from the earlier `fstat`, since a cut does not alter them. The size
  // and change time must be those after the cut, or the writer's record would not match the file.
  lock->inode = st.st_ino;
  lock->size = static_cast<off_t>(*complete);
  lock->changed = changeTimeOf(*shared);
  // Empties the descriptor that `snapshot` still shares, so this must stay behind the last use of
  // the snapshot.
  lock->history = std::move(*shared);
  return Log{path, std::move(lock)};
}

// The sink holds a reference to `events`, so the vector must outlive it. It always answers true
// and so never ends the reading early.
EventSink keepingEvents(std::vector<Event> &events) {
  return [&events](Event &&event, LineOffset) {
    events.push_back(std::move(event));
    return true;
  };
}

// Events gathered before a failure go away with the local vector; the caller gets the whole
// history or none of it.
std::expected<OpenedLog, LogFailure> openLog(const std::string &path) {
  std::vector<Event> events;
  auto log = openLog(path, keepingEvents(events));
  if (!log)
    return std::unexpected(std::move(log.error()));
  return OpenedLog{std::move(*log), std::move(events)};
}

// Reads only up to the size measured by the snapshot, so lines appended meanwhile are not
// included.
std::expected<void, LogFailure> readLogFile(const std::string &path, const EventSink &sink,
                                            LineTexts texts) {
  auto snapshot = snapshotLog(path);
  if (!snapshot)
    return std::unexpected(std::move(snapshot.error()));
  return streamLog(*snapshot, sink, 0, texts);
}

std::expected<std::vector<Event>, LogFailure> readLogFile(const std::string &path) {
  std::vector<Event> events;
  auto read = readLogFile(path, keepingEvents(events));
  if (!read)
    return std::unexpected(std::move(read.error()));
  return events;
}

std::expected<void, llm::IoFailure> closeLog(const Log &log) {
  // The exchange lets just one of several callers through; the others, and a `Log` without a lock,
  // get success at once.
  if (!log.logLock || !log.logLock->held.exchange(false))
    return {};
  {
    // Taking the writer's mutex keeps the history's descriptor from being closed under a writer
    // that holds it. The lock file is closed last, so the history is already let go when another
    // gateway can take the lock.
    std::lock_guard lock(log.logLock->writer);
    log.logLock->history.reset();
  }
  return log.logLock->fd.close("close");
}

} // namespace gateway
