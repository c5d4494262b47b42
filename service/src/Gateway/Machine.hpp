#pragma once

// The gateway's runner: the generic runner holding the decider's state, with the decider wired
// in. Starting opens the history under its lock and replays it; every change goes through
// `runOnMachine` (decide, record, fold, write the configuration when it is due and record
// that); the history is read and compacted as jobs of their own. The public server and the
// control API both work through this interface.
//
// Aliases: submitToMachine = Machine::submitJob; readHistoryJob = snapshotHistoryJob<State>.

#include "Gateway/Decider.hpp"
#include "Gateway/HistoryViews.hpp"
#include "Gateway/Permissions.hpp"
#include "Gateway/Runner.hpp"

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gateway {

// The runner holding the decider's state, and beside it what the views count over the whole
// history, moved on by every job's events as their lines are written.
class Machine : public Runner<State> {
public:
  Machine(Log log, State initial, std::string configPath, std::shared_ptr<HistoryTally> tally);
  HistoryTally &tally() const { return *tally_; }

private:
  std::shared_ptr<HistoryTally> tally_;
};

using MachineOutcome = CommandOutcome<State>;

// The decider's step with the real clock and the real configuration writer.
Stepper<State, Command> machineStepper();

// Opens the history at `historyPath` (its lock held from now on) and starts the runner on the
// state replayed from it; records nothing. The failure is the history's own sentence, and then
// no lock is held and no worker runs.
[[nodiscard]] std::expected<std::unique_ptr<Machine>, std::string>
startMachine(const std::string &historyPath, const std::string &configPath);

// Waits for the jobs queued before it, then releases the history's lock.
void stopMachine(Machine &machine);

// Applies one command as one job and waits: the events recorded, the configuration's write and
// its outcome included, and the state after them. Throws CannotRecord when the history cannot
// be appended; the runner then keeps the state from before.
MachineOutcome runOnMachine(Machine &machine, Command command);
// The same with a stepper of the caller's (tests stand in for the clock or the writer).
MachineOutcome runOnMachine(Machine &machine, const Stepper<State, Command> &stepper,
                            Command command);

// Applies the commands in turn as one job and waits: each one's outcome, in order. They are
// made known together, so no one sees the state between them.
std::vector<MachineOutcome> runAllOnMachine(Machine &machine, std::vector<Command> commands);

// The same without waiting: `done` gets the outcome, or the exception, on the runner's thread
// (quick work only: post it on).
void postToMachine(Machine &machine, Command command,
                   std::function<void(std::expected<MachineOutcome, std::exception_ptr>)> done);

// Reads the history as a job, behind the ones queued, and decodes it on this thread: the
// events, or "<path>, line N: <problem>". A file that cannot be read is thrown as IoError.
[[nodiscard]] std::expected<std::vector<Event>, std::string> readHistoryOnMachine(Machine &machine);

// The same, each event handed to the sink as its line is decoded, none kept.
[[nodiscard]] std::expected<void, std::string> streamHistoryOnMachine(Machine &machine,
                                                                      const EventSink &sink);

// The history as it stands behind the jobs queued before this one, for a caller that reads it
// itself later (in more than one pass). A file that cannot be opened is thrown as IoError.
LogSnapshot snapshotHistoryOnMachine(Machine &machine);

// The log's choice as the history stands now: the last `limit` events of the origin (every
// event when none is given), oldest first; without a limit, the state's number of log lines,
// read after the history was taken. When every line of the file was read and checked already
// (the tally counts it), the tally says where they start, or (for more of a site's lines than it
// keeps) they are looked for from the end backwards; otherwise one pass
// over every line keeps where the chosen lines start. Then just those are decoded, renders each
// with `render` on the threads that decode (it must be safe to run on several at once) and hands
// its text to `write` in order (`LineTexts::Skipped` where `render` shows no conversation's
// texts). The first bad line's problem text; a file that cannot be read is thrown as IoError.
[[nodiscard]] std::expected<void, std::string> renderLogOnMachine(
    Machine &machine, const std::optional<Origin> &origin, std::optional<std::int64_t> limit,
    const std::function<std::string(Event &&)> &render,
    const std::function<void(std::string &&)> &write, LineTexts texts = LineTexts::Kept);

// What the permissions view takes of the history as it stands behind the jobs queued before,
// and the state then: the tally kept beside the runner when the file at the path is the one it
// counts, else a reading of the file as it stands (whose fold is kept for the next view when
// nothing was recorded meanwhile). The first bad line's problem text; a file that cannot be read
// is thrown as IoError.
struct PermissionsSight {
  Machine::StatePtr state;
  PermissionsHistory history;
};
[[nodiscard]] std::expected<PermissionsSight, std::string>
permissionsHistoryOnMachine(Machine &machine);

// Whether the tally counts the history as it stands behind the jobs queued before: every line of
// the file read and checked already, so that the views need not read it again.
[[nodiscard]] bool historyCountedOnMachine(Machine &machine);

// Compacts the history as one job under the retention of the configuration in force (none
// without one), as of `now`; rebuilds the state and the tally from the compacted events when
// anything changed. The reader's failure text, or the counts before and after (see
// CompactionCounting).
[[nodiscard]] std::expected<CompactionCounts, std::string>
compactOnMachine(Machine &machine, const UtcTime &now,
                 CompactionCounting counting = CompactionCounting::Always);

// What reading the configuration file at `path` gives: no file (also a folder, or a path whose
// kind cannot be found out), its bytes, or why it cannot be read. Anything but a regular file
// (a FIFO, a device) is unreadable without being opened, and so is a file over a few
// megabytes.
ConfigInput readConfigInput(const std::string &path);

// Hands `LoadConfig` and, with the same time, `Probe` of the runner's configuration path to
// the runner as two jobs, each reading the file (or probing it) when it runs, in turn with the
// saves: their events in order. CannotRecord of the first ends it before the probe. A failure
// to probe is thrown as IoError.
std::vector<Event> loadConfigFile(Machine &machine, const std::string &path);
std::vector<Event> loadConfigFile(Machine &machine, const std::string &path, const UtcTime &now);

} // namespace gateway
