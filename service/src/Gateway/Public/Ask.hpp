#pragma once

// Asking the backend once a question may run: the model called (`ModelCall`), the question's and
// the answer's characters counted (on a worker when they are large), and the question's one
// `Finish` handed to the runner (`finishAsk`) before the answer goes back. It owns neither the
// judgement that lets the question run (`Judgement`, `Admission`) nor the page's answer
// (`Routes`). Started on the request's loop (`askWhenItRuns` also from the runner's drainer,
// which it hands over to that loop); the completion is called where the `Finish` was answered.

#include "Gateway/PostBatch.hpp"
#include "Gateway/Public/Core.hpp"
#include "Gateway/Public/ModelCall.hpp"
#include "Gateway/Public/Record.hpp"
#include "Gateway/Public/Threads.hpp"
#include "Gateway/Server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace gateway::pub {

// Whether the failure is memory that ran out.
bool isOutOfMemory(const std::exception_ptr &failure);

// Hands the question's one `Finish` to the runner, timed from `start`: the backend's answer in
// `result`, or what the call threw (with the answer's characters when they are counted
// already). `resume` gets the answer, or the failure (of the record first, then of the backend),
// once that `Finish` is written.
template <class Resume>
void finishAsk(Core &core, const Admitted &q, const UtcTime &start, std::int64_t asked,
               const std::shared_ptr<std::optional<llm::AskOutcome>> &result,
               std::exception_ptr thrown, Resume resume,
               std::optional<std::int64_t> counted = std::nullopt) {
  // The failure is handed on, not kept in the copies of the completion: it goes with the thread
  // that reads it last.
  const bool failed = static_cast<bool>(thrown);
  auto failure = std::make_shared<std::exception_ptr>(std::move(thrown));
  const auto recorded = [resume, result,
                         failure](std::expected<MachineOutcome, std::exception_ptr> done) {
    resume(done ? std::exchange(*failure, nullptr) : std::move(done.error()), result);
  };
  try {
    Outcome outcome =
        failed ? Outcome{Failed{std::string(server::exceptionKind)}} : server::askOutcome(**result);
    const std::int64_t answered = failed ? 0 : counted ? *counted : server::answeredChars(**result);
    const UtcTime end = nowUtc();
    postCommand(core,
                cmd::Finish{end, q.origin, q.backend, std::move(outcome), asked, answered,
                            server::elapsedMillis(start, end)},
                recorded, Reads::NoEvents);
  } catch (...) {
    recorded(std::unexpected(std::current_exception()));
  }
}

// Asks the backend's model under the request's stop (`callModel`) and hands the question's one
// `Finish` to the runner, also when the backend throws (`finishAsk`). The characters of a large
// question, and of a large answer, are counted on a worker once the answer is back, not on the
// loop, which then hands the `Finish` on.
template <class Resume>
void startAsk(Core &core, asio::io_context &loop, std::stop_token stop, const Admitted &q,
              const llm::bridge::Question &question, Resume resume) {
  // Counted here when small; when large, only once the answer is back, on a worker if it can be.
  const bool largeQuestion = questionBytes(question) > offLoopBytes;
  const std::optional<std::int64_t> counted =
      largeQuestion ? std::nullopt
                    : std::optional(server::askedCharacters(question.questionMessages));
  const UtcTime start = nowUtc();
  callModel(core, loop, std::move(stop), q.origin, SitePlace{q.origin}, q.served,
            question.questionModel, question.questionSchema, question.questionMessages,
            [&core, &loop, &q, &question, start, counted,
             resume](std::exception_ptr thrown, std::optional<llm::AskOutcome> outcome) {
              const auto asked = [&question, counted] {
                return counted ? *counted : server::askedCharacters(question.questionMessages);
              };
              try {
                // A backend that ran out of memory fails the question as an answer that did
                // not fit.
                if (thrown && isOutOfMemory(thrown)) {
                  outcome.emplace(outOfMemoryOutcome());
                  thrown = nullptr;
                }
                auto result = std::make_shared<std::optional<llm::AskOutcome>>(std::move(outcome));
                const bool largeAnswer = !thrown && *result && answerBytes(**result) > offLoopBytes;
                if ((!counted || largeAnswer) && loop.get_executor().running_in_this_thread()) {
                  try {
                    return onWorkersCounted(
                        core, q.origin.text(),
                        [&core, &loop, &q, start, asked, largeAnswer, result, resume, thrown] {
                          std::optional<std::int64_t> answered;
                          if (largeAnswer)
                            answered = server::answeredChars(**result);
                          postBack(loop.get_executor(),
                                   [&core, &q, start, askedNow = asked(), result, resume, answered,
                                    thrown]() mutable {
                                     finishAsk(core, q, start, askedNow, result, std::move(thrown),
                                               resume, answered);
                                   });
                        });
                  } catch (...) { // no room to queue it: counted here
                  }
                }
                finishAsk(core, q, start, asked(), result, std::move(thrown), resume);
              } catch (...) { // before its `Finish` was handed on
                resume(std::current_exception(), nullptr);
              }
            });
}

// Asks the backend's model (`startAsk`) and resumes with its answer. The admission and the
// question are the awaiting coroutine's, which resumes only once the call has ended.
asio::awaitable<std::optional<llm::AskOutcome>> askBackend(Core &core, asio::io_context &loop,
                                                           std::stop_token stop, const Admitted &q,
                                                           const llm::bridge::Question &question);

// After a judgement on the runner, on the thread its answer came to (the request's loop, or the
// drainer's): when the judgement's events let the question run, the backend is asked straight
// away from the request's loop (`startAsk`: the request is built there, not on the runner's
// thread, which every question passes) and the coroutine resumes with the answer, which spares
// it a round; else it resumes with what `settled` gives.
template <class Result, class Settled, class Resume>
void askWhenItRuns(Core &core, asio::io_context &loop, std::stop_token stop, const Admitted *q,
                   const llm::bridge::Question &question, const server::Verdict *judged,
                   Settled settled, Resume resume) {
  try {
    if (!judged || !std::holds_alternative<server::RunQuestion>(*judged))
      return resume(nullptr, Result{settled()});
    auto ask = [&core, &loop, stop = std::move(stop), q, &question, resume] {
      try {
        startAsk(core, loop, stop, *q, question,
                 [resume](std::exception_ptr failure,
                          std::shared_ptr<std::optional<llm::AskOutcome>> result) {
                   if (failure)
                     resume(std::move(failure), std::nullopt);
                   else
                     resume(nullptr, Result{std::move(**result)});
                 });
      } catch (...) { // out of memory before the call started
        resume(std::current_exception(), std::nullopt);
      }
    };
    // On the request's own loop (where its job is answered) the backend is asked at once; the
    // coroutine is still resumed from a handler of its own.
    if (loop.get_executor().running_in_this_thread())
      ask();
    else
      postSoon(loop.get_executor(), std::move(ask));
  } catch (...) {
    resume(std::current_exception(), std::nullopt);
  }
}

} // namespace gateway::pub
