#include "Gateway/Machine.hpp"

#include "Gateway/Compaction.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/ConfigFile.hpp"
#include "Posix/Fd.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {

Stepper<State, Command> machineStepper() {
  Stepper<State, Command> stepper;
  stepper.decide = [](const Command &command, const State &state) {
    return decide(command, state);
  };
  stepper.evolve = [](State state, const Event &event) { return evolve(std::move(state), event); };
  stepper.leavesState = [](const Event &event) { return foldLeavesState(event); };
  stepper.configBytesToWrite = [](const State &state) -> std::optional<std::string> {
    if (ConfigPtr config = configToWrite(state))
      return encodeConfigPretty(*config);
    return std::nullopt;
  };
  stepper.wrote = [](UtcTime at, std::string path, std::optional<std::string> failure) -> Command {
    std::expected<void, std::string> result;
    if (failure)
      result = std::unexpected(std::move(*failure));
    return cmd::Wrote{at, std::move(path), std::move(result)};
  };
  stepper.clock = [] { return utcFromClock(std::chrono::system_clock::now()); };
  stepper.writeConfig = [](const std::string &path, std::string_view bytes,
                           const std::function<bool()> &ready) {
    return writeConfigFile(path, bytes, ready);
  };
  stepper.readConfig = [](const std::string &path) { return readConfigInput(path); };
  stepper.load = [](UtcTime at, std::string path, ConfigInput input) -> Command {
    return cmd::LoadConfig{at, FromFile{std::move(path)}, std::move(input)};
  };
  return stepper;
}

Machine::Machine(Log log, State initial, std::string configPath,
                 std::shared_ptr<HistoryTally> tally)
    : Runner<State>(std::move(log), std::move(initial), std::move(configPath)),
      tally_(std::move(tally)) {
  observeRecorded([tally = tally_](const Log &log, const std::vector<Event> &events) {
    tally->recorded(events, writerMark(log), takeAppendedLines(log));
  });
}

std::expected<std::unique_ptr<Machine>, std::string> startMachine(const std::string &historyPath,
                                                                  const std::string &configPath) {
  State initial = emptyState();
  PermissionsHistory folded;
  LineIndex lines;
  auto opened = openLog(
      historyPath,
      [&](Event &&event, LineOffset at) {
        evolveInPlace(initial, event);
        foldPermissionsHistory(folded, std::span<const Event>(&event, 1));
        lines.placed(eventOrigin(event), at);
        return true;
      },
      LineTexts::Skipped);
  if (!opened)
    return std::unexpected(std::move(opened.error().text));
  // The writer notes where the lines it appends start, so the tally places them as they come.
  noteAppendedLines(*opened);
  auto tally =
      std::make_shared<HistoryTally>(std::move(folded), std::move(lines), writerMark(*opened));
  return std::make_unique<Machine>(std::move(*opened), std::move(initial), configPath,
                                   std::move(tally));
}

void stopMachine(Machine &machine) { machine.stop(); }

namespace {

const Stepper<State, Command> &realStepper() {
  static const Stepper<State, Command> stepper = machineStepper();
  return stepper;
}

} // namespace

MachineOutcome runOnMachine(Machine &machine, const Stepper<State, Command> &stepper,
                            Command command) {
  return machine.submitJob<MachineOutcome>(
      applyCommand<State, Command>(stepper, machine.configPath(), std::move(command),
                                   &machine.configWatch()),
      Batching::Batched);
}

MachineOutcome runOnMachine(Machine &machine, Command command) {
  return runOnMachine(machine, realStepper(), std::move(command));
}

std::vector<MachineOutcome> runAllOnMachine(Machine &machine, std::vector<Command> commands) {
  return machine.submitJob<std::vector<MachineOutcome>>(
      applyCommands<State, Command>(realStepper(), machine.configPath(), std::move(commands),
                                    &machine.configWatch()),
      Batching::Batched);
}

void postToMachine(Machine &machine, Command command,
                   std::function<void(std::expected<MachineOutcome, std::exception_ptr>)> done) {
  machine.postJob<MachineOutcome>(applyCommand<State, Command>(realStepper(), machine.configPath(),
                                                               std::move(command),
                                                               &machine.configWatch()),
                                  std::move(done), Batching::Batched);
}

std::expected<std::vector<Event>, std::string> readHistoryOnMachine(Machine &machine) {
  return readHistoryOnRunner(machine);
}

std::expected<void, std::string> streamHistoryOnMachine(Machine &machine, const EventSink &sink) {
  return streamHistoryOnRunner(machine, sink);
}

LogSnapshot snapshotHistoryOnMachine(Machine &machine) {
  return machine.submitJob<LogSnapshot>(snapshotHistoryJob<State>());
}

namespace {

// The history behind the jobs queued before, and the state then, as one job that writes
// nothing: the snapshot, how it stands beside the tally, and the tally's fold when it counts
// the file.
struct Look {
  LogSnapshot snapshot;
  HistorySight sight;
  Machine::StatePtr state;
  bool counted = false;
  std::optional<PermissionsHistory> fold;
  std::uint64_t changes = 0;
};

HistorySight sightOf(const Log &log, const LogSnapshot &snapshot) {
  auto file = snapshotFile(snapshot);
  if (!file)
    throw IoError(std::move(file.error()));
  return HistorySight{file->file, snapshot.size, writerMark(log), file->changed};
}

Look lookOnMachine(Machine &machine, bool withFold) {
  HistoryTally &tally = machine.tally();
  return machine.submitJob<Look>(
      [&tally, withFold](const Log &log, const Machine::StatePtr &state) {
        Look look;
        look.snapshot = snapshotOrThrow(log);
        look.sight = sightOf(log, look.snapshot);
        look.state = state;
        look.changes = tally.changes();
        if (withFold) {
          look.fold = tally.foldFor(look.sight);
          look.counted = look.fold.has_value();
        } else {
          look.counted = tally.counts(look.sight);
        }
        return Machine::Done<Look>{std::move(look), state, {}};
      });
}

} // namespace

bool historyCountedOnMachine(Machine &machine) { return lookOnMachine(machine, false).counted; }

std::expected<PermissionsSight, std::string> permissionsHistoryOnMachine(Machine &machine) {
  Look look = lookOnMachine(machine, true);
  if (look.fold)
    return PermissionsSight{std::move(look.state), std::move(*look.fold)};
  PermissionsHistory folded;
  LineIndex lines;
  // The fold looks at no text.
  auto read = streamLog(
      look.snapshot,
      [&](Event &&event, LineOffset at) {
        foldPermissionsHistory(folded, std::span<const Event>(&event, 1));
        lines.placed(eventOrigin(event), at);
        return true;
      },
      0, LineTexts::Skipped);
  if (!read)
    return std::unexpected(historyProblem(std::move(read.error())));
  // Kept for the next view when nothing was recorded meanwhile and the file is still the one
  // read; a file that cannot be looked at now is left to the next view.
  HistoryTally &tally = machine.tally();
  (void)machine.submitJob<bool>([&](const Log &log, const Machine::StatePtr &state) {
    bool kept = false;
    try {
      const LogSnapshot now = snapshotOrThrow(log);
      kept = tally.adopt(folded, std::move(lines), look.sight, look.changes, sightOf(log, now));
    } catch (const IoError &) {
    }
    return Machine::Done<bool>{kept, state, {}};
  });
  return PermissionsSight{std::move(look.state), std::move(folded)};
}

std::expected<void, std::string>
renderLogOnMachine(Machine &machine, const std::optional<Origin> &origin,
                   std::optional<std::int64_t> limit,
                   const std::function<std::string(Event &&)> &render,
                   const std::function<void(std::string &&)> &write, LineTexts texts) {
  const Look look = lookOnMachine(machine, false);
  const LogSnapshot &snapshot = look.snapshot;
  // The state only after the history: a configuration loaded by a job queued before this
  // reading counts.
  const std::int64_t most = limit ? *limit : stateLimits(*look.state).logLines;
  std::expected<std::vector<LineOffset>, LogFailure> chosen;
  if (look.counted) {
    // Where the tally keeps them, the lines are known without a look at the file; else they
    // are looked for from its end.
    if (auto kept = machine.tally().lastLines(origin, most, look.sight, snapshot))
      chosen = std::move(*kept);
    else
      chosen = lastLinesFromEnd(snapshot, most, origin);
  }
  // Read forwards where a line may not read: its failure carries its number.
  if (!look.counted || !chosen)
    chosen = lastMatchingLines(snapshot, most, [&](const Event &event) {
      return !origin || eventOrigin(event) == origin;
    });
  if (!chosen)
    return std::unexpected(historyProblem(std::move(chosen.error())));
  if (auto read = renderLogAt(snapshot, *chosen, render, write, texts); !read)
    return std::unexpected(historyProblem(std::move(read.error())));
  return {};
}

std::expected<CompactionCounts, std::string> compactOnMachine(Machine &machine, const UtcTime &now,
                                                              CompactionCounting counting) {
  // The tally is made again from the events written, in the job that writes them.
  struct Rebuilt {
    PermissionsHistory folded;
    LineIndex lines;
  };
  auto rebuilt = std::make_shared<Rebuilt>();
  HistoryTally *tally = &machine.tally();
  return compactOnRunner<State>(
      machine,
      [now](const State &state) {
        auto compactor = std::make_shared<Compactor>(
            now, state.stConfig ? state.stConfig->cfgRetention : Retention{});
        return CompactionPass{[compactor](const Event &e) { compactor->survey(e); },
                              [compactor](const Event &e) { return compactor->rewrite(e); },
                              [compactor] { return compactor->mayChange(); },
                              [compactor] { return compactor->mayChangeAny(); }};
      },
      emptyState(),
      [rebuilt](State &state, const Event &event, LineOffset at) {
        evolveInPlace(state, event);
        foldPermissionsHistory(rebuilt->folded, std::span<const Event>(&event, 1));
        rebuilt->lines.placed(eventOrigin(event), at);
      },
      [rebuilt, tally](const Log &log) {
        // The file just put at the path; one that cannot be looked at matches no file, and the
        // next view reads the history as it stands.
        const FileAtPath file = fileAtPath(log.logPath);
        tally->rewritten(std::move(rebuilt->folded), std::move(rebuilt->lines), file.seen,
                         file.size, writerMark(log));
      },
      counting);
}

namespace {

// Far beyond any configuration a person writes; a file larger than this is refused, not read.
constexpr std::size_t configReadCap = 4 * 1024 * 1024;

Unreadable unreadable(const std::string &path, std::string operation, llm::IoKind kind,
                      std::string detail) {
  return Unreadable{llm::describeIoFailure(
      llm::IoFailure{path, std::nullopt, std::move(operation), kind, std::move(detail)})};
}

Unreadable unreadableFromErrno(const std::string &path, const char *operation) {
  return Unreadable{llm::describeIoFailure(llm::ioFailureFromErrno(errno, operation, path))};
}

Unreadable notRegular(const std::string &path) {
  return unreadable(path, "openFile", llm::IoKind::InappropriateType, "not a regular file");
}

Unreadable tooLarge(const std::string &path) {
  return unreadable(path, "read", llm::IoKind::ResourceExhausted,
                    "larger than " + std::to_string(configReadCap) + " bytes");
}

} // namespace

ConfigInput readConfigInput(const std::string &path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
    return NoFile{};
  // A FIFO or a device is never opened: reading one could wait forever or never end.
  if (!std::filesystem::is_regular_file(status))
    return notRegular(path);
  // A link to the file is followed: where the person keeps the file is their choice. Opened
  // without waiting, and checked again, in case something else was put there meanwhile.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0)
    return unreadableFromErrno(path, "openFile");
  llm::Fd fd(raw, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return unreadableFromErrno(path, "hFileSize");
  if (!S_ISREG(st.st_mode))
    return notRegular(path);
  if (static_cast<std::uintmax_t>(st.st_size) > configReadCap)
    return tooLarge(path);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (bytes.size() + static_cast<std::size_t>(n) > configReadCap)
        return tooLarge(path); // it grew while being read
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return unreadableFromErrno(path, "read");
    }
  }
  return Contents{std::move(bytes)};
}

namespace {

// The load as a job: the file is read when the job runs, so that no save made meanwhile is
// undone by bytes read before it, and what was read is what the next save compares with.
Machine::Work<MachineOutcome> loadJob(ConfigWatch *watch, std::string path, std::string configPath,
                                      UtcTime now) {
  return [=](const Log &log, const Machine::StatePtr &s0) {
    ConfigInput input = readConfigInput(path);
    const bool own = path == configPath;
    if (own)
      watch->known.reset(); // nothing to rely on until the load is decided
    MachineOutcome outcome =
        applyOnWorker(realStepper(), configPath, watch,
                      Command{cmd::LoadConfig{now, FromFile{path}, input}}, log, *s0);
    if (own && !hasRejection(outcome.events))
      watch->remember(input);
    return commandDone(std::move(outcome));
  };
}

Machine::Work<MachineOutcome> probeJob(ConfigWatch *watch, std::string configPath, UtcTime now) {
  return [=](const Log &log, const Machine::StatePtr &s0) {
    auto writability = configFileWritability(configPath);
    if (!writability)
      throw IoError(writability.error());
    return commandDone(applyOnWorker(realStepper(), configPath, watch,
                                     Command{cmd::Probe{now, configPath, *writability}}, log, *s0));
  };
}

} // namespace

std::vector<Event> loadConfigFile(Machine &machine, const std::string &path, const UtcTime &now) {
  ConfigWatch *watch = &machine.configWatch();
  std::vector<Event> events =
      machine
          .submitJob<MachineOutcome>(loadJob(watch, path, machine.configPath(), now),
                                     Batching::Batched)
          .events;
  std::vector<Event> probed =
      machine
          .submitJob<MachineOutcome>(probeJob(watch, machine.configPath(), now), Batching::Batched)
          .events;
  events.insert(events.end(), probed.begin(), probed.end());
  return events;
}

std::vector<Event> loadConfigFile(Machine &machine, const std::string &path) {
  return loadConfigFile(machine, path, utcFromClock(std::chrono::system_clock::now()));
}

} // namespace gateway
