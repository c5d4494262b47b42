#include "Gateway/HistoryViews.hpp"

#include <utility>

namespace gateway {

HistoryTally::HistoryTally(PermissionsHistory folded, const WriterMark &writer)
    : fold_(std::move(folded)), valid_(writer.sizeKnown), file_(writer.file), size_(writer.size),
      looks_(writer.looks) {}

// The writer's appends since the last step went on the file as counted: none of its looks came
// between, or one that found the file as counted.
bool HistoryTally::inStep(const WriterMark &writer) const {
  if (!valid_)
    return false;
  if (writer.looks == looks_)
    return writerInStep_;
  return writer.looks == looks_ + 1 && writer.lookedFile == file_ && writer.lookedSize == size_;
}

void HistoryTally::recorded(std::span<const Event> events, const WriterMark &writer) {
  std::lock_guard lock(mutex_);
  ++changes_;
  valid_ = inStep(writer) && writer.sizeKnown && (writer.looks != looks_ || writer.file == file_);
  try {
    foldPermissionsHistory(fold_, events);
  } catch (...) {
    valid_ = false; // out of memory on the way: the next view reads the file
  }
  file_ = writer.file;
  size_ = writer.size;
  looks_ = writer.looks;
  writerInStep_ = true;
}

void HistoryTally::rewritten(PermissionsHistory folded, FileId file, std::uint64_t size,
                             const WriterMark &writer) {
  std::lock_guard lock(mutex_);
  ++changes_;
  fold_ = std::move(folded);
  valid_ = true;
  file_ = file;
  size_ = size;
  looks_ = writer.looks;
  writerInStep_ = writer.file == file && writer.sizeKnown && writer.size == size;
}

bool HistoryTally::counts(const HistorySight &sight) const {
  std::lock_guard lock(mutex_);
  return countsHeld(sight);
}

bool HistoryTally::countsHeld(const HistorySight &sight) const {
  if (!valid_ || sight.file != file_ || sight.size != size_)
    return false;
  // Nothing is written while the sight is taken: a look since the last step (of a failed
  // append) must have found the file as counted.
  return sight.writer.looks == looks_ ||
         (sight.writer.looks == looks_ + 1 && sight.writer.lookedFile == file_ &&
          sight.writer.lookedSize == size_);
}

std::optional<PermissionsHistory> HistoryTally::foldFor(const HistorySight &sight) const {
  // One hold for both: the fold given is the one that counts the file looked at.
  std::lock_guard lock(mutex_);
  if (!countsHeld(sight))
    return std::nullopt;
  return fold_;
}

std::uint64_t HistoryTally::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool HistoryTally::adopt(PermissionsHistory folded, const HistorySight &sight, std::uint64_t since,
                         const HistorySight &now) {
  std::lock_guard lock(mutex_);
  if (changes_ != since || now.file != sight.file || now.size != sight.size ||
      now.writer.looks != sight.writer.looks)
    return false;
  ++changes_;
  fold_ = std::move(folded);
  valid_ = true;
  file_ = sight.file;
  size_ = sight.size;
  looks_ = now.writer.looks;
  writerInStep_ =
      now.writer.file == sight.file && now.writer.sizeKnown && now.writer.size == sight.size;
  return true;
}

} // namespace gateway
