#include "Gateway/PublicApp.hpp"

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Policies.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Failure.hpp"
#include "Gateway/FairWorkers.hpp"
#include "Gateway/PostBatch.hpp"
#include "Gateway/Random.hpp"
#include "Gateway/Screen.hpp"
#include "Gateway/Screening.hpp"
#include "Gateway/Server.hpp"
#include "Llm/Backend.hpp"
#include "Llm/Bridge.hpp"
#include "Llm/Endpoint.hpp"
#include "Llm/LoopHttp.hpp"
#include "Llm/Req.hpp"
#include "Posix/ThreadStop.hpp"
#include "Program/Process.hpp"
#include "Support/Memory.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <sched.h>

namespace gateway {

namespace bridge = llm::bridge;
using server::Answer;
using SteadyTime = std::chrono::steady_clock::time_point;

PublicServices publicServices(const std::filesystem::path &cache,
                              const std::filesystem::path &home) {
  PublicServices services{cli::listSiteModels(cache),
                          cli::makeProvider(cache, home),
                          systemReferenceBytes,
                          {},
                          cli::defaultCarriers().carryCredential,
                          llm::endpointAsk,
                          llm::endpointListing};
  return services;
}

ReferenceBytes systemReferenceBytes() {
  // The system's random bytes taken a few hundred at a time: one system call for many questions.
  thread_local std::array<std::uint8_t, 256> pool{};
  thread_local std::size_t used = pool.size();
  static_assert(std::tuple_size_v<decltype(pool)> % std::tuple_size_v<ReferenceBytes> == 0);
  if (used == pool.size()) {
    if (auto filled = fillRandom(pool); !filled)
      throw std::runtime_error(llm::describeIoFailure(filled.error()));
    used = 0;
  }
  ReferenceBytes bytes{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), bytes.begin());
  used += bytes.size();
  return bytes;
}

namespace {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

UtcTime nowUtc() { return utcFromClock(std::chrono::system_clock::now()); }

SteadyTime microsFromNow(std::int64_t micros) {
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(std::max<std::int64_t>(micros, 0));
}

// The CPUs that this process may run on (a CPU set narrower than the machine counts as given).
std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The threads that compute for a question (its patterns screeners), sized from the machine and
// shared by every server of the process, fairly between sites: half the cores, since every
// hand-over to a sleeping thread is a wake-up that costs more than a short piece of work. Nothing
// that waits for a backend, a program or a command runs on them.
std::size_t questionWorkerCount() { return std::clamp<std::size_t>(usableCpus() / 2, 4, 32); }

// The stacks of the pools' threads. The deepest work on them uses well under 100 KiB: an agent's
// answer at the JSON nesting limit read and checked against a schema as deep (under 50 KiB on a
// run thread), a patterns screener over a long conversation (a few KiB on a worker). The
// system's default of 8 MiB, times the many run threads that sites may hold at once, would fill
// the address space in their place.
constexpr std::size_t workerStack = std::size_t{1} << 20;
constexpr std::size_t runStack = std::size_t{512} << 10;

WorkerThreads withStack(std::size_t stack) {
  WorkerThreads how;
  how.stack = stack;
  return how;
}

FairWorkers &questionWorkers() {
  static auto *pool = new FairWorkers(questionWorkerCount(), FairWorkers::Start::AtOnce, 0,
                                      withStack(workerStack)); // lives as the process
  return *pool;
}

// What a loop lets go of that is large (a question's copies, a request sent) is freed on a worker:
// freeing tens of megabytes would hold the loop up for milliseconds.
void letGoOnWorker(std::shared_ptr<void> held) {
  try {
    questionWorkers().post("", [held = std::move(held)]() mutable {
      held.reset();
      llm::giveBackMemory();
      llm::noteMuchLetGo(); // its blocks may be another thread's
    });
  } catch (...) { // no room to queue it: let go here
  }
}

// The agent runs (a question's, a listing's, a screener's) and credential commands that may wait
// for their programs at once: as many as the CPUs this process may run on, at least 4. Each such
// program may compute as hard as a CPU, and more would only crowd the machine; the rest wait
// their turn, fairly between sites.
std::size_t runThreadCount(std::size_t asked) {
  return asked > 0 ? asked : std::max<std::size_t>(usableCpus(), 4);
}

// A run may last minutes, so no thread frees for long once one site's runs hold them all: a site
// with no run under way then starts its first at once beyond the bound, up to this many runs in
// all. A site's further runs wait their turn under the bound.
std::size_t runRoom(std::size_t bound) { return 4 * bound; }

// A pool of threads that wait for programs, `asked` at once (0: the machine's count) and the
// room beyond for sites with none running; a thread beyond the bound ends once it has had nothing
// to do for a while (the pool's default), so that a burst of sites leaves no threads behind.
std::unique_ptr<FairWorkers> runPool(std::size_t asked) {
  const std::size_t bound = runThreadCount(asked);
  return std::make_unique<FairWorkers>(bound, FairWorkers::Start::WhenNeeded, runRoom(bound),
                                       withStack(runStack));
}

// The public server's loops: one for each CPU that this process may run on, 2 to 16. The
// history is written by the loop whose question finds nobody writing it, and a model server's
// answer is read on the question's own loop, so no other thread needs a CPU of its own under
// load. A loop that has nothing to do costs nothing.
int publicLoopCount() { return static_cast<int>(std::clamp<std::size_t>(usableCpus(), 2, 16)); }

// What every request of one server shares.
struct Core {
  Core(PublicServices s, Machine &m)
      : services(std::move(s)), machine(m), runs(runPool(services.agentRuns)),
        commands(runPool(services.agentRuns)) {}

  PublicServices services;
  Machine &machine;
  // The threads that wait for programs: agents' runs (`onRunThread`), and credential commands in
  // a lane of their own, as they are short and bounded by their own time limit, and must not
  // wait behind runs that take minutes. Let go by the server's end once nothing handed out is
  // left, never from one of them.
  std::unique_ptr<FairWorkers> runs;
  std::unique_ptr<FairWorkers> commands;
  const Stepper<State, Command> stepper = machineStepper();
  std::atomic<std::int64_t> port{0};

  // Work handed to the runner or to a worker whose answer has not been posted back yet: the
  // server's end waits for it, so that no answer is posted to a loop that is gone.
  std::mutex outMutex;
  std::condition_variable allBack;
  std::atomic<int> out{0};

  // The HTTP clients of the server's loops, one each, made with the loop's first question to a
  // model server that the loop asks itself.
  std::mutex clientsMutex;
  std::vector<std::pair<asio::io_context *, std::unique_ptr<llm::LoopHttpClient>>> clients;

  // Told apart from every other server's, ever: a thread remembers a client by it.
  const std::uint64_t id = nextId.fetch_add(1, std::memory_order_relaxed);
  static inline std::atomic<std::uint64_t> nextId{1};
  // Moved on when the clients are dropped, so that none remembered is taken after.
  std::atomic<std::uint64_t> clientsEpoch{0};

  llm::LoopHttpClient &clientFor(asio::io_context &loop) {
    // A loop's questions come on its own thread: the thread remembers its loop's client, and
    // only its first question takes the lock.
    struct Remembered {
      std::uint64_t core = 0, epoch = 0;
      const asio::io_context *loop = nullptr;
      llm::LoopHttpClient *client = nullptr;
    };
    thread_local Remembered remembered;
    const std::uint64_t epoch = clientsEpoch.load(std::memory_order_acquire);
    if (remembered.core == id && remembered.epoch == epoch && remembered.loop == &loop)
      return *remembered.client;
    const std::lock_guard lock(clientsMutex);
    llm::LoopHttpClient *found = nullptr;
    for (auto &[of, client] : clients)
      if (of == &loop)
        found = client.get();
    if (!found) {
      // A server's loop runs on one thread of its own.
      clients.emplace_back(&loop, std::make_unique<llm::LoopHttpClient>(
                                      loop.get_executor(), llm::LoopHttpClient::Threads::One));
      found = clients.back().second.get();
    }
    remembered = {id, clientsEpoch.load(std::memory_order_relaxed), &loop, found};
    return *found;
  }
  // Ends the requests in flight (their questions fail as stopped) and refuses new ones.
  void closeClients() {
    const std::lock_guard lock(clientsMutex);
    for (auto &[of, client] : clients)
      client->close();
  }
  // While the loops stand: a client's end touches its loop.
  void dropClients() {
    closeClients();
    const std::lock_guard lock(clientsMutex);
    clientsEpoch.fetch_add(1, std::memory_order_acq_rel);
    clients.clear();
  }

  void leave() { out.fetch_add(1, std::memory_order_relaxed); }
  // The last one back is counted and told under the lock: once the count is at zero the waiter
  // may destroy all this. Any other leaves one out, so the waiter cannot be done meanwhile.
  void back() {
    for (int n = out.load(std::memory_order_relaxed); n > 1;)
      if (out.compare_exchange_weak(n, n - 1, std::memory_order_release, std::memory_order_relaxed))
        return;
    const std::lock_guard lock(outMutex);
    out.fetch_sub(1, std::memory_order_acq_rel);
    allBack.notify_all();
  }
};

// The completion of work done elsewhere, posted back to the coroutine's executor.
template <class T> using Resumed = void(std::exception_ptr, std::optional<T>);

// What the initiations below capture is held through pointers only: GCC 12 moves a coroutine's
// captured state bytewise in places, which self-referencing objects (short strings, type-erased
// executors) do not survive.

// Posts the function to the executor's loop. When memory runs out on the way it is tried again
// for a moment, as other questions end and give theirs back: a hand-back that is lost leaves its
// question unanswered, its page waiting and the server's end waiting for it, for good.
template <class F> void postBack(const asio::any_io_executor &executor, F function) {
  std::shared_ptr<F> box;
  for (int tries = 0;; ++tries) {
    try {
      if (!box)
        box = std::make_shared<F>(std::move(function));
      postSoon(executor, [box] { (*box)(); });
      return;
    } catch (...) {
      if (tries == 1000)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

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
std::exception_ptr runStopped() { return std::make_exception_ptr(llm::RunStopped()); }

// A backend's call that its stop ended, run or given up in its turn, answers as a model server's
// stopped request does: a transport failure of the question, not a failure of the server.
template <class R> constexpr bool stopsAsFailure = requires { R(std::unexpect, llm::LlmError{}); };

template <class R> R stoppedOutcome() {
  return R(std::unexpect, llm::LlmError{llm::Transport{}, std::string(llm::stoppedText)});
}

bool isOutOfMemory(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc &) {
    return true;
  } catch (...) {
  }
  return false;
}

// What a question that memory ran out for on its way comes to once admitted: what a model
// server's answer that does not fit in memory comes to.
llm::AskOutcome outOfMemoryOutcome() {
  return llm::AskOutcome(std::unexpect, llm::LlmError{llm::Transport{}, llm::outOfMemoryText});
}

// Runs the task on one of the server's run threads (work that waits for a program: an agent's
// run, a credential command), a bounded number at once, in the site's turn; the rest wait in
// order. When the stop comes while the task waits, it leaves the queue at once and `left` runs
// in its place, on the thread that asked the stop. Throws, running neither, when no thread can
// be had.
void onRunThread(Core &core, const Origin &site, std::stop_token stop, std::function<void()> task,
                 std::function<void()> left) {
  core.runs->post(site.text(), std::move(task), std::move(stop), std::move(left));
}

// The same in the credential commands' own lane.
void onCommandThread(Core &core, const Origin &site, std::stop_token stop,
                     std::function<void()> task, std::function<void()> left) {
  core.commands->post(site.text(), std::move(task), std::move(stop), std::move(left));
}

// Where work that would hold its thread runs, off the server's loops: on the fair workers under
// the site's turn (work that computes), or on a run thread (`onRunThread`: work that waits for a
// program). The second function runs in the first's place when the work is given up unstarted.
using OffLoop = std::function<void(std::function<void()>, std::function<void()>)>;

OffLoop onWorkers(const Origin &site) {
  return [key = site.text()](std::function<void()> task, std::function<void()>) {
    questionWorkers().post(key, std::move(task));
  };
}

OffLoop onRuns(Core &core, const Origin &site, std::stop_token stop) {
  return [&core, site, stop = std::move(stop)](std::function<void()> task,
                                               std::function<void()> left) {
    onRunThread(core, site, stop, std::move(task), std::move(left));
  };
}

// Reading a model server's answer, counting its characters and writing the page's JSON grow
// with the answer, as reading a question grows with it. Beyond this many bytes that work runs on
// the computing workers, in the site's turn, and the loop serves other sites meanwhile; below it
// the work takes well under a millisecond and stays on the loop, spared the hand-over.
constexpr std::size_t offLoopBytes = 1 << 20;

// The bytes of an answer's texts that the page's JSON and the history's count go through.
std::size_t answerBytes(const llm::AskOutcome &asked) {
  if (!asked)
    return asked.error().errorMessage.size();
  return asked->dContent.size() + (asked->dReasoning ? asked->dReasoning->size() : 0);
}

// The bytes of a question's texts, which its history lines, its count and its request to the
// model server go through.
std::size_t messagesBytes(const std::vector<llm::Message> &messages) {
  std::size_t bytes = 0;
  for (const llm::Message &message : messages)
    bytes += llm::messageText(message).size();
  return bytes;
}

std::size_t questionBytes(const llm::bridge::Question &question) {
  return messagesBytes(question.questionMessages);
}

// Runs the large task on the computing workers in the site's turn, counted as work handed out
// (the server's end waits for it); what the thread's allocator keeps of it is given back after.
// Throws, running nothing, when it cannot be queued.
void onWorkersCounted(Core &core, std::string site, std::function<void()> task) {
  core.leave();
  try {
    questionWorkers().post(std::move(site), [&core, task = std::move(task)] {
      struct Back {
        Core &core;
        ~Back() {
          llm::giveBackMemory();
          core.back();
        }
      } back{core};
      task();
    });
  } catch (...) {
    core.back();
    throw;
  }
}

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

// The outcome of a call, or what it threw; given once, on the thread where the call ended.
template <class Outcome>
using CallDone = std::function<void(std::exception_ptr, std::optional<Outcome>)>;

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
      why = e.code().message();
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

// Carries a model server's call on the loop's own HTTP client, with no thread waiting for it.
// The key is resolved first: from the environment or a file at once, from a command in the
// commands' lane in the site's turn (under the command's own time limit, and the call's stop), as
// it may take seconds. `make` builds the call with the key; a failure to resolve is the outcome.
// A `large` call (a question of many megabytes) is built on a worker in the site's turn, as
// writing its request takes the loop tens of milliseconds, and started back on the loop.
// `done` is called on the loop. The stop is held by value, as the call outlives the frame that
// started it; what `make` refers to must stand until `done` is called (it runs before).
template <class Outcome>
void carryOnLoop(Core &core, asio::io_context &loop, std::stop_token stop, const Origin &site,
                 const llm::ServerEndpoint &endpoint,
                 std::function<llm::EndpointCall<Outcome>(const std::optional<llm::Secret> &)> make,
                 CallDone<Outcome> done, bool large = false) {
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

// Asks the served backend's model in the workplace under the stop: a model server on the loop's
// own client (`carryOnLoop`), a command-line agent on a run thread in the site's turn (its run
// ends with the stop, its whole process group with it; stopped, or given up while it waits its
// turn, it is the stopped outcome). `done` gets the answer or what the call threw. What the
// references name must stand until `done` is called: the question's coroutine, or the screener's
// call, holds it.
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

// Whether the submitter reads the events of the outcome it is given, or only waits for them to
// be written: then the events decided ahead are published without a copy, and the outcome it is
// given holds none.
enum class Reads { Events, NoEvents };

// Hands the command to the runner as a batched job; one that changes no state is decided here,
// ahead of its turn (`decideAhead`), so that its turn costs the runner only its lines and its
// answer. `done` gets the outcome on the draining thread, or, for a command decided ahead and
// posted from one of the server's loops, on that loop.
// Nothing is thrown: when memory runs out before the runner has the command, `done` is told so.
void postCommand(Core &core, Command command,
                 std::function<void(std::expected<MachineOutcome, std::exception_ptr>)> done,
                 Reads reads = Reads::Events) {
  try {
    auto basis = core.machine.readState();
    std::optional<MachineOutcome> ahead;
    try {
      ahead = decideAhead(core.stepper, command, basis);
    } catch (...) {
      ahead.reset(); // the runner's turn raises it again
    }
    auto work =
        applyCommand<State, Command>(core.stepper, core.machine.configPath(), std::move(command));
    if (!ahead)
      return core.machine.postJob<MachineOutcome>(std::move(work), std::move(done),
                                                  Batching::Batched);
    std::vector<Event> events =
        reads == Reads::Events ? ahead->events : std::exchange(ahead->events, {});
    core.machine.postAhead<MachineOutcome>({std::move(basis), std::move(*ahead), std::move(events)},
                                           std::move(work), std::move(done));
  } catch (...) {
    // The runner never took it (it takes `done` only once nothing more can throw).
    try {
      done(std::unexpected(std::current_exception()));
    } catch (...) {
    }
  }
}

// Hands the command to the runner and resumes once it has been applied; CannotRecord (and any
// other failure of the job) is thrown there.
asio::awaitable<std::optional<MachineOutcome>> record(Core &core, Command command) {
  auto shared = std::make_shared<Command>(std::move(command));
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<MachineOutcome>>(
      [&core, shared](auto handler) {
        using Handler = decltype(handler);
        // The runner's completion is a std::function: it holds the handler through a pointer.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        core.leave();
        postCommand(core, std::move(*shared),
                    [&core, held](std::expected<MachineOutcome, std::exception_ptr> result) {
                      if (result)
                        resumeWith<MachineOutcome>(core, held, nullptr, std::move(*result));
                      else
                        resumeWith<MachineOutcome>(core, held, std::move(result.error()),
                                                   std::nullopt);
                    });
      },
      asio::use_awaitable);
}

// One request in flight: its timer on the request's strand, woken from any thread (an event of
// its subscription, its client gone, the server stopping), and its stop.
struct InFlight : std::enable_shared_from_this<InFlight> {
  InFlight(const Executor &e, asio::io_context &l) : executor(e), loop(&l), timer(e) {}

  Executor executor;
  asio::io_context *loop; // its connection's, which `executor` runs on
  asio::steady_timer timer;
  // Asked when the client has gone or the server stops: waits end, a backend call gives up.
  std::stop_source stop;
  const std::stop_token stopToken = stop.get_token();

  void wake() {
    postSoon(executor, [self = weak_from_this()] {
      if (auto alive = self.lock())
        alive->timer.cancel();
    });
  }
  void end() {
    stop.request_stop();
    wake();
  }
  std::function<void()> waker() {
    return [self = weak_from_this()] {
      if (auto alive = self.lock())
        alive->wake();
    };
  }
  bool over() const { return stop.stop_requested(); }
};

// The subscription's next event; null when the deadline passed or the request's stop came.
asio::awaitable<SharedEvent> nextEvent(InFlight &request, Subscription &subscription,
                                       SteadyTime deadline) {
  for (;;) {
    if (request.over())
      co_return nullptr;
    if (SharedEvent event = subscription.tryNext())
      co_return event;
    if (std::chrono::steady_clock::now() >= deadline)
      co_return nullptr;
    boost::system::error_code ec;
    request.timer.expires_at(deadline);
    co_await request.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---- Judging and asking a question --------------------------------------------------------

// What the admission of a question fixes for its judgement and its run.
struct Admitted {
  Origin origin;
  BackendLabel backend;
  ScopeName scope;
  std::optional<std::string> policy;
  ServedBackend served;
};

// The question's one `Finish`, timed from its start.
asio::awaitable<std::optional<MachineOutcome>> recordFinish(Core &core, const Admitted &q,
                                                            const UtcTime &start, Outcome outcome,
                                                            std::int64_t asked,
                                                            std::int64_t answered) {
  const UtcTime end = nowUtc();
  return record(core, cmd::Finish{end, q.origin, q.backend, std::move(outcome), asked, answered,
                                  server::elapsedMillis(start, end)});
}

// The `Finish` of a question let in whose answer did not fit in memory. Memory that runs out for
// it is waited for, a longer pause each time, as the other questions end and give theirs back:
// the finish is given up only when the server stops, which does not wait for it.
asio::awaitable<void> recordFinishOnceItFits(Core &core, InFlight &request, const Admitted &q,
                                             const UtcTime &start, std::int64_t asked) {
  constexpr auto longestPause = std::chrono::milliseconds(100);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    try {
      (void)co_await recordFinish(core, q, start, server::askOutcome(outOfMemoryOutcome()), asked,
                                  0);
      co_return;
    } catch (const std::bad_alloc &) {
    }
    if (core.services.stopWaits.stop_requested())
      co_return;
    bool waited = false;
    try {
      // The server's stop cancels the wait (`InFlight::end`).
      boost::system::error_code ec;
      request.timer.expires_after(pause);
      co_await request.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waited = true;
    } catch (const std::bad_alloc &) {
    }
    if (!waited) // no room even to wait on the loop: a short pause here
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pause = std::min(pause * 2, longestPause);
  }
}

// The first answer of the person for the reference before the deadline.
asio::awaitable<std::optional<AskAnswer>> awaitAnswer(InFlight &request, Subscription &subscription,
                                                      SteadyTime deadline) {
  while (SharedEvent event = co_await nextEvent(request, subscription, deadline))
    if (const auto *answered = std::get_if<AskAnswered>(event.get()))
      co_return answered->answer;
  co_return std::nullopt;
}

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
                                                           const llm::bridge::Question &question) {
  return asio::async_initiate<const asio::use_awaitable_t<> &, Resumed<llm::AskOutcome>>(
      [&core, &loop, stop, &q, &question](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        core.leave();
        try {
          startAsk(core, loop, stop, q, question,
                   [&core, held](std::exception_ptr failure,
                                 std::shared_ptr<std::optional<llm::AskOutcome>> result) {
                     if (failure)
                       resumeWith<llm::AskOutcome>(core, held, std::move(failure), std::nullopt);
                     else
                       resumeWith<llm::AskOutcome>(core, held, nullptr, std::move(*result));
                   });
        } catch (...) { // out of memory before the call started
          resumeWith<llm::AskOutcome>(core, held, std::current_exception(), std::nullopt);
        }
      },
      asio::use_awaitable);
}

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

// The judgement's verdict, or the backend's answer when the judgement let the question run.
using JudgedOrAsked = std::variant<server::Verdict, llm::AskOutcome>;

Command judgeCommand(const Admitted &q, const Ref &ref, const std::vector<llm::Message> &messages,
                     Findings findings) {
  return cmd::Judge{
      nowUtc(), q.origin, q.backend,
      Screening{ref, q.scope, q.policy, server::conversationTurns(messages), std::move(findings)}};
}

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

// What a judgement comes to: the reply, once its `Finish` is recorded, when the question is
// refused; the backend's answer when the judgement let it run at once; neither when a person
// let it run.
struct Judgement {
  std::optional<llm::HttpResponse> reply;
  std::optional<llm::AskOutcome> asked;
};

// The findings when no screener has to run for them: none is in force (or nothing is
// configured). Those that are in force run first (`screenOnLoop`).
std::optional<Findings> findingsAtOnce(const State &snapshot, const Admitted &q) {
  if (!snapshot.stConfig)
    return Findings{};
  if (!screenersInForce(*snapshot.stConfig, q.scope, q.policy).empty())
    return std::nullopt;
  // With none in force there is nothing to run, and so nothing found.
  return Findings{};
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

// The question judged after its screeners ran.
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

// What follows the judgement: the person asked when it says so (the question lapses when they
// do not answer in time, also when the page has gone), and the refusal's `Finish` recorded.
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

// The admission of a question and, when no screener has to run first, its judgement, in one
// job of the runner: the events and their order are those of the two commands one after the
// other, and a page's question costs one round on the runner less.
struct AdmittedAndJudged {
  std::optional<Refusal> refused;        // the authorization's, when it refuses
  std::optional<server::Verdict> judged; // the judgement's, when it came with the admission
};

using AdmittedOrAsked = std::variant<AdmittedAndJudged, llm::AskOutcome>;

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

// Hands the authorization (and the judgement it allows) to the runner; `admitted` is filled
// there when the question is let in, and `subscription` when the judgement asks the person:
// made in the job, before its events are published, so that no answer after them is missed.
// When the judgement lets the question run, the backend is asked straight away
// (`askWhenItRuns`). `recorded` is set once the admission is in the history.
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

// ---- Routes -----------------------------------------------------------------------------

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

// One request from start to answer, on its connection's loop (one thread), which awaits it. The
// guard around it: a history that cannot be written gives the 503 and nothing else, and so does
// memory that ran out before anything was done for the request (with its own sentence);
// whatever else escapes is reported and answered with the bare 500.
asio::awaitable<http::Response> serveRequest(std::shared_ptr<Core> core, http::Request httpRequest,
                                             http::Respond respond) {
  auto request = std::make_shared<InFlight>(co_await asio::this_coro::executor, respond.loop());
  const auto end = [raw = request.get()] { raw->end(); };
  const std::stop_callback<std::function<void()>> onGone(respond.clientGone(), end);
  const std::stop_callback<std::function<void()>> onStop(core->services.stopWaits.get_token(), end);
  try {
    co_return http::responseOf(co_await publicAnswer(*core, *request, httpRequest));
  } catch (const CannotRecord &) {
    co_return http::responseOf(server::cannotRecordAnswer());
  } catch (const std::bad_alloc &) {
    co_return http::outOfMemoryResponse();
  } catch (...) {
    reportLine("The public API failed on a request: " + currentFailure());
  }
  co_return http::failureResponse();
}

// Held by the application: when the server lets go of it, every wait ends, and the work that
// was handed out is waited for, so that nothing is posted to the server's loop once it is gone.
struct Lifetime {
  explicit Lifetime(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Lifetime(const Lifetime &) = delete;
  Lifetime &operator=(const Lifetime &) = delete;
  std::shared_ptr<Core> core;
  ~Lifetime() {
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
};

} // namespace

std::expected<std::unique_ptr<http::HttpServer>, std::string>
openPublicServer(PublicServices services, Machine &machine, std::uint16_t port) {
  if (!services.referenceBytes)
    services.referenceBytes = systemReferenceBytes;
  // The workers start with the first server, so that its idle thread count holds them already.
  (void)questionWorkers();
  llm::setLetGoElsewhere(letGoOnWorker);
  auto core = std::make_shared<Core>(std::move(services), machine);
  auto lifetime = std::make_shared<Lifetime>(core);
  http::ServerOptions options;
  // The largest body a route reads: a question's, or an access request's when that is more.
  options.bodyLimitNow = [&machine] {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(server::effectiveMaxBody(*machine.readState()),
                               static_cast<std::int64_t>(server::accessBodyLimit)));
  };
  // Requests run on the server's loops and never block them; a request stays on its
  // connection's loop from its first byte to its answer.
  options.threads = publicLoopCount();
  options.onStop = [core] {
    core->services.stopWaits.request_stop();
    core->closeClients();
  };
  // A large answer's page body is let go on a worker, not on the loop that wrote it.
  options.letGoOfLargeBody = [](std::string body) { llm::letGoElsewhere(std::move(body)); };
  auto server = http::HttpServer::onTcp(
      std::string(server::loopbackHost), port,
      http::Awaited{[core, lifetime](http::Request request, http::Respond respond) {
        return serveRequest(core, std::move(request), std::move(respond));
      }},
      std::move(options));
  if (!server)
    return std::unexpected(std::move(server.error()));
  core->port = (*server)->port();
  return server;
}

} // namespace gateway
