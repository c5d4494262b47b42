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
  stepper.writeConfig = [](const std::string &path, std::string_view bytes) {
    return writeConfigFile(path, bytes);
  };
  stepper.readConfig = [](const std::string &path) { return readConfigInput(path); };
  stepper.load = [](UtcTime at, std::string path, ConfigInput input) -> Command {
    return cmd::LoadConfig{at, FromFile{std::move(path)}, std::move(input)};
  };
  return stepper;
}

std::expected<std::unique_ptr<Machine>, std::string> startMachine(const std::string &historyPath,
                                                                  const std::string &configPath) {
  State initial = emptyState();
  auto opened = openLog(
      historyPath,
      [&](Event &&event, LineOffset) {
        evolveInPlace(initial, event);
        return true;
      },
      LineTexts::Skipped);
  if (!opened)
    return std::unexpected(std::move(opened.error().text));
  return std::make_unique<Machine>(std::move(*opened), std::move(initial), configPath);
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

std::expected<void, std::string>
renderLogOnMachine(Machine &machine, const std::optional<Origin> &origin,
                   std::optional<std::int64_t> limit,
                   const std::function<std::string(Event &&)> &render,
                   const std::function<void(std::string &&)> &write) {
  const LogSnapshot snapshot = snapshotHistoryOnMachine(machine);
  // The state only after the history: a configuration loaded by a job queued before this
  // reading counts.
  const std::int64_t most = limit ? *limit : stateLimits(*machine.readState()).logLines;
  auto chosen = lastMatchingLines(
      snapshot, most, [&](const Event &event) { return !origin || eventOrigin(event) == origin; });
  if (!chosen)
    return std::unexpected(historyProblem(std::move(chosen.error())));
  if (auto read = renderLogAt(snapshot, *chosen, render, write); !read)
    return std::unexpected(historyProblem(std::move(read.error())));
  return {};
}

std::expected<CompactionCounts, std::string> compactOnMachine(Machine &machine,
                                                              const UtcTime &now) {
  return compactOnRunner<State>(
      machine,
      [now](const State &state) {
        auto compactor = std::make_shared<Compactor>(
            now, state.stConfig ? state.stConfig->cfgRetention : Retention{});
        return CompactionPass{[compactor](const Event &e) { compactor->survey(e); },
                              [compactor](const Event &e) { return compactor->rewrite(e); },
                              [compactor] { return compactor->mayChange(); }};
      },
      emptyState(), [](State &state, const Event &event) { evolveInPlace(state, event); });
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
