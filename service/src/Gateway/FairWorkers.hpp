#pragma once

// Short pieces of computing work from many sites share a few threads: one site's pile of work
// never keeps another site's from starting.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace gateway {

// A bounded pool of threads for short pieces of computing work, shared fairly between the
// keys that post to it (a key is a site): each key has its own FIFO queue, and a thread that
// frees takes the next task of the key with the fewest tasks running right now; among equals,
// the key whose oldest queued task has waited longest. So a key that has queued a pile keeps
// at most the threads it already holds once another key posts.
class FairWorkers {
public:
  // Starts the threads; there must be at least one.
  explicit FairWorkers(std::size_t threads);
  // Runs nothing more that is queued (queued tasks are destroyed unrun, as is a task posted
  // from now on); joins the threads once the running tasks end. Not to be called from a task.
  ~FairWorkers();
  FairWorkers(const FairWorkers &) = delete;
  FairWorkers &operator=(const FairWorkers &) = delete;

  // Queues the task under the key; it runs on one of the threads. Any thread may post, a task
  // too. What a task throws is reported on standard error and the thread goes on.
  void post(std::string key, std::function<void()> task);

  std::size_t threads() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace gateway
