#pragma once

// The admission of a question: its `Authorize` and, when no screener has to run for it, its
// `Judge`, in one job of the runner, decided ahead of the runner's turn when it changes no state;
// a verdict that lets it run asks the backend straight away (`Ask`). It leaves the screening
// that must run first to `Judgement`. Started on the request's loop (a large question's job
// posted from a worker); its job runs on the runner's thread, and its completion on the drainer's
// thread or the request's loop, which it resumes on.

#include "Gateway/Public/Core.hpp"
#include "Gateway/Public/Record.hpp"
#include "Gateway/Server.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <variant>

namespace gateway::pub {

// The admission of a question and, when no screener has to run first, its judgement, in one
// job of the runner: the events and their order are those of the two commands one after the
// other, and a page's question costs one round on the runner less.
struct AdmittedAndJudged {
  std::optional<Refusal> refused;        // the authorization's, when it refuses
  std::optional<server::Verdict> judged; // the judgement's, when it came with the admission
};

using AdmittedOrAsked = std::variant<AdmittedAndJudged, llm::AskOutcome>;

// Hands the authorization (and the judgement it allows) to the runner; `admitted` is filled
// there when the question is let in, and `subscription` when the judgement asks the person:
// made in the job, before its events are published, so that no answer after them is missed.
// When the judgement lets the question run, the backend is asked straight away
// (`askWhenItRuns`). `recorded` is set once the admission is in the history.
asio::awaitable<std::optional<AdmittedOrAsked>>
admitThenJudge(Core &core, InFlight &request, const Origin &origin, const BackendLabel &label,
               const llm::bridge::Question &question, const Ref &ref,
               std::optional<Admitted> *admitted, Subscription *subscription, bool *recorded);

} // namespace gateway::pub
