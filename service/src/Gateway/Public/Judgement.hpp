#pragma once

// Screening and judgement of a question that its admission let in but could not judge at once:
// its screeners run stage by stage (patterns on the computing workers, models on the request's
// loop or a run thread), what they found is judged by the runner, and a verdict that lets it run
// asks the backend at once (`Ask`); then the person is asked when the judgement says so, and a
// refusal's `Finish` recorded (`afterJudgement`). It leaves the admission (`Admission`), the
// backend's call (`Ask`, `ModelCall`) and the page's answer (`Routes`) to the others; the
// judgement's command and the findings that need no screener are shared with the admission,
// which judges in its own job when it can. The coroutines run on the request's loop.

#include "Gateway/Public/Core.hpp"
#include "Gateway/Public/Record.hpp"
#include "Gateway/Server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace gateway::pub {

// The judgement's verdict, or the backend's answer when the judgement let the question run.
using JudgedOrAsked = std::variant<server::Verdict, llm::AskOutcome>;

// The command that judges what the screeners found for the question.
Command judgeCommand(const Admitted &q, const Ref &ref, const std::vector<llm::Message> &messages,
                     Findings findings);

// What a judgement comes to: the reply, once its `Finish` is recorded, when the question is
// refused; the backend's answer when the judgement let it run at once; neither when a person
// let it run.
struct Judgement {
  std::optional<llm::HttpResponse> reply;
  std::optional<llm::AskOutcome> asked;
};

// The findings when no screener has to run for them: none is in force (or nothing is
// configured). Those that are in force run first (`screenOnLoop`).
std::optional<Findings> findingsAtOnce(const State &snapshot, const Admitted &q);

// The question judged after its screeners ran.
asio::awaitable<JudgedOrAsked> screenThenJudge(Core &core, asio::io_context &loop,
                                               std::stop_token stop, const Admitted &q,
                                               const llm::bridge::Question &question,
                                               const Ref &ref);

// What follows the judgement: the person asked when it says so (the question lapses when they
// do not answer in time, also when the page has gone), and the refusal's `Finish` recorded.
asio::awaitable<Judgement> afterJudgement(Core &core, InFlight &request, const Admitted &q,
                                          Subscription &subscription, const Ref &ref,
                                          const UtcTime &start, JudgedOrAsked judgedOrAsked,
                                          bool &finished);

} // namespace gateway::pub
