#include "Gateway/Log.hpp"

#include "Gateway/Event/Line.hpp"
#include "Posix/Fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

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

LogFailure ioLogFailure(llm::IoFailure f) {
  std::string text = llm::describeIoFailure(f);
  return LogFailure{LogFailure::Kind::Io, std::move(text), std::move(f)};
}

// Hands each complete line from `from` to the snapshot's end to `line`, as its bytes without
// the line feed and its offset; false from `line` stops. One block is read at a time, grown
// only for a line longer than a block.
template <class F>
std::expected<void, LogFailure> forEachLine(const LogSnapshot &snapshot, LineOffset from,
                                            F &&line) {
  constexpr std::size_t blockSize = std::size_t{1} << 20;
  if (from >= snapshot.size)
    return {};
  std::string buffer(static_cast<std::size_t>(
                         std::min<std::uint64_t>(blockSize, snapshot.size - from)),
                     '\0');
  std::size_t have = 0;       // bytes in the buffer
  LineOffset bufferAt = from; // the file offset of the buffer's first byte
  LineOffset next = from;     // where the next read starts
  while (next < snapshot.size) {
    if (have == buffer.size())
      buffer.resize(buffer.size() * 2);
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size() - have, snapshot.size - next));
    const ssize_t n =
        ::pread(snapshot.fd->get(), buffer.data() + have, want, static_cast<off_t>(next));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(ioLogFailure(failure(errno, "hGetContents", snapshot.path)));
    }
    if (n == 0) // cut shorter since it was measured: what is left is no complete line
      return {};
    have += static_cast<std::size_t>(n);
    next += static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (start < have) {
      const void *found = std::memchr(buffer.data() + start, '\n', have - start);
      if (!found)
        break;
      const auto end = static_cast<std::size_t>(static_cast<const char *>(found) - buffer.data());
      if (!line(std::string_view(buffer.data() + start, end - start), bufferAt + start))
        return {};
      start = end + 1;
    }
    std::memmove(buffer.data(), buffer.data() + start, have - start);
    have -= start;
    bufferAt += start;
  }
  return {};
}

} // namespace

std::expected<LogSnapshot, LogFailure> snapshotLog(const std::string &path) {
  auto fd = llm::openFile(path, O_RDONLY);
  if (!fd)
    return std::unexpected(ioLogFailure(std::move(fd.error())));
  auto size = completeSize(*fd);
  if (!size)
    return std::unexpected(ioLogFailure(std::move(size.error())));
  return LogSnapshot{path, std::make_shared<const llm::Fd>(std::move(*fd)),
                     static_cast<std::uint64_t>(*size)};
}

std::expected<void, LogFailure> streamLog(const LogSnapshot &snapshot, const EventSink &sink,
                                          LineOffset from) {
  std::size_t number = 0;
  std::optional<std::string> bad;
  auto read = forEachLine(snapshot, from, [&](std::string_view line, LineOffset at) {
    if (line.empty())
      return true;
    auto event = decodeLogLine(snapshot.path, ++number, line);
    if (!event) {
      bad = std::move(event.error());
      return false;
    }
    return sink(std::move(*event), at);
  });
  if (!read)
    return read;
  if (bad)
    return std::unexpected(LogFailure{LogFailure::Kind::BadLine, std::move(*bad), std::nullopt});
  return {};
}

std::expected<void, LogFailure> streamLogAt(const LogSnapshot &snapshot,
                                            std::span<const LineOffset> offsets,
                                            const EventSink &sink) {
  if (offsets.empty())
    return {};
  std::size_t wanted = 0;
  std::optional<std::string> bad;
  auto read = forEachLine(snapshot, offsets.front(), [&](std::string_view line, LineOffset at) {
    if (at != offsets[wanted])
      return true;
    ++wanted;
    // The number is unknown here; these lines have been read once already.
    auto event = decodeLogLine(snapshot.path, 0, line);
    if (!event) {
      bad = std::move(event.error());
      return false;
    }
    return sink(std::move(*event), at) && wanted < offsets.size();
  });
  if (!read)
    return read;
  if (bad)
    return std::unexpected(LogFailure{LogFailure::Kind::BadLine, std::move(*bad), std::nullopt});
  return {};
}

std::expected<std::vector<LineOffset>, LogFailure>
lastMatchingLines(const LogSnapshot &snapshot, std::int64_t limit,
                  const std::function<bool(const Event &)> &keep) {
  // A ring of the latest `limit` offsets; it never holds more than it has been given.
  std::vector<LineOffset> ring;
  std::size_t oldest = 0;
  const std::uint64_t most = limit <= 0 ? 0 : static_cast<std::uint64_t>(limit);
  auto read = streamLog(snapshot, [&](Event &&event, LineOffset at) {
    if (most == 0 || !keep(event))
      return true;
    if (ring.size() < most) {
      ring.push_back(at);
    } else {
      ring[oldest] = at;
      oldest = (oldest + 1) % ring.size();
    }
    return true;
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(oldest), ring.end());
  return ring;
}

std::string lockPath(std::string_view historyPath) { return std::string(historyPath) + ".lock"; }

std::string inUseMessage(std::string_view historyPath) {
  return std::string(historyPath) + " is in use; is another gateway running?";
}

std::expected<Log, LogFailure> openLog(const std::string &path, const EventSink &sink) {
  const auto io = [](llm::IoFailure f) { return std::unexpected(ioLogFailure(std::move(f))); };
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
    return std::unexpected(LogFailure{LogFailure::Kind::InUse, inUseMessage(path), std::nullopt});
  auto lock = std::make_shared<LogLock>();
  lock->fd = std::move(*lockFd);

  // From here a failure drops `lock`, which releases it.
  auto history = llm::openFile(path, O_RDWR);
  if (!history)
    return io(history.error());
  struct stat st {};
  if (::fstat(history->get(), &st) != 0)
    return io(failure(errno, "hFileSize", path));
  auto complete = completeSize(*history);
  if (!complete)
    return io(complete.error());
  auto shared = std::make_shared<llm::Fd>(std::move(*history));
  const LogSnapshot snapshot{path, shared, static_cast<std::uint64_t>(*complete)};
  if (auto read = streamLog(snapshot, sink); !read)
    return std::unexpected(std::move(read.error()));
  if (st.st_size > *complete)
    if (auto cut = truncateTo(*shared, *complete); !cut)
      return io(cut.error());
  if (auto closed = shared->close(); !closed)
    return io(closed.error());
  return Log{path, std::move(lock)};
}

std::expected<OpenedLog, LogFailure> openLog(const std::string &path) {
  std::vector<Event> events;
  auto log = openLog(path, [&](Event &&event, LineOffset) {
    events.push_back(std::move(event));
    return true;
  });
  if (!log)
    return std::unexpected(std::move(log.error()));
  return OpenedLog{std::move(*log), std::move(events)};
}

std::expected<void, LogFailure> readLogFile(const std::string &path, const EventSink &sink) {
  auto snapshot = snapshotLog(path);
  if (!snapshot)
    return std::unexpected(std::move(snapshot.error()));
  return streamLog(*snapshot, sink);
}

std::expected<std::vector<Event>, LogFailure> readLogFile(const std::string &path) {
  std::vector<Event> events;
  auto read = readLogFile(path, [&](Event &&event, LineOffset) {
    events.push_back(std::move(event));
    return true;
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return events;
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

std::expected<bool, LogFailure> rewriteLogStreamed(
    const Log &log,
    const std::function<std::expected<bool, LogFailure>(const EmitEvent &)> &produce) {
  constexpr std::size_t flushAt = std::size_t{1} << 20;
  std::optional<LogFailure> failed;
  auto replaced = llm::replaceFileWith(
      log.logPath, [&](const llm::Fd &file) -> std::expected<bool, llm::IoFailure> {
        std::string pending;
        pending.reserve(flushAt + 4096);
        std::optional<llm::IoFailure> writeFailed;
        const EmitEvent emit = [&](const Event &event) {
          if (writeFailed)
            return;
          appendEncodedEvent(pending, event);
          pending += '\n';
          if (pending.size() >= flushAt) {
            if (auto w = llm::writeAll(file, pending); !w)
              writeFailed = std::move(w.error());
            pending.clear();
          }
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
  return *replaced;
}

} // namespace gateway
