#pragma once

// What every stage of a public-API question shares: the server's `Core` (its services, its
// runner, its pools of run threads, its loops' HTTP clients and the count of work handed out),
// what a question's admission fixes for the stages after it (`Admitted`), and the sizes beyond
// which a question's work leaves the loops. It does no work of its own; the stages reach it from
// the server's loops, the runner's drainer, the workers and the run threads alike, so its counts
// are atomics and its clients are found under a lock.

#include "Gateway/Event/Time.hpp"
#include "Gateway/FairWorkers.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/Public/Services.hpp"
#include "Llm/Bridge.hpp"
#include "Llm/LoopHttp.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway::pub {

namespace asio = boost::asio;
namespace bridge = llm::bridge;
using Executor = asio::any_io_executor;
using SteadyTime = std::chrono::steady_clock::time_point;

inline UtcTime nowUtc() { return utcFromClock(std::chrono::system_clock::now()); }

inline SteadyTime microsFromNow(std::int64_t micros) {
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(std::max<std::int64_t>(micros, 0));
}

// Reading a model server's answer, counting its characters and writing the page's JSON grow
// with the answer, as reading a question grows with it. Beyond this many bytes that work runs on
// the computing workers, in the site's turn, and the loop serves other sites meanwhile; below it
// the work takes well under a millisecond and stays on the loop, spared the hand-over.
constexpr std::size_t offLoopBytes = 1 << 20;

// The bytes of an answer's texts that the page's JSON and the history's count go through.
inline std::size_t answerBytes(const llm::AskOutcome &asked) {
  if (!asked)
    return asked.error().errorMessage.size();
  return asked->dContent.size() + (asked->dReasoning ? asked->dReasoning->size() : 0);
}

// The bytes of a question's texts, which its history lines, its count and its request to the
// model server go through.
inline std::size_t messagesBytes(const std::vector<llm::Message> &messages) {
  std::size_t bytes = 0;
  for (const llm::Message &message : messages)
    bytes += llm::messageText(message).size();
  return bytes;
}

inline std::size_t questionBytes(const llm::bridge::Question &question) {
  return messagesBytes(question.questionMessages);
}

// What a question that memory ran out for on its way comes to once admitted: what a model
// server's answer that does not fit in memory comes to.
llm::AskOutcome outOfMemoryOutcome();

// What every request of one server shares.
struct Core {
  Core(PublicServices s, Machine &m);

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

  // The loop's own client, made with its first call.
  llm::LoopHttpClient &clientFor(asio::io_context &loop);
  // Ends the requests in flight (their questions fail as stopped) and refuses new ones.
  void closeClients();
  // While the loops stand: a client's end touches its loop.
  void dropClients();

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

// What the admission of a question fixes for its judgement and its run.
struct Admitted {
  Origin origin;
  BackendLabel backend;
  ScopeName scope;
  std::optional<std::string> policy;
  ServedBackend served;
};

} // namespace gateway::pub
