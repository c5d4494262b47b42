#include "Gateway/PostBatch.hpp"

#include "Support/PerThread.hpp"

#include <boost/asio/post.hpp>

#include <exception>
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

} // namespace

PostBatch::PostBatch() {
  if (depth++ == 0)
    open = llm::PerThread<Gathering>::get();
}

PostBatch::~PostBatch() {
  if (--depth > 0 || !open)
    return;
  Gathering &gathering = *std::exchange(open, nullptr);
  // Taken out first, as a function posted below may open a batch of its own on this thread.
  std::vector<Gathered> loops = std::exchange(gathering.loops, std::move(gathering.spare));
  gathering.loops.clear();
  for (Gathered &loop : loops) {
    try {
      if (loop.functions.size() == 1) {
        post(loop.executor, std::move(loop.functions.front()));
        continue;
      }
      // As separate posts would: a function that throws does not keep the others from running.
      post(loop.executor, [functions = std::move(loop.functions)] {
        std::exception_ptr first;
        for (const auto &function : functions)
          try {
            function();
          } catch (...) {
            if (!first)
              first = std::current_exception();
          }
        if (first)
          std::rethrow_exception(first);
      });
    } catch (...) {
      // Out of memory while posting: nothing can be done from a destructor.
    }
  }
  loops.clear();
  if (gathering.spare.capacity() < loops.capacity())
    gathering.spare = std::move(loops);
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
