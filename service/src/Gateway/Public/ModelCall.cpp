#include "Gateway/Public/ModelCall.hpp"

#include "Gateway/Failure.hpp"
#include "Gateway/PostBatch.hpp"
#include "Gateway/Public/Threads.hpp"
#include "Gateway/Wiring.hpp"
#include "Llm/LoopHttp.hpp"
#include "Posix/Exhausted.hpp"
#include "Posix/ThreadStop.hpp"
#include "Program/Process.hpp"
#include "Support/Memory.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace gateway::pub {

namespace {

// Gives `done` the failure of a call for which no thread could be had, while what the pool
// threw is being handled: the call's error of that kind, a sentence saying what was to be done
// and why it could not.
template <class Outcome>
void noThreadFor(const CallDone<Outcome> &done, llm::LlmErrorKind kind, std::string_view to) {
  std::optional<Outcome> failed;
  try {
    std::string why;
    try {
      throw;
    } catch (const std::system_error &e) {
      // What ran out, named: a limit of processes is not one of memory.
      const auto exhausted = e.code().category() == std::generic_category() ||
                                     e.code().category() == std::system_category()
                                 ? llm::exhaustedBy(e.code().value())
                                 : std::nullopt;
      why = exhausted ? std::string(llm::exhaustedText(*exhausted)) : e.code().message();
    } catch (const std::bad_alloc &) {
      why = "out of memory";
    } catch (...) {
      why = currentFailure();
    }
    failed.emplace(std::unexpect, llm::LlmError{std::move(kind), "No thread could be started to " +
                                                                     std::string(to) + ": " + why});
  } catch (...) {
    return done(std::current_exception(), std::nullopt);
  }
  done(nullptr, std::move(failed));
}

// A model server's key, or why there is none.
using ResolvedKey = std::expected<std::optional<llm::Secret>, llm::LlmError>;

// What a call's reply comes to, given to `done`: its outcome, or what reading it threw. The reply
// is let go on the thread that reads it.
template <class Outcome, class Done>
void finishCall(const llm::EndpointCall<Outcome> &call,
                std::expected<llm::HttpResponse, llm::LlmError> got, const Done &done) {
  std::optional<Outcome> outcome;
  try {
    outcome.emplace(call.finish(got));
  } catch (...) {
    return done(std::current_exception(), std::nullopt);
  }
  done(nullptr, std::move(outcome));
}

} // namespace

template <class Outcome>
void carryOnLoop(Core &core, asio::io_context &loop, std::stop_token stop, const Origin &site,
                 const llm::ServerEndpoint &endpoint,
                 std::function<llm::EndpointCall<Outcome>(const std::optional<llm::Secret> &)> make,
                 CallDone<Outcome> done, bool large) {
  using Call = llm::EndpointCall<Outcome>;
  // Starts the transfer of the call built; on the loop.
  auto start = [&core, &loop, stop, siteKey = site.text(), done](std::shared_ptr<Call> call) {
    // A start that runs out of memory and throws may have taken the transfer in all the same,
    // which then ends at the client's close: `done` is called for whichever comes first.
    std::shared_ptr<std::atomic<bool>> ended;
    try {
      ended = std::make_shared<std::atomic<bool>>(false);
      core.clientFor(loop).startHeld(
          llm::defaultHttpLimits, std::move(call->request), stop,
          [&core, &loop, site = siteKey, call, done,
           ended](std::expected<llm::HeldResponse, llm::LlmError> got) {
            if (ended->exchange(true))
              return;
            if (!got || got->body.size() <= offLoopBytes)
              return finishCall(*call, llm::joinAnswer(std::move(got)), done);
            // What reading it left with the loop's allocator (the room it grew through) goes
            // back now: the loop may idle after it.
            llm::giveBackMemory();
            // A large reply is joined and read on a worker, and `done` called with its outcome
            // back on the loop, where its copy is let go: what it holds (a screener's timer among
            // it) is the loop's.
            auto reply =
                std::make_shared<std::expected<llm::HeldResponse, llm::LlmError>>(std::move(got));
            auto held = std::make_shared<std::optional<CallDone<Outcome>>>(done);
            try {
              onWorkersCounted(core, site, [&loop, call, reply, held] {
                finishCall(
                    *call, llm::joinAnswer(std::move(*reply)),
                    [&loop, held](std::exception_ptr thrown, std::optional<Outcome> outcome) {
                      postBack(loop.get_executor(), [held, thrown = std::move(thrown),
                                                     outcome = std::move(outcome)]() mutable {
                        CallDone<Outcome> doneNow = std::move(**held);
                        held->reset();
                        doneNow(std::move(thrown), std::move(outcome));
                      });
                    });
              });
            } catch (...) { // no room to queue it: read here
              finishCall(*call, llm::joinAnswer(std::move(*reply)), done);
            }
          });
    } catch (...) {
      if (!ended || !ended->exchange(true))
        done(std::current_exception(), std::nullopt);
    }
  };
  auto send = [&core, &loop, siteKey = site.text(), make = std::move(make), done, large,
               start](ResolvedKey resolved) {
    try {
      if (!resolved)
        return done(nullptr, Outcome(std::unexpect, std::move(resolved.error())));
      if (large && loop.get_executor().running_in_this_thread()) {
        try {
          return onWorkersCounted(
              core, siteKey, [&loop, make, done, start, key = *resolved]() mutable {
                std::shared_ptr<Call> call;
                std::exception_ptr failed;
                try {
                  call = std::make_shared<Call>(make(key));
                } catch (...) {
                  failed = std::current_exception();
                }
                postBack(loop.get_executor(), [call = std::move(call), failed = std::move(failed),
                                               done, start]() mutable {
                  if (failed)
                    return done(std::move(failed), std::nullopt);
                  start(std::move(call));
                });
              });
        } catch (...) { // no room to hand it over: built here
        }
      }
      start(std::make_shared<Call>(make(*resolved)));
    } catch (...) {
      done(std::current_exception(), std::nullopt);
    }
  };
  const std::optional<llm::CredentialRef> ref = llm::endpointRequestCredential(endpoint);
  if (!ref)
    return send(std::optional<llm::Secret>{});
  if (!std::holds_alternative<llm::FromCommand>(*ref))
    return send(core.services.credential(*ref));
  // Handed to the loop with the key and taken out there, so that what the call holds (a
  // screener's timer among it) ends on the loop, whichever thread lets go of its copy last.
  using Send = decltype(send);
  auto sending = std::make_shared<std::optional<Send>>(std::move(send));
  const auto resolved = [&loop, sending](ResolvedKey key) {
    postSoon(loop.get_executor(), [sending, key = std::move(key)]() mutable {
      Send sendNow = std::move(**sending);
      sending->reset();
      sendNow(std::move(key));
    });
  };
  core.leave();
  try {
    onCommandThread(
        core, site, stop,
        [&core, stop, ref = *ref, resolved] {
          ResolvedKey key;
          try {
            const llm::StopOnThisThread stopping(stop);
            key = ResolvedKey(core.services.credential(ref));
          } catch (...) {
            key = std::unexpected(llm::LlmError{llm::NoCredential{}, currentFailure()});
          }
          resolved(std::move(key));
          core.back();
        },
        [&core, resolved] { // as a command that its stop ended
          resolved(std::unexpected(llm::LlmError{llm::NoCredential{}, llm::RunStopped().what()}));
          core.back();
        });
  } catch (...) { // no thread could be had: as a command that failed
    core.back();
    noThreadFor(done, llm::NoCredential{}, "run the credential command");
  }
}

template void carryOnLoop<llm::AskOutcome>(
    Core &, asio::io_context &, std::stop_token, const Origin &, const llm::ServerEndpoint &,
    std::function<llm::EndpointCall<llm::AskOutcome>(const std::optional<llm::Secret> &)>,
    CallDone<llm::AskOutcome>, bool);
template void carryOnLoop<llm::ModelsOutcome>(
    Core &, asio::io_context &, std::stop_token, const Origin &, const llm::ServerEndpoint &,
    std::function<llm::EndpointCall<llm::ModelsOutcome>(const std::optional<llm::Secret> &)>,
    CallDone<llm::ModelsOutcome>, bool);

void callModel(Core &core, asio::io_context &loop, std::stop_token stop, const Origin &site,
               const Workplace &place, const ServedBackend &served, const std::string &model,
               const llm::Schema &schema, const std::vector<llm::Message> &messages,
               CallDone<llm::AskOutcome> done) {
  const auto *server = std::get_if<llm::ServerBackend>(&served.servedSpec.specKind);
  if (server && core.services.loopAsk)
    return carryOnLoop<llm::AskOutcome>(
        core, loop, std::move(stop), site, server->endpoint,
        [&core, server, &model, &schema, &messages](const std::optional<llm::Secret> &key) {
          return core.services.loopAsk(server->endpoint, key, model, schema, messages);
        },
        std::move(done), messagesBytes(messages) > offLoopBytes);
  core.leave();
  try {
    onRunThread(
        core, site, stop,
        [&core, stop, place, &served, &model, &schema, &messages, done] {
          std::exception_ptr thrown;
          std::optional<llm::AskOutcome> outcome;
          try {
            const llm::StopOnThisThread stopping(stop); // curl's call or an agent's run alike
            const llm::Model backend = core.services.provider(place, served)(model);
            outcome.emplace(backend.modelAsk(schema, messages));
          } catch (const llm::RunStopped &) {
            outcome.emplace(stoppedOutcome<llm::AskOutcome>());
          } catch (const std::bad_alloc &) {
            // What the backend held is let go of by now: the question fails as one whose answer
            // does not fit, not as a fault of the gateway.
            outcome.emplace(std::unexpect, llm::LlmError{llm::Transport{}, llm::outOfMemoryText});
          } catch (...) {
            thrown = std::current_exception();
          }
          done(std::move(thrown), std::move(outcome));
          core.back();
        },
        [&core, done] {
          done(nullptr, stoppedOutcome<llm::AskOutcome>());
          core.back();
        });
  } catch (...) { // no thread could be had: as a program that could not start
    core.back();
    noThreadFor(done, llm::Transport{}, "ask the backend");
  }
}

} // namespace gateway::pub
