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
#include <unistd.h>

namespace gateway {

Stepper<State, Command> machineStepper() {
  Stepper<State, Command> stepper;
  stepper.decide = [](const Command &command, const State &state) {
    return decide(command, state);
  };
  stepper.evolve = [](State state, const Event &event) { return evolve(std::move(state), event); };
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
  return stepper;
}

std::expected<std::unique_ptr<Machine>, std::string> startMachine(const std::string &historyPath,
                                                                  const std::string &configPath) {
  State initial = emptyState();
  auto opened = openLog(historyPath, [&](Event &&event, LineOffset) {
    evolveInPlace(initial, event);
    return true;
  });
  if (!opened)
    return std::unexpected(std::move(opened.error().text));
  return std::make_unique<Machine>(std::move(*opened), std::move(initial), configPath);
}

void stopMachine(Machine &machine) { machine.stop(); }

MachineOutcome runOnMachine(Machine &machine, const Stepper<State, Command> &stepper,
                            Command command) {
  return machine.submitJob<MachineOutcome>(
      applyCommand<State, Command>(stepper, machine.configPath(), std::move(command)));
}

MachineOutcome runOnMachine(Machine &machine, Command command) {
  static const Stepper<State, Command> stepper = machineStepper();
  return runOnMachine(machine, stepper, std::move(command));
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

ConfigInput readConfigInput(const std::string &path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
    return NoFile{};
  // A link to the file is followed: where the person keeps the file is their choice.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0)
    return Unreadable{llm::describeIoFailure(llm::ioFailureFromErrno(errno, "openFile", path))};
  llm::Fd fd(raw, path);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      return Unreadable{llm::describeIoFailure(llm::ioFailureFromErrno(errno, "read", path))};
  }
  return Contents{std::move(bytes)};
}

std::vector<Event> loadConfigFile(Machine &machine, const std::string &path, const UtcTime &now) {
  ConfigInput input = readConfigInput(path);
  std::vector<Event> events =
      runOnMachine(machine, cmd::LoadConfig{now, FromFile{path}, std::move(input)}).events;
  auto writability = configFileWritability(machine.configPath());
  if (!writability)
    throw IoError(writability.error());
  std::vector<Event> probed =
      runOnMachine(machine, cmd::Probe{now, machine.configPath(), std::move(*writability)}).events;
  events.insert(events.end(), probed.begin(), probed.end());
  return events;
}

std::vector<Event> loadConfigFile(Machine &machine, const std::string &path) {
  return loadConfigFile(machine, path, utcFromClock(std::chrono::system_clock::now()));
}

} // namespace gateway
