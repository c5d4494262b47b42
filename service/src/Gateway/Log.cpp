#include "Gateway/Log.hpp"

#include "Gateway/Event/Line.hpp"
#include "Posix/Fd.hpp"
#include "Support/Memory.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace gateway {

struct LogLock {
  llm::Fd fd;
  std::atomic<bool> held{true};

  // The writer: the history held open for appending beside the lock. Every write goes at the
  // file's real end, whatever was done to the file behind the gateway meanwhile.
  std::mutex writer;
  llm::Fd history;
  dev_t device = 0;
  ino_t inode = 0;
  // The file's size when the writer last looked at it or wrote to it, at the end of its last
  // complete line; `unknownSize` when that is not known (the file's end is looked at again).
  // Only a hint: the file is measured before each append and looked at whenever it differs.
  off_t size = 0;
  // Blocks allocated past the file's end for a large append (`prepareAppend`), its size kept:
  // up to `ready`, or `ready` is 0. `readying` while they are being allocated.
  off_t ready = 0;
  bool readying = false;
  bool cut = false;               // a failed append may have left bytes past `size`
  std::string staged;             // lines waiting for the next flush
  std::vector<std::string> later; // large lines staged whole, and what was staged after them
  std::vector<std::string> gone;  // large pieces written, let go once the lock is released
  // Where the lines of large staged pieces start (`lineStartsOf`), found before they were
  // staged; only for the pieces staged since the last flush, which owns them until it ends.
  struct PieceStarts {
    std::size_t piece; // 0: `staged`, then `later`'s in turn
    std::size_t size;  // of its first bytes, whole lines: what was staged after them follows
    std::vector<LineOffset> starts;
  };
  std::vector<PieceStarts> pieceStarts;
  std::function<void()> stagingHook; // tests' stand-in for a staging that runs out of memory
  std::function<void()> sliceHook;   // tests' moment between two slices of room being made
  // When the path was last looked up (`readyToAppend`).
  std::chrono::steady_clock::time_point pathChecked{};
  std::vector<std::optional<llm::IoFailure>> flushes;
  // How many times the file was looked at afresh, and what was found the last time (`size`
  // then, `unknownSize` when it could not be made out): for the views kept beside the runner,
  // which rely on the file having grown by the writer's appends alone.
  std::uint64_t looks = 0;
  dev_t lookedDevice = 0;
  ino_t lookedInode = 0;
  off_t lookedSize = 0;
  // When the file changed by the writer's hand last (`unknownChange` once it found the file
  // changed by another's, until it looks at it afresh), and what the last look found.
  ChangeTime changed = unknownChange;
  ChangeTime lookedChanged = unknownChange;
  // Where the lines appended start, kept for `takeAppendedLines` once it was asked for.
  bool noting = false;
  std::vector<LineOffset> noted;
  LineOffset notedEnd = 0;
  bool notedComplete = true;
};

namespace {

constexpr off_t unknownSize = -1;

ChangeTime changeTime(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1'000'000'000 + nanoseconds;
}

ChangeTime changeTime(const struct stat &st) {
  return changeTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

ChangeTime changeTime(const struct statx &sx) {
  return (sx.stx_mask & STATX_CTIME) != 0 ? changeTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec)
                                          : unknownChange;
}

// When the held file last changed. Asking makes the file system stamp the next change finely,
// so that a change behind the gateway right after its own is told apart from it.
ChangeTime changeTimeOf(const llm::Fd &fd) {
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_CTIME, &sx) != 0)
    return unknownChange;
  return changeTime(sx);
}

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

// Cuts the file to `size`; true when it did. Allocates nothing.
bool cutTo(const llm::Fd &fd, off_t size) {
  while (::ftruncate(fd.get(), size) != 0)
    if (errno != EINTR)
      return false;
  return true;
}

std::expected<void, llm::IoFailure> truncateTo(const llm::Fd &fd, off_t size) {
  if (!cutTo(fd, size))
    return std::unexpected(failure(errno, "hSetFileSize", fd.path()));
  return {};
}

// The size of the file's complete lines: its size when it ends in a line feed (or is empty),
// else the position after its last line feed. A file cut shorter while it is read back (behind
// the gateway) is measured again.
std::expected<off_t, llm::IoFailure> completeSize(const llm::Fd &fd) {
  // Read back from the end a block at a time; past the first, in blocks of a megabyte, so that a
  // long unfinished line is passed in few reads.
  constexpr std::size_t largeBlock = std::size_t{1} << 20;
  char small[4096];
  std::unique_ptr<char[]> large;
  char *buffer = small;
  std::size_t block = sizeof small;
  for (int measured = 0;; ++measured) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(failure(errno, "hFileSize", fd.path()));
    off_t end = st.st_size;
    bool shorter = false;
    while (end > 0) {
      const off_t start = end > static_cast<off_t>(block) ? end - static_cast<off_t>(block) : 0;
      const auto want = static_cast<std::size_t>(end - start);
      const ssize_t n = ::pread(fd.get(), buffer, want, start);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(failure(errno, "hGetBuf", fd.path()));
      }
      if (static_cast<std::size_t>(n) != want) {
        shorter = true;
        break;
      }
      if (const void *feed = ::memrchr(buffer, '\n', want))
        return start + static_cast<off_t>(static_cast<const char *>(feed) - buffer) + 1;
      end = start;
      if (block == sizeof small && !large) {
        large.reset(new (std::nothrow) char[largeBlock]); // once: without it, on in small blocks
        if (large) {
          buffer = large.get();
          block = largeBlock;
        }
      }
    }
    if (!shorter)
      return 0;
    if (measured == 8) // cut again and again
      return std::unexpected(failure(EIO, "hGetBuf", fd.path()));
  }
}

LogFailure ioLogFailure(llm::IoFailure f) {
  std::string text = llm::describeIoFailure(f);
  return LogFailure{LogFailure::Kind::Io, std::move(text), std::move(f)};
}

struct LineView {
  std::string_view bytes; // without the line feed
  LineOffset at;
};

// Memory mapped for a buffer of its own: it grows without its bytes being copied (the pages are
// moved, not written again), its untouched room costs nothing, and it goes back to the system as
// soon as it is let go of, whatever the allocator keeps.
class Room {
public:
  // Large pages are for a room filled once and read at once (a line read by itself); a
  // reading's rooms, refilled block after block, stay on small ones, which the peak counts
  // exactly.
  enum class Pages { Small, Large };

  Room() = default;
  explicit Room(Pages pages) : large_(pages == Pages::Large) {}
  ~Room() { release(); }
  Room(const Room &) = delete;
  Room &operator=(const Room &) = delete;

  char *data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // At least `size` bytes, those held kept; throws std::bad_alloc when none can be had.
  void grow(std::size_t size) {
    if (size <= capacity_)
      return;
    void *grown =
        data_ ? ::mremap(data_, capacity_, size, MREMAP_MAYMOVE)
              : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED)
      throw std::bad_alloc();
    data_ = static_cast<char *>(grown);
    capacity_ = size;
    // Large pages where the system gives them: a long line's room is touched in far fewer
    // faults.
    if (large_)
      (void)::madvise(data_, capacity_, MADV_HUGEPAGE);
  }

  void swap(Room &other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(large_, other.large_);
  }

  void release() {
    if (data_)
      ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

private:
  char *data_ = nullptr;
  std::size_t capacity_ = 0;
  bool large_ = false;
};

// Reads the complete lines from `from` to the snapshot's end, a block at a time, one block
// ahead of its reader on a thread of its own: while one block's lines are decoded the next is
// read. Two buffers, each kept for the whole reading (fresh pages cost a good deal on a machine
// that gives free memory back to its host) and grown only for a line longer than a block; the
// line feeds are found as each piece is read, while it is still in the cache. Reading ahead is
// bounded: a buffer grows past `ahead` only once its reader has let go of the other, whose room
// then goes, so that two long lines are never held at once.
class BlockReader {
public:
  struct Block {
    const char *data = nullptr;         // the start of a line
    LineOffset at = 0;                  // its offset in the file
    std::span<const std::size_t> feeds; // where each line ends, from `data`
  };

  BlockReader(const LogSnapshot &snapshot, LineOffset from)
      : snapshot_(snapshot), next_(from), carryAt_(from) {
    // Without a thread of its own (no memory for its stack, say) each block is read when asked.
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (...) {
    }
  }
  ~BlockReader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }
  BlockReader(const BlockReader &) = delete;
  BlockReader &operator=(const BlockReader &) = delete;

  // The next block (the one before it is given back), or null after the last.
  std::expected<const Block *, LogFailure> next() {
    Buffer &buffer = buffers_[turn_];
    if (!thread_.joinable()) {
      if (taken_)
        buffers_[1 - turn_].state = State::Free;
      if (finished_ || !fill(buffer))
        return finish();
    } else {
      std::unique_lock lock(mutex_);
      if (taken_) {
        buffers_[1 - turn_].state = State::Free;
        changed_.notify_all();
      }
      changed_.wait(lock, [&] { return buffer.state == State::Full || finished_; });
      if (buffer.state != State::Full)
        return finish();
    }
    taken_ = true;
    turn_ = 1 - turn_;
    return &buffer.block;
  }

private:
  static constexpr std::size_t blockSize = std::size_t{4} << 20;
  // What one read asks for: past a block, a block ends with the piece that ends a line.
  static constexpr std::size_t piece = std::size_t{1} << 20;
  // How far one buffer is read while the other's lines are still being decoded: lines up to
  // this are read ahead whole, a longer one waits for the other buffer.
  static constexpr std::size_t ahead = std::size_t{24} << 20;

  enum class State { Free, Full };
  struct Buffer {
    Room room;
    std::vector<std::size_t> feeds;
    Block block;
    State state = State::Free;
  };

  std::expected<const Block *, LogFailure> finish() {
    if (thrown_)
      std::rethrow_exception(std::exchange(thrown_, nullptr));
    if (failure_)
      return std::unexpected(std::move(*failure_));
    return nullptr;
  }

  void produce() {
    for (unsigned turn = 0;; turn = 1 - turn) {
      Buffer &buffer = buffers_[turn];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return buffer.state == State::Free || stopping_; });
        if (stopping_)
          return;
      }
      const bool more = fill(buffer);
      std::lock_guard lock(mutex_);
      if (more)
        buffer.state = State::Full;
      else
        finished_ = true;
      changed_.notify_all();
      if (!more)
        return;
    }
  }

  // Room for `size` bytes, the first `have` held kept; grown by a quarter at least, so that a
  // long line is met by few moves. Past `ahead`, first waits until the reader has let go of the
  // other buffer: the larger room (of the last long line, its pages at hand) takes the bytes
  // read, and the other room goes when it is past `ahead` too, so that one room at most is.
  // False when the reading is being stopped meanwhile.
  bool reserve(Buffer &buffer, std::size_t size, std::size_t have) {
    if (size <= buffer.room.capacity())
      return true;
    Buffer &other = buffers_[&buffer == &buffers_[0] ? 1 : 0];
    if (size > ahead && other.room.capacity() != 0) {
      if (thread_.joinable()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return other.state == State::Free || stopping_; });
        if (stopping_)
          return false;
      }
      if (other.room.capacity() > buffer.room.capacity()) {
        if (have != 0)
          std::memcpy(other.room.data(), buffer.room.data(), have);
        buffer.room.swap(other.room);
      }
      if (other.room.capacity() > ahead)
        other.room.release();
      if (size <= buffer.room.capacity())
        return true;
    }
    const std::size_t capacity = buffer.room.capacity();
    std::size_t grown = std::max(size, capacity == 0 ? size : capacity + capacity / 4);
    if (size <= ahead)
      grown = std::min(grown, ahead);
    buffer.room.grow(grown);
    return true;
  }

  // Reads the next block into the buffer: the unfinished line the last one ended with, then
  // pieces until a block's worth holds a line's end. False at the end (or a failure).
  bool fill(Buffer &buffer) {
    try {
      const std::uint64_t size = snapshot_.size;
      if (!reserve(buffer, carry_.size() + std::min<std::uint64_t>(blockSize + piece, size - next_),
                   0))
        return false;
      if (!carry_.empty())
        std::memcpy(buffer.room.data(), carry_.data(), carry_.size());
      std::size_t have = carry_.size();
      buffer.feeds.clear();
      while (next_ < size && (buffer.feeds.empty() || have < blockSize)) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - next_));
        if (!reserve(buffer, have + want, have))
          return false;
        const ssize_t n = ::pread(snapshot_.fd->get(), buffer.room.data() + have, want,
                                  static_cast<off_t>(next_));
        if (n < 0) {
          if (errno == EINTR)
            continue;
          failure_ = ioLogFailure(failure(errno, "hGetContents", snapshot_.path));
          return false;
        }
        if (n == 0) // cut shorter since it was measured: what is left is no complete line
          break;
        const char *const data = buffer.room.data();
        for (const char *p = data + have, *end = p + n;;) {
          const void *feed = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
          if (!feed)
            break;
          p = static_cast<const char *>(feed);
          buffer.feeds.push_back(static_cast<std::size_t>(p - data));
          ++p;
        }
        have += static_cast<std::size_t>(n);
        next_ += static_cast<std::size_t>(n);
      }
      if (buffer.feeds.empty())
        return false;
      const std::size_t lines = buffer.feeds.back() + 1;
      buffer.block = Block{buffer.room.data(), carryAt_, buffer.feeds};
      carry_.assign(buffer.room.data() + lines, have - lines);
      carryAt_ += lines;
      return true;
    } catch (...) {
      // Out of memory, most likely: the reader meets it as it would have reading the block
      // itself, not as a failure of the file.
      thrown_ = std::current_exception();
      return false;
    }
  }

  const LogSnapshot &snapshot_;
  LineOffset next_;    // where the next read starts
  LineOffset carryAt_; // the file offset of the carried line's first byte
  std::string carry_;  // the unfinished line the last block ended with
  std::array<Buffer, 2> buffers_;
  std::optional<LogFailure> failure_;
  std::exception_ptr thrown_; // what filling a buffer threw, for the reader to meet
  unsigned turn_ = 0;         // the buffer the reader takes next
  bool taken_ = false;        // whether the reader holds the other
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Hands the complete lines from `from` to the snapshot's end to `block`, a block's worth at a
// time (the views valid during the call only); false from `block` stops.
template <class F>
std::expected<void, LogFailure> forEachBlock(const LogSnapshot &snapshot, LineOffset from,
                                             F &&block) {
  if (from >= snapshot.size)
    return {};
  BlockReader reader(snapshot, from);
  std::vector<LineView> lines;
  for (;;) {
    auto next = reader.next();
    if (!next)
      return std::unexpected(std::move(next.error()));
    if (!*next)
      return {};
    const BlockReader::Block &read = **next;
    lines.clear();
    std::size_t start = 0;
    for (const std::size_t feed : read.feeds) {
      lines.push_back(LineView{std::string_view(read.data + start, feed - start), read.at + start});
      start = feed + 1;
    }
    if (!block(std::span<const LineView>(lines)))
      return {};
  }
}

// A few threads that decode the lines of one block together, kept for one reading: decoding
// is where the time goes, and the lines are independent of each other.
class Decoders {
public:
  Decoders() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::min(cores, 8u);
    // A thread that cannot be had (no memory for its stack, say) leaves the work to fewer.
    try {
      threads_.reserve(count - 1);
      for (unsigned i = 1; i < count; ++i)
        threads_.emplace_back([this, i] { work(i); });
    } catch (...) {
    }
  }
  ~Decoders() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto &t : threads_)
      t.join();
  }
  Decoders(const Decoders &) = delete;
  Decoders &operator=(const Decoders &) = delete;

  unsigned parts() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Runs part(0) on this thread and part(i) on the others, and waits for all of them.
  void run(const std::function<void(unsigned)> &part) {
    {
      std::lock_guard lock(mutex_);
      part_ = &part;
      pending_ = static_cast<unsigned>(threads_.size());
      ++round_;
    }
    wake_.notify_all();
    std::exception_ptr failed;
    try {
      part(0);
    } catch (...) {
      failed = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    part_ = nullptr;
    if (!failed)
      failed = std::exchange(failed_, nullptr);
    if (failed)
      std::rethrow_exception(failed);
  }

private:
  void work(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(unsigned)> *part = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_)
          return;
        seen = round_;
        part = part_;
      }
      std::exception_ptr failed;
      try {
        (*part)(index);
      } catch (...) {
        failed = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (failed && !failed_)
        failed_ = failed;
      if (--pending_ == 0)
        done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(unsigned)> *part_ = nullptr;
  unsigned pending_ = 0;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
  std::exception_ptr failed_;
};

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

namespace {

// Decodes the chosen lines from `from` on, a block at a time on a few threads, and hands what
// `transform` makes of each event (also on those threads) to `consume` in the lines' order; the
// first line that does not read, or false from `consume`, ends it. `numbered` counts the
// non-empty lines for the messages; without it they are read for the second time and carry
// no number.
template <class R, class Choose, class Transform, class Consume>
std::expected<void, LogFailure> decodeInBlocks(const LogSnapshot &snapshot, LineOffset from,
                                               bool numbered, LineTexts texts, Choose &&choose,
                                               Transform &&transform, Consume &&consume) {
  // Few lines are not worth waking threads for.
  constexpr std::size_t alone = 64;
  std::optional<Decoders> decoders;
  std::size_t number = 0;
  std::optional<std::string> bad;
  bool ended = false;
  std::vector<const LineView *> chosen;
  std::vector<std::expected<R, std::string>> made;
  auto read = forEachBlock(snapshot, from, [&](std::span<const LineView> lines) {
    chosen.clear();
    for (const LineView &line : lines) {
      if (line.bytes.empty())
        continue;
      const int verdict = choose(line.at); // 1 take, 0 pass over, -1 nothing more
      if (verdict < 0) {
        ended = true;
        break;
      }
      if (verdict > 0)
        chosen.push_back(&line);
    }
    const std::size_t count = chosen.size();
    made.assign(count, std::unexpected(std::string()));
    const auto makeRange = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        auto event =
            decodeLogLine(snapshot.path, numbered ? number + i + 1 : 0, chosen[i]->bytes, texts);
        if (event)
          made[i] = transform(std::move(*event), chosen[i]->at);
        else
          made[i] = std::unexpected(std::move(event.error()));
      }
    };
    if (count < alone) {
      makeRange(0, count);
    } else {
      if (!decoders)
        decoders.emplace();
      const std::size_t parts = decoders->parts();
      decoders->run(
          [&](unsigned part) { makeRange(count * part / parts, count * (part + 1) / parts); });
    }
    number += count;
    for (std::size_t i = 0; i < count; ++i) {
      if (!made[i]) {
        bad = std::move(made[i].error());
        return false;
      }
      if (!consume(std::move(*made[i])))
        return false;
    }
    return !ended;
  });
  if (!read)
    return read;
  if (bad)
    return std::unexpected(LogFailure{LogFailure::Kind::BadLine, std::move(*bad), std::nullopt});
  return {};
}

// Chooses the lines that start at the offsets, ascending, and ends after the last.
struct AtOffsets {
  std::span<const LineOffset> offsets;
  std::size_t next = 0;
  int operator()(LineOffset at) {
    if (next == offsets.size())
      return -1;
    if (at != offsets[next])
      return 0;
    ++next;
    return 1;
  }
};

// The line that starts at `at`, without its line feed, read into `room` (whose room is reused
// from one line to the next, grown without its bytes written twice); its bytes, or none when
// the snapshot holds no line's end after it (the file was cut since it was measured).
std::expected<std::optional<std::string_view>, LogFailure> readLineAt(const LogSnapshot &snapshot,
                                                                      LineOffset at, Room &room) {
  constexpr std::size_t firstPiece = std::size_t{1} << 20, largestPiece = std::size_t{4} << 20;
  std::size_t have = 0, scanned = 0, piece = firstPiece;
  while (at + have < snapshot.size) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece, snapshot.size - at - have));
    room.grow(have + want);
    const ssize_t n =
        ::pread(snapshot.fd->get(), room.data() + have, want, static_cast<off_t>(at + have));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(ioLogFailure(failure(errno, "hGetContents", snapshot.path)));
    if (n == 0)
      break;
    have += static_cast<std::size_t>(n);
    if (const void *feed = std::memchr(room.data() + scanned, '\n', have - scanned))
      return std::string_view(
          room.data(), static_cast<std::size_t>(static_cast<const char *>(feed) - room.data()));
    scanned = have;
    // Larger pieces for a long line, but never far past its end: what is read beyond it is
    // room taken for nothing.
    piece = std::min(std::max(piece, have), largestPiece);
  }
  return std::nullopt;
}

// Few lines far apart are read each by itself, not with the lines between them.
constexpr std::size_t fewLines = 64;
// The room of a line read by itself that is kept for the next one.
constexpr std::size_t keptRoom = std::size_t{4} << 20;

// The lines at the offsets (ascending, each a line's start) decoded one after another, each
// given to `consume` with its offset; false from `consume` ends it.
template <class Consume>
std::expected<void, LogFailure> decodeEachAt(const LogSnapshot &snapshot,
                                             std::span<const LineOffset> offsets, LineTexts texts,
                                             Consume &&consume) {
  Room room(Room::Pages::Large);
  for (const LineOffset at : offsets) {
    auto line = readLineAt(snapshot, at, room);
    if (!line)
      return std::unexpected(std::move(line.error()));
    if (!*line)
      break;
    if ((*line)->empty())
      continue;
    auto event = decodeLogLine(snapshot.path, 0, **line, texts);
    // A long line's bytes go before its event is put to use: the event and what is made of it
    // are about as large again.
    if (room.capacity() > keptRoom)
      room.release();
    if (!event)
      return std::unexpected(
          LogFailure{LogFailure::Kind::BadLine, std::move(event.error()), std::nullopt});
    if (!consume(std::move(*event), at))
      break;
  }
  return {};
}

} // namespace

std::expected<void, LogFailure> streamLog(const LogSnapshot &snapshot, const EventSink &sink,
                                          LineOffset from, LineTexts texts) {
  using Placed = std::pair<Event, LineOffset>;
  return decodeInBlocks<Placed>(
      snapshot, from, true, texts, [](LineOffset) { return 1; },
      [](Event &&event, LineOffset at) {
        return Placed{std::move(event), at};
      },
      [&](Placed &&placed) { return sink(std::move(placed.first), placed.second); });
}

std::expected<void, LogFailure> streamLogAt(const LogSnapshot &snapshot,
                                            std::span<const LineOffset> offsets,
                                            const EventSink &sink) {
  using Placed = std::pair<Event, LineOffset>;
  if (offsets.empty())
    return {};
  if (offsets.size() <= fewLines)
    return decodeEachAt(snapshot, offsets, LineTexts::Kept,
                        [&](Event &&event, LineOffset at) { return sink(std::move(event), at); });
  return decodeInBlocks<Placed>(
      snapshot, offsets.front(), false, LineTexts::Kept, AtOffsets{offsets},
      [](Event &&event, LineOffset at) {
        return Placed{std::move(event), at};
      },
      [&](Placed &&placed) { return sink(std::move(placed.first), placed.second); });
}

std::expected<void, LogFailure> renderLogAt(const LogSnapshot &snapshot,
                                            std::span<const LineOffset> offsets,
                                            const std::function<std::string(Event &&)> &render,
                                            const std::function<void(std::string &&)> &write,
                                            LineTexts texts) {
  if (offsets.empty())
    return {};
  if (offsets.size() <= fewLines)
    return decodeEachAt(snapshot, offsets, texts, [&](Event &&event, LineOffset) {
      write(render(std::move(event)));
      return true;
    });
  return decodeInBlocks<std::string>(
      snapshot, offsets.front(), false, texts, AtOffsets{offsets},
      [&](Event &&event, LineOffset) { return render(std::move(event)); },
      [&](std::string &&text) {
        write(std::move(text));
        return true;
      });
}

std::expected<std::vector<LineOffset>, LogFailure>
lastMatchingLines(const LogSnapshot &snapshot, std::int64_t limit,
                  const std::function<bool(const Event &)> &keep) {
  // A ring of the latest `limit` offsets; it never holds more than it has been given.
  std::vector<LineOffset> ring;
  std::size_t oldest = 0;
  const std::uint64_t most = limit <= 0 ? 0 : static_cast<std::uint64_t>(limit);
  // The test runs where the line is decoded; only the offsets of the lines kept come back.
  using Kept = std::optional<LineOffset>;
  auto read = decodeInBlocks<Kept>(
      snapshot, 0, true, LineTexts::Skipped, [](LineOffset) { return 1; },
      [&](Event &&event, LineOffset at) { return most != 0 && keep(event) ? Kept(at) : Kept(); },
      [&](Kept &&kept) {
        if (!kept)
          return true;
        const LineOffset at = *kept;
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

std::expected<Log, LogFailure> openLog(const std::string &path, const EventSink &sink,
                                       LineTexts texts) {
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
  auto history = llm::openFile(path, O_RDWR | O_APPEND);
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
  if (auto read = streamLog(snapshot, sink, 0, texts); !read)
    return std::unexpected(std::move(read.error()));
  if (st.st_size > *complete)
    if (auto cut = truncateTo(*shared, *complete); !cut)
      return io(cut.error());
  // The runner appends through this descriptor from now on.
  lock->device = st.st_dev;
  lock->inode = st.st_ino;
  lock->size = static_cast<off_t>(*complete);
  lock->changed = changeTimeOf(*shared);
  lock->history = std::move(*shared);
  return Log{path, std::move(lock)};
}

EventSink keepingEvents(std::vector<Event> &events) {
  return [&events](Event &&event, LineOffset) {
    events.push_back(std::move(event));
    return true;
  };
}

std::expected<OpenedLog, LogFailure> openLog(const std::string &path) {
  std::vector<Event> events;
  auto log = openLog(path, keepingEvents(events));
  if (!log)
    return std::unexpected(std::move(log.error()));
  return OpenedLog{std::move(*log), std::move(events)};
}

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
  if (!log.logLock || !log.logLock->held.exchange(false))
    return {};
  {
    std::lock_guard lock(log.logLock->writer);
    log.logLock->history.reset();
  }
  return log.logLock->fd.close("close");
}

namespace {

// How long the path may go without being looked up again while appends come: the held file
// removed, or replaced by one moved over it, is seen at the next append from the descriptor
// alone; one moved elsewhere is seen within this time.
constexpr auto pathCheckInterval = std::chrono::milliseconds(1);

// The size of the held file, asked for alone: a file whose times were asked for gets finer ones
// at the next write, which then costs the file system a good deal more.
std::optional<off_t> sizeOf(const llm::Fd &fd) {
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_SIZE, &sx) != 0)
    return std::nullopt;
  return static_cast<off_t>(sx.stx_size);
}

// The lines noted and not yet taken no longer say where lines of the file start.
void forgetNoted(LogLock &w) {
  w.noted.clear();
  w.notedComplete = false;
}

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
void noteLines(LogLock &w, off_t before, std::span<const std::string_view> pieces) {
  if (!w.noting)
    return;
  auto at = static_cast<LineOffset>(before);
  bool lineStarts = true;
  try {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string_view piece = pieces[i];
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
// after it, never within it); `written` counts what went out. A write that stops short is taken
// up again only where the file still ends with what it wrote. Gives the error number of a
// failure, or 0; allocates nothing once writing has begun.
int appendPieces(const llm::Fd &fd, off_t before, std::span<const std::string_view> pieces,
                 std::size_t &written) {
  written = 0;
  std::size_t total = 0;
  for (std::string_view piece : pieces)
    total += piece.size();
  constexpr std::size_t most = 64; // pieces in one call, well under IOV_MAX
  std::array<iovec, most> vector{};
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
    written += static_cast<std::size_t>(n);
    if (written < total) {
      const auto end = sizeOf(fd);
      if (!end)
        return errno;
      if (*end != before + static_cast<off_t>(written))
        return EIO; // changed behind the gateway in the middle of the append
    }
  }
  return 0;
}

// Undoes a failed append that wrote `written` bytes: the file is cut back to where they
// started, the size before the append unless the file was cut behind the gateway meanwhile.
// When that cannot be worked out, or the cut fails, the next append looks at the file's end
// again (and cuts a tail left unfinished) first.
void undoAppend(LogLock &w, off_t before, std::size_t written) {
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
  if (!end || *end < static_cast<off_t>(written)) {
    w.size = unknownSize;
    w.changed = unknownChange;
    return;
  }
  const off_t to = std::min(before, *end - static_cast<off_t>(written));
  w.size = to;
  if (to < *end && !cutTo(w.history, to))
    w.cut = true;
  else
    w.lookedSize = to;
  w.changed = changeTimeOf(w.history);
}

// The staged piece that lines staged now go behind: the last.
std::string &stagingPiece(LogLock &w) { return w.later.empty() ? w.staged : w.later.back(); }

// The room for staged lines that is kept from one append to the next: the rounds of many
// small jobs need no more.
constexpr std::size_t keptStagedBytes = std::size_t{1} << 20;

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
      std::vector<std::string> later;
      later.swap(w.later);
      if (w.gone.empty())
        w.gone.swap(later);
      else
        try {
          w.gone.insert(w.gone.end(), std::make_move_iterator(later.begin()),
                        std::make_move_iterator(later.end()));
        } catch (...) { // no room to keep them: let go here
        }
    }
  } dropLater{w};
  // Room for the outcome first, so that nothing can fail once the lines are written.
  w.flushes.reserve(w.flushes.size() + 1);
  // Once the lock is released another gateway may write: nothing more is appended here.
  std::expected<void, llm::IoFailure> result;
  if (w.held)
    result = readyToAppend(w, path);
  else
    result = std::unexpected(failure(EBADF, "hPutBuf", path));
  if (result) {
    const off_t before = w.size; // the file's real size, just looked at
    std::vector<std::string_view> pieces;
    pieces.reserve(w.later.size() + 1);
    pieces.emplace_back(w.staged);
    std::size_t total = w.staged.size();
    for (const std::string &piece : w.later) {
      pieces.emplace_back(piece);
      total += piece.size();
    }
    std::size_t written = 0;
    if (const int err = appendPieces(w.history, before, pieces, written); err == 0) {
      w.size = before + static_cast<off_t>(total);
      w.changed = changeTimeOf(w.history);
      settleReady(w);
      noteLines(w, before, pieces);
    } else {
      undoAppend(w, before, written);
      result = std::unexpected(failure(err, "hPutBuf", path));
    }
  }
  w.flushes.push_back(result ? std::nullopt : std::optional(result.error()));
  return result;
}

// The writer's lock, for appends and rewrites: what they wrote of large pieces is let go once
// it is released; elsewhere when it is very large and the program says where (see
// letGoElsewhere).
class WriterLock {
public:
  explicit WriterLock(LogLock &w) : w_(w), lock_(w.writer) {}
  ~WriterLock() {
    std::vector<std::string> gone;
    gone.swap(w_.gone);
    lock_.unlock();
    std::size_t bytes = 0;
    for (const std::string &piece : gone)
      bytes += piece.size();
    if (bytes >= llm::letGoElsewhereBytes)
      llm::letGoElsewhere(std::move(gone));
  }
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

private:
  LogLock &w_;
  std::unique_lock<std::mutex> lock_;
};

} // namespace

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
  if (w.staged.empty() && w.later.empty())
    w.staged.swap(lines);
  else
    w.later.push_back(std::move(lines)); // left as it was when it throws
  if (known)
    w.pieceStarts.push_back({w.later.size(), starts.size, std::move(starts.starts)});
}

std::size_t stagedSize(const Log &log) {
  std::lock_guard lock(log.logLock->writer);
  std::size_t size = log.logLock->staged.size();
  for (const std::string &piece : log.logLock->later)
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
    if (size <= w.later[i].size()) {
      w.later[i].resize(size);
      w.later.resize(i + 1);
      return;
    }
    size -= w.later[i].size();
  }
}

namespace {

// The history's last lines past this stay in the page cache for its readers, and the page that
// the appends write into is never waited for.
constexpr off_t keptCached = off_t{4} << 20;

// Writes back about `bytes` of the file's lines before its last `keptCached` and lets their
// page cache go, so that a large append of `bytes` gets the pages they held. Fresh pages cost
// the append several times as much where free memory is handed back to the machine's host (each
// is asked for again as it is cleared), and every append behind it waits the while. Nothing is
// spent for it: the pages go back to the system and come to the append. Best effort; the file's
// bytes and stamps are untouched.
void recycleCacheFor(const llm::Fd &file, off_t end, std::size_t bytes) {
  const off_t upTo = end - keptCached;
  const off_t span = static_cast<off_t>(std::min<std::size_t>(bytes, std::size_t{1} << 40));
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

std::expected<std::vector<LineOffset>, LogFailure> lineStartsIn(const LogSnapshot &snapshot,
                                                                LineOffset from) {
  std::vector<LineOffset> starts;
  auto read = forEachBlock(snapshot, from, [&](std::span<const LineView> lines) {
    for (const LineView &line : lines)
      starts.push_back(line.at);
    return true;
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return starts;
}

FileAtPath fileAtPath(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  return FileAtPath{
      FileSeen{FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
               changeTime(st)},
      static_cast<std::uint64_t>(st.st_size)};
}

std::expected<FileSeen, llm::IoFailure> snapshotFile(const LogSnapshot &snapshot) {
  struct stat st {};
  if (::fstat(snapshot.fd->get(), &st) != 0)
    return std::unexpected(failure(errno, "hFileSize", snapshot.path));
  return FileSeen{
      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      changeTime(st)};
}

namespace {

// The snapshot's non-empty lines from the end backwards, each once as [start, end) without
// its line feed, to `line` until it answers false. Blocks are read backwards; a line longer
// than a block is passed in several, and only its bounds are kept.
template <class F>
std::expected<void, LogFailure> forEachLineBackwards(const LogSnapshot &snapshot, F &&line) {
  constexpr std::size_t blockSize = std::size_t{1} << 20;
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, snapshot.size)),
                     '\0');
  // The snapshot ends with a line feed (or is empty): the end of the line being looked for.
  std::uint64_t lineEnd = snapshot.size == 0 ? 0 : snapshot.size - 1;
  std::uint64_t blockEnd = lineEnd; // what is still to be read lies before this
  while (blockEnd > 0) {
    const std::uint64_t start = blockEnd > buffer.size() ? blockEnd - buffer.size() : 0;
    const auto want = static_cast<std::size_t>(blockEnd - start);
    const ssize_t n = ::pread(snapshot.fd->get(), buffer.data(), want, static_cast<off_t>(start));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(ioLogFailure(failure(errno, "hGetContents", snapshot.path)));
    }
    if (static_cast<std::size_t>(n) != want) // cut shorter since it was measured
      return std::unexpected(ioLogFailure(failure(EIO, "hGetContents", snapshot.path)));
    std::size_t scan = want;
    while (scan > 0) {
      const void *feed = ::memrchr(buffer.data(), '\n', scan);
      if (!feed)
        break;
      const auto at = static_cast<std::size_t>(static_cast<const char *>(feed) - buffer.data());
      const std::uint64_t lineStart = start + at + 1;
      if (lineStart < lineEnd && !line(lineStart, lineEnd))
        return {};
      lineEnd = start + at;
      scan = at;
    }
    blockEnd = start;
  }
  if (lineEnd > 0)
    (void)line(std::uint64_t{0}, lineEnd);
  return {};
}

} // namespace

std::expected<std::vector<LineOffset>, LogFailure>
lastLinesFromEnd(const LogSnapshot &snapshot, std::int64_t limit,
                 const std::optional<Origin> &site) {
  std::vector<LineOffset> chosen;
  if (limit <= 0)
    return chosen;
  const auto most = static_cast<std::uint64_t>(limit);
  std::string bytes;
  std::optional<LogFailure> bad;
  auto read = forEachLineBackwards(snapshot, [&](std::uint64_t start, std::uint64_t end) {
    if (site) {
      bytes.resize(static_cast<std::size_t>(end - start));
      std::size_t have = 0;
      while (have < bytes.size()) {
        const ssize_t n = ::pread(snapshot.fd->get(), bytes.data() + have, bytes.size() - have,
                                  static_cast<off_t>(start + have));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          bad = ioLogFailure(failure(n < 0 ? errno : EIO, "hGetContents", snapshot.path));
          return false;
        }
        have += static_cast<std::size_t>(n);
      }
      // The site from the line's keys; the event itself only where they leave it unsure.
      std::optional<std::optional<Origin>> of = lineOrigin(bytes);
      if (!of) {
        auto event = decodeLogLine(snapshot.path, 0, bytes, LineTexts::Skipped);
        if (!event) {
          bad = LogFailure{LogFailure::Kind::BadLine, std::move(event.error()), std::nullopt};
          return false;
        }
        of = eventOrigin(*event);
      }
      if (*of != site)
        return true;
    }
    chosen.push_back(start);
    return chosen.size() < most;
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  if (bad)
    return std::unexpected(std::move(*bad));
  std::reverse(chosen.begin(), chosen.end());
  return chosen;
}

} // namespace gateway
