#pragma once

// How an answer reaches its connection from wherever the application gives it: the slot the
// connection waits on, and the `Respond` state that hands the answer over, once, on the
// connection's loop, with a ready answer needing no memory. The connection that waits is
// Connection.cpp's.

#include "Gateway/HttpServer/Core.hpp"
#include "Gateway/HttpServer/Records.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace gateway::http {

// What a connection waits on: the response, delivered on the connection's strand; and the
// signal the connection gives when its client has gone first.
struct Slot {
  std::optional<Response> response;
  std::shared_ptr<const std::string> ready; // an answer made ahead, written in its place
  asio::steady_timer *timer = nullptr;      // the connection's wake-up while it waits
  std::stop_source gone;
  // Where handing a ready answer over from another thread is made, so that it needs no memory.
  alignas(std::max_align_t) std::array<std::byte, 128> room;
  std::atomic<bool> roomTaken = false;

  void wake() const {
    if (timer)
      timer->cancel();
  }
};

// Allocates from the slot's room while it is free and large enough, else as usual; holds the
// slot, so the room outlives whatever was made in it.
template <class T> struct SlotRoom {
  using value_type = T;
  explicit SlotRoom(std::shared_ptr<Slot> slot) noexcept : slot(std::move(slot)) {}
  template <class U> SlotRoom(const SlotRoom<U> &other) noexcept : slot(other.slot) {}

  T *allocate(std::size_t n) {
    if (n * sizeof(T) <= slot->room.size() && alignof(T) <= alignof(std::max_align_t) &&
        !slot->roomTaken.exchange(true))
      return reinterpret_cast<T *>(slot->room.data());
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T *made, std::size_t n) noexcept {
    if (reinterpret_cast<std::byte *>(made) == slot->room.data())
      slot->roomTaken = false;
    else
      std::allocator<T>{}.deallocate(made, n);
  }
  template <class U> bool operator==(const SlotRoom<U> &other) const noexcept {
    return slot == other.slot;
  }

  std::shared_ptr<Slot> slot;
};

struct Respond::State {
  std::weak_ptr<ServerCore> core;
  asio::io_context *loop = nullptr; // the connection's
  std::shared_ptr<Slot> slot;
  std::atomic<bool> answered = false;

  void deliver(Response response) {
    if (answered.exchange(true))
      return;
    // A server that is being destroyed takes no more answers: its loop may be gone.
    const auto alive = core.lock();
    if (!alive)
      return;
    const auto answer = [](Slot &slot, Response &response) {
      if (slot.response)
        return;
      slot.response = std::move(response);
      slot.wake();
    };
    // On the connection's own loop the answer is handed over at once; from elsewhere, posted.
    if (loop->get_executor().running_in_this_thread())
      return answer(*slot, response);
    try {
      asio::post(*loop, [slot = slot, response = std::move(response), answer]() mutable {
        answer(*slot, response);
      });
    } catch (...) {
      answered = false; // still to be answered, by the caller's ready answer or the bare 500
      throw;
    }
  }

  // As `deliver`, with no memory needed.
  void deliverReady(const std::shared_ptr<const std::string> &bytes) noexcept {
    if (answered.exchange(true))
      return;
    const auto alive = core.lock();
    if (!alive)
      return;
    const auto answer = [](Slot &slot, const std::shared_ptr<const std::string> &bytes) {
      if (slot.response || slot.ready)
        return;
      slot.ready = bytes;
      slot.wake();
    };
    try {
      if (loop->get_executor().running_in_this_thread())
        return answer(*slot, bytes);
      asio::post(*loop, asio::bind_allocator(SlotRoom<void>(slot), [slot = slot, bytes, answer] {
        answer(*slot, bytes);
      }));
    } catch (...) {
    }
  }

  ~State() {
    const auto alive = core.lock();
    if (!answered) {
      try {
        deliver(failureResponse());
      } catch (...) {
        // No memory for the bare 500: the server's own out-of-memory answer, made at its start.
        if (alive)
          deliverReady(std::shared_ptr<const std::string>(alive, &alive->outOfMemoryBytes));
      }
    }
    if (alive)
      alive->inFlight.fetch_sub(1, std::memory_order_release);
  }
};

} // namespace gateway::http
