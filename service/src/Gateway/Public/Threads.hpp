#pragma once

// The threads off the server's loops and the hand-overs between them and the loops: the
// computing workers (shared by the process, fair between sites), the run threads and the
// credential commands' lane (each server's own, bounded, fair between sites), the loops' count,
// and the ways back: `postBack` (PostBatch.hpp) to a loop, `resumeWith` to an awaiting coroutine,
// `offLoop` for a piece of work awaited from a loop. It decides nothing about a question: which
// work goes where is the other stages' choice. Called from the server's loops, the runner's
// drainer, the workers and the run threads; what it hands out is counted on the `Core` (`leave`,
// `back`), so that the server's end waits for it.

#include "Gateway/FairWorkers.hpp"
#include "Gateway/PostBatch.hpp"
#include "Gateway/Public/Core.hpp"
#include "Program/Process.hpp"
#include "Support/Memory.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace gateway::pub {

// The threads that compute for a question (its patterns screeners), shared by every server of
// the process, fairly between sites; nothing that waits for a backend, a program or a command
// runs on them.
FairWorkers &questionWorkers();

// What a loop lets go of that is large (a question's copies, a request sent) is freed on a thread
// of its own (`letGoWorker`), one after another: freeing tens of megabytes would hold a loop up
// for milliseconds, and the question workers, freeing a large question's copies at once, would
// all be held from the questions of the sites beside it.
void letGoOnWorker(std::shared_ptr<void> held);
FairWorkers &letGoWorker();

// A pool of threads that wait for programs, `asked` at once (0: the machine's count) and the
// room beyond for sites with none running; a thread beyond the bound ends once it has had nothing
// to do for a while (the pool's default), so that a burst of sites leaves no threads behind.
std::unique_ptr<FairWorkers> runPool(std::size_t asked);

// Takes, just before the public server's loops start, what they and the agents' runs that may
// start at once need of the allocator and of the address space: each thread's own room (see
// llm::keepRoomForThreads) and its stack, so that the runs of a gateway that listens find them
// however tight its address space is. Throws std::bad_alloc when they cannot be had.
void keepRoomForRuns();

// The public server's loops: one for each CPU that this process may run on, 2 to 16. The
// history is written by the loop whose question finds nobody writing it, and a model server's
// answer is read on the question's own loop, so no other thread needs a CPU of its own under
// load. A loop that has nothing to do costs nothing.
int publicLoopCount();

// The completion of work done elsewhere, posted back to the coroutine's executor.
template <class T> using Resumed = void(std::exception_ptr, std::optional<T>);

// What the initiations below capture is held through pointers only: GCC 12 moves a coroutine's
// captured state bytewise in places, which self-referencing objects (short strings, type-erased
// executors) do not survive.

// Resumes the awaiting coroutine on its own executor with the failure or the value (`postBack`),
// and counts the work that was handed out back in.
// The failure is moved along, never copied: the thread that read it last lets it go.
template <class T, class Handler>
void resumeWith(Core &core, const std::shared_ptr<std::optional<Handler>> &held,
                std::exception_ptr failure, std::optional<T> value) {
  postBack(asio::get_associated_executor(**held),
           [held, failure = std::move(failure), value = std::move(value)]() mutable {
             Handler handler = std::move(**held);
             std::move(handler)(std::move(failure), std::move(value));
           });
  core.back();
}

// What a run that was stopped throws: also the outcome of one whose stop came while it waited
// its turn, so that the two are told alike.
inline std::exception_ptr runStopped() { return std::make_exception_ptr(llm::RunStopped()); }

// A backend's call that its stop ended, run or given up in its turn, answers as a model server's
// stopped request does: a transport failure of the question, not a failure of the server.
template <class R> constexpr bool stopsAsFailure = requires { R(std::unexpect, llm::LlmError{}); };

template <class R> R stoppedOutcome() {
  return R(std::unexpect, llm::LlmError{llm::Transport{}, std::string(llm::stoppedText)});
}

// Runs the task on one of the server's run threads (work that waits for a program: an agent's
// run, a credential command), a bounded number at once, in the site's turn; the rest wait in
// order. When the stop comes while the task waits, it leaves the queue at once and `left` runs
// in its place, on the thread that asked the stop. Throws, running neither, when no thread can
// be had.
void onRunThread(Core &core, const Origin &site, std::stop_token stop, std::function<void()> task,
                 std::function<void()> left);

// The same in the credential commands' own lane.
void onCommandThread(Core &core, const Origin &site, std::stop_token stop,
                     std::function<void()> task, std::function<void()> left);

// Where work that would hold its thread runs, off the server's loops: on the fair workers under
// the site's turn (work that computes), or on a run thread (`onRunThread`: work that waits for a
// program). The second function runs in the first's place when the work is given up unstarted.
using OffLoop = std::function<void(std::function<void()>, std::function<void()>)>;

OffLoop onWorkers(const Origin &site);

OffLoop onRuns(Core &core, const Origin &site, std::stop_token stop);

// Runs the large task on the computing workers in the site's turn, counted as work handed out
// (the server's end waits for it); what the thread's allocator keeps of it is given back after.
// Throws, running nothing, when it cannot be queued.
void onWorkersCounted(Core &core, std::string site, std::function<void()> task);

// Runs the function where `where` puts it and resumes on the coroutine's own executor with its
// result (or what it threw; `runStopped` when it was given up unstarted; a result that can be a
// failure is the stopped outcome instead, run or given up). The function must
// capture only references and pointers: the coroutine that awaits this keeps their referents
// until it resumes, which is after the function has ended or been given up.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F &>>> offLoop(Core &core, OffLoop where, F f) {
  using R = std::invoke_result_t<F &>;
  auto work = std::make_shared<F>(std::move(f));
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<R>>(
      [&core, where = std::move(where), work](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        core.leave();
        auto task = [&core, work, held] {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace((*work)());
          } catch (const llm::RunStopped &) {
            if constexpr (stopsAsFailure<R>)
              value.emplace(stoppedOutcome<R>());
            else
              error = std::current_exception();
          } catch (...) {
            error = std::current_exception();
          }
          resumeWith<R>(core, held, std::move(error), std::move(value));
        };
        auto left = [&core, held] {
          if constexpr (stopsAsFailure<R>)
            resumeWith<R>(core, held, nullptr, stoppedOutcome<R>());
          else
            resumeWith<R>(core, held, runStopped(), std::nullopt);
        };
        try {
          where(task, left);
        } catch (...) { // no thread could be had
          resumeWith<R>(core, held, std::current_exception(), std::nullopt);
        }
      },
      asio::use_awaitable);
}

} // namespace gateway::pub
