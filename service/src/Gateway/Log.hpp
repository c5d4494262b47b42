#pragma once

// The history file "events.jsonl": held under an exclusive lock on "events.jsonl.lock" while a
// gateway runs, read strictly with an unfinished last line cut off, appended to through the
// descriptor held with the lock (the lines of many steps staged, then written in one append),
// and rewritten whole. The lines themselves are Gateway.Event.Line's.

#include "Gateway/Event.hpp"
#include "Gateway/Event/Line.hpp"
#include "Posix/Fd.hpp"
#include "Support/IoFailure.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// The held lock: a close-on-exec descriptor of the lock file, flock'ed, and beside it the
// history held open for appending, the end of its last complete line and the lines staged for
// the next write. Released by the first `closeLog`, or when the last `Log` sharing it is gone.
struct LogLock;

// The open history, made only by `openLog`.
struct Log {
  std::string logPath; // as given to openLog; messages quote it
  std::shared_ptr<LogLock> logLock;
};

// The lock file's path: the history's path with ".lock" appended.
std::string lockPath(std::string_view historyPath);

// "<path> is in use; is another gateway running?"
std::string inUseMessage(std::string_view historyPath);

// Why the history could not be opened or read. `InUse` and `BadLine` carry the sentences
// that the gateway reports as they are; `Io` the one-line sentence of a failure of the file
// system.
struct LogFailure {
  enum class Kind { InUse, BadLine, Io };
  Kind kind = Kind::Io;
  std::string text;
  std::optional<llm::IoFailure> io = std::nullopt; // the failure behind an `Io`
  bool operator==(const LogFailure &) const = default;
};

// ---- Reading line by line ----------------------------------------------------------------

// Where a line starts in the history file.
using LineOffset = std::uint64_t;

// Takes each event in turn with the offset of its line; false ends the reading there.
using EventSink = std::function<bool(Event &&event, LineOffset at)>;

// The sink that keeps every event, in order, in `events`.
EventSink keepingEvents(std::vector<Event> &events);

// The history's complete lines as they stood when it was taken: an open descriptor, so that a
// rename over the path or a later append changes nothing that is read through it, and the
// size of those lines.
struct LogSnapshot {
  std::string path;
  std::shared_ptr<const llm::Fd> fd;
  std::uint64_t size = 0;
};

// Opens the file at `path` for reading and measures its complete lines.
[[nodiscard]] std::expected<LogSnapshot, LogFailure> snapshotLog(const std::string &path);

// Decodes the snapshot's non-empty lines from `from` on, in order, into the sink; the file is
// read in blocks, one block ahead of the decoding, a block's lines decoded on a few threads,
// and no more than one block's events are held. The first line that cannot be read ends it
// with `readLog`'s message (lines numbered from `from`); what the sink took until then is to be
// dropped by a caller that needs the whole history. With `LineTexts::Skipped`, the events come
// without the texts the fold passes over (see LineTexts), every line checked all the same.
[[nodiscard]] std::expected<void, LogFailure> streamLog(const LogSnapshot &snapshot,
                                                        const EventSink &sink, LineOffset from = 0,
                                                        LineTexts texts = LineTexts::Kept);

// The events of the lines that start at the given offsets (ascending, each the start of a
// line), in order; the lines between them are passed over undecoded.
[[nodiscard]] std::expected<void, LogFailure> streamLogAt(const LogSnapshot &snapshot,
                                                          std::span<const LineOffset> offsets,
                                                          const EventSink &sink);

// The same, with `render` run on the threads that decode (it must be safe to run on several at
// once): each event's text, handed to `write` in the lines' order. `texts` as `streamLog`'s.
[[nodiscard]] std::expected<void, LogFailure>
renderLogAt(const LogSnapshot &snapshot, std::span<const LineOffset> offsets,
            const std::function<std::string(Event &&)> &render,
            const std::function<void(std::string &&)> &write, LineTexts texts = LineTexts::Kept);

// The offsets of the last `limit` lines whose events pass `keep`, oldest first, after one
// pass over every line (a bad line anywhere is the failure). At most `limit` offsets are held.
// `keep` runs on the threads that decode: it must be safe to run on several at once. It sees
// the events without the texts the fold passes over (`LineTexts::Skipped`).
[[nodiscard]] std::expected<std::vector<LineOffset>, LogFailure>
lastMatchingLines(const LogSnapshot &snapshot, std::int64_t limit,
                  const std::function<bool(const Event &)> &keep);

// The last `limit` non-empty lines whose events are of `site` (every line without one), oldest
// first, found by reading the snapshot backwards from its end: only the lines from the end to
// the earliest one chosen are looked at, and with a site each one's site is found from its
// top-level keys, the line decoded only where they leave that unsure. For a part of the file
// already read and checked: a line that does not read is the failure all the same, but without
// its number, so a caller that needs the sentence reads the file forwards.
[[nodiscard]] std::expected<std::vector<LineOffset>, LogFailure>
lastLinesFromEnd(const LogSnapshot &snapshot, std::int64_t limit,
                 const std::optional<Origin> &site);

// Where the complete lines from `from` (a line's start) to the snapshot's end start, in order:
// the lines appended behind a part of the file already read, found by their line feeds alone.
[[nodiscard]] std::expected<std::vector<LineOffset>, LogFailure>
lineStartsIn(const LogSnapshot &snapshot, LineOffset from);

// Which file: its device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId &) const = default;
};

// When a file last changed (its status change time, in nanoseconds); `unknownChange` when that
// could not be made out, which matches no file.
using ChangeTime = std::int64_t;
inline constexpr ChangeTime unknownChange = -1;

// The file the snapshot reads, and when it last changed.
struct FileSeen {
  FileId file;
  ChangeTime changed = unknownChange;
};

// A failure of the file system is the failure's sentence.
[[nodiscard]] std::expected<FileSeen, llm::IoFailure> snapshotFile(const LogSnapshot &snapshot);

// The file at the path and its size; one that cannot be looked at matches no file.
struct FileAtPath {
  FileSeen seen;
  std::uint64_t size = 0;
};
[[nodiscard]] FileAtPath fileAtPath(const std::string &path);

// The history as its writer knows it: the file it appends to, the end of its last complete
// line there (`size` unknown when `sizeKnown` is false) and when the file changed by the
// writer's own hand last; how many times it looked at the file afresh (it found the file
// replaced, removed, cut, grown or changed in place by another's hand, or an append of its own
// failed part way) and what it found the last time. Between two looks the file changed by the
// writer's own appends alone.
struct WriterMark {
  FileId file;
  std::uint64_t size = 0;
  bool sizeKnown = true;
  ChangeTime changed = unknownChange;
  std::uint64_t looks = 0;
  FileId lookedFile;
  std::uint64_t lookedSize = 0;
  ChangeTime lookedChanged = unknownChange;
};

[[nodiscard]] WriterMark writerMark(const Log &log);

// Where the lines the writer appended start, noted as it writes them once `noteAppendedLines`
// was called, for an index of the history kept beside it: each start in order, and the end of
// the last of them. `complete` is false when lines appended before these were not noted (too
// many waited to be taken, or the writer looked at the file afresh).
struct AppendedLines {
  std::vector<LineOffset> starts;
  LineOffset end = 0;
  bool complete = true;
};

void noteAppendedLines(const Log &log);
// The lines noted since the last call, let go of here.
[[nodiscard]] AppendedLines takeAppendedLines(const Log &log);

struct OpenedLog {
  Log log;
  std::vector<Event> events;
};

// Makes the folder (0700, with its missing parents), the history and the lock file (0600)
// when missing; takes the lock without waiting (another holder, in this process or another,
// gives the in-use message); reads every complete line. A bad line releases the lock and
// leaves the file as it was; otherwise an unfinished last line is cut off the file.
// Each event goes to the sink as its line is read (without the texts the fold passes over,
// when `texts` says so).
[[nodiscard]] std::expected<Log, LogFailure> openLog(const std::string &path, const EventSink &sink,
                                                     LineTexts texts = LineTexts::Kept);
// The same, every event kept.
[[nodiscard]] std::expected<OpenedLog, LogFailure> openLog(const std::string &path);

// The events of the complete lines at `path`, without the lock and changing nothing.
[[nodiscard]] std::expected<void, LogFailure>
readLogFile(const std::string &path, const EventSink &sink, LineTexts texts = LineTexts::Kept);
[[nodiscard]] std::expected<std::vector<Event>, LogFailure> readLogFile(const std::string &path);

// Releases the lock; a second call does nothing. Any thread may call it.
[[nodiscard]] std::expected<void, llm::IoFailure> closeLog(const Log &log);

// Adds one line per event at the end, in one batch: `stageEvents` then `flushLog`.
[[nodiscard]] std::expected<void, llm::IoFailure> appendEvents(const Log &log,
                                                               const std::vector<Event> &events);

// Adds the events' lines behind those already staged; nothing is written yet.
void stageEvents(const Log &log, const std::vector<Event> &events);
// The same with the lines already encoded (`encodeLines`), each ended by a line feed; large
// lines are taken over whole, not copied. Either stages all its lines or, when it throws (out of
// memory), none.
void stageLines(const Log &log, std::string &&lines);
// Where the lines of the first `size` bytes of some lines start, from 0.
struct LineStarts {
  std::vector<LineOffset> starts;
  std::size_t size = 0;
};
// Where the lines of `lines` start, when they are whole lines: found ahead by the thread that
// made them, so that the writer, who notes where appended lines start, need not look for them
// under its lock. Empty when they are not whole lines or too many to note.
[[nodiscard]] LineStarts lineStartsOf(std::string_view lines);
// The same, with where its first lines start (`lineStartsOf` of what it begins with; empty when
// not known).
void stageLines(const Log &log, std::string &&lines, LineStarts &&starts);
// The same with lines that borrow large texts of their events (`encodeLinesBorrowing`), which
// stay where they are until the lines are written or taken back (`unstage`); the starts are
// those of its bytes when it borrows none.
void stageLines(const Log &log, EncodedLines &&lines, LineStarts &&starts);

// Makes room ready at the history's end for an append of about `bytes` (a large line to come):
// its blocks allocated past the end, the file's size kept, so that the append itself takes
// little longer than copying the bytes and holds up the appends behind it no longer. Readers
// meet only whole lines meanwhile, and blocks left over when the line comes shorter, or never,
// hold nothing of the file. Nothing happens when room is being made already, or the file
// system cannot allocate it; appends go on between its slices. A change by another's hand
// between two slices is seen as one by the next append. Takes a while: called by the thread
// that will stage the lines, before it does.
void prepareAppend(const Log &log, std::size_t bytes);

// Runs before each slice of room that `prepareAppend` makes, the writer's lock not held: tests
// change the file at that moment. None by default.
void setRoomHook(const Log &log, std::function<void()> hook);

// Runs before each append, after the look at the file, the writer's lock held: tests change the
// file at that moment. None by default.
void setAppendHook(const Log &log, std::function<void()> hook);

// The bytes staged so far, and the staged lines cut back to that many: what a step that failed
// after it staged its lines takes back.
std::size_t stagedSize(const Log &log);
void unstage(const Log &log, std::size_t size);

// Runs before each staging, which throws what it throws: tests stand it in for a staging that
// runs out of memory. None by default.
void setStagingHook(const Log &log, std::function<void()> hook);

// Writes every staged line in one append to the descriptor held since `openLog`, opened for
// appending: the lines go at the file's real end, whatever was done to the file behind the
// gateway (cut, emptied, grown or replaced). The file's size is looked at before each append,
// and its end read again only when it is not the file at the path or not the size last known
// (then an unfinished tail, never a complete line, is cut off first). A write that fails part
// way is undone (the file cut back to its size before the append, or else its unfinished tail
// cut before the next append), so a failure never leaves a broken line among good ones; the
// staged lines are dropped either way, also when it throws (out of memory, before anything is
// written). With nothing staged nothing is opened.
[[nodiscard]] std::expected<void, llm::IoFailure> flushLog(const Log &log);

// What each flush that had lines to write gave since the last call, in order: for the runner,
// which answers the jobs whose lines a flush wrote, or failed to write, by it.
std::vector<std::optional<llm::IoFailure>> takeFlushOutcomes(const Log &log);

// Replaces the whole history with the events: written to the path with ".new" appended,
// flushed to disk, renamed over the history, the folder flushed; staged lines are written
// first. A failure leaves the history as it was. The lock file is not touched, so the lock
// stays held.
[[nodiscard]] std::expected<void, llm::IoFailure> rewriteLog(const Log &log,
                                                             const std::vector<Event> &events);

// Writes the lines of the events that `produce` hands to its `emit`, in the same staged way,
// buffered so that no more than a block is held. `produce` answers whether the new file is to
// replace the history at all (false, or its failure, leaves the history as it was and removes
// the staged file). `emit` answers where the event's line starts in the new file.
using EmitEvent = std::function<LineOffset(const Event &)>;
[[nodiscard]] std::expected<bool, LogFailure> rewriteLogStreamed(
    const Log &log,
    const std::function<std::expected<bool, LogFailure>(const EmitEvent &)> &produce);

} // namespace gateway
