#pragma once

// Large request bodies let in by what they will cost, before a byte of them is read: a body
// whose cost does not fit beside what the bodies let in before still hold, within the tightest
// limit the gateway lives under (see llm::memoryRoomNow), is refused with 503 and Retry-After,
// so that the gateway is never killed for want of memory and never half-reads a request.

#include "Gateway/HttpServer/Records.hpp"
#include "Posix/MemoryRoom.hpp"

#include <cstdint>
#include <expected>
#include <memory>

namespace gateway::http {

// Bodies up to this are let in unasked: their cost is within the margin kept.
inline constexpr std::uint64_t bodyRoomFromBytes = std::uint64_t{1} << 20;

// What a question costs at its peak, in times its body: the body read and then its question
// (the body let go once read), or the question and the request that goes to the model server,
// or the question and its line in the history.
inline constexpr std::uint64_t costPerBodyByte = 2;

// Kept free beside every admitted cost: what the gateway's other work takes meanwhile (small
// questions, their answers, the allocator's rounding).
inline constexpr std::uint64_t bodyRoomMargin = std::uint64_t{8} << 20;

// Why a body was not let in: its cost, what the bodies let in before still take, and the room
// the limit left.
struct BodyRefused {
  std::uint64_t cost = 0, pending = 0, left = 0;
  llm::MemoryLimit limit = llm::MemoryLimit::System;
  std::uint64_t limitSize = 0;
};

// The room held for a body let in, until it goes.
using BodyRoomHeld = std::shared_ptr<void>;

// Lets a body of `bytes` in when its cost fits, holding that cost until the room is let go.
// `room` is the reading of now (nothing: it could not be read, and the body is let in).
// Process-wide: every server's bodies share the one memory.
[[nodiscard]] std::expected<BodyRoomHeld, BodyRefused>
admitBody(std::uint64_t bytes, const std::optional<llm::MemoryRoom> &room);

// The same with the room read now; a body below `bodyRoomFromBytes` is let in holding nothing.
[[nodiscard]] std::expected<BodyRoomHeld, BodyRefused> admitBody(std::uint64_t bytes);

// What the bodies let in hold now, for the tests.
[[nodiscard]] std::uint64_t bodyRoomHeld();

// How long a refused client is asked to wait before it tries again, in seconds.
inline constexpr int bodyRetryAfterSeconds = 5;

// The 503 of a refused body: the sentence says what it would cost and what the limit is, and
// Retry-After when to try again. The connection closes after it, the body unread.
Response bodyRefusedResponse(const BodyRefused &refused);

} // namespace gateway::http
