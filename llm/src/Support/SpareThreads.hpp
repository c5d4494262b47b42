#pragma once

// Threads for work that needs one of its own for a while (a command that blocks, a step under a
// time limit, tasks side by side), and the allocator's room that a thread needs to work. An
// allocator that gives each thread its room only at the thread's first allocation lets a thread
// start and then fail at everything once memory has run out; so a thread takes its room as it
// starts, and a few are started ahead, while there is memory, and kept: work that comes later
// runs on them instead of on threads that may find no room by then.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>

namespace llm {

// Makes and frees a small block, so that the calling thread's allocator takes its room now;
// false when it cannot.
[[nodiscard]] bool takeThreadRoom() noexcept;

// Starts a thread of the caller's own that takes its room, runs `ready` and then `body`; returns
// it once the room is taken and `ready` has run. When the room cannot be had the thread ends
// having run nothing, is joined, and std::bad_alloc is thrown (std::system_error when the
// system starts no thread).
template <class Body, class Ready = void (*)()>
std::thread threadWithRoom(
    Body body, Ready ready = [] {}) {
  auto roomTaken = std::make_shared<std::promise<bool>>();
  std::future<bool> taken = roomTaken->get_future();
  std::thread thread([roomTaken, body = std::move(body), ready = std::move(ready)]() mutable {
    const bool room = takeThreadRoom();
    if (room)
      ready();
    roomTaken->set_value(room);
    roomTaken.reset();
    if (room)
      body();
  });
  if (!taken.get()) {
    thread.join();
    throw std::bad_alloc();
  }
  return thread;
}

// Keeps at least `count` threads at hand from now on, each having taken its room before this
// returns. Throws std::system_error when the system starts no thread, std::bad_alloc when a
// thread finds no room; the threads that did start stay kept.
void keepSpareThreads(std::size_t count);

// Runs the task on a thread of its own: a kept one that is idle, else a new one that has taken
// its room first and ends with the task. Throws, running nothing, when neither can be had (as
// `keepSpareThreads`). Whatever escapes the task is dropped: the task reports its own outcome.
void onSpareThread(std::function<void()> task);

// Kept threads idle now, for the tests.
std::size_t idleSpareThreads();

} // namespace llm
