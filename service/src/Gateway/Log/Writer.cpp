// The writer of Gateway.Log (see Log/Writer.hpp): staging, the flush and its undo, the look at
// the file before each append, the room made ahead for a large line, and the noting of where
// the appended lines start. It reads only the file's end; reading lines is Log/Reader's.

#include "Gateway/Log/Writer.hpp"

#include "Gateway/Event/Line.hpp"
#include "Gateway/Log/File.hpp"
#include "Support/Memory.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace gateway {

using namespace logfile;

namespace {

// How long the path may go without being looked up again while appends come: the held file
// removed, or replaced by one moved over it, is seen at the next append from the descriptor
// alone; one moved elsewhere is seen within this time.
constexpr auto pathCheckInterval = std::chrono::milliseconds(1);

// Lines noted and not taken, at most: past them the noting starts again from the next append.
constexpr std::size_t mostNoted = std::size_t{1} << 16;

// Where the first lines of a staged piece start, when they were found before it was staged.
const LogLock::PieceStarts *startsFound(const LogLock &w, std::size_t piece) {
  for (const auto &found : w.pieceStarts)
    if (found.piece == piece)
      return &found;
  return nullptr;
}

// Notes where the lines just appended from `before` start (the staged pieces, in order), found
// by their line feeds, or before the piece was staged.
void noteLines(LogLock &w, off_t before) {
  if (!w.noting)
    return;
  auto at = static_cast<LineOffset>(before);
  bool lineStarts = true;
  try {
    for (std::size_t i = 0; i <= w.later.size(); ++i) {
      std::string_view piece = w.staged;
      if (i > 0) {
        // A borrowed text holds no line feed and starts no line: it stands between quotes.
        const LogLock::Later &later = w.later[i - 1];
        at += later.lead.size();
        lineStarts = lineStarts && later.lead.empty();
        piece = later.bytes;
      }
      if (const auto *found = startsFound(w, i);
          found && lineStarts && found->size <= piece.size()) {
        if (w.noted.size() + found->starts.size() > mostNoted) {
          forgetNoted(w);
          w.noted.shrink_to_fit();
          return;
        }
        for (const LineOffset start : found->starts)
          w.noted.push_back(at + start);
        // Whole lines: what follows them starts a line.
        at += found->size;
        piece.remove_prefix(found->size);
      }
      const char *p = piece.data();
      const char *const end = p + piece.size();
      while (p != end) {
        if (lineStarts) {
          if (w.noted.size() == mostNoted) {
            forgetNoted(w);
            w.noted.shrink_to_fit();
            return;
          }
          w.noted.push_back(at + static_cast<LineOffset>(p - piece.data()));
        }
        const auto *feed = static_cast<const char *>(std::memchr(p, '\n', end - p));
        lineStarts = feed != nullptr;
        p = feed ? feed + 1 : end;
      }
      at += piece.size();
    }
  } catch (const std::bad_alloc &) {
    forgetNoted(w);
    return;
  }
  w.notedEnd = at;
}

// Makes sure the held descriptor still is the file at the path, and that the file ends with a
// complete line: where it is not the size last known (cut, emptied, grown or replaced behind
// the gateway, or a failed append), or it changed since the writer's last append (written in
// place behind the gateway), its end is looked at again and an unfinished tail cut off.
// `w.size` is then the file's real size, for undoing the append that follows. Under a stream
// of appends the path is looked up once in a while (`pathCheckInterval`): the lookup costs
// more than the append, and every append waits for the one before.
std::expected<void, llm::IoFailure> readyToAppend(LogLock &w, const std::string &path) {
  constexpr unsigned linksAndSize = STATX_NLINK | STATX_SIZE | STATX_CTIME;
  struct statx sx {};
  bool same = w.history && ::statx(w.history.get(), "", AT_EMPTY_PATH, linksAndSize, &sx) == 0 &&
              sx.stx_nlink > 0;
  if (same) {
    const auto now = std::chrono::steady_clock::now();
    if (now - w.pathChecked >= pathCheckInterval) {
      same = ::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | linksAndSize, &sx) == 0 &&
             ::makedev(sx.stx_dev_major, sx.stx_dev_minor) == w.device && sx.stx_ino == w.inode;
      w.pathChecked = now;
    }
  }
  auto fileSize = static_cast<off_t>(sx.stx_size);
  ChangeTime changed = changeTime(sx);
  if (!same) {
    // Replaced or removed behind our back: the file at the path is the history now.
    auto fd = llm::openFile(path, O_RDWR | O_APPEND | O_CREAT);
    if (!fd)
      return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
      return std::unexpected(failure(errno, "hFileSize", path));
    w.history = std::move(*fd);
    w.device = st.st_dev;
    w.inode = st.st_ino;
    fileSize = st.st_size;
    changed = changeTime(st);
    w.cut = false;
  }
  if (same && fileSize == w.size && !w.cut && changed == w.changed)
    return {};
  ++w.looks;
  w.lookedDevice = w.device;
  w.lookedInode = w.inode;
  w.lookedSize = unknownSize;
  w.lookedChanged = unknownChange;
  w.changed = unknownChange;
  forgetNoted(w);
  // What a failed append left past the size before it goes first; never cut to a size the file
  // does not reach, which would fill it with zeros.
  if (w.cut && w.size != unknownSize && fileSize > w.size) {
    if (auto cut = truncateTo(w.history, w.size); !cut)
      return cut;
    fileSize = w.size;
  }
  w.cut = false;
  w.ready = 0;
  auto size = completeSize(w.history);
  if (!size)
    return std::unexpected(size.error());
  if (*size < fileSize)
    if (auto cut = truncateTo(w.history, *size); !cut) {
      w.size = unknownSize;
      return cut;
    }
  w.size = *size;
  w.lookedSize = w.size;
  w.changed = changeTimeOf(w.history);
  w.lookedChanged = w.changed;
  return {};
}

// After an append: blocks allocated ahead that it filled are no longer ahead.
void settleReady(LogLock &w) {
  if (w.ready != 0 && !w.readying && w.size >= w.ready)
    w.ready = 0;
}

// Appends the pieces in one write where it can (the file's end is taken by the file system as
// the write starts, so a cut, an emptying or a replacement behind the gateway comes before or
// after it, never within it); `written` counts what went out and `at` tells where it landed,
// or -1 before anything did. A write that stops short is taken up again only where the file
// still ends with what it wrote. Gives the error number of a failure, or 0; allocates nothing
// once writing has begun.
int appendPieces(const llm::Fd &fd, std::span<const std::string_view> pieces, std::size_t &written,
                 off_t &at) {
  written = 0;
  at = -1;
  std::size_t total = 0;
  for (std::string_view piece : pieces)
    total += piece.size();
  constexpr std::size_t most = IOV_MAX; // pieces in one call
  std::array<iovec, most> vector;       // only the entries filled are read
  while (written < total) {
    std::size_t count = 0;
    std::size_t skip = written;
    for (std::string_view piece : pieces) {
      if (count == most)
        break;
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      vector[count++] = iovec{const_cast<char *>(piece.data()) + skip, piece.size() - skip};
      skip = 0;
    }
    const ssize_t n = ::writev(fd.get(), vector.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (at < 0) {
      // An appending write leaves the descriptor's offset at its own end: where it began
      // follows, whatever the file's size was when the writer last looked.
      off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
      if (end < 0) {
        const auto size = sizeOf(fd);
        if (!size)
          return errno;
        end = *size;
      }
      at = end - static_cast<off_t>(n);
    }
    written += static_cast<std::size_t>(n);
    if (written < total) {
      const auto end = sizeOf(fd);
      if (!end)
        return errno;
      if (*end != at + static_cast<off_t>(written))
        return EIO; // changed behind the gateway in the middle of the append
    }
  }
  // A large line's pages are written out now, not when the kernel gets to them: until then they
  // count against serve's memory (a memory cgroup charges them) and no question may have them.
  if (total >= (std::size_t{1} << 20))
    (void)::sync_file_range(fd.get(), at, static_cast<off_t>(total), SYNC_FILE_RANGE_WRITE);
  return 0;
}

// Whether the byte before `at` ends a line (or `at` is the file's start).
std::expected<bool, llm::IoFailure> startsLine(const llm::Fd &fd, off_t at) {
  if (at == 0)
    return true;
  char before = 0;
  for (;;) {
    const ssize_t n = ::pread(fd.get(), &before, 1, at - 1);
    if (n >= 0)
      return n == 1 && before == '\n';
    if (errno != EINTR)
      return std::unexpected(failure(errno, "hGetBuf", fd.path()));
  }
}

// Takes back an append that landed behind an unfinished line (cut behind the gateway between
// the look and the write): the file is cut back to where it began, and looked at afresh before
// the next one, which cuts the unfinished line off. That line is another's cut short, not ours
// to finish; our lines go after whole lines only.
void takeBack(LogLock &w, off_t at) {
  ++w.looks;
  w.lookedDevice = w.device;
  w.lookedInode = w.inode;
  w.lookedSize = unknownSize;
  w.lookedChanged = unknownChange;
  forgetNoted(w);
  const auto end = sizeOf(w.history);
  w.size = at;
  // Never cut to a size the file no longer reaches: that would fill it with zeros.
  if (!end || (*end > at && !cutTo(w.history, at)))
    w.cut = true;
  w.changed = unknownChange;
}

// Undoes a failed append that wrote `written` bytes from `at`, where the writer looked for
// the file to end at `before`: the file is cut back to where they started, never further, and
// never past its end, which would fill it with zeros. Where the file was not as the writer
// left it (cut behind the gateway meanwhile), or the cut fails, the next append looks at the
// file's end again (and cuts a tail left unfinished) first.
void undoAppend(LogLock &w, off_t before, off_t at, std::size_t written) {
  if (written == 0)
    return;
  ++w.looks;
  w.lookedDevice = w.device;
  w.lookedInode = w.inode;
  w.lookedSize = unknownSize;
  // Cut back, the file is as it was before the append: its change then is what was found.
  w.lookedChanged = w.changed;
  forgetNoted(w);
  const auto end = sizeOf(w.history);
  if (!end) {
    w.size = unknownSize;
    w.changed = unknownChange;
    return;
  }
  const off_t to = std::min(at, *end);
  w.size = to;
  if (to < *end && !cutTo(w.history, to))
    w.cut = true;
  else
    w.lookedSize = to;
  w.changed = to == before ? changeTimeOf(w.history) : unknownChange;
}

// The staged piece that lines staged now go behind: the last.
std::string &stagingPiece(LogLock &w) { return w.later.empty() ? w.staged : w.later.back().bytes; }

// The room for staged lines that is kept from one append to the next: the rounds of many
// small jobs need no more.
constexpr std::size_t keptStagedBytes = std::size_t{1} << 20;

} // namespace

namespace logfile {

void forgetNoted(LogLock &w) {
  w.noted.clear();
  w.notedComplete = false;
}

std::expected<void, llm::IoFailure> flushStaged(LogLock &w, const std::string &path) {
  if (w.staged.empty() && w.later.empty())
    return {};
  // Dropped whatever happens, also when memory runs out on the way: never left for the next
  // append, whose jobs they are not. The room of a large round goes with them.
  // A large piece is let go once the writer's lock is released (`WriterLock`): freeing it takes a
  // while, and the appends behind this one would wait for it.
  struct DropStaged {
    LogLock &w;
    ~DropStaged() {
      if (w.staged.capacity() > keptStagedBytes) {
        std::string staged;
        staged.swap(w.staged);
        try {
          w.gone.push_back(std::move(staged));
        } catch (...) { // no room to keep it: let go here
        }
      } else {
        w.staged.clear();
      }
    }
  } drop{w};
  struct DropLater {
    LogLock &w;
    ~DropLater() {
      w.pieceStarts.clear();
      std::vector<LogLock::Later> later;
      later.swap(w.later);
      try {
        w.gone.reserve(w.gone.size() + later.size());
        for (LogLock::Later &piece : later)
          w.gone.push_back(std::move(piece.bytes));
      } catch (...) { // no room to keep them: let go here
      }
    }
  } dropLater{w};
  // Room for the outcome first, so that nothing can fail once the lines are written.
  w.flushes.reserve(w.flushes.size() + 1);
  // Once the lock is released another gateway may write: nothing more is appended here.
  std::expected<void, llm::IoFailure> result;
  const std::uint64_t looks = w.looks;
  if (w.held)
    result = readyToAppend(w, path);
  else
    result = std::unexpected(failure(EBADF, "hPutBuf", path));
  if (result) {
    std::vector<std::string_view> pieces;
    pieces.reserve(2 * w.later.size() + 1);
    pieces.emplace_back(w.staged);
    std::size_t total = w.staged.size();
    for (const LogLock::Later &piece : w.later) {
      if (!piece.lead.empty())
        pieces.push_back(piece.lead);
      pieces.emplace_back(piece.bytes);
      total += piece.size();
    }
    // A file cut inside its last line between the look and the write gets the append behind
    // that unfinished line: it is taken back and made again after whole lines, a few times at
    // most.
    constexpr int mostTries = 8;
    bool looked = w.looks != looks;
    for (int tried = 1;; ++tried, looked = true) {
      const off_t before = w.size; // the file's real size, just looked at
      if (w.appendHook)
        w.appendHook();
      std::size_t written = 0;
      off_t at = -1;
      if (const int err = appendPieces(w.history, pieces, written, at); err != 0) {
        undoAppend(w, before, at, written);
        result = std::unexpected(failure(err, "hPutBuf", path));
        break;
      }
      if (at < 0)
        at = before; // nothing to write
      // Where the file was as the writer left it, and the append went there, it starts a line;
      // else the byte before it is read.
      std::expected<bool, llm::IoFailure> whole = true;
      if (at != before || looked)
        whole = startsLine(w.history, at);
      if (whole && *whole) {
        w.size = at + static_cast<off_t>(total);
        w.changed = changeTimeOf(w.history);
        settleReady(w);
        noteLines(w, at);
        break;
      }
      takeBack(w, at);
      if (!whole) {
        result = std::unexpected(whole.error());
        break;
      }
      if (tried == mostTries) {
        result = std::unexpected(failure(EIO, "hPutBuf", path)); // cut again and again
        break;
      }
      if (result = readyToAppend(w, path); !result)
        break;
    }
  }
  w.flushes.push_back(result ? std::nullopt : std::optional(result.error()));
  return result;
}

WriterLock::~WriterLock() {
  std::vector<std::string> gone;
  gone.swap(w_.gone);
  lock_.unlock();
  std::size_t bytes = 0;
  for (const std::string &piece : gone)
    bytes += piece.size();
  if (bytes >= llm::letGoElsewhereBytes)
    llm::letGoElsewhere(std::move(gone));
}

} // namespace logfile

void stageEvents(const Log &log, const std::vector<Event> &events) {
  std::lock_guard lock(log.logLock->writer);
  std::string &staged = stagingPiece(*log.logLock);
  if (log.logLock->stagingHook)
    log.logLock->stagingHook();
  const std::size_t before = staged.size();
  try {
    for (const Event &event : events) {
      appendEncodedEvent(staged, event);
      staged += '\n';
    }
  } catch (...) {
    staged.resize(before); // no part of a line is left to be written
    throw;
  }
}

void stageLines(const Log &log, std::string &&lines) { stageLines(log, std::move(lines), {}); }

LineStarts lineStartsOf(std::string_view lines) {
  LineStarts found;
  if (lines.empty() || lines.back() != '\n')
    return found;
  for (std::size_t at = 0; at < lines.size();) {
    if (found.starts.size() == mostNoted)
      return {};
    found.starts.push_back(at);
    const void *feed = std::memchr(lines.data() + at, '\n', lines.size() - at);
    at = static_cast<std::size_t>(static_cast<const char *>(feed) - lines.data()) + 1;
  }
  found.size = lines.size();
  return found;
}

void stageLines(const Log &log, std::string &&lines, LineStarts &&starts) {
  std::lock_guard lock(log.logLock->writer);
  LogLock &w = *log.logLock;
  if (w.stagingHook)
    w.stagingHook();
  if (lines.size() <= keptStagedBytes) {
    stagingPiece(w) += lines;
    return;
  }
  // Room for its starts first: once the piece is staged, nothing may fail.
  const bool known = !starts.starts.empty() && starts.size <= lines.size();
  if (known)
    w.pieceStarts.reserve(w.pieceStarts.size() + 1);
  if (w.staged.empty() && w.later.empty()) {
    w.staged.swap(lines);
  } else {
    w.later.reserve(w.later.size() + 1); // left as it was when it throws
    w.later.push_back(LogLock::Later{{}, std::move(lines)});
  }
  if (known)
    w.pieceStarts.push_back({w.later.size(), starts.size, std::move(starts.starts)});
}

void stageLines(const Log &log, EncodedLines &&lines, LineStarts &&starts) {
  if (lines.borrowed.empty())
    return stageLines(log, std::move(lines.bytes), std::move(starts));
  // The pieces that follow each borrowed text, made before the writer's lock is taken; the
  // bytes before the first go behind what is staged.
  std::vector<LogLock::Later> pieces;
  pieces.reserve(lines.borrowed.size());
  for (std::size_t k = 0; k < lines.borrowed.size(); ++k) {
    const std::size_t from = lines.borrowed[k].at;
    const std::size_t to =
        k + 1 < lines.borrowed.size() ? lines.borrowed[k + 1].at : lines.bytes.size();
    pieces.push_back(LogLock::Later{lines.borrowed[k].text, lines.bytes.substr(from, to - from)});
  }
  const std::string_view head(lines.bytes.data(), lines.borrowed.front().at);
  std::lock_guard lock(log.logLock->writer);
  LogLock &w = *log.logLock;
  if (w.stagingHook)
    w.stagingHook();
  w.later.reserve(w.later.size() + pieces.size());
  stagingPiece(w) += head; // left as it was when it throws
  for (LogLock::Later &piece : pieces)
    w.later.push_back(std::move(piece)); // into room made: nothing throws
}

std::size_t stagedSize(const Log &log) {
  std::lock_guard lock(log.logLock->writer);
  std::size_t size = log.logLock->staged.size();
  for (const LogLock::Later &piece : log.logLock->later)
    size += piece.size();
  return size;
}

void unstage(const Log &log, std::size_t size) {
  std::lock_guard lock(log.logLock->writer);
  LogLock &w = *log.logLock;
  w.pieceStarts.clear(); // the pieces left are looked through when written
  if (size <= w.staged.size()) {
    w.staged.resize(size);
    w.later.clear();
    return;
  }
  size -= w.staged.size();
  for (std::size_t i = 0; i < w.later.size(); ++i) {
    LogLock::Later &piece = w.later[i];
    if (size <= piece.size()) {
      if (size <= piece.lead.size()) {
        piece.lead = piece.lead.substr(0, size);
        piece.bytes.clear();
      } else {
        piece.bytes.resize(size - piece.lead.size());
      }
      w.later.resize(i + 1);
      return;
    }
    size -= piece.size();
  }
}

namespace {

// The history's last lines past this stay in the page cache for its readers, and the page that
// the appends write into is never waited for.
constexpr off_t keptCached = off_t{4} << 20;

// Writes back about twice `bytes` of the file's lines before its last `keptCached` and lets their
// page cache go, so that a large append of `bytes` gets the pages they held. Fresh pages cost
// the append several times as much where free memory is handed back to the machine's host (each
// is asked for again as it is cleared), and every append behind it waits the while. Nothing is
// spent for it: the pages go back to the system and come to the append. Best effort; the file's
// bytes and stamps are untouched.
void recycleCacheFor(const llm::Fd &file, off_t end, std::size_t bytes) {
  // Not every page let go comes back to the append: the allocator hands out others it holds
  // first, some of them given back to the host long ago. Twice the line's bytes let go bring
  // the append more of the pages at hand (beside 60 MB questions its write took a median 17 ms
  // in place of 19).
  const off_t upTo = end - keptCached;
  const off_t span = 2 * static_cast<off_t>(std::min<std::size_t>(bytes, std::size_t{1} << 40));
  const off_t start = upTo > span ? upTo - span : 0;
  if (upTo <= start)
    return;
  while (::sync_file_range(file.get(), start, upTo - start,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    if (errno != EINTR)
      return;
  (void)::posix_fadvise(file.get(), start, upTo - start, POSIX_FADV_DONTNEED);
}

} // namespace

void prepareAppend(const Log &log, std::size_t bytes) {
  LogLock &w = *log.logLock;
  off_t from = 0, to = 0;
  dev_t device = 0;
  ino_t inode = 0;
  llm::Fd file;
  std::function<void()> hook;
  {
    std::lock_guard lock(w.writer);
    if (!w.held || !w.history || w.readying || w.cut)
      return;
    hook = w.sliceHook;
    // From the file's real end, which may have moved behind the gateway.
    struct statx sx {};
    if (::statx(w.history.get(), "", AT_EMPTY_PATH, STATX_SIZE | STATX_CTIME, &sx) != 0)
      return;
    // Changed by another's hand since the last append: the next one looks at the file afresh.
    if (changeTime(sx) != w.changed)
      w.changed = unknownChange;
    from = static_cast<off_t>(sx.stx_size);
    to = from + static_cast<off_t>(bytes);
    if (from == w.size && w.ready >= to) // room made for the file as the writer knows it
      return;
    // Its own descriptor for the write-back, as a rewrite may close the held one meanwhile.
    const int copy = ::fcntl(w.history.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
      return;
    file = llm::Fd(copy, w.history.path());
    w.readying = true;
    w.ready = to;
    device = w.device;
    inode = w.inode;
  }
  // The blocks are allocated past the file's end, which stays where it is: a reader of the file
  // meets only its lines meanwhile. The file system holds the file's lock while it allocates, so
  // a slice at a time, each under the writer's lock, so that an append beside this one waits
  // for no more than a slice. The allocation changes the file's change time: each slice's is
  // taken as the writer's own only when the file had not changed since the writer's last look,
  // so that another's change between two slices is still seen as another's.
  constexpr off_t slice = off_t{2} << 20;
  bool made = true;
  for (off_t at = from; at < to && made;) {
    if (hook)
      hook();
    std::lock_guard lock(w.writer);
    // Rewritten, or found replaced meanwhile: the room was for another file.
    if (!w.held || !w.history || w.device != device || w.inode != inode) {
      made = false;
      break;
    }
    const bool own = w.changed != unknownChange && changeTimeOf(w.history) == w.changed;
    const off_t size = std::min(slice, to - at);
    if (::fallocate(w.history.get(), FALLOC_FL_KEEP_SIZE, at, size) == 0)
      at += size;
    else if (errno != EINTR)
      made = false;
    w.changed = own ? changeTimeOf(w.history) : unknownChange;
  }
  recycleCacheFor(file, from, bytes);
  std::lock_guard lock(w.writer);
  w.readying = false;
  if (!made && w.ready == to)
    w.ready = 0; // nothing, or part of it, was made
  settleReady(w);
}

void setRoomHook(const Log &log, std::function<void()> hook) {
  std::lock_guard lock(log.logLock->writer);
  log.logLock->sliceHook = std::move(hook);
}

void setAppendHook(const Log &log, std::function<void()> hook) {
  std::lock_guard lock(log.logLock->writer);
  log.logLock->appendHook = std::move(hook);
}

void setStagingHook(const Log &log, std::function<void()> hook) {
  std::lock_guard lock(log.logLock->writer);
  log.logLock->stagingHook = std::move(hook);
}

std::expected<void, llm::IoFailure> flushLog(const Log &log) {
  const WriterLock lock(*log.logLock);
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

WriterMark writerMark(const Log &log) {
  std::lock_guard lock(log.logLock->writer);
  const LogLock &w = *log.logLock;
  WriterMark mark;
  mark.file = FileId{static_cast<std::uint64_t>(w.device), static_cast<std::uint64_t>(w.inode)};
  mark.sizeKnown = w.size != unknownSize && !w.cut;
  mark.size = mark.sizeKnown ? static_cast<std::uint64_t>(w.size) : 0;
  mark.changed = w.changed;
  mark.looks = w.looks;
  mark.lookedFile =
      FileId{static_cast<std::uint64_t>(w.lookedDevice), static_cast<std::uint64_t>(w.lookedInode)};
  // A look that made out nothing matches no size: one past any a file has.
  mark.lookedSize =
      w.lookedSize == unknownSize ? ~std::uint64_t{0} : static_cast<std::uint64_t>(w.lookedSize);
  mark.lookedChanged = w.lookedChanged;
  return mark;
}

void noteAppendedLines(const Log &log) {
  std::lock_guard lock(log.logLock->writer);
  log.logLock->noting = true;
}

AppendedLines takeAppendedLines(const Log &log) {
  std::lock_guard lock(log.logLock->writer);
  LogLock &w = *log.logLock;
  AppendedLines taken;
  taken.end = w.notedEnd;
  taken.complete = std::exchange(w.notedComplete, true);
  if (!w.noted.empty()) {
    // The room is kept for the next append's lines, unless a large round's.
    constexpr std::size_t keptRoom = 4096;
    if (w.noted.capacity() > keptRoom)
      taken.starts.swap(w.noted);
    else
      taken.starts.assign(w.noted.begin(), w.noted.end());
    w.noted.clear();
  }
  return taken;
}

} // namespace gateway
