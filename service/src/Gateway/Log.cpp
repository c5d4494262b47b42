#include "Gateway/Log.hpp"

#include "Gateway/Event/Line.hpp"
#include "Posix/Fd.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

struct LogLock {
  llm::Fd fd;
  std::atomic<bool> held{true};

  // The writer: the history held open beside the lock, since this process is its only writer.
  std::mutex writer;
  llm::Fd history;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;     // the end of its last complete line
  bool cut = false;   // a failed append may have left bytes past `size`
  std::string staged; // lines waiting for the next flush
  std::vector<std::optional<llm::IoFailure>> flushes;
};

namespace {

llm::IoFailure failure(int err, std::string operation, const std::string &path) {
  return llm::ioFailureFromErrno(err, std::move(operation), path);
}

// Makes the folder and its missing parents, each new one 0700; folders that stand are left as
// they are.
std::expected<void, llm::IoFailure> ensureFolder(const std::string &folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0)
    return {};
  const std::string parent = llm::directoryPart(folder);
  if (parent != folder && parent != ".")
    if (auto made = ensureFolder(parent); !made)
      return made;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failure(errno, "createDirectory", folder));
  return {};
}

std::expected<std::string, llm::IoFailure> readWhole(const llm::Fd &fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(failure(errno, "hFileSize", fd.path()));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size())
      bytes.resize(bytes.size() + 65536);
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(failure(errno, "hGetContents", fd.path()));
    }
    if (n == 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

std::expected<std::string, llm::IoFailure> readFile(const std::string &path) {
  auto fd = llm::openFile(path, O_RDONLY);
  if (!fd)
    return std::unexpected(fd.error());
  return readWhole(*fd);
}

std::expected<void, llm::IoFailure> truncateTo(const llm::Fd &fd, off_t size) {
  while (::ftruncate(fd.get(), size) != 0)
    if (errno != EINTR)
      return std::unexpected(failure(errno, "hSetFileSize", fd.path()));
  return {};
}

// The size of the file's complete lines: its size when it ends in a line feed (or is empty),
// else the position after its last line feed.
std::expected<off_t, llm::IoFailure> completeSize(const llm::Fd &fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(failure(errno, "hFileSize", fd.path()));
  off_t end = st.st_size;
  char buffer[4096];
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(sizeof buffer) ? end - sizeof buffer : 0;
    const auto want = static_cast<std::size_t>(end - start);
    const ssize_t n = ::pread(fd.get(), buffer, want, start);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(failure(errno, "hGetBuf", fd.path()));
    }
    if (static_cast<std::size_t>(n) != want)
      return std::unexpected(failure(EIO, "hGetBuf", fd.path()));
    for (std::size_t i = want; i-- > 0;)
      if (buffer[i] == '\n')
        return start + static_cast<off_t>(i) + 1;
    end = start;
  }
  return 0;
}

} // namespace

std::string lockPath(std::string_view historyPath) { return std::string(historyPath) + ".lock"; }

std::string inUseMessage(std::string_view historyPath) {
  return std::string(historyPath) + " is in use; is another gateway running?";
}

std::expected<OpenedLog, LogFailure> openLog(const std::string &path) {
  const auto io = [](llm::IoFailure f) {
    return std::unexpected(LogFailure{LogFailure::Kind::Io, llm::describeIoFailure(f)});
  };
  if (auto made = ensureFolder(llm::directoryPart(path)); !made)
    return io(made.error());
  {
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
  if (!*locked)
    return std::unexpected(LogFailure{LogFailure::Kind::InUse, inUseMessage(path)});
  auto lock = std::make_shared<LogLock>();
  lock->fd = std::move(*lockFd);

  // From here a failure drops `lock`, which releases it.
  auto history = llm::openFile(path, O_RDWR | O_APPEND);
  if (!history)
    return io(history.error());
  auto bytes = readWhole(*history);
  if (!bytes)
    return io(bytes.error());
  const auto [complete, tail] = splitAtLastNewline(*bytes);
  auto events = readLog(path, complete);
  if (!events)
    return std::unexpected(LogFailure{LogFailure::Kind::BadLine, std::move(events.error())});
  if (!tail.empty())
    if (auto cut = truncateTo(*history, static_cast<off_t>(complete.size())); !cut)
      return io(cut.error());
  struct stat st {};
  if (::fstat(history->get(), &st) != 0)
    return io(failure(errno, "hFileSize", path));
  lock->device = st.st_dev;
  lock->inode = st.st_ino;
  lock->size = static_cast<off_t>(complete.size());
  lock->history = std::move(*history);
  return OpenedLog{Log{path, std::move(lock)}, std::move(*events)};
}

std::expected<std::vector<Event>, LogFailure> readLogFile(const std::string &path) {
  auto bytes = readFile(path);
  if (!bytes)
    return std::unexpected(LogFailure{LogFailure::Kind::Io, llm::describeIoFailure(bytes.error())});
  auto events = readLog(path, splitAtLastNewline(*bytes).first);
  if (!events)
    return std::unexpected(LogFailure{LogFailure::Kind::BadLine, std::move(events.error())});
  return std::move(*events);
}

std::expected<void, llm::IoFailure> closeLog(const Log &log) {
  if (!log.logLock || !log.logLock->held.exchange(false))
    return {};
  {
    std::lock_guard lock(log.logLock->writer);
    log.logLock->history.reset();
  }
  return log.logLock->fd.close("close");
}

namespace {

// Makes sure the held descriptor still is the file at the path and knows where its complete
// lines end. Only when the file is not the one held, or not the size known, does it look at
// the file's end again; an unfinished tail is cut only when one is there.
std::expected<void, llm::IoFailure> readyToAppend(LogLock &w, const std::string &path) {
  struct stat st {};
  const bool same =
      w.history && ::stat(path.c_str(), &st) == 0 && st.st_dev == w.device && st.st_ino == w.inode;
  if (!same) {
    // Replaced or removed behind our back: the file at the path is the history now.
    auto fd = llm::openFile(path, O_RDWR | O_APPEND | O_CREAT);
    if (!fd)
      return std::unexpected(fd.error());
    if (::fstat(fd->get(), &st) != 0)
      return std::unexpected(failure(errno, "hFileSize", path));
    w.history = std::move(*fd);
    w.device = st.st_dev;
    w.inode = st.st_ino;
  }
  if (!same || st.st_size != w.size) {
    auto size = completeSize(w.history);
    if (!size)
      return std::unexpected(size.error());
    w.size = *size;
    w.cut = *size != st.st_size;
  }
  if (w.cut) {
    if (auto cut = truncateTo(w.history, w.size); !cut)
      return cut;
    w.cut = false;
  }
  return {};
}

std::expected<void, llm::IoFailure> flushStaged(LogLock &w, const std::string &path) {
  if (w.staged.empty())
    return {};
  // Once the lock is released another gateway may write: nothing more is appended here.
  std::expected<void, llm::IoFailure> result;
  if (w.held)
    result = readyToAppend(w, path);
  else
    result = std::unexpected(failure(EBADF, "hPutBuf", path));
  if (result) {
    result = llm::writeAll(w.history, w.staged);
    if (result)
      w.size += static_cast<off_t>(w.staged.size());
    else if (!truncateTo(w.history, w.size)) // undo the part that was written
      w.cut = true;                          // or at least before the next append
  }
  w.staged.clear();
  w.flushes.push_back(result ? std::nullopt : std::optional(result.error()));
  return result;
}

} // namespace

void stageEvents(const Log &log, const std::vector<Event> &events) {
  std::lock_guard lock(log.logLock->writer);
  for (const Event &event : events) {
    appendEncodedEvent(log.logLock->staged, event);
    log.logLock->staged += '\n';
  }
}

std::expected<void, llm::IoFailure> flushLog(const Log &log) {
  std::lock_guard lock(log.logLock->writer);
  return flushStaged(*log.logLock, log.logPath);
}

std::vector<std::optional<llm::IoFailure>> takeFlushOutcomes(const Log &log) {
  std::lock_guard lock(log.logLock->writer);
  return std::exchange(log.logLock->flushes, {});
}

std::expected<void, llm::IoFailure> appendEvents(const Log &log, const std::vector<Event> &events) {
  stageEvents(log, events);
  return flushLog(log);
}

std::expected<void, llm::IoFailure> rewriteLog(const Log &log, const std::vector<Event> &events) {
  std::lock_guard lock(log.logLock->writer);
  if (auto flushed = flushStaged(*log.logLock, log.logPath); !flushed)
    return flushed;
  auto replaced = llm::replaceFileWhole(log.logPath, encodeLines(events));
  if (replaced)
    log.logLock->history.reset(); // the next append opens the new file
  return replaced;
}

} // namespace gateway
