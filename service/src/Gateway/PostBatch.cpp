#include "Gateway/PostBatch.hpp"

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

} // namespace

PostBatch::PostBatch() { ++open.depth; }

PostBatch::~PostBatch() {
  if (--open.depth > 0)
    return;
  // Taken out first, as a function posted below may open a batch of its own on this thread.
  std::vector<Gathered> loops = std::exchange(open.loops, std::move(open.spare));
  open.loops.clear();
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
