#pragma once

// Running tasks side by side, one thread each, for callers whose tasks mostly wait (on a
// server, on a program).

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace llm {

// Runs every task at once, each on a thread of its own, waits for all of them and gives their
// results in the order of the tasks. Every thread catches whatever escapes its task, so no
// exception ends the program from a thread; after all have ended, the exception of the first
// task (in task order) that raised one is raised again here. A task whose thread cannot be
// started runs on the calling thread instead. Other name: runConcurrently.
template <class T> std::vector<T> runTogether(std::vector<std::function<T()>> tasks) {
  const std::size_t n = tasks.size();
  std::vector<std::optional<T>> results(n);
  std::vector<std::exception_ptr> raised(n);
  const auto run = [&](std::size_t i) noexcept {
    try {
      results[i].emplace(tasks[i]());
    } catch (...) {
      raised[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error &) {
      run(i);
    }
  }
  for (auto &t : threads)
    t.join();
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
