#include "Gateway/Public/Judgement.hpp"

#include "Gateway/Config/Policies.hpp"
#include "Gateway/PostBatch.hpp"
#include "Gateway/Public/Ask.hpp"
#include "Gateway/Public/ModelCall.hpp"
#include "Gateway/Public/Threads.hpp"
#include "Gateway/Screen.hpp"
#include "Gateway/Screening.hpp"
#include "Posix/LargePages.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace gateway::pub {

namespace {

// The judgement of what the screeners found, handed to the runner; when its events let the
// question run, the runner's completion asks the backend straight away (`startAsk`), which
// spares the loop a round.
asio::awaitable<std::optional<JudgedOrAsked>> judgeThenAsk(Core &core, asio::io_context &loop,
                                                           std::stop_token stop, const Admitted &q,
                                                           const llm::bridge::Question &question,
                                                           const Ref &ref, Findings findings) {
  auto found = std::make_shared<Findings>(std::move(findings));
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<JudgedOrAsked>>(
      [&core, &loop, stop, &q, &question, &ref, found](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        const auto resume = [&core, held](std::exception_ptr failure,
                                          std::optional<JudgedOrAsked> value) {
          resumeWith<JudgedOrAsked>(core, held, std::move(failure), std::move(value));
        };
        const auto judge = [&core, &loop, stop, &q, &question, &ref, found, resume] {
          core.leave();
          std::optional<Command> command;
          try {
            command.emplace(judgeCommand(q, ref, question.questionMessages, std::move(*found)));
          } catch (...) {
            return resume(std::current_exception(), std::nullopt);
          }
          postCommand(core, std::move(*command),
                      [&core, &loop, stop, &q, &question,
                       resume](std::expected<MachineOutcome, std::exception_ptr> judged) {
                        if (!judged)
                          return resume(std::move(judged.error()), std::nullopt);
                        const server::Verdict verdict = server::verdictOf(judged->events);
                        askWhenItRuns<JudgedOrAsked>(
                            core, loop, stop, &q, question, &verdict,
                            [&verdict] { return verdict; }, resume);
                      });
        };
        // The judgement of a large question carries its conversation: it is made, and its line
        // written, on a worker in the site's turn, and answered on the request's loop all the
        // same.
        if (questionBytes(question) > offLoopBytes) {
          try {
            return onWorkersCounted(core, q.origin.text(), [&loop, judge] {
              const HomeLoop home(loop.get_executor());
              judge();
            });
          } catch (...) { // no room to hand it over: judged here
          }
        }
        judge();
      },
      asio::use_awaitable);
}

// Asks its stop source to stop: one stop joined into another.
struct AskToStop {
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// A model screener of a stage in flight, on the request's loop: its classifier's call stops at
// the screener's wait, which then settles it as timed out, or when its page goes, as the
// question's own call would. It holds what its call refers to (the backend, the question), so
// the call's references stand until its `done`, which holds it.
struct ScreenerCall {
  ScreenerCall(asio::io_context &loop, ServedBackend s, ClassifierQuestion q, std::stop_token page)
      : served(std::move(s)), question(std::move(q)), timer(loop),
        pageGone(std::move(page), AskToStop{stop}) {}
  ServedBackend served;
  ClassifierQuestion question;
  asio::steady_timer timer;
  std::stop_source stop;
  bool timedOut = false;
  const std::stop_callback<AskToStop> pageGone; // after `stop`, which it asks

  // Stops the call at the screener's wait, counted from now: the stage's start.
  static void armAt(const std::shared_ptr<ScreenerCall> &call, std::chrono::microseconds wait) {
    call->timer.expires_after(wait);
    call->timer.async_wait([call](const boost::system::error_code &ec) {
      if (!ec) {
        call->timedOut = true;
        call->stop.request_stop();
      }
    });
  }
};

// The model screeners of a stage at once, `done` called on the loop with their outcomes in the
// stage's order: a screener whose backend is a model server has its classifier asked by the
// loop's own client under its wait; one whose backend is an agent runs on a run thread in the
// site's turn, as `runStage` runs it. The page's stop ends them all as it ends the question's
// call. Nothing a screener does fails the stage: it is a failed entry. The configuration and the
// conversation stand until `done` (the awaiting coroutine holds them), which comes only once
// every screener has settled.
void startModelStage(Core &core, asio::io_context &loop, std::stop_token stop, const Origin &site,
                     const State &state, const Config &config,
                     const std::vector<std::string> &names,
                     const std::vector<llm::Message> &conversation,
                     std::function<void(std::vector<NamedOutcome>)> done) {
  struct Stage {
    std::vector<NamedOutcome> outcomes;
    std::size_t left;
    std::function<void(std::vector<NamedOutcome>)> done;
  };
  // One more than the screeners until all have started, so that none ends the stage early.
  auto stage = std::make_shared<Stage>(Stage{{}, names.size() + 1, std::move(done)});
  for (const std::string &name : names)
    stage->outcomes.emplace_back(name, ScreenError{});
  const auto settle = [stage](std::size_t i, ScreenOutcome outcome) {
    if (i < stage->outcomes.size())
      stage->outcomes[i].second = std::move(outcome);
    if (--stage->left == 0)
      stage->done(std::move(stage->outcomes));
  };
  const Limits limits = stateLimits(state);
  const auto failed = [](std::string_view kind) { return ScreenError{std::string(kind)}; };
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      const auto &spec = std::get<ModelSpec>(config.cfgScreeners.at(names[i]));
      auto served = serveBackend(config.cfgBackends, spec.specBackend);
      if (!served) {
        settle(i, failed(notBuiltKind));
        continue;
      }
      if (!std::holds_alternative<llm::ServerBackend>(served->servedSpec.specKind) ||
          !core.services.loopAsk) {
        // Its wait counts from the stage's start, its turn in the queue included: at the wait a
        // run still waiting is given up, one under way stopped, and the screener timed out. The
        // call is let go on the loop, where its timer is.
        auto call =
            std::make_shared<ScreenerCall>(loop, std::move(*served), ClassifierQuestion{}, stop);
        ScreenerCall::armAt(call, modelScreenerWait(spec, limits));
        const auto settleRun = [settle, i, failed](const std::shared_ptr<ScreenerCall> &run,
                                                   std::optional<ScreenOutcome> outcome) {
          run->timer.cancel();
          if (run->timedOut)
            return settle(i, failed(timedOutKind));
          settle(i, outcome ? std::move(*outcome) : failed(exceptionKind));
        };
        core.leave();
        try {
          onRunThread(
              core, site, call->stop.get_token(),
              [&core, &loop, &config, &conversation, name = names[i], limits, call,
               settleRun]() mutable {
                auto outcomes = runStage(limits, core.services.provider, config, {name},
                                         conversation, call->stop.get_token());
                postSoon(loop.get_executor(),
                         [settleRun, call = std::move(call),
                          outcome = std::move(outcomes[0].second)] { settleRun(call, outcome); });
                core.back();
              },
              [&core, &loop, call, settleRun]() mutable { // as a run that its stop ended
                postSoon(loop.get_executor(),
                         [settleRun, call = std::move(call)] { settleRun(call, std::nullopt); });
                core.back();
              });
        } catch (...) {
          core.back();
          call->timer.cancel();
          settle(i, failed(exceptionKind));
        }
        continue;
      }
      auto question =
          classifierQuestion(modelScreenerLimit(spec, limits), spec.specCategories, conversation);
      if (!question) {
        settle(i, question.error());
        continue;
      }
      auto call =
          std::make_shared<ScreenerCall>(loop, std::move(*served), std::move(*question), stop);
      ScreenerCall::armAt(call, modelScreenerWait(spec, limits));
      // In the configuration, which stands until the stage is done.
      const CategoryTexts &categories = spec.specCategories;
      callModel(core, loop, call->stop.get_token(), site, ScreeningPlace{}, call->served,
                spec.specModel, call->question.schema, call->question.messages,
                [call, settle, i, &categories, failed](std::exception_ptr thrown,
                                                       std::optional<llm::AskOutcome> outcome) {
                  call->timer.cancel();
                  if (call->timedOut)
                    return settle(i, failed(timedOutKind));
                  if (thrown)
                    return settle(i, failed(exceptionKind));
                  try {
                    settle(i, readAnswer(categories, *outcome));
                  } catch (...) {
                    settle(i, failed(exceptionKind));
                  }
                });
    } catch (...) {
      settle(i, failed(exceptionKind));
    }
  }
  settle(names.size(), ScreenError{}); // all have started
}

// `startModelStage`, awaited.
asio::awaitable<std::optional<std::vector<NamedOutcome>>>
modelStage(Core &core, asio::io_context &loop, std::stop_token stop, const Origin &site,
           const State &state, const Config &config, const std::vector<std::string> &names,
           const std::vector<llm::Message> &conversation) {
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<std::vector<NamedOutcome>>>(
      [&core, &loop, stop, &site, &state, &config, &names, &conversation](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        core.leave();
        try {
          startModelStage(core, loop, stop, site, state, config, names, conversation,
                          [&core, held](std::vector<NamedOutcome> outcomes) {
                            resumeWith<std::vector<NamedOutcome>>(core, held, nullptr,
                                                                  std::move(outcomes));
                          });
        } catch (...) { // out of memory before any of its screeners started
          resumeWith<std::vector<NamedOutcome>>(core, held, std::current_exception(), std::nullopt);
        }
      },
      asio::use_awaitable);
}

// The findings of the question's screeners, stage by stage as `screenRequest` finds them: the
// patterns on the fair workers in the site's turn (they compute), the models' calls on the
// request's loop, each stage judged before it runs.
asio::awaitable<Findings> screenOnLoop(Core &core, asio::io_context &loop, std::stop_token stop,
                                       const State &state, const Admitted &q,
                                       const std::vector<llm::Message> &messages) {
  Findings findings;
  if (!state.stConfig) // it may have gone since the admission
    co_return findings;
  const Config &config = *state.stConfig;
  const Limits limits = stateLimits(state);
  for (const ScreeningStage &stage : screeningStages(config, q.scope, q.policy)) {
    if (flaggedBefore(config, q.scope, q.policy, findings))
      break;
    std::vector<NamedOutcome> outcomes;
    if (stage.kind == StageKind::Models) {
      outcomes = std::move(
          *co_await modelStage(core, loop, stop, q.origin, state, config, stage.names, messages));
    } else if (stage.kind == StageKind::Patterns) {
      outcomes = std::move(*co_await offLoop(core, onWorkers(q.origin), [&] {
        return runStage(limits, core.services.provider, config, stage.names, messages);
      }));
    } else if (!stage.names.empty()) { // nothing is configured under them: nothing runs
      outcomes = runStage(limits, core.services.provider, config, stage.names, messages);
    }
    findings = combineFindings(findings, outcomeFindings(outcomes));
  }
  co_return findings;
}

} // namespace

namespace {

// A large text copied into large pages, where the system gives them. The judgement's event is
// made from a copy of the command's conversation, and the command is let go before the event's
// line is written: its large pages are then whole blocks of fresh memory for the line's pages,
// which cost the append, and every append behind it, far less than memory long free.
std::string copyInLargePages(const std::string &text) {
  if (text.size() < llm::largePagesFrom)
    return text;
  std::string copy;
  copy.reserve(text.size());
  llm::askLargePages(copy.data(), copy.capacity());
  copy.assign(text);
  return copy;
}

} // namespace

Command judgeCommand(const Admitted &q, const Ref &ref, const std::vector<llm::Message> &messages,
                     Findings findings) {
  return cmd::Judge{nowUtc(), q.origin, q.backend,
                    Screening{ref, q.scope, q.policy,
                              server::conversationTurns(messages, &copyInLargePages),
                              std::move(findings)}};
}

std::optional<Findings> findingsAtOnce(const State &snapshot, const Admitted &q) {
  if (!snapshot.stConfig)
    return Findings{};
  if (!screenersInForce(*snapshot.stConfig, q.scope, q.policy).empty())
    return std::nullopt;
  // With none in force there is nothing to run, and so nothing found.
  return Findings{};
}

asio::awaitable<JudgedOrAsked> screenThenJudge(Core &core, asio::io_context &loop,
                                               std::stop_token stop, const Admitted &q,
                                               const llm::bridge::Question &question,
                                               const Ref &ref) {
  const std::vector<llm::Message> &messages = question.questionMessages;
  // Held here until the screeners are done: they read its configuration.
  const auto snapshot = core.machine.readState();
  Findings findings = co_await screenOnLoop(core, loop, stop, *snapshot, q, messages);
  JudgedOrAsked judged =
      *co_await judgeThenAsk(core, loop, stop, q, question, ref, std::move(findings));
  co_return judged;
}

asio::awaitable<Judgement> afterJudgement(Core &core, InFlight &request, const Admitted &q,
                                          Subscription &subscription, const Ref &ref,
                                          const UtcTime &start, JudgedOrAsked judgedOrAsked,
                                          bool &finished) {
  if (auto *asked = std::get_if<llm::AskOutcome>(&judgedOrAsked))
    co_return Judgement{std::nullopt, std::move(*asked)};
  server::Verdict verdict = std::get<server::Verdict>(judgedOrAsked);
  if (std::holds_alternative<server::AskPerson>(verdict)) {
    const std::int64_t wait = server::askWaitMicros(*core.machine.readState());
    std::optional<AskAnswer> answer =
        co_await awaitAnswer(request, subscription, microsFromNow(wait));
    if (!answer) {
      Command lapsed = cmd::Answer{nowUtc(), ref, AskAnswer::AskLapsed};
      (void)co_await record(core, std::move(lapsed));
      answer = co_await awaitAnswer(request, subscription, microsFromNow(server::lapseGraceMicros));
    }
    verdict = server::verdictOfAnswer(answer);
  }
  const auto *refused = std::get_if<server::RefuseQuestion>(&verdict);
  if (!refused)
    co_return Judgement{};
  Outcome declined = Failed{std::string(refused->kind)};
  (void)co_await recordFinish(core, q, start, std::move(declined), 0, 0);
  finished = true;
  llm::HttpResponse reply = server::refusedAnswer(refused->kind, ref);
  co_return Judgement{std::move(reply), std::nullopt};
}

} // namespace gateway::pub
