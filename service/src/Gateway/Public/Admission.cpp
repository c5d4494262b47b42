#include "Gateway/Public/Admission.hpp"

#include "Gateway/Public/Ask.hpp"
#include "Gateway/Public/Judgement.hpp"
#include "Gateway/Public/Threads.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <iterator>
#include <memory>
#include <utility>

namespace gateway::pub {

namespace {

// Authorize, then, when the question is let in and no screener has to run for it, Judge: what
// the two come to, with the events of both. `apply` carries each command from a state: recorded
// in the runner's turn, or decided ahead of it (nothing then when it cannot be, and so nothing
// here). `admitted` is filled when the question is let in.
template <class Apply>
std::optional<Machine::Done<AdmittedAndJudged>>
admitAndJudge(const Origin &origin, const BackendLabel &label,
              const llm::bridge::Question &question, const Ref &ref,
              std::optional<Admitted> *admitted, const std::shared_ptr<const State> &s0,
              const Apply &apply) {
  // The step leaves what it found here: the state after it tells no more.
  Authorization authorization = Refusal::NotConfigured;
  std::optional<MachineOutcome> authorized =
      apply(Command{cmd::Authorize{nowUtc(), origin, label, &authorization}}, s0);
  if (!authorized)
    return std::nullopt;
  // Moved, not copied: the state is the runner's own as often as not, its count shared by
  // every loop.
  Machine::Done<AdmittedAndJudged> done{
      {}, std::move(authorized->state), std::move(authorized->events)};
  if (const auto *refusal = std::get_if<Refusal>(&authorization)) {
    done.answer.refused = *refusal;
    return done;
  }
  auto &admission = std::get<Admission>(authorization);
  const Admitted &q = admitted->emplace(
      Admitted{origin, label, std::move(admission.grant.grantScope),
               std::move(admission.grant.grantPolicy), std::move(admission.served)});
  auto findings = findingsAtOnce(*done.state, q);
  if (!findings)
    return done;
  std::optional<MachineOutcome> judged =
      apply(judgeCommand(q, ref, question.questionMessages, std::move(*findings)), done.state);
  if (!judged)
    return std::nullopt;
  // Only the verdict is read after: the events go to the history and the subscribers as they
  // are, with no copy of the conversation they carry.
  done.answer.judged = server::verdictOf(judged->events);
  done.state = std::move(judged->state);
  done.events.insert(done.events.end(), std::make_move_iterator(judged->events.begin()),
                     std::make_move_iterator(judged->events.end()));
  return done;
}

} // namespace

asio::awaitable<std::optional<AdmittedOrAsked>>
admitThenJudge(Core &core, InFlight &request, const Origin &origin, const BackendLabel &label,
               const llm::bridge::Question &question, const Ref &ref,
               std::optional<Admitted> *admitted, Subscription *subscription, bool *recorded) {
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<AdmittedOrAsked>>(
      [&core, &request, &origin, &label, &question, &ref, admitted, subscription,
       recorded](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        const auto resume = [&core, held](std::exception_ptr failure,
                                          std::optional<AdmittedOrAsked> value) {
          resumeWith<AdmittedOrAsked>(core, held, std::move(failure), std::move(value));
        };
        Machine::Work<AdmittedAndJudged> work =
            [&core, &request, &origin, &label, &question, &ref, admitted, subscription](
                const Log &log,
                const std::shared_ptr<const State> &s0) -> Machine::Done<AdmittedAndJudged> {
          const std::string &path = core.machine.configPath();
          auto done = *admitAndJudge(
              origin, label, question, ref, admitted, s0,
              [&](const Command &command, const std::shared_ptr<const State> &from) {
                return std::optional(applyFrom(core.stepper, path, nullptr, command, log, from));
              });
          if (done.answer.judged && std::holds_alternative<server::AskPerson>(*done.answer.judged))
            *subscription = core.machine.subscribeEvents(EventFilter::ref(ref), request.waker());
          return done;
        };
        std::function<void(std::expected<AdmittedAndJudged, std::exception_ptr>)> then =
            [&core, &request, &question, admitted, recorded,
             resume](std::expected<AdmittedAndJudged, std::exception_ptr> done) {
              if (!done)
                return resume(std::move(done.error()), std::nullopt);
              *recorded = !done->refused;
              const std::stop_token &stop = request.stopToken;
              askWhenItRuns<AdmittedOrAsked>(
                  core, *request.loop, stop, *admitted ? &**admitted : nullptr, question,
                  done->judged ? &*done->judged : nullptr, [&done] { return std::move(*done); },
                  resume);
            };
        // Worked out here first: a question that changes no state costs the runner's turn only
        // its lines and its answer.
        auto post =
            [&core, &origin, &label, &question, &ref, admitted](
                Machine::Work<AdmittedAndJudged> work,
                std::function<void(std::expected<AdmittedAndJudged, std::exception_ptr>)> then) {
              auto basis = core.machine.readState();
              std::optional<Machine::Done<AdmittedAndJudged>> ahead;
              try {
                ahead = admitAndJudge(
                    origin, label, question, ref, admitted, basis,
                    [&](const Command &command, const std::shared_ptr<const State> &from) {
                      return decideAhead(core.stepper, command, from);
                    });
              } catch (...) {
                ahead.reset(); // the runner's turn raises it again
              }
              core.leave();
              if (ahead)
                core.machine.postAhead<AdmittedAndJudged>(
                    {std::move(basis), std::move(ahead->answer), std::move(ahead->events)},
                    std::move(work), std::move(then));
              else
                core.machine.postJob<AdmittedAndJudged>(std::move(work), std::move(then),
                                                        Batching::Batched);
            };
        // A large question's lines, which carry its conversation, are made and written on a
        // worker in the site's turn; it is answered on the request's loop all the same.
        if (questionBytes(question) > offLoopBytes) {
          try {
            auto box = std::make_shared<std::pair<decltype(work), decltype(then)>>(work, then);
            return onWorkersCounted(core, origin.text(), [&core, &request, post, box, resume] {
              const HomeLoop home(request.loop->get_executor());
              try {
                post(std::move(box->first), std::move(box->second));
              } catch (...) { // out of memory before the runner had it
                resume(std::current_exception(), std::nullopt);
              }
            });
          } catch (...) { // no room to hand it over: posted here
          }
        }
        post(std::move(work), std::move(then));
      },
      asio::use_awaitable);
}

} // namespace gateway::pub
