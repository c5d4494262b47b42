#pragma once

// The history's writer, inside Gateway.Log: the held lock and, beside it, the history held open
// for appending (`LogLock`), the lines staged for the next append, the flush that writes them
// in one append at the file's real end and undoes one that fails part way, the room made ahead
// for a large line, and where the appended lines start. Reading the file is Log/Reader's, its
// rewrite Log/Rewrite's, opening it Log.cpp's; they reach the writer's state through this.

#include "Gateway/Log.hpp"
#include "Posix/Fd.hpp"
#include "Support/IoFailure.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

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
  bool cut = false;   // a failed append may have left bytes past `size`
  std::string staged; // lines waiting for the next flush
  // A piece staged behind `staged`: a text borrowed from the events of a job, if any, and then
  // bytes of its own.
  struct Later {
    std::string_view lead;
    std::string bytes;
    std::size_t size() const noexcept { return lead.size() + bytes.size(); }
  };
  std::vector<Later> later;      // large lines staged whole, and what was staged after them
  std::vector<std::string> gone; // large pieces written, let go once the lock is released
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
  std::function<void()> appendHook;  // tests' moment between the look at the file and the write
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

namespace logfile {

// The lines noted and not yet taken no longer say where lines of the file start.
void forgetNoted(LogLock &w);

// Writes the staged lines in one append (see flushLog), the writer's lock held.
[[nodiscard]] std::expected<void, llm::IoFailure> flushStaged(LogLock &w, const std::string &path);

// The writer's lock, for appends and rewrites: what they wrote of large pieces is let go once
// it is released; elsewhere when it is very large and the program says where (see
// letGoElsewhere).
class WriterLock {
public:
  explicit WriterLock(LogLock &w) : w_(w), lock_(w.writer) {}
  ~WriterLock();
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

private:
  LogLock &w_;
  std::unique_lock<std::mutex> lock_;
};

} // namespace logfile
} // namespace gateway
