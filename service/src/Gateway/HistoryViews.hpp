#pragma once

// What the views count over the whole history, kept up to date beside the runner so that a view
// whose answer is small does not read the history again: the permissions view's fold (a site's
// uses and its latest admission, the source of the last configuration loaded), and which file,
// up to which size, it counts. Made from the reading at start, moved on by each job's events
// once their lines are written, made again from a compaction's events; relied on only while the
// file at the path is the one it counts, at the size it counts, and its writer found nothing
// there but its own appends. A history replaced, cut or grown behind the gateway is read again
// as it stands, and what that reading gives is kept when nothing was recorded meanwhile.

#include "Gateway/Log.hpp"
#include "Gateway/Permissions.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace gateway {

// A look at the history: the snapshot's file and size, and the writer's mark, taken together
// while nothing is written.
struct HistorySight {
  FileId file;
  std::uint64_t size = 0;
  WriterMark writer;
};

class HistoryTally {
public:
  // The fold of the events read at start, the writer's mark right after.
  HistoryTally(PermissionsHistory folded, const WriterMark &writer);

  // A job's events, once their lines are written; `writer` the writer's mark after that write.
  void recorded(std::span<const Event> events, const WriterMark &writer);

  // The history rewritten by the gateway (compaction): the fold of the new file's events, the
  // file and its size, and the writer's mark (which opens the new file at its next append).
  void rewritten(PermissionsHistory folded, FileId file, std::uint64_t size,
                 const WriterMark &writer);

  // Whether the file looked at holds exactly what the tally counts: every line in it read and
  // checked once already.
  [[nodiscard]] bool counts(const HistorySight &sight) const;

  // The fold, when the file looked at is the one counted; none otherwise.
  [[nodiscard]] std::optional<PermissionsHistory> foldFor(const HistorySight &sight) const;

  // How many changes the tally has taken: a reading from a snapshot is kept (`adopt`) only when
  // none came since the snapshot.
  [[nodiscard]] std::uint64_t changes() const;

  // The fold of a whole reading of the file looked at in `sight`, taken when `changes` is still
  // `since` and the file at the path is still that one at that size (`now`, looked at while
  // nothing is written). True when it was kept.
  bool adopt(PermissionsHistory folded, const HistorySight &sight, std::uint64_t since,
             const HistorySight &now);

private:
  bool inStep(const WriterMark &writer) const;
  bool countsHeld(const HistorySight &sight) const; // the mutex held

  mutable std::mutex mutex_;
  PermissionsHistory fold_;
  bool valid_ = true;
  FileId file_;
  std::uint64_t size_ = 0;
  std::uint64_t looks_ = 0;
  // Whether the writer knew the file as counted at the last step; when not, its next append
  // must come after a look that found just that.
  bool writerInStep_ = true;
  std::uint64_t changes_ = 0;
};

} // namespace gateway
