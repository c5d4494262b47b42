#include "Gateway/PublicApp.hpp"

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Failure.hpp"
#include "Gateway/Random.hpp"
#include "Gateway/Screening.hpp"
#include "Gateway/Server.hpp"
#include "Llm/Bridge.hpp"
#include "Support/Overloaded.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace gateway {

namespace bridge = llm::bridge;
using server::Answer;
using SteadyTime = std::chrono::steady_clock::time_point;

PublicServices publicServices(const std::filesystem::path &cache,
                              const std::filesystem::path &home) {
  return PublicServices{
      cli::listSiteModels(cache), cli::makeProvider(cache, home), systemReferenceBytes, {}};
}

ReferenceBytes systemReferenceBytes() {
  ReferenceBytes bytes{};
  if (auto filled = fillRandom(bytes); !filled)
    throw std::runtime_error(llm::describeIoFailure(filled.error()));
  return bytes;
}

namespace {

UtcTime nowUtc() { return utcFromClock(std::chrono::system_clock::now()); }

SteadyTime microsFromNow(std::int64_t micros) {
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(std::max<std::int64_t>(micros, 0));
}

// Wakes the requests that wait: on every event the runner publishes, and once for good when
// the waits are stopped.
class Wakeups : public std::enable_shared_from_this<Wakeups> {
public:
  explicit Wakeups(std::stop_token stop)
      : onStop_(std::move(stop), std::function<void()>([this] {
                  {
                    const std::lock_guard lock(mutex_);
                    stopped_ = true;
                  }
                  changed_.notify_all();
                })) {}

  // A subscription to the runner's events whose arrivals wake `next`.
  Subscription subscribe(Machine &machine) {
    return machine.subscribeEvents([self = shared_from_this()] {
      {
        const std::lock_guard lock(self->mutex_);
        ++self->generation_;
      }
      self->changed_.notify_all();
    });
  }

  // The subscription's next event; null when the deadline passed or the waits were stopped.
  SharedEvent next(Subscription &subscription, SteadyTime deadline) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        const std::lock_guard lock(mutex_);
        if (stopped_)
          return nullptr;
        seen = generation_;
      }
      if (SharedEvent event = subscription.tryNext())
        return event;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return stopped_ || generation_ != seen; }))
        return nullptr;
    }
  }

  bool stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  std::stop_callback<std::function<void()>> onStop_;
};

// What every request of one server shares.
struct Core {
  Core(PublicServices s, Machine &m)
      : services(std::move(s)), machine(m),
        wakeups(std::make_shared<Wakeups>(services.stopWaits.get_token())) {}

  PublicServices services;
  Machine &machine;
  std::atomic<std::int64_t> port{0};
  std::shared_ptr<Wakeups> wakeups;

  std::mutex runningMutex;
  std::condition_variable allDone;
  int running = 0;
};

MachineOutcome record(Core &core, Command command) {
  return runOnMachine(core.machine, std::move(command));
}

// ---- Judging and asking a question --------------------------------------------------------

// What the admission of a question fixes for its judgement and its run.
struct Admitted {
  Core *core;
  Origin origin;
  BackendLabel backend;
  ScopeName scope;
  std::optional<std::string> policy;
  ServedBackend served;
};

// The question's one `Finish`, timed from its start.
void recordFinish(const Admitted &q, const UtcTime &start, Outcome outcome, std::int64_t asked,
                  std::int64_t answered) {
  const UtcTime end = nowUtc();
  record(*q.core, cmd::Finish{end, q.origin, q.backend, std::move(outcome), asked, answered,
                              server::elapsedMillis(start, end)});
}

// The first answer of the person for the reference before the deadline.
std::optional<AskAnswer> awaitAnswer(Core &core, Subscription &subscription, const Ref &ref,
                                     SteadyTime deadline) {
  while (SharedEvent event = core.wakeups->next(subscription, deadline))
    if (const auto *answered = std::get_if<AskAnswered>(event.get());
        answered && answered->ref == ref)
      return answered->answer;
  return std::nullopt;
}

// Nothing when the question may run; else the reply, once its `Finish` is recorded.
std::optional<llm::HttpResponse> judgeQuestion(const Admitted &q,
                                               const std::vector<llm::Message> &messages) {
  Core &core = *q.core;
  const UtcTime start = nowUtc();
  const Ref ref = server::requestReference(core.services.referenceBytes());
  // Before the judgement, so that an answer recorded right after it cannot be missed.
  Subscription subscription = core.wakeups->subscribe(core.machine);

  Findings findings;
  if (const auto snapshot = core.machine.readState(); snapshot->stConfig)
    findings = screenRequest(*snapshot, core.services.provider, *snapshot->stConfig, q.scope,
                             q.policy, messages);

  const MachineOutcome judged =
      record(core, cmd::Judge{nowUtc(), q.origin, q.backend,
                              Screening{ref, q.scope, q.policy, server::conversationTurns(messages),
                                        std::move(findings)}});
  server::Verdict verdict = server::verdictOf(judged.events);
  if (std::holds_alternative<server::AskPerson>(verdict)) {
    const std::int64_t wait = server::askWaitMicros(*core.machine.readState());
    std::optional<AskAnswer> answer = awaitAnswer(core, subscription, ref, microsFromNow(wait));
    if (!answer) {
      record(core, cmd::Answer{nowUtc(), ref, AskAnswer::AskLapsed});
      answer = awaitAnswer(core, subscription, ref, microsFromNow(server::lapseGraceMicros));
    }
    verdict = server::verdictOfAnswer(answer);
  }
  const auto *refused = std::get_if<server::RefuseQuestion>(&verdict);
  if (!refused)
    return std::nullopt;
  recordFinish(q, start, Failed{std::string(refused->kind)}, 0, 0);
  return server::refusedAnswer(refused->kind, ref);
}

// The backend's model for the question's model name; asking it records the question's one
// `Finish` before the answer goes back, also when the backend throws.
llm::Model askBackend(Admitted q, std::string model) {
  return llm::Model{[q = std::move(q), model = std::move(model)](
                        const llm::Schema &schema, const std::vector<llm::Message> &messages) {
    const UtcTime start = nowUtc();
    const std::int64_t asked = server::askedCharacters(messages);
    llm::AskOutcome result;
    try {
      const llm::Model backend = q.core->services.provider(SitePlace{q.origin}, q.served)(model);
      result = backend.modelAsk(schema, messages);
    } catch (...) {
      recordFinish(q, start, Failed{std::string(server::exceptionKind)}, asked, 0);
      throw;
    }
    recordFinish(q, start, server::askOutcome(result), asked, server::answeredChars(result));
    return result;
  }};
}

bridge::BackendLookup lookupBackend(Core &core, const State &state, const Origin &origin,
                                    const std::string &name) {
  if (!server::configuredBackend(state, name))
    return bridge::NoSuchBackend{};
  const BackendLabel label{name};
  const MachineOutcome outcome = record(core, cmd::Authorize{nowUtc(), origin, label});
  const Authorization authorization = admissionOf(*outcome.state, outcome.events);
  if (const auto *refusal = std::get_if<Refusal>(&authorization))
    return bridge::NotAllowed{std::string(refusalText(*refusal))};
  const auto &admission = std::get<Admission>(authorization);
  Admitted admitted{
      &core,           origin, label, admission.grant.grantScope, admission.grant.grantPolicy,
      admission.served};
  return bridge::BackendFound{
      [admitted](const std::vector<llm::Message> &messages) {
        return judgeQuestion(admitted, messages);
      },
      [admitted](const std::string &model) { return askBackend(admitted, model); }};
}

// ---- Routes -----------------------------------------------------------------------------

Answer questionRoute(Core &core, const http::Request &request, const Origin &origin,
                     const State &state) {
  const auto limit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(server::effectiveMaxBody(state), 0));
  if (request.bodyTooLarge || request.body.size() > limit)
    return server::questionTooLargeAnswer();
  const auto lookup = [&](const std::string &name) {
    return lookupBackend(core, state, origin, name);
  };
  return server::jsonAnswer(bridge::serveQuestion(lookup, request.body));
}

Answer modelListRoute(Core &core, const Origin &origin, const State &state,
                      const std::string &name) {
  auto backend = server::modelListBackend(state, origin, name);
  if (!backend)
    return std::move(backend.error());
  return server::jsonAnswer(bridge::modelsAnswer(core.services.models(origin, *backend)));
}

// Waits while the site has an access request waiting: lapses it once its time has come, and
// looks again on every event of the runner.
void waitWhilePending(Core &core, const Origin &origin) {
  Subscription subscription = core.wakeups->subscribe(core.machine);
  while (!core.wakeups->stopped()) {
    const UtcTime now = nowUtc();
    const server::WaitStep step = server::accessWaitStep(*core.machine.readState(), origin, now);
    if (std::holds_alternative<server::AnswerNow>(step))
      return;
    if (std::holds_alternative<server::LapseNow>(step)) {
      // A lapse that records nothing waits a moment, so no clock tick spins the runner.
      if (record(core, cmd::Lapse{now}).events.empty())
        (void)core.wakeups->next(subscription, microsFromNow(1000));
      continue;
    }
    (void)core.wakeups->next(subscription, microsFromNow(std::get<server::WaitFor>(step).micros));
  }
}

Answer accessRoute(Core &core, const http::Request &request, const Origin &origin) {
  switch (server::accessMethod(request.method)) {
  case server::AccessMethod::Preflight:
    return server::withCorsHeaders(origin, server::preflightAnswer());
  case server::AccessMethod::Other:
    return server::withCorsHeaders(origin, server::noSuchPathAnswer());
  case server::AccessMethod::Look: {
    const auto query = server::accessQuery(request.query);
    auto powers = server::accessPowers(origin, query);
    if (!powers)
      return std::move(powers.error());
    if (server::asksToWait(query))
      waitWhilePending(core, origin);
    return server::accessStatusAnswer(*core.machine.readState(), origin, *powers, nowUtc());
  }
  case server::AccessMethod::Ask:
    break;
  }
  auto asking = server::accessBody(origin, request.body, request.bodyTooLarge);
  if (!asking)
    return std::move(asking.error());
  const auto before = core.machine.readState();
  std::vector<BackendLabel> backends;
  for (const std::string &name : asking->accessBackends)
    backends.push_back(BackendLabel{name});
  record(core, cmd::RequestAccess{nowUtc(), origin, std::move(backends), asking->accessPowers});
  return server::accessRequestAnswer(*before, *core.machine.readState(), origin, *asking, nowUtc());
}

// Intake, then the access route or the site's routes.
Answer publicAnswer(Core &core, const http::Request &request) {
  auto origin = server::intake(request.headers, core.port.load());
  if (!origin) {
    // Recorded first: when that fails, the page gets the 503 instead.
    record(core, cmd::Refuse{nowUtc(), origin.error().attempt});
    return std::move(origin.error().answer);
  }
  const auto gate = core.machine.readState();
  const server::PublicRoute route =
      server::routePublic(request.method, request.segments, *gate, *origin);
  if (std::holds_alternative<server::AccessRoute>(route))
    return accessRoute(core, request, *origin);
  if (std::holds_alternative<server::RefuseUnknownSite>(route)) {
    record(core, cmd::Refuse{nowUtc(), FromOrigin{*origin}});
    return server::unknownSiteAnswer();
  }
  const auto state = core.machine.readState();
  return server::siteAnswer(
      *origin,
      std::visit(llm::overloaded{
                     [](const server::FixedRoute &fixed) { return fixed.answer; },
                     [&](const server::BackendListRoute &) {
                       return server::jsonAnswer(server::backendsResponse(*state, *origin));
                     },
                     [&](const server::ModelListRoute &models) {
                       return modelListRoute(core, *origin, *state, models.backend);
                     },
                     [&](const server::QuestionRoute &) {
                       return questionRoute(core, request, *origin, *state);
                     },
                     [](const auto &) { return server::noSuchPathAnswer(); },
                 },
                 route));
}

// The guard around the whole request: a history that cannot be written gives the 503 and
// nothing else; every other failure passes on.
http::Response cannotRecordGuard(Core &core, const http::Request &request) {
  try {
    return http::responseOf(publicAnswer(core, request));
  } catch (const CannotRecord &) {
    return http::responseOf(server::cannotRecordAnswer());
  }
}

// Runs one request on a thread of its own, counted so the server's end can wait for it.
void startRequest(const std::shared_ptr<Core> &core, http::Request request, http::Respond respond) {
  {
    const std::lock_guard lock(core->runningMutex);
    ++core->running;
  }
  auto finished = [core] {
    {
      const std::lock_guard lock(core->runningMutex);
      --core->running;
    }
    core->allDone.notify_all();
  };
  try {
    std::thread([core, finished, request = std::move(request), respond]() mutable {
      if (!runReported("The public API failed on a request",
                       [&] { respond(cannotRecordGuard(*core, request)); }))
        respond(http::failureResponse());
      finished();
    }).detach();
  } catch (...) {
    respond(http::failureResponse());
    finished();
  }
}

// Held by the application: when the server lets go of it, every wait ends and every request
// still at work is waited for.
struct Lifetime {
  explicit Lifetime(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Lifetime(const Lifetime &) = delete;
  Lifetime &operator=(const Lifetime &) = delete;
  std::shared_ptr<Core> core;
  ~Lifetime() {
    core->services.stopWaits.request_stop();
    std::unique_lock lock(core->runningMutex);
    core->allDone.wait(lock, [this] { return core->running == 0; });
  }
};

} // namespace

std::expected<std::unique_ptr<http::HttpServer>, std::string>
openPublicServer(PublicServices services, Machine &machine, std::uint16_t port) {
  if (!services.referenceBytes)
    services.referenceBytes = systemReferenceBytes;
  auto core = std::make_shared<Core>(std::move(services), machine);
  auto lifetime = std::make_shared<Lifetime>(core);
  http::ServerOptions options;
  // The largest body a route reads: a question's, or an access request's when that is more.
  options.bodyLimitNow = [&machine] {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(server::effectiveMaxBody(*machine.readState()),
                               static_cast<std::int64_t>(server::accessBodyLimit)));
  };
  auto server = http::HttpServer::onTcp(
      std::string(server::loopbackHost), port,
      [core, lifetime](http::Request request, http::Respond respond) {
        startRequest(core, std::move(request), std::move(respond));
      },
      std::move(options));
  if (!server)
    return std::unexpected(std::move(server.error()));
  core->port = (*server)->port();
  return server;
}

} // namespace gateway
