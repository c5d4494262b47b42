// The reader of Gateway.Log: snapshots of the history's complete lines, read a block at a time
// ahead of their decoding (BlockReader), decoded on a few threads (Decoders), chosen lines read
// each by itself, and the file read backwards from its end for the short log. It never writes;
// the writer (Log/Writer) and the opening (Log.cpp) own the file.

#include "Gateway/Log.hpp"

#include "Gateway/Event/Line.hpp"
#include "Gateway/Log/File.hpp"
#include "Posix/Fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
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
#include <unistd.h>

namespace gateway {

using namespace logfile;

namespace {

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
