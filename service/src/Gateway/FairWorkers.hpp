#pragma once

// Pieces of work from many sites share a few threads: one site's pile of work never keeps
// another site's from starting.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace gateway {

// How a pool's threads are started and how long those beyond its bound stay.
struct WorkerThreads {
  // How long a thread beyond the bound waits for a task before it ends; those within the bound
  // stay with the pool.
  std::chrono::milliseconds idleLife = std::chrono::seconds(20);
  // Each thread's stack, in bytes; 0 for the system's default.
  std::size_t stack = 0;
  // Runs before each thread is started; what it throws is that start's failure, as the system's
  // refusal would be (for tests).
  std::function<void()> starting;
};

// A bounded pool of threads shared fairly between the keys that post to it (a key is a site):
// each key has its own FIFO queue, and a thread that frees takes the next task of the key with
// the fewest tasks running right now; among equals, the key whose oldest queued task has waited
// longest. So a key that has queued a pile keeps at most the threads it already holds once
// another key posts.
//
// Tasks that last long (an agent's run may take minutes) free no thread for a long time, so a
// fair order alone would still leave another key waiting behind the one that holds them all. A
// pool may be given room beyond its bound for that: a key with nothing running starts its first
// task at once on a further thread while fewer than the room's tasks run, whatever the others
// hold. Only one task a key runs that way; its others wait their fair turn under the bound.
class FairWorkers {
public:
  // When the threads start: all with the pool, or one by one as tasks find none free, up to the
  // room (a thread within the bound, once started, stays with the pool).
  enum class Start { AtOnce, WhenNeeded };

  // Starts the threads (at once, or as needed); there must be at least one. At most `threads`
  // tasks run at once, save a key's first while it has none running, up to `room` in all (at
  // least `threads`; the threads beyond the bound start when needed, and end once they have
  // waited `how.idleLife` for a task while more than `threads` stand).
  explicit FairWorkers(std::size_t threads, Start start = Start::AtOnce, std::size_t room = 0,
                       WorkerThreads how = {});
  // Runs nothing more that is queued (queued tasks are destroyed unrun, as is a task posted
  // from now on); joins the threads once the running tasks end. Not to be called from a task.
  ~FairWorkers();
  FairWorkers(const FairWorkers &) = delete;
  FairWorkers &operator=(const FairWorkers &) = delete;

  // Queues the task under the key; it runs on one of the threads. Any thread may post, a task
  // too. What a task throws is reported on standard error and the thread goes on. Throws,
  // queuing nothing, when the task needs a thread that cannot be started (std::system_error;
  // std::bad_alloc, also for a thread that finds no memory of its own), or memory runs out.
  void post(std::string key, std::function<void()> task);

  // The same, for a task that may be given up while it waits its turn: when `leave` is asked to
  // stop before the task starts, the task leaves its queue at once, unrun, and `left` runs in
  // its place on the thread that asked (on this one, when the stop came during the post). One of
  // the two runs, unless the pool ends first; or neither, as the post throws as above.
  void post(std::string key, std::function<void()> task, std::stop_token leave,
            std::function<void()> left);

  // The threads that stand now.
  std::size_t threads() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace gateway
