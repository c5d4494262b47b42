#pragma once

// What the views count over the whole history, kept up to date beside the runner so that a view
// whose answer is small does not read the history again: the permissions view's fold (a site's
// uses and its latest admission, the source of the last configuration loaded), and which file,
// up to which size, it counts. Made from the reading at start, moved on by each job's events
// once their lines are written, made again from a compaction's events; relied on only while the
// file at the path is the one it counts, at the size it counts, last changed by its writer's
// hand, and its writer found nothing there but its own appends. A history replaced, cut or grown
// behind the gateway is read again as it stands, and what that reading gives is kept when nothing
// was recorded meanwhile.

#include "Gateway/Log.hpp"
#include "Gateway/Permissions.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace gateway {

// Where the history's lines start, for a short log read from the end without a look at the
// lines between: for each site, and for every line, the starts of its last `kept` lines and how
// many it has in all. A line appended by the gateway is placed as soon as both its site (from
// its job's events) and its start (noted by the writer) are known, in the file's order; a line
// whose start was not noted waits for a view that finds the line feeds behind the part placed.
class LineIndex {
public:
  static constexpr std::size_t kept = 4096;
  // Lines appended and not yet placed, at most: a view places them; without one they are let
  // go of past this many. Only lines whose starts were not noted wait that long.
  static constexpr std::size_t mostUnplaced = std::size_t{1} << 16;

  LineIndex() = default;
  LineIndex(LineIndex &&) = default;
  LineIndex &operator=(LineIndex &&) = default;
  LineIndex(const LineIndex &) = delete;
  LineIndex &operator=(const LineIndex &) = delete;

  // The next line, read from the file, starts at `at`.
  void placed(const std::optional<Origin> &site, LineOffset at);
  // Every line up to `end` is placed: the file read so far.
  void placedUpTo(LineOffset end) { placedEnd_ = end; }
  // The next line, appended at the file's end.
  void appended(const std::optional<Origin> &site);
  // Where lines appended start, as their writer noted them; each is placed with the site of
  // the appended line it turns out to be. A start that does not follow the part placed is
  // left to a view (the lines before it were not noted), or dropped once a view placed it.
  void noted(AppendedLines lines);

  LineOffset placedEnd() const { return placedEnd_; }
  std::size_t unplaced() const { return unplaced_.size(); }
  // Starts noted that no appended line has claimed: once every job whose lines were written
  // has been told, lines in the file that were never recorded.
  std::size_t unclaimed() const { return noted_.size(); }
  // The first unplaced lines start at `starts`, the last of them ending at `end`.
  void place(std::span<const LineOffset> starts, LineOffset end);

  // The starts of the last `limit` lines of `site` (of every line without one) before `end`,
  // oldest first; none when those are not all kept.
  std::optional<std::vector<LineOffset>> lastBefore(const std::optional<Origin> &site,
                                                    std::uint64_t limit, LineOffset end) const;

private:
  struct Lines {
    std::deque<LineOffset> last;
    std::uint64_t total = 0;
    void add(LineOffset at);
  };
  Lines *linesOf(const std::optional<Origin> &site);
  void add(Lines *site, LineOffset at);
  void placeNoted();

  Lines all_;
  std::map<Origin, Lines> sites_; // nodes stay put: the unplaced lines point at them
  std::deque<Lines *> unplaced_;  // in order; none for a line without a site
  std::deque<LineOffset> noted_;  // in order, the last ending at notedEnd_
  LineOffset notedEnd_ = 0;
  LineOffset placedEnd_ = 0;
};

// A look at the history: the snapshot's file, when it last changed and its size, and the
// writer's mark, taken together while nothing is written.
struct HistorySight {
  FileId file;
  std::uint64_t size = 0;
  WriterMark writer;
  ChangeTime changed = unknownChange;
};

class HistoryTally {
public:
  // The fold of the events read at start and where their lines start, the writer's mark right
  // after.
  HistoryTally(PermissionsHistory folded, LineIndex lines, const WriterMark &writer);

  // A job's events, once their lines are written; `writer` the writer's mark after that write,
  // `appended` the lines it noted since the last job was told.
  void recorded(std::span<const Event> events, const WriterMark &writer,
                AppendedLines appended = {});

  // The history rewritten by the gateway (compaction): the fold of the new file's events and
  // where their lines start, the file, when it changed and its size, and the writer's mark
  // (which opens the new file at its next append).
  void rewritten(PermissionsHistory folded, LineIndex lines, FileSeen file, std::uint64_t size,
                 const WriterMark &writer);

  // Whether the file looked at holds exactly what the tally counts: every line in it read and
  // checked once already.
  [[nodiscard]] bool counts(const HistorySight &sight) const;

  // The fold, when the file looked at is the one counted; none otherwise.
  [[nodiscard]] std::optional<PermissionsHistory> foldFor(const HistorySight &sight) const;

  // Where the last `limit` lines of `site` (of every line without one) start in the file looked
  // at, oldest first, when that is the one counted and the tally keeps them; none otherwise.
  // The lines appended since the last such look are placed first, from their line feeds in
  // `snapshot` (the file looked at), with no hold on the tally meanwhile.
  [[nodiscard]] std::optional<std::vector<LineOffset>> lastLines(const std::optional<Origin> &site,
                                                                 std::int64_t limit,
                                                                 const HistorySight &sight,
                                                                 const LogSnapshot &snapshot);

  // How many changes the tally has taken: a reading from a snapshot is kept (`adopt`) only when
  // none came since the snapshot.
  [[nodiscard]] std::uint64_t changes() const;

  // The fold of a whole reading of the file looked at in `sight`, taken when `changes` is still
  // `since` and the file at the path is still that one at that size (`now`, looked at while
  // nothing is written). True when it was kept.
  bool adopt(PermissionsHistory folded, LineIndex lines, const HistorySight &sight,
             std::uint64_t since, const HistorySight &now);

private:
  bool inStep(const WriterMark &writer) const;
  bool countsHeld(const HistorySight &sight) const; // the mutex held
  // The lines made anew, every one up to `placedEnd` placed (the mutex held).
  void linesMadeAnew(LineIndex lines, LineOffset placedEnd, bool known);

  mutable std::mutex mutex_;
  PermissionsHistory fold_;
  LineIndex lines_;
  // Moved on whenever the lines are made anew: a placing worked out on the ones before is
  // dropped.
  std::uint64_t linesMade_ = 0;
  bool linesKnown_ = true; // false once they were found not to match the file
  bool valid_ = true;
  FileId file_;
  std::uint64_t size_ = 0;
  ChangeTime changed_ = unknownChange;
  std::uint64_t looks_ = 0;
  // Whether the writer knew the file as counted at the last step; when not, its next append
  // must come after a look that found just that.
  bool writerInStep_ = true;
  std::uint64_t changes_ = 0;
};

} // namespace gateway
