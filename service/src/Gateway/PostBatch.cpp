#include "Gateway/PostBatch.hpp"

#include "Support/PerThread.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace gateway {

namespace asio = boost::asio;

namespace {

struct Gathered {
  asio::any_io_executor executor;
  std::vector<std::function<void()>> functions;
};

// What a batch gathers, held by the thread for its next batch. Made by the thread's first batch:
// a thread that never opens one (or has no memory for it) posts at once.
struct Gathering {
  std::vector<Gathered> loops; // a few: a batch reaches the server's loops at most
  std::vector<Gathered> spare; // the room of the last batch's, for the next one's
};

// Trivially destructible, as the C library ends the program when it has no memory to register a
// thread's destructor.
constinit thread_local int depth = 0;
constinit thread_local Gathering *open = nullptr; // while a batch stands
constinit thread_local const asio::any_io_executor *home = nullptr;

void post(const asio::any_io_executor &executor, std::function<void()> function) {
  asio::post(executor, std::move(function));
}

// Posts one function that runs these in the order given, as separate posts would: a function
// that throws does not keep the others from running. When memory runs out on the way, that is
// tried again for a moment, as what is posted is mostly an answer that a coroutine waits for
// and that nothing else would give it.
void postAll(const asio::any_io_executor &executor, std::vector<std::function<void()>> &functions) {
  using Functions = std::vector<std::function<void()>>;
  std::shared_ptr<Functions> held; // kept here while a post fails
  for (int tries = 0;; ++tries) {
    try {
      if (!held)
        held = std::make_shared<Functions>(std::move(functions));
      post(executor, [held] {
        std::exception_ptr first;
        for (const auto &function : *held)
          try {
            function();
          } catch (...) {
            if (!first)
              first = std::current_exception();
          }
        if (first)
          std::rethrow_exception(first);
      });
      return;
    } catch (...) {
      if (tries == 1000)
        return; // given up
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

} // namespace

PostBatch::PostBatch() {
  if (depth++ == 0)
    open = llm::PerThread<Gathering>::get();
}

namespace {

// Posts what was gathered, each loop's functions as one.
void postGatheredOf(Gathering &gathering) {
  // Taken out first, as a function posted below may open a batch of its own on this thread.
  std::vector<Gathered> loops = std::exchange(gathering.loops, std::move(gathering.spare));
  gathering.loops.clear();
  for (Gathered &loop : loops)
    postAll(loop.executor, loop.functions);
  loops.clear();
  if (gathering.spare.capacity() < loops.capacity())
    gathering.spare = std::move(loops);
}

} // namespace

PostBatch::~PostBatch() {
  if (--depth > 0 || !open)
    return;
  postGatheredOf(*std::exchange(open, nullptr));
}

void postGathered() {
  if (open)
    postGatheredOf(*open);
}

void postSoon(const asio::any_io_executor &executor, std::function<void()> function) {
  if (!open)
    return post(executor, std::move(function));
  for (Gathered &loop : open->loops)
    if (loop.executor == executor) {
      loop.functions.push_back(std::move(function));
      return;
    }
  open->loops.push_back(Gathered{executor, {}});
  open->loops.back().functions.push_back(std::move(function));
}

HomeLoop::HomeLoop(asio::any_io_executor executor)
    : executor_(std::move(executor)), outer_(std::exchange(home, &executor_)) {}

HomeLoop::~HomeLoop() { home = outer_; }

const asio::any_io_executor *homeLoop() { return home; }

} // namespace gateway
