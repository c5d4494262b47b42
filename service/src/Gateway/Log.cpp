#include "Gateway/Log.hpp"

#include "Gateway/Event/Line.hpp"
#include "Posix/Fd.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

struct LogLock {
  llm::Fd fd;
  std::atomic<bool> held{true};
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
  auto history = llm::openFile(path, O_RDWR);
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
  if (auto closed = history->close(); !closed)
    return io(closed.error());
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
  return log.logLock->fd.close("close");
}

std::expected<void, llm::IoFailure> appendEvents(const Log &log, const std::vector<Event> &events) {
  if (events.empty())
    return {};
  const std::string batch = encodeLines(events);
  auto fd = llm::openFile(log.logPath, O_RDWR | O_APPEND | O_CREAT);
  if (!fd)
    return std::unexpected(fd.error());
  auto size = completeSize(*fd);
  if (!size)
    return std::unexpected(size.error());
  if (auto cut = truncateTo(*fd, *size); !cut)
    return cut;
  if (auto written = llm::writeAll(*fd, batch); !written) {
    (void)truncateTo(*fd, *size); // best effort: the error below is what counts
    return written;
  }
  return fd->close();
}

std::expected<void, llm::IoFailure> rewriteLog(const Log &log, const std::vector<Event> &events) {
  return llm::replaceFileWhole(log.logPath, encodeLines(events));
}

} // namespace gateway
