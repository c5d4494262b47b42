#pragma once

// Running tasks side by side, one thread each, for callers whose tasks mostly wait (on a
// server, on a program).

#include "Support/SpareThreads.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace llm {

// Runs every task at once, the first on the calling thread and each other on a thread of its own
// (`onSpareThread`), waits for all of them and gives their results in the order of the tasks.
// Whatever escapes a task is caught on its thread; after all have ended, the exception of the
// first task (in task order) that raised one is raised again here. A task for which no thread
// can be had runs on the calling thread instead, after the first. Other name: runConcurrently.
template <class T> std::vector<T> runTogether(std::vector<std::function<T()>> tasks) {
  const std::size_t n = tasks.size();
  std::vector<std::optional<T>> results(n);
  std::vector<std::exception_ptr> raised(n);
  std::vector<std::size_t> here; // no thread for them
  here.reserve(n);
  const auto run = [&](std::size_t i) noexcept {
    try {
      results[i].emplace(tasks[i]());
    } catch (...) {
      raised[i] = std::current_exception();
    }
  };
  // Shared, so that a thread that has just said it is done may still hold it.
  struct Left {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
  };
  const auto left = std::make_shared<Left>();
  for (std::size_t i = 1; i < n; ++i) {
    {
      const std::lock_guard hold(left->mutex);
      ++left->count;
    }
    try {
      onSpareThread([&run, left, i] {
        run(i);
        const std::lock_guard hold(left->mutex);
        if (--left->count == 0)
          left->done.notify_all();
      });
    } catch (...) {
      const std::lock_guard hold(left->mutex);
      --left->count;
      here.push_back(i);
    }
  }
  if (n > 0)
    run(0);
  for (const std::size_t i : here)
    run(i);
  {
    std::unique_lock hold(left->mutex);
    left->done.wait(hold, [&] { return left->count == 0; });
  }
  for (const auto &e : raised)
    if (e)
      std::rethrow_exception(e);
  std::vector<T> out;
  out.reserve(n);
  for (auto &r : results)
    out.push_back(std::move(*r));
  return out;
}

} // namespace llm
