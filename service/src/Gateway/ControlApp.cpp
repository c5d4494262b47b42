/*
 * Answers one control request: finds the route for its method and path, runs that route's function
 * and wraps the result as a JSON reply. Routes that look work on a state snapshot, some with the
 * recorded history beside it, while routes that change turn the body into a command for the
 * machine and answer with the events it gave. A route's checks run in order and the first that
 * fails decides the reply, so moving a check changes what a caller is told. A query value that is
 * not UTF-8 gets no reply here: it leaves as an exception.
 */
#include "Gateway/ControlApp.hpp"

#include "Gateway/Config.hpp"
#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Config/Edits.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/Explain.hpp"
#include "Gateway/Route.hpp"
#include "Json.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace gateway {

using control::readControlBody;

std::string unavailableText(std::string_view route) {
  return "This gateway cannot answer " + std::string(route) + " yet.";
}

// The message is built as a string of its own, so the name's view need not outlive the
// constructor.
InvalidQueryValue::InvalidQueryValue(std::string_view name)
    : std::runtime_error("The query parameter \"" + std::string(name) +
                         "\" of the request is not valid UTF-8.") {}

namespace {

// Nothing for a parameter that is not there, its value when it is, and a throw when the value
// cannot be read. Routes therefore test only for a missing value.
std::optional<std::string> query(const http::Request &request, std::string_view name) {
  auto value = control::queryParam(name, request.query);
  if (!value)
    throw InvalidQueryValue(value.error().name);
  // What is moved out is the inner optional, so a missing parameter passes through as an empty
  // one.
  return std::move(*value);
}

// A body that is too long and one that does not parse both come back as nothing, so a route needs
// one test and gives one reply, badBodyReply.
template <class F>
std::optional<llm::ReadValue<F>> readBody(const F &read, const http::Request &request) {
  // A body of exactly 8 * 1024 * 1024 = 8388608 bytes is still read; one byte more is refused
  // before any parsing.
  if (request.bodyTooLarge || request.body.size() > controlBodyLimit)
    return std::nullopt;
  return readControlBody(read, request.body);
}

// The history as it stands behind the jobs queued before, read on this thread.
HistoryStream historyOf(Machine &machine) {
  // Nothing is read until the returned function is called. It holds the machine by reference, so
  // it must not outlive it.
  return [&machine](const EventSink &sink) { return streamHistoryOnMachine(machine, sink); };
}

MachineOutcome run(Machine &machine, Command command) {
  return runOnMachine(machine, std::move(command));
}

// ---- Routes that read or test ---------------------------------------------------------------

http::Response statusRoute(Machine &machine) {
  return jsonReply(control::statusToJson(control::statusOf(*machine.readState())));
}

http::Response configFileRoute(Machine &machine) {
  std::error_code failed;
  // A relative path gets the working directory in front: gateway.json under /srv becomes
  // /srv/gateway.json. Links are not resolved and the file need not exist. With an error code
  // passed in, a failure gives an empty path instead of a throw, so the configured path is then
  // put back as it was.
  std::filesystem::path config = std::filesystem::absolute(machine.configPath(), failed);
  if (failed)
    config = machine.configPath();
  return jsonReply(control::configFileToJson(config.string()));
}

http::Response dumpRoute(Machine &machine) {
  const auto state = machine.readState();
  if (!state->stConfig)
    return noConfigReply();
  // Written from the loaded configuration, not from the file's bytes, so edits on disk since the
  // last load do not show. It bypasses jsonReply, which would write it compactly.
  return http::Response{200, std::nullopt, jsonHeaders(), encodeConfigPretty(*state->stConfig)};
}

http::Response checkRoute(Machine &machine, const http::Request &request) {
  // The same limit as in readBody, tested here because the raw bytes go to decodeConfig. Too long
  // a body is thus a 400, while a configuration that does not decode is a 422 with the decoder's
  // own text.
  if (request.bodyTooLarge || request.body.size() > controlBodyLimit)
    return badBodyReply();
  const std::string &bytes = request.body;
  const auto state = machine.readState();
  auto config = decodeConfig(bytes);
  if (!config)
    return errorReply(422, config.error());
  // With nothing loaded the comparison is against the built-in configuration. Otherwise this
  // refers into the snapshot, so state has to stay alive until the changes are written. The
  // decoded configuration is only compared, never put in force.
  const Config &old = state->stConfig ? *state->stConfig : builtInConfig();
  return jsonReply(control::changesToJson(configChanges(old, *config)));
}

http::Response permissionsRoute(const ControlServices &services, Machine &machine,
                                const UtcTime &now) {
  // Tested before the history is taken, so a missing service costs no reading.
  if (!services.permissions)
    return errorReply(500, unavailableText("permissions"));
  // The state as the history is taken, the one beside the other.
  auto seen = permissionsHistoryOnMachine(machine);
  if (!seen)
    return errorReply(500, seen.error());
  auto view = services.permissions(now, *seen->state, seen->history);
  if (!view)
    return errorReply(500, view.error());
  return jsonReply(*view);
}

http::Response logRoute(Machine &machine, const http::Request &request) {
  // A query that does not read is answered only after the history has been read, as a history
  // that cannot be read is the first thing told.
  std::exception_ptr refused;
  // A value that does not parse counts as not given, for the origin as for the limit below.
  std::optional<Origin> origin;
  std::optional<std::int64_t> limit; // the state's, read after the history, when none is given
  bool withoutText = false;
  try {
    if (auto text = query(request, originParam))
      if (auto parsed = parseOrigin(*text))
        origin = std::move(*parsed);
    if (auto text = query(request, limitParam))
      if (auto given = control::parseLimit(*text))
        limit = *given;
    const auto text = query(request, textParam);
    // Only the exact noTextValue leaves the texts out; another value of the parameter keeps them.
    withoutText = text && *text == noTextValue;
  } catch (const InvalidQueryValue &) {
    // Keeps the exception alive past this handler, so that it can be thrown again once the history
    // has been read.
    refused = std::current_exception();
    // The reply will be dropped, so no events are asked for; the reading still has to happen to
    // find out whether it fails.
    limit = 0;
  }
  // The body is made of the events' lines as they are read: the same bytes as the compact
  // writer gives {"events": [...]}, without the events held as values, and put together once
  // its length is known (a long conversation's line is copied once, not again as the body
  // grows).
  std::vector<std::string> lines;
  // Leaving out the texts is told in two places that must agree: to the encoder, which drops them
  // from the event, and to the reading, through LineTexts. Both follow withoutText.
  auto chosen = renderLogOnMachine(
      machine, origin, limit,
      [withoutText](Event &&event) {
        // Encoded where it is: a question's event holds its whole conversation.
        return withoutText ? encodeEvent(eventWithoutText(event)) : encodeEvent(event);
      },
      [&](std::string &&line) { lines.push_back(std::move(line)); },
      withoutText ? LineTexts::Skipped : LineTexts::Kept);
  if (!chosen)
    return errorReply(500, chosen.error());
  if (refused)
    std::rethrow_exception(refused);
  constexpr std::string_view opening = R"({"events":[)", closing = "]}";
  // One byte per line is counted for the commas, one more than needed unless the list is empty.
  // Lines of 10 and 20 bytes reserve 11 + 2 + 2 + 30 = 45 bytes for a body of 44, so the appends
  // below never reallocate.
  std::size_t size = opening.size() + closing.size() + lines.size();
  for (const std::string &line : lines)
    size += line.size();
  std::string body;
  body.reserve(size);
  body += opening;
  for (std::string &line : lines) {
    // The first line is known by its address, which holds because the loop empties the strings but
    // never moves them within the vector.
    if (&line != &lines.front())
      body += ',';
    body += line;
    // Swapping with a temporary frees the line's buffer at the end of the statement; clear() could
    // keep it, and the whole log would then stand in memory twice.
    std::string().swap(line); // let go as soon as it is copied
  }
  body += closing;
  return http::Response{200, std::nullopt, jsonHeaders(), std::move(body)};
}

http::Response planRoute(Machine &machine, const http::Request &request) {
  const auto state = machine.readState();
  if (!state->stConfig)
    return noConfigReply();
  const auto backend = query(request, backendParam);
  if (!backend)
    return noBackendReply();
  // Two failures are nested here. The outer one is a value that is not UTF-8 and is thrown, as
  // query does; the inner one is readable text that does not name powers, and is answered with
  // 400.
  auto powers = control::queryPowers(request.query);
  if (!powers)
    throw InvalidQueryValue(powers.error().name);
  if (!powers->powers)
    return errorReply(400, powers->powers.error());
  // Left empty when the request names no scope, which leaves the choice to planGrant. The plan is
  // only shown: no command is run.
  std::optional<ScopeName> scope;
  if (auto name = query(request, scopeParam))
    scope = ScopeName{std::move(*name)};
  auto plan = planGrant(*state->stConfig, BackendLabel{*backend}, *powers->powers, scope);
  if (!plan)
    return errorReply(422, plan.error());
  return jsonReply(control::grantPlanViewToJson(control::grantPlanViewOf(*plan)));
}

http::Response explainRoute(const ControlServices &services, Machine &machine,
                            const http::Request &request) {
  const auto ref = query(request, refParam);
  if (!ref)
    return noRefReply();
  const auto state = machine.readState();
  if (!services.explain)
    return errorReply(500, unavailableText("explain"));
  // The service does its own reading of the history, through the stream, after the snapshot was
  // taken.
  auto explanation = services.explain(Ref{*ref}, *state, historyOf(machine));
  if (!explanation)
    return errorReply(500, explanation.error());
  // The outer layer, tested above, says whether the explaining failed; an empty inner one means
  // that it went well but found no request under the ref.
  if (!*explanation)
    return noRequestReply();
  return jsonReply(**explanation);
}

http::Response screenTestRoute(const ControlServices &services, Machine &machine,
                               const http::Request &request) {
  auto body = readBody(control::parseTestBody, request);
  if (!body)
    return badBodyReply();
  const auto state = machine.readState();
  // Only the judged event is needed: its conversation, scope and policy. Nothing is replayed,
  // but every line is read: a history that cannot be read counts as holding no request,
  // wherever its bad line stands.
  std::optional<RequestSearch> search;
  if (body->testBodyRef) {
    search.emplace(Ref{*body->testBodyRef}, false);
    // When the reading fails, the search is replaced by a fresh one, so that a judged event met
    // before the bad line is not used.
    if (!streamHistoryOnMachine(machine, [&](Event &&event, LineOffset) {
          (void)search->take(event);
          return true;
        }))
      search.emplace(Ref{*body->testBodyRef}, false);
  }
  if (!state->stConfig)
    return noConfigReply();
  const Config &config = *state->stConfig;
  // Stays null when the body gives no ref. A ref without a judged request is answered at once, so
  // further down null means just that.
  const RequestJudged *judged = nullptr;
  if (search) {
    judged = search->judged();
    if (!judged)
      return noRequestReply();
  }
  std::vector<llm::Message> messages;
  // A ref goes before a text: when the body has both, the request's conversation is screened and
  // the text is not used.
  if (judged) {
    for (const auto &turn : *judged->screening.screeningConversation)
      messages.push_back(turnMessage(turn));
  } else if (body->testBodyText) {
    messages.push_back(llm::User{*body->testBodyText});
  }
  // Reached with neither a ref nor a text, or with a request whose conversation is empty.
  if (messages.empty())
    return nothingToScreenReply();
  // The body's scope comes first, then the one the request was judged under, then the first
  // configured scope without rights. A bare text is therefore never screened under a scope with
  // rights unless the body names it.
  std::optional<ScopeName> scope;
  if (body->testBodyScope)
    scope = ScopeName{*body->testBodyScope};
  else if (judged)
    scope = judged->screening.screeningScope;
  else if (auto rightless = scopesWithoutRights(config.cfgScopes); !rightless.empty())
    scope = rightless.front();
  if (!scope)
    return noRightlessScopeReply();
  // Taken from the judged request even when the body names another scope; a text alone has no
  // policy.
  const std::optional<std::string> policy =
      judged ? judged->screening.screeningPolicy : std::nullopt;
  // Both are needed, so both are tested before screening: a run whose findings could not be put
  // into a reply would be wasted.
  if (!services.screen || !services.reading)
    return errorReply(500, unavailableText("screen-test"));
  const Findings findings = services.screen(*state, config, *scope, policy, messages);
  return jsonReply(services.reading(*state, *scope, policy, findings));
}

http::Response discoverRoute(const ControlServices &services, Machine &machine) {
  const auto state = machine.readState();
  if (!state->stConfig)
    return noConfigReply();
  if (!services.discover)
    return errorReply(422, unavailableText("discover"));
  // The limits and the configuration come from the same snapshot, so they belong together even if
  // a reload happens while the probes run.
  auto entries = services.discover(stateLimits(*state), *state->stConfig);
  if (!entries)
    return errorReply(422, entries.error());
  return jsonReply(discoveryAnswerToJson(DiscoveryEntries{std::move(*entries)}));
}

// ---- Routes that change ---------------------------------------------------------------------

http::Response allowRoute(Machine &machine, const http::Request &request, const UtcTime &now) {
  auto body = readBody(control::parseAllowBody, request);
  if (!body)
    return badBodyReply();
  ScopeName scope;
  // A named scope goes straight into the command without a look at the state. Otherwise planGrant
  // picks one from a snapshot, and the command carries only its name.
  if (body->allowBodyScope) {
    scope = ScopeName{*body->allowBodyScope};
  } else {
    const auto state = machine.readState();
    // The same message as noConfigReply but with 422, and only where the scope has to be chosen.
    if (!state->stConfig)
      return errorReply(422, noConfigMessage);
    // A body without accepts plans for an empty list of powers, while the grant below keeps the
    // difference between none given and an empty list.
    const std::vector<llm::Power> wanted =
        body->allowBodyAccepts ? body->allowBodyAccepts->refPower : std::vector<llm::Power>{};
    auto plan = planGrant(state->stConfig->cfgBackends, state->stConfig->cfgScopes,
                          body->allowBodyBackend, wanted, std::nullopt);
    if (!plan)
      return errorReply(422, plan.error());
    scope = plan->planScope;
  }
  Grant grant{body->allowBodyBackend, std::move(scope), body->allowBodyAccepts, std::nullopt};
  return eventsReply(
      run(machine, cmd::Allow{now, body->allowBodyOrigin, std::move(grant), body->allowBodyLasting})
          .events);
}

// One function for the commands made from a time, an origin and the lasting flag. Another command
// type fits only if it can be brace-initialised from these three in this order.
template <class C>
http::Response siteRoute(Machine &machine, const http::Request &request, const UtcTime &now) {
  auto body = readBody(control::parseSiteBody, request);
  if (!body)
    return badBodyReply();
  return eventsReply(run(machine, C{now, body->siteBodyOrigin, body->siteBodyLasting}).events);
}

http::Response answerRoute(Machine &machine, const http::Request &request, const UtcTime &now) {
  auto body = readBody(control::parseAnswerBody, request);
  if (!body)
    return badBodyReply();
  const auto events = run(machine, cmd::Answer{now, body->answerBodyRef,
                                               body->answerBodyAnswer ? AskAnswer::AskAllowed
                                                                      : AskAnswer::AskDenied})
                          .events;
  // No events means that no question was waiting. This has to come before eventsReply, which would
  // answer an empty list with 200.
  if (events.empty())
    return noQuestionReply();
  return eventsReply(events);
}

http::Response backendsRoute(Machine &machine, const http::Request &request, const UtcTime &now) {
  auto body = readBody(control::parseAddBody, request);
  if (!body)
    return badBodyReply();
  // Nothing reads the body after this, so its list is moved into the command. A refusal comes back
  // as an event, not as an error.
  return eventsReply(run(machine, cmd::AddBackends{now, std::move(body->addBodyBackends)}).events);
}

http::Response scopeRoute(Machine &machine, const http::Request &request, const UtcTime &now) {
  auto body = readBody(control::parseScopeBody, request);
  if (!body)
    return badBodyReply();
  return eventsReply(run(machine, cmd::SetScope{now, ScopeName{std::move(body->scopeBodyName)},
                                                std::move(body->scopeBodyScope)})
                         .events);
}

http::Response reloadRoute(Machine &machine) {
  // The request's body is not looked at: the path is the machine's own. A file that is refused
  // shows among the events and makes the reply a 422.
  return eventsReply(loadConfigFile(machine, machine.configPath()));
}

http::Response compactRoute(Machine &machine, const UtcTime &now) {
  auto counts = compactOnMachine(machine, now);
  if (!counts)
    return errorReply(500, counts.error());
  return jsonReply(control::compactionToJson(counts->before, counts->after));
}

} // namespace

http::Response handleControl(const ControlServices &services, Machine &machine,
                             const http::Request &request, const UtcTime &requestTime) {
  const auto route = matchRoute(request.method, request.segments);
  // The question for the configuration file's path is not one of the Route values, so it is tested
  // apart, and only once no route has matched.
  if (!route)
    return isConfigFileRequest(request.method, request.segments) ? configFileRoute(machine)
                                                                 : noRouteReply();
  // There is no default case, so a compiler that checks enum switches can point out a route added
  // without one.
  switch (*route) {
  case Route::RouteStatus:
    return statusRoute(machine);
  case Route::RouteDump:
    return dumpRoute(machine);
  case Route::RouteCheck:
    return checkRoute(machine, request);
  case Route::RouteReload:
    return reloadRoute(machine);
  case Route::RouteLog:
    return logRoute(machine, request);
  case Route::RouteAllow:
    return allowRoute(machine, request, requestTime);
  case Route::RouteRevoke:
    return siteRoute<cmd::Revoke>(machine, request, requestTime);
  case Route::RouteBlock:
    return siteRoute<cmd::BlockSite>(machine, request, requestTime);
  case Route::RouteAnswer:
    return answerRoute(machine, request, requestTime);
  case Route::RouteAddBackends:
    return backendsRoute(machine, request, requestTime);
  case Route::RouteScope:
    return scopeRoute(machine, request, requestTime);
  case Route::RouteCompact:
    return compactRoute(machine, requestTime);
  case Route::RoutePermissions:
    return permissionsRoute(services, machine, requestTime);
  case Route::RoutePlan:
    return planRoute(machine, request);
  case Route::RouteExplain:
    return explainRoute(services, machine, request);
  case Route::RouteScreenTest:
    return screenTestRoute(services, machine, request);
  case Route::RouteDiscover:
    return discoverRoute(services, machine);
  }
  // Each case above returns, so only a value without a case gets here.
  return noRouteReply();
}

ControlApplication
controlApplication(ControlServices services, Machine &machine,
                   std::function<std::chrono::system_clock::time_point()> clock) {
  // The services and the clock are moved in and owned by the returned function, but the machine is
  // held by reference and must outlive it.
  return
      [services = std::move(services), &machine, clock = std::move(clock)](http::Request &request) {
        const UtcTime requestTime = utcFromClock(clock());
        return handleControl(services, machine, request, requestTime);
      };
}

} // namespace gateway
