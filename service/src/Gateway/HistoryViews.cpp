#include "Gateway/HistoryViews.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace gateway {

void LineIndex::Lines::add(LineOffset at) {
  if (last.size() == kept)
    last.pop_front();
  last.push_back(at);
  ++total;
}

LineIndex::Lines *LineIndex::linesOf(const std::optional<Origin> &site) {
  if (!site)
    return nullptr;
  return &sites_.try_emplace(*site).first->second;
}

void LineIndex::add(Lines *site, LineOffset at) {
  all_.add(at);
  if (site)
    site->add(at);
}

void LineIndex::placed(const std::optional<Origin> &site, LineOffset at) { add(linesOf(site), at); }

void LineIndex::appended(const std::optional<Origin> &site) { unplaced_.push_back(linesOf(site)); }

void LineIndex::noted(AppendedLines lines) {
  if (!lines.complete)
    noted_.clear();
  if (!lines.starts.empty()) {
    noted_.insert(noted_.end(), lines.starts.begin(), lines.starts.end());
    notedEnd_ = lines.end;
  }
  placeNoted();
}

void LineIndex::placeNoted() {
  // The lines noted follow one another: each ends where the next starts, the last at notedEnd_.
  while (!noted_.empty() && noted_.front() < placedEnd_)
    noted_.pop_front();
  while (!unplaced_.empty() && !noted_.empty() && noted_.front() == placedEnd_) {
    add(unplaced_.front(), noted_.front());
    unplaced_.pop_front();
    noted_.pop_front();
    placedEnd_ = noted_.empty() ? notedEnd_ : noted_.front();
  }
}

void LineIndex::place(std::span<const LineOffset> starts, LineOffset end) {
  for (std::size_t i = 0; i < starts.size(); ++i)
    add(unplaced_[i], starts[i]);
  unplaced_.erase(unplaced_.begin(),
                  unplaced_.begin() + static_cast<std::ptrdiff_t>(starts.size()));
  placedEnd_ = end;
  placeNoted();
}

std::optional<std::vector<LineOffset>> LineIndex::lastBefore(const std::optional<Origin> &site,
                                                             std::uint64_t limit,
                                                             LineOffset end) const {
  const Lines *lines = &all_;
  if (site) {
    const auto found = sites_.find(*site);
    if (found == sites_.end())
      return std::vector<LineOffset>{};
    lines = &found->second;
  }
  std::vector<LineOffset> chosen;
  auto at = lines->last.rbegin();
  for (; at != lines->last.rend() && chosen.size() < limit; ++at)
    if (*at < end)
      chosen.push_back(*at);
  // Short of the limit with older lines no longer kept: those are not known here.
  if (chosen.size() < limit && lines->total > lines->last.size())
    return std::nullopt;
  std::reverse(chosen.begin(), chosen.end());
  return chosen;
}

HistoryTally::HistoryTally(PermissionsHistory folded, LineIndex lines, const WriterMark &writer)
    : fold_(std::move(folded)), lines_(std::move(lines)), valid_(writer.sizeKnown),
      file_(writer.file), size_(writer.size), changed_(writer.changed), looks_(writer.looks) {
  lines_.placedUpTo(writer.size);
}

// The writer's appends since the last step went on the file as counted: none of its looks came
// between, or one that found the file as counted.
bool HistoryTally::inStep(const WriterMark &writer) const {
  if (!valid_)
    return false;
  if (writer.looks == looks_)
    return writerInStep_;
  return writer.looks == looks_ + 1 && writer.lookedFile == file_ && writer.lookedSize == size_ &&
         writer.lookedChanged == changed_;
}

void HistoryTally::recorded(std::span<const Event> events, const WriterMark &writer,
                            AppendedLines appended) {
  std::lock_guard lock(mutex_);
  ++changes_;
  valid_ = inStep(writer) && writer.sizeKnown && (writer.looks != looks_ || writer.file == file_);
  try {
    foldPermissionsHistory(fold_, events);
  } catch (...) {
    valid_ = false; // out of memory on the way: the next view reads the file
  }
  if (linesKnown_) {
    try {
      for (const Event &event : events)
        lines_.appended(eventOrigin(event));
      lines_.noted(std::move(appended));
      // Many lines appended and no view that placed them: their sites are let go rather than
      // kept without end, and the short log reads the file's end until it is read again.
      if (lines_.unplaced() > LineIndex::mostUnplaced ||
          lines_.unclaimed() > LineIndex::mostUnplaced)
        linesMadeAnew(LineIndex{}, 0, false);
    } catch (...) {
      // Placed in part (out of memory): left to the file until it is read whole again.
      linesKnown_ = false;
      ++linesMade_;
    }
  }
  file_ = writer.file;
  size_ = writer.size;
  changed_ = writer.changed;
  looks_ = writer.looks;
  writerInStep_ = true;
}

void HistoryTally::rewritten(PermissionsHistory folded, LineIndex lines, FileSeen file,
                             std::uint64_t size, const WriterMark &writer) {
  std::lock_guard lock(mutex_);
  ++changes_;
  fold_ = std::move(folded);
  linesMadeAnew(std::move(lines), size, true);
  valid_ = true;
  file_ = file.file;
  size_ = size;
  changed_ = file.changed;
  looks_ = writer.looks;
  writerInStep_ = writer.file == file.file && writer.sizeKnown && writer.size == size &&
                  writer.changed == file.changed;
}

bool HistoryTally::counts(const HistorySight &sight) const {
  std::lock_guard lock(mutex_);
  return countsHeld(sight);
}

bool HistoryTally::countsHeld(const HistorySight &sight) const {
  if (!valid_ || sight.file != file_ || sight.size != size_)
    return false;
  // Lines written that no job told of: the file holds more than was counted.
  if (linesKnown_ && lines_.unclaimed() != 0)
    return false;
  // Changed since the last step by the writer's hand alone (room made for a large append), or
  // by nobody's.
  const bool writersChange = sight.changed == sight.writer.changed && sight.writer.file == file_;
  if (sight.changed == unknownChange || (sight.changed != changed_ && !writersChange))
    return false;
  // Nothing is written while the sight is taken: a look since the last step (of a failed
  // append) must have found the file as counted.
  return sight.writer.looks == looks_ ||
         (sight.writer.looks == looks_ + 1 && sight.writer.lookedFile == file_ &&
          sight.writer.lookedSize == size_ && sight.writer.lookedChanged == changed_ &&
          writersChange);
}

std::optional<PermissionsHistory> HistoryTally::foldFor(const HistorySight &sight) const {
  // One hold for both: the fold given is the one that counts the file looked at.
  std::lock_guard lock(mutex_);
  if (!countsHeld(sight))
    return std::nullopt;
  return fold_;
}

std::optional<std::vector<LineOffset>> HistoryTally::lastLines(const std::optional<Origin> &site,
                                                               std::int64_t limit,
                                                               const HistorySight &sight,
                                                               const LogSnapshot &snapshot) {
  if (limit <= 0)
    return std::vector<LineOffset>{};
  std::unique_lock lock(mutex_);
  if (!linesKnown_ || !countsHeld(sight))
    return std::nullopt;
  const LineOffset from = lines_.placedEnd();
  if (from < sight.size) {
    // The lines appended since are placed from their line feeds, read with the tally let go:
    // the writer moves it on meanwhile. They are the first unplaced ones, exactly (all of them
    // when nothing was written since the look).
    const std::uint64_t made = linesMade_;
    const std::size_t unplaced = lines_.unplaced();
    const bool all = size_ == sight.size;
    lock.unlock();
    auto starts = lineStartsIn(snapshot, from); // the snapshot ends where the sight does
    if (!starts)
      return std::nullopt;
    lock.lock();
    if (linesMade_ != made || !linesKnown_)
      return std::nullopt;
    if (starts->size() > unplaced || (all && starts->size() != unplaced)) {
      // Not the lines recorded: where lines start is left to the file until it is read again.
      linesKnown_ = false;
      return std::nullopt;
    }
    if (lines_.placedEnd() == from) {
      try {
        lines_.place(*starts, sight.size);
      } catch (const std::bad_alloc &) {
        // Placed in part: left to the file until it is read whole again.
        linesKnown_ = false;
        return std::nullopt;
      }
    } else if (lines_.placedEnd() < sight.size) {
      return std::nullopt;
    }
  }
  try {
    return lines_.lastBefore(site, static_cast<std::uint64_t>(limit), sight.size);
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
}

void HistoryTally::linesMadeAnew(LineIndex lines, LineOffset placedEnd, bool known) {
  lines_ = std::move(lines);
  lines_.placedUpTo(placedEnd);
  ++linesMade_; // a placing worked out on the lines before is dropped
  linesKnown_ = known;
}

std::uint64_t HistoryTally::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool HistoryTally::adopt(PermissionsHistory folded, LineIndex lines, const HistorySight &sight,
                         std::uint64_t since, const HistorySight &now) {
  std::lock_guard lock(mutex_);
  if (changes_ != since || now.file != sight.file || now.size != sight.size ||
      now.changed != sight.changed || sight.changed == unknownChange ||
      now.writer.looks != sight.writer.looks)
    return false;
  ++changes_;
  fold_ = std::move(folded);
  linesMadeAnew(std::move(lines), sight.size, true);
  valid_ = true;
  file_ = sight.file;
  size_ = sight.size;
  changed_ = sight.changed;
  looks_ = now.writer.looks;
  writerInStep_ = now.writer.file == sight.file && now.writer.sizeKnown &&
                  now.writer.size == sight.size && now.writer.changed == sight.changed;
  return true;
}

} // namespace gateway
