#pragma once

// Request bodies let in by what they will cost: a body of declared length before a byte of it is
// read, a chunked one piece by piece as it comes. A cost that does not fit beside what the bodies
// let in before still hold, within the tightest limit the gateway lives under (see
// llm::memoryRoomNow), is refused with 503 and Retry-After, so that the gateway is never killed
// for want of memory. Every body counts, the smallest too: many small ones at once weigh as much
// as a large one. The room is read again only once the bodies let in since the last reading have
// taken a step of it, so a small body costs one atomic add when it comes and one when it goes.

#include "Gateway/HttpServer/Records.hpp"
#include "Posix/MemoryRoom.hpp"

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

// Kept free beside every admitted cost: what the gateway's other work takes meanwhile (its
// answers, the allocator's rounding, what bodies take between two readings of the room).
inline constexpr std::uint64_t bodyRoomMargin = std::uint64_t{8} << 20;

// What the bodies may hold together unasked, the room not read: it is within the margin kept
// beside the larger ones, and so a gateway with only a little room left beyond what it takes
// idle still answers its small questions one by one.
inline constexpr std::uint64_t bodyRoomUnasked = std::uint64_t{1} << 20;

// The cost that bodies may be let in for between two readings of the room: well within the
// margin, and a reading for every few small questions at most.
inline constexpr std::uint64_t bodyRoomStep = std::uint64_t{4} << 20;

// Why a body was not let in: its cost, what the bodies let in before still take, and the room
// the limit left.
struct BodyRefused {
  std::uint64_t cost = 0, pending = 0, left = 0;
  llm::MemoryLimit limit = llm::MemoryLimit::System;
  std::uint64_t limitSize = 0;
  bool partlyRead = false; // refused as it came: what had come of it is dropped
};

// The room held for one body, from its head until it is let go (its answer written). Used on
// one thread at a time; the room it holds is the process's, which every server's bodies share.
class BodyRoomHeld {
public:
  BodyRoomHeld() = default;
  BodyRoomHeld(BodyRoomHeld &&other) noexcept;
  BodyRoomHeld &operator=(BodyRoomHeld &&other) noexcept;
  ~BodyRoomHeld() { letGo(); }

  // Holds the cost of `bytes` more of the body, or says why it does not fit (and holds nothing
  // more). The room is read when the step since the last reading is taken; `room` is a reading
  // given instead (nothing: it could not be read, and the body is let in).
  [[nodiscard]] std::expected<void, BodyRefused> grow(std::uint64_t bytes);
  [[nodiscard]] std::expected<void, BodyRefused> grow(std::uint64_t bytes,
                                                      const std::optional<llm::MemoryRoom> &room);

  // The body has stopped coming: what it holds goes back until it comes on (`resume`).
  void stall();
  bool stalled() const { return stalled_; }
  // It comes on after a stall: holds again what it will still take, its cost less the `read`
  // bytes of it that the memory in use shows already.
  [[nodiscard]] std::expected<void, BodyRefused> resume(std::uint64_t read);
  [[nodiscard]] std::expected<void, BodyRefused> resume(std::uint64_t read,
                                                        const std::optional<llm::MemoryRoom> &room);

  // Gives back all it holds.
  void letGo();
  std::uint64_t held() const { return held_; }

private:
  std::expected<void, BodyRefused> grow(std::uint64_t bytes,
                                        const std::optional<llm::MemoryRoom> *given);
  std::expected<void, BodyRefused> resume(std::uint64_t read,
                                          const std::optional<llm::MemoryRoom> *given);
  std::expected<void, BodyRefused> holdMore(std::uint64_t cost,
                                            const std::optional<llm::MemoryRoom> *given);

  std::uint64_t bytes_ = 0;     // of the body so far
  std::uint64_t heldBytes_ = 0; // of those, the ones held since its last stall
  std::uint64_t owed_ = 0;      // the cost of the body so far, held or not
  std::uint64_t held_ = 0;      // what of it is held now
  bool stalled_ = false;
};

// What the bodies let in hold now, for the tests.
[[nodiscard]] std::uint64_t bodyRoomHeld();

// How long a refused client is asked to wait before it tries again, in seconds.
inline constexpr int bodyRetryAfterSeconds = 5;

// The 503 of a refused body: the sentence says what it would cost and what the limit is, and
// Retry-After when to try again. The connection closes after it, the rest of the body unread.
Response bodyRefusedResponse(const BodyRefused &refused);

} // namespace gateway::http
