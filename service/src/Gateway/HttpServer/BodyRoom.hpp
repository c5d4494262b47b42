#pragma once

// Request bodies let in by what they will cost, each holding a lease of a memory budget (see
// llm::MemoryBudget) from its head until its answer is written: a body of declared length before
// a byte of it is read, a chunked one piece by piece as it comes. A cost that does not fit is
// refused with 503 and Retry-After, so that the gateway is never killed for want of memory. Every
// body counts, the smallest too: many small ones at once weigh as much as a large one.

#include "Gateway/HttpServer/Records.hpp"
#include "Posix/MemoryBudget.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace gateway::http {

// What a question costs at its peak, in times its body: the body read and then its question
// (the body let go once read), or the question and the request that goes to the model server,
// or the question and its line in the history.
inline constexpr std::uint64_t costPerBodyByte = 2;

// A small question's peak is more, in times its body, as it is worked on the loop with its copies
// side by side: the body, its question, the request to the model server, its line in the history
// and that line's pages until they are written (a hundred questions of a MB at once took 4.0
// times their bodies). A body counts so while it is no longer than this.
inline constexpr std::uint64_t smallBodyBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t costPerSmallBodyByte = 5;

// Why a body was not let in: its cost, what the bodies let in before still take, and the room
// the limit left.
struct BodyRefused {
  std::uint64_t cost = 0, pending = 0, left = 0;
  llm::MemoryLimit limit = llm::MemoryLimit::System;
  std::uint64_t limitSize = 0;
  bool partlyRead = false; // refused as it came: what had come of it is dropped
};

// The room held for one body, from its head until it is let go (its answer written). Used on
// one thread at a time.
class BodyRoomHeld {
public:
  explicit BodyRoomHeld(llm::MemoryBudget &budget = llm::MemoryBudget::process())
      : lease_(budget) {}

  // Holds the cost of `bytes` more of the body, or says why it does not fit (and holds nothing
  // more). `whole`: they are all of the body (its declared length).
  [[nodiscard]] std::expected<void, BodyRefused> grow(std::uint64_t bytes, bool whole = false);

  // The body has stopped coming: what it holds goes back until it comes on (`resume`).
  void stall();
  bool stalled() const { return stalled_; }
  // It comes on after a stall: holds again what it will still take, its cost less the `read`
  // bytes of it that the memory in use shows already.
  [[nodiscard]] std::expected<void, BodyRefused> resume(std::uint64_t read);

  // Gives back all it holds.
  void letGo() { lease_.letGo(); }
  std::uint64_t held() const { return lease_.held(); }

private:
  llm::MemoryLease lease_;
  std::uint64_t bytes_ = 0; // of the body so far
  std::uint64_t owed_ = 0;  // the cost of the body so far, held or not
  bool stalled_ = false;
};

// How long a refused client is asked to wait before it tries again, in seconds.
inline constexpr int bodyRetryAfterSeconds = 5;

// The 503 of a refused body: the sentence says what it would cost and what the limit is, and
// Retry-After when to try again. The connection closes after it, the rest of the body unread.
Response bodyRefusedResponse(const BodyRefused &refused);

} // namespace gateway::http
