#include "Gateway/PostBatch.hpp"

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

struct Open {
  int depth = 0;
  std::vector<Gathered> loops; // a few: a batch reaches the server's loops at most
  std::vector<Gathered> spare; // the room of the last batch's, for the next one's
};

thread_local Open open;
thread_local boost::asio::any_io_executor home;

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

PostBatch::PostBatch() { ++open.depth; }

PostBatch::~PostBatch() {
  if (--open.depth > 0)
    return;
  // Taken out first, as a function posted below may open a batch of its own on this thread.
  std::vector<Gathered> loops = std::exchange(open.loops, std::move(open.spare));
  open.loops.clear();
  for (Gathered &loop : loops)
    postAll(loop.executor, loop.functions);
  loops.clear();
  if (open.spare.capacity() < loops.capacity())
    open.spare = std::move(loops);
}

void postSoon(const asio::any_io_executor &executor, std::function<void()> function) {
  if (open.depth == 0)
    return post(executor, std::move(function));
  for (Gathered &loop : open.loops)
    if (loop.executor == executor) {
      loop.functions.push_back(std::move(function));
      return;
    }
  open.loops.push_back(Gathered{executor, {}});
  open.loops.back().functions.push_back(std::move(function));
}

HomeLoop::HomeLoop(asio::any_io_executor executor)
    : outer_(std::exchange(home, std::move(executor))) {}

HomeLoop::~HomeLoop() { home = std::move(outer_); }

const asio::any_io_executor *homeLoop() { return home ? &home : nullptr; }

} // namespace gateway
