#include "Gateway/Public/Routes.hpp"

#include "Gateway/Failure.hpp"
#include "Gateway/Public/Admission.hpp"
#include "Gateway/Public/Ask.hpp"
#include "Gateway/Public/Judgement.hpp"
#include "Gateway/Public/ModelCall.hpp"
#include "Gateway/Public/Record.hpp"
#include "Gateway/Public/Threads.hpp"
#include "Gateway/Server.hpp"
#include "Posix/ThreadStop.hpp"
#include "Support/Memory.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <stop_token>
#include <utility>

namespace gateway::pub {

using server::Answer;

namespace {

// The page's answer to its question. Its text is a second copy of the model's answer: when that
// does not fit in memory, the page is told so, as when the model server's answer did not fit.
llm::HttpResponse answerToPage(const llm::AskOutcome &asked) {
  try {
    return bridge::askedAnswer(200, asked);
  } catch (const std::bad_alloc &) {
    return bridge::askedAnswer(200, outOfMemoryOutcome());
  }
}

// The same, written on a worker in the site's turn when the answer is large; the model's answer
// is let go there too.
asio::awaitable<llm::HttpResponse> answerToPage(Core &core, const Origin &site,
                                                llm::AskOutcome asked) {
  if (answerBytes(asked) <= offLoopBytes)
    co_return answerToPage(asked);
  auto *answer = &asked;
  co_return std::move(*co_await offLoop(core, onWorkers(site), [answer] {
    llm::HttpResponse page;
    {
      const llm::AskOutcome gone = std::move(*answer);
      page = answerToPage(gone);
    }
    llm::giveBackMemory();
    return page;
  }));
}

// The question document of a page's body: read on a worker in the site's turn when it is large,
// and the body let go there once read, as nothing needs it after.
asio::awaitable<std::expected<bridge::Question, std::string>>
readQuestion(Core &core, const Origin &site, std::string body) {
  if (body.size() <= offLoopBytes)
    co_return bridge::readQuestionDocument(body);
  co_return std::move(*co_await offLoop(core, onWorkers(site), [&body] {
    auto question = bridge::readQuestionDocument(body);
    std::string().swap(body);
    llm::giveBackMemory();
    return question;
  }));
}

// The question exchange: the question read, its backend looked up (`Authorize`), judged, and
// asked when the judgement lets it. Screening and policy come first; the model is asked only
// when they let it. When memory runs out on the way before the question's admission is in the
// history, std::bad_alloc goes up (the page is told the gateway is out of memory); once it is,
// the question fails as an answer that does not fit in memory, with its `Finish` recorded when
// it has none yet.
asio::awaitable<llm::HttpResponse> serveQuestion(Core &core, InFlight &request, const State &state,
                                                 const Origin &origin, std::string body) {
  // A small one is read here, with no coroutine of its own: most questions are small. (Not
  // with co_await in a conditional expression, which GCC 12 gets wrong.)
  std::expected<bridge::Question, std::string> question;
  if (body.size() <= offLoopBytes)
    question = bridge::readQuestionDocument(body);
  else
    question = co_await readQuestion(core, origin, std::move(body));
  // A very large one is let go on a worker once it is answered, not on this loop.
  struct LetGoOfLarge {
    std::expected<bridge::Question, std::string> &question;
    ~LetGoOfLarge() {
      if (question && questionBytes(*question) >= llm::letGoElsewhereBytes)
        llm::letGoElsewhere(std::move(*question));
    }
  } letGoOfLarge{question};
  if (!question)
    co_return bridge::errorAnswer(400, "Not a question: " + question.error());
  const std::string &name = question->questionBackend;
  if (!server::configuredBackend(state, name))
    co_return bridge::errorAnswer(404, "No backend called " + name + ".");
  const BackendLabel label{name};
  const std::stop_token &stop = request.stopToken;
  const UtcTime start = nowUtc();
  const Ref ref = server::requestReference(core.services.referenceBytes());
  Subscription subscription;
  std::optional<Admitted> admitted;
  bool recorded = false, finished = false;
  try {
    AdmittedOrAsked first = *co_await admitThenJudge(core, request, origin, label, *question, ref,
                                                     &admitted, &subscription, &recorded);
    if (auto *asked = std::get_if<llm::AskOutcome>(&first)) {
      finished = true;
      if (answerBytes(*asked) <= offLoopBytes)
        co_return answerToPage(*asked);
      co_return co_await answerToPage(core, origin, std::move(*asked));
    }
    AdmittedAndJudged &admittedAndJudged = std::get<AdmittedAndJudged>(first);
    if (admittedAndJudged.refused)
      co_return bridge::errorAnswer(403, std::string(refusalText(*admittedAndJudged.refused)));
    JudgedOrAsked judged;
    if (admittedAndJudged.judged) {
      judged = std::move(*admittedAndJudged.judged);
    } else {
      // Before the judgement, so that an answer recorded right after it cannot be missed.
      subscription = core.machine.subscribeEvents(EventFilter::ref(ref), request.waker());
      judged = co_await screenThenJudge(core, *request.loop, stop, *admitted, *question, ref);
    }
    Judgement judgement = co_await afterJudgement(core, request, *admitted, subscription, ref,
                                                  start, std::move(judged), finished);
    if (judgement.reply)
      co_return std::move(*judgement.reply);
    if (!judgement.asked)
      judgement.asked = *co_await askBackend(core, *request.loop, stop, *admitted, *question);
    finished = true;
    if (answerBytes(*judgement.asked) <= offLoopBytes)
      co_return answerToPage(*judgement.asked);
    co_return co_await answerToPage(core, origin, std::move(*judgement.asked));
  } catch (const std::bad_alloc &) {
    if (!recorded)
      throw;
  }
  if (!finished) {
    const std::int64_t asked = server::askedCharacters(question->questionMessages);
    // What the question holds is let go of first: its finish needs room, not its messages.
    question = std::unexpected(std::string());
    subscription = Subscription();
    co_await recordFinishOnceItFits(core, request, *admitted, start, asked);
  }
  co_return answerToPage(outOfMemoryOutcome());
}

asio::awaitable<Answer> questionRoute(Core &core, InFlight &request, http::Request &httpRequest,
                                      const Origin &origin, const State &state) {
  const auto limit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(server::effectiveMaxBody(state), 0));
  if (httpRequest.bodyTooLarge || httpRequest.body.size() > limit)
    co_return server::questionTooLargeAnswer();
  llm::HttpResponse response =
      co_await serveQuestion(core, request, state, origin, std::move(httpRequest.body));
  co_return server::jsonAnswer(std::move(response));
}

// The models of a backend whose listing waits, listed under the request's stop: a model server's
// on the loop's own client (`carryOnLoop`), an agent's on a run thread in the site's turn.
asio::awaitable<std::optional<llm::ModelsOutcome>>
listModels(Core &core, InFlight &request, const Origin &origin, const BackendSpec &spec) {
  const auto *server = std::get_if<llm::ServerBackend>(&spec.specKind);
  if (!server || !core.services.loopList)
    return offLoop(core, onRuns(core, origin, request.stopToken),
                   [&core, &request, &origin, &spec] {
                     const llm::StopOnThisThread stopping(request.stopToken);
                     return core.services.models(origin, spec);
                   });
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<llm::ModelsOutcome>>(
      [&core, &request, &origin, server](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        core.leave();
        carryOnLoop<llm::ModelsOutcome>(
            core, *request.loop, request.stopToken, origin, server->endpoint,
            [&core, server](const std::optional<llm::Secret> &key) {
              return core.services.loopList(server->endpoint, key);
            },
            [&core, held](std::exception_ptr thrown, std::optional<llm::ModelsOutcome> listed) {
              resumeWith<llm::ModelsOutcome>(core, held, std::move(thrown), std::move(listed));
            });
      },
      asio::use_awaitable);
}

asio::awaitable<Answer> modelListRoute(Core &core, InFlight &request, const Origin &origin,
                                       const State &state, const std::string &name) {
  auto backend = server::modelListBackend(state, origin, name);
  if (!backend)
    co_return std::move(backend.error());
  // A fixed list waits for nothing, so it never waits behind the runs that fill the pool.
  if (!llm::listingWaits(backend->specKind))
    co_return server::jsonAnswer(bridge::modelsAnswer(core.services.models(origin, *backend)));
  const llm::ModelsOutcome listed =
      std::move(*co_await listModels(core, request, origin, *backend));
  co_return server::jsonAnswer(bridge::modelsAnswer(listed));
}

// Waits while the site has an access request waiting: lapses it once its time has come, and
// looks again on every event that concerns the site.
asio::awaitable<void> waitWhilePending(Core &core, InFlight &request, const Origin &origin) {
  Subscription subscription =
      core.machine.subscribeEvents(EventFilter::site(origin), request.waker());
  while (!request.over()) {
    const UtcTime now = nowUtc();
    const server::WaitStep step = server::accessWaitStep(*core.machine.readState(), origin, now);
    if (std::holds_alternative<server::AnswerNow>(step))
      co_return;
    if (std::holds_alternative<server::LapseNow>(step)) {
      // A lapse that records nothing waits a moment, so no clock tick spins the runner.
      Command lapse = cmd::Lapse{now};
      const auto lapsed = co_await record(core, std::move(lapse));
      if (lapsed->events.empty())
        (void)co_await nextEvent(request, subscription, microsFromNow(1000));
      continue;
    }
    (void)co_await nextEvent(request, subscription,
                             microsFromNow(std::get<server::WaitFor>(step).micros));
  }
}

asio::awaitable<Answer> accessRoute(Core &core, InFlight &request, const http::Request &httpRequest,
                                    const Origin &origin) {
  switch (server::accessMethod(httpRequest.method)) {
  case server::AccessMethod::Preflight:
    co_return server::withCorsHeaders(origin, server::preflightAnswer());
  case server::AccessMethod::Other:
    co_return server::withCorsHeaders(origin, server::noSuchPathAnswer());
  case server::AccessMethod::Look: {
    const auto query = server::accessQuery(httpRequest.query);
    auto powers = server::accessPowers(origin, query);
    if (!powers)
      co_return std::move(powers.error());
    if (server::asksToWait(query))
      co_await waitWhilePending(core, request, origin);
    co_return server::accessStatusAnswer(*core.machine.readState(), origin, *powers, nowUtc());
  }
  case server::AccessMethod::Ask:
    break;
  }
  auto asking = server::accessBody(origin, httpRequest.body, httpRequest.bodyTooLarge);
  if (!asking)
    co_return std::move(asking.error());
  const auto before = core.machine.readState();
  std::vector<BackendLabel> backends;
  for (const std::string &name : asking->accessBackends)
    backends.push_back(BackendLabel{name});
  Command requestAccess =
      cmd::RequestAccess{nowUtc(), origin, std::move(backends), asking->accessPowers};
  (void)co_await record(core, std::move(requestAccess));
  co_return server::accessRequestAnswer(*before, *core.machine.readState(), origin, *asking,
                                        nowUtc());
}

// Intake, then the access route or the site's routes.
asio::awaitable<Answer> publicAnswer(Core &core, InFlight &request, http::Request &httpRequest) {
  auto origin = server::intake(httpRequest.headers, core.port.load());
  if (!origin) {
    // Recorded first: when that fails, the page gets the 503 instead.
    Command refuse = cmd::Refuse{nowUtc(), origin.error().attempt};
    (void)co_await record(core, std::move(refuse));
    co_return std::move(origin.error().answer);
  }
  const auto gate = core.machine.readState();
  const server::PublicRoute route =
      server::routePublic(httpRequest.method, httpRequest.segments, *gate, *origin);
  if (std::holds_alternative<server::AccessRoute>(route)) {
    Answer answer = co_await accessRoute(core, request, httpRequest, *origin);
    co_return answer;
  }
  if (std::holds_alternative<server::RefuseUnknownSite>(route)) {
    Command refuse = cmd::Refuse{nowUtc(), FromOrigin{*origin}};
    (void)co_await record(core, std::move(refuse));
    co_return server::unknownSiteAnswer();
  }
  // The state that routed the request serves it: every loop reads the state under one lock.
  const auto &state = gate;
  Answer answer;
  if (const auto *fixed = std::get_if<server::FixedRoute>(&route))
    answer = fixed->answer;
  else if (std::holds_alternative<server::BackendListRoute>(route))
    answer = server::jsonAnswer(server::backendsResponse(*state, *origin));
  else if (const auto *models = std::get_if<server::ModelListRoute>(&route))
    answer = co_await modelListRoute(core, request, *origin, *state, models->backend);
  else if (std::holds_alternative<server::QuestionRoute>(route))
    answer = co_await questionRoute(core, request, httpRequest, *origin, *state);
  else
    answer = server::noSuchPathAnswer();
  co_return server::siteAnswer(*origin, std::move(answer));
}

} // namespace

http::Headers ownAnswerHeaders(Core &core, const http::Request &head) {
  const auto origin = server::intake(head.headers, core.port.load());
  if (!origin)
    return {};
  const auto state = core.machine.readState();
  const http::Target target = http::decodeTarget(head.target);
  if (std::holds_alternative<server::RefuseUnknownSite>(
          server::routePublic(head.method, target.segments, *state, *origin)))
    return {};
  return server::withCorsHeaders(*origin, Answer{}).headers;
}

namespace {

// An answer that the gateway makes in place of the route's, with the headers that the route's
// answers carry, so that the page reads it as it reads them; without them when memory runs out
// for them too.
http::Response routesHeadersOn(Core &core, const http::Request &head, http::Response response) {
  try {
    http::Headers more = ownAnswerHeaders(core, head);
    response.headers.insert(response.headers.end(), std::make_move_iterator(more.begin()),
                            std::make_move_iterator(more.end()));
  } catch (const std::bad_alloc &) {
  }
  return response;
}

} // namespace

asio::awaitable<http::Response> serveRequest(std::shared_ptr<Core> core, http::Request httpRequest,
                                             http::Respond respond) {
  auto request = std::make_shared<InFlight>(co_await asio::this_coro::executor, respond.loop());
  const auto end = [raw = request.get()] { raw->end(); };
  const std::stop_callback<std::function<void()>> onGone(respond.clientGone(), end);
  const std::stop_callback<std::function<void()>> onStop(core->services.stopWaits.get_token(), end);
  try {
    co_return http::responseOf(co_await publicAnswer(*core, *request, httpRequest));
  } catch (const CannotRecord &) {
    co_return routesHeadersOn(*core, httpRequest, http::responseOf(server::cannotRecordAnswer()));
  } catch (const std::bad_alloc &) {
    co_return routesHeadersOn(*core, httpRequest, http::outOfMemoryResponse());
  } catch (...) {
    reportLine("The public API failed on a request: " + currentFailure());
  }
  co_return routesHeadersOn(*core, httpRequest, http::failureResponse());
}

Lifetime::~Lifetime() {
  core->services.stopWaits.request_stop();
  core->closeClients();
  {
    std::unique_lock lock(core->outMutex);
    core->allBack.wait(lock, [this] { return core->out == 0; });
  }
  core->dropClients();
  core->runs.reset(); // their threads are done with what was handed out
  core->commands.reset();
}

} // namespace gateway::pub
