#include "Gateway/Cli/Command.hpp"

#include "Gateway/Cli/Console.hpp"
#include "Gateway/Cli/Interrupt.hpp"
#include "Gateway/ControlApp.hpp"
#include "Gateway/ControlServices.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Person.hpp"
#include "Support/Overloaded.hpp"

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway::cli {

namespace {

using client::Query;

// Every text a person reads comes through here: a page-chosen value can neither move the
// cursor nor forge a line.
std::string shown(std::string_view text) { return person::shownToPerson(text); }

CommandResult shownFailure(std::string text) { return std::unexpected(shown(text)); }

// The result of a reading of one answer: a transport failure passes unchanged, and an answer
// that there is no room to read is told so.
template <class F>
std::invoke_result_t<F, std::int64_t, std::string_view> readAnswer(const ControlAnswer &answer,
                                                                   F &&reading) {
  if (!answer)
    return std::unexpected(answer.error());
  try {
    return reading(answer->status, answer->body);
  } catch (const std::bad_alloc &) {
    return std::unexpected(std::string(answerOutOfMemoryText));
  }
}

std::expected<std::vector<DiscoveryEntry>, std::string> fetchDiscovery(const Target &target) {
  return readAnswer(callControl(target, Route::RouteDiscover, {}, {}), client::discoveryOutcome);
}

bool isAsked(const Confirm &confirm) { return std::holds_alternative<Ask>(confirm); }
bool askPerson(const Confirm &confirm, const std::string &question) {
  return std::get<Ask>(confirm).ask(shown(question));
}

CommandResult runAllow(const Target &target, const CmdAllow &allow) {
  auto plan =
      readAnswer(callControl(target, Route::RoutePlan,
                             client::planQuery(allow.backend, allow.powers, allow.scope), {}),
                 client::planOutcome);
  if (!plan)
    return std::unexpected(plan.error());
  if (plan->planViewNeeds && isAsked(allow.confirm) &&
      !askPerson(allow.confirm, client::acceptQuestion(allow.site, plan->planViewLines)))
    return std::string(client::nothingGranted);
  auto origin = parseOrigin(allow.site);
  if (!origin)
    return std::unexpected(origin.error());
  return sendChange(target, Route::RouteAllow,
                    client::allowRequestBody(*origin, allow.backend, allow.lasting, *plan));
}

CommandResult runSiteChange(const Target &target, Route route, const std::string &site,
                            Lasting lasting) {
  auto origin = parseOrigin(site);
  if (!origin)
    return std::unexpected(origin.error());
  return sendChange(target, route, client::siteRequestBody(*origin, lasting));
}

CommandResult runCheck(const Target &target, const CmdCheck &check) {
  auto bytes = readCheckFile(check.file);
  if (!bytes)
    return std::unexpected(bytes.error());
  return readAnswer(callControl(target, Route::RouteCheck, {}, std::move(*bytes)),
                    client::checkOutcome);
}

CommandResult runDiscover(const Target &target) {
  auto entries = fetchDiscovery(target);
  if (!entries)
    return std::unexpected(entries.error());
  return shownDiscoveryListing(*entries);
}

CommandResult runAddBackends(const Target &target, const CmdAddBackends &add) {
  auto entries = fetchDiscovery(target);
  if (!entries)
    return std::unexpected(entries.error());
  auto chosen = chooseBackends(add.names, *entries);
  if (!chosen)
    return std::unexpected(shownSentence(chosen.error()));
  if (chosen->empty())
    return std::string(nothingToAdd) + shownDiscoveryListing(*entries);
  if (isAsked(add.confirm) && !std::get<Ask>(add.confirm).ask(shownAddQuestion(*chosen)))
    return std::string(nothingAdded);
  std::vector<BackendSpec> specs;
  specs.reserve(chosen->size());
  for (const auto &one : *chosen)
    specs.push_back(one.chosenBackend);
  auto added = sendChange(target, Route::RouteAddBackends, client::addBackendsBody(specs));
  if (!added)
    return std::unexpected(client::handAddFailure(added.error(), specs));
  return added;
}

CommandResult dispatch(const Target &target, const Cmd &cmd) {
  return std::visit(
      llm::overloaded{
          [&](const CmdStatus &) {
            // Where no gateway runs, the answer is of the files only: status says so, and fails.
            return readAnswer(callControl(target, Route::RouteStatus, {}, {}),
                              std::holds_alternative<Local>(target) ? client::noGatewayStatusOutcome
                                                                    : client::statusOutcome);
          },
          [&](const CmdPermissions &) {
            return readAnswer(callControl(target, Route::RoutePermissions, {}, {}),
                              client::permissionsOutcome);
          },
          [&](const CmdLog &log) {
            // The sentences tell nothing of the conversations' texts: they are not asked for.
            const bool withoutText = log.form != LogForm::Lines;
            const bool asLines = log.form != LogForm::InWords;
            return readAnswer(callControl(target, Route::RouteLog,
                                          client::logQuery(log.limit, log.site, withoutText), {}),
                              [asLines](std::int64_t status, std::string_view body) {
                                return client::logOutcome(status, body, asLines);
                              });
          },
          [&](const CmdAllow &allow) { return runAllow(target, allow); },
          [&](const CmdRevoke &revoke) {
            return runSiteChange(target, Route::RouteRevoke, revoke.site, revoke.lasting);
          },
          [&](const CmdBlock &block) {
            return runSiteChange(target, Route::RouteBlock, block.site, block.lasting);
          },
          [&](const CmdDump &) {
            return readAnswer(callControl(target, Route::RouteDump, {}, {}), client::dumpOutcome);
          },
          [&](const CmdReload &) { return sendChange(target, Route::RouteReload, {}); },
          [&](const CmdCompact &) {
            return readAnswer(callControl(target, Route::RouteCompact, {}, {}),
                              client::compactOutcome);
          },
          [&](const CmdCheck &check) { return runCheck(target, check); },
          [&](const CmdAnswer &answer) {
            return sendChange(target, Route::RouteAnswer,
                              client::answerRequestBody(answer.ref, answer.answer));
          },
          [&](const CmdExplain &explain) {
            return readAnswer(callControl(target, Route::RouteExplain, {{"ref", explain.ref}}, {}),
                              client::explainOutcome);
          },
          [&](const CmdScreenTest &test) {
            return readAnswer(
                callControl(target, Route::RouteScreenTest, {},
                            client::screenTestRequestBody(test.scope, test.ref, test.text)),
                client::screenTestOutcome);
          },
          [&](const CmdDiscover &) { return runDiscover(target); },
          [&](const CmdSetScope &set) {
            return sendChange(target, Route::RouteScope,
                              client::setScopeRequestBody(set.name, set.rights, set.policy));
          },
          [&](const CmdRemoveScope &remove) {
            return sendChange(target, Route::RouteScope,
                              client::removeScopeRequestBody(remove.name));
          },
          [&](const CmdAddBackends &add) { return runAddBackends(target, add); },
      },
      cmd);
}

// A log's filters that do not read are refused, never set aside.
std::expected<void, std::string> checkLog(const CmdLog &log) {
  if (log.site)
    if (auto origin = parseOrigin(*log.site); !origin)
      return std::unexpected(origin.error());
  return {};
}

// Whether two paths name one configuration file, also one that is not there yet.
bool sameFile(const std::string &a, const std::string &b) {
  std::error_code failed;
  if (std::filesystem::equivalent(a, b, failed))
    return true;
  // A path that cannot be made absolute (an empty one, or a relative one in a folder that was
  // removed) names no file that can be told the same.
  const auto canonical = [](const std::string &path) -> std::optional<std::filesystem::path> {
    std::error_code failed;
    const auto absolute = std::filesystem::absolute(path, failed);
    if (failed)
      return std::nullopt;
    auto named = std::filesystem::weakly_canonical(absolute, failed);
    if (failed)
      return std::nullopt;
    return named;
  };
  const auto pathA = canonical(a), pathB = canonical(b);
  return pathA && pathB && *pathA == *pathB;
}

// The configuration file that the gateway at the socket runs on, when it can be told: from its
// config-file route, or from the status answer of an older gateway, which carried it there.
std::optional<std::string> runningConfigFile(const std::string &socket,
                                             std::string_view statusBody) {
  const auto reply = controlRequest(socket, "GET", configFilePath(), "");
  if (reply && reply->status == 200)
    return control::configFileOf(reply->body);
  return control::configFileOf(statusBody);
}

// A change that would die with this process.
bool isThisRunChange(const Cmd &cmd) {
  return std::visit(llm::overloaded{
                        [](const CmdAllow &c) { return c.lasting == Lasting::ThisRun; },
                        [](const CmdRevoke &c) { return c.lasting == Lasting::ThisRun; },
                        [](const CmdBlock &c) { return c.lasting == Lasting::ThisRun; },
                        [](const auto &) { return false; },
                    },
                    cmd);
}

// The outputs that are data, not sentences: they are kept byte for byte.
bool isDataOutput(const Cmd &cmd) {
  if (std::holds_alternative<CmdDump>(cmd))
    return true;
  if (const auto *log = std::get_if<CmdLog>(&cmd))
    return log->form != LogForm::InWords;
  return false;
}

// The socket is trusted only when it is a socket and this user's own.
bool isOwnSocket(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return false;
  return S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

// Stops the in-process runner once, whichever comes first: the end of the work (also by an
// exception) or Ctrl-C.
class LocalRun {
public:
  explicit LocalRun(Machine &machine) : machine_(machine) {
    cleanUp_ = addInterruptCleanUp([this] { stop(); });
  }
  ~LocalRun() {
    removeInterruptCleanUp(cleanUp_);
    stop();
  }
  LocalRun(const LocalRun &) = delete;
  LocalRun &operator=(const LocalRun &) = delete;

private:
  void stop() {
    std::call_once(stopped_, [this] { stopMachine(machine_); });
  }
  Machine &machine_;
  std::once_flag stopped_;
  std::uint64_t cleanUp_ = 0;
};

} // namespace

ControlAnswer callControl(const Target &target, Route route, const Query &query, std::string body) {
  const std::string path = routeRequestPath(route, query);
  const std::string_view method = routeMethod(route);
  return std::visit(llm::overloaded{
                        [&](const Running &running) {
                          return controlRequest(running.socketPath, method, path, body);
                        },
                        [&](const Local &local) -> ControlAnswer {
                          return localControlRequest(local.application, method, path,
                                                     std::move(body));
                        },
                    },
                    target);
}

CommandResult sendChange(const Target &target, Route route, std::string body) {
  return readAnswer(callControl(target, route, {}, std::move(body)), client::changeOutcome);
}

CommandResult streamLocalLog(Machine &machine, const CmdLog &log, std::ostream &out) {
  // The same choice as the log route makes of the query that `logQuery` writes.
  std::optional<Origin> origin;
  if (log.site)
    if (auto parsed = parseOrigin(*log.site))
      origin = std::move(*parsed);
  std::optional<std::int64_t> limit;
  if (log.limit && *log.limit >= 0)
    limit = *log.limit;
  constexpr std::size_t flushAt = 64 * 1024;
  std::string pending;
  // Once the output fails, the rest of the history is still read but no longer written.
  std::expected<void, std::string> written;
  const auto flush = [&] {
    if (written)
      written = writeWhole(out, pending);
    pending.clear();
  };
  std::expected<void, std::string> chosen;
  try {
    chosen = renderLogOnMachine(
        machine, origin, limit,
        [&log](Event &&event) {
          std::vector<Event> one;
          one.push_back(log.form == LogForm::LinesWithoutText ? eventWithoutText(event)
                                                              : std::move(event));
          return log.form == LogForm::InWords ? shown(client::eventsInWords(one))
                                              : client::eventsAsJsonLines(one);
        },
        [&](std::string &&text) {
          pending += text;
          if (pending.size() >= flushAt)
            flush();
        },
        log.form == LogForm::Lines ? LineTexts::Kept : LineTexts::Skipped);
  } catch (const IoError &error) {
    chosen = std::unexpected(std::string(error.what()));
  }
  flush();
  if (!chosen)
    return shownFailure(std::move(chosen.error()));
  if (!written)
    return std::unexpected(std::move(written.error()));
  return std::string();
}

std::expected<std::string, std::string> readCheckFile(const std::string &path) {
  return std::visit(
      llm::overloaded{
          [&](const NoFile &) -> std::expected<std::string, std::string> {
            return std::unexpected(client::noSuchFileText(path));
          },
          [&](const Unreadable &unreadable) -> std::expected<std::string, std::string> {
            return std::unexpected(unreadable.why);
          },
          [&](Contents &&contents) -> std::expected<std::string, std::string> {
            return std::move(contents.bytes);
          },
      },
      readConfigInput(path));
}

CommandResult runCommand(const Target &target, const Cmd &cmd) {
  if (std::holds_alternative<Local>(target) && isThisRunChange(cmd))
    return std::unexpected(std::string(client::thisRunRefusal));
  if (const auto *log = std::get_if<CmdLog>(&cmd))
    if (auto checked = checkLog(*log); !checked)
      return shownFailure(std::move(checked.error()));
  CommandResult result = dispatch(target, cmd);
  if (!result)
    return shownFailure(std::move(result.error()));
  if (isDataOutput(cmd))
    return result;
  return shown(*result);
}

std::expected<CommandResult, std::string>
withTarget(const Paths &paths, const std::function<CommandResult(const Target &)> &body,
           bool *noGateway) {
  const std::string socket = controlSocketPath(paths.state).string();
  if (isOwnSocket(socket)) {
    // A process of an agent's run may make no Unix socket (its starter's filter refuses it):
    // refused as such a process, not taken for one with no gateway to ask.
    if (const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0)
      ::close(probe);
    else if (errno == EPERM)
      return std::unexpected(std::string(runRefusalText));
    const auto status = controlRequest(socket, "GET", routeRequestPath(Route::RouteStatus), "");
    // Refused as a process of an agent's run: said as it is, and never done on the files instead.
    if (status && status->status == 403 && status->body == runRefusalBody())
      return std::unexpected(std::string(runRefusalText));
    if (status) {
      // A file named that the gateway does not run on is refused, never set aside for its own.
      if (paths.configNamed)
        if (const auto running = runningConfigFile(socket, status->body);
            running && !sameFile(*running, paths.config))
          return std::unexpected(client::otherConfigText(*running, paths.config));
      return body(Running{socket});
    }
  }

  if (noGateway)
    *noGateway = true;
  if (auto missing = namedConfigMissing(paths))
    return std::unexpected(std::move(*missing));

  auto started = startMachine(historyPath(paths.state).string(), paths.config);
  if (!started)
    return std::unexpected(std::move(started.error()));
  Machine &machine = **started;
  LocalRun run(machine);
  for (const Event &event : loadConfigFile(machine, paths.config))
    if (const auto *rejected = std::get_if<ConfigRejected>(&event))
      return std::unexpected("Cannot use the configuration " + paths.config + ": " + rejected->why);
  return body(
      Local{controlApplication(controlServices(paths.cache, paths.home, paths.state), machine),
            &machine});
}

int runClientCommand(const Paths &paths, const Command &command) {
  bool noGateway = false;
  auto result = withTarget(
      paths,
      [&](const Target &target) {
        // With no gateway running, a log is written as it is read rather than built whole.
        const auto *log = std::get_if<CmdLog>(&command.cmd);
        const auto *local = std::get_if<Local>(&target);
        if (log && local && local->machine && !command.outFile &&
            (!log->site || control::isStrictUtf8(*log->site)) && checkLog(*log))
          return streamLocalLog(*local->machine, *log, std::cout);
        return runCommand(target, command.cmd);
      },
      &noGateway);
  // Asked whether a gateway runs, the answer says so first, whatever kept the command from
  // reading the configuration.
  if (!result && noGateway && std::holds_alternative<CmdStatus>(command.cmd))
    result = std::unexpected("No gateway is running. " + result.error());
  ClientOutcome outcome = !result    ? ClientOutcome{TargetProblem{shown(result.error())}}
                          : !*result ? ClientOutcome{CommandProblem{std::move(result->error())}}
                                     : ClientOutcome{CommandOutput{std::move(**result)}};
  return writeOutcome(outcome, command.outFile, std::cout, std::cerr);
}

} // namespace gateway::cli
