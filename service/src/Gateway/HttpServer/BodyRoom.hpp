#pragma once

// Request bodies let in by what they will cost, each holding a lease of a memory budget (see
// llm::MemoryLease) from its head until its answer is written, grown as its bytes come in
// either framing (a small one of declared length whole at its head). A cost that does not fit is
// refused with 503 and Retry-After, so that the gateway is never killed for want of memory. Every
// body counts, the smallest too: many small ones at once weigh as much as a large one.

#include "Gateway/HttpServer/Records.hpp"
#include "Posix/MemoryBudget.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace gateway::http {

// What a question costs at its peak, in times its body, while it is worked on: its body and the
// question read from it, then the question, its screening's copy and its line in the history,
// then the question and the request that goes to the model server.
inline constexpr std::uint64_t costPerBodyByte = 3;

// A small question's peak is more, in times its body, as it is worked on the loop with its copies
// side by side: the body, its question, the request to the model server, its line in the history
// and that line's pages until they are written (a hundred questions of a MB at once took 4.0
// times their bodies). A body's first bytes count so, up to this.
inline constexpr std::uint64_t smallBodyBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t costPerSmallBodyByte = 5;

// A request body's lease grows as its bytes come, a step at a time: a body that never comes
// holds next to nothing, whatever its head declares. One small enough to be held whole at its
// head is (see bodyHeldAtHead).
inline constexpr llm::MemoryCost bodyCost{.times = costPerBodyByte,
                                          .stepBytes = smallBodyBytes,
                                          .smallBytes = smallBodyBytes,
                                          .smallTimes = costPerSmallBodyByte};

// Whether a body of this declared length is let in whole at its head, by what it all costs:
// one of at most a step, which holds no more than its first step would.
constexpr bool bodyHeldAtHead(std::uint64_t length) { return length <= bodyCost.stepBytes; }

// Why a body was not let in: its cost, what the bodies let in before still take, and the room
// the limit left; `dropped` when it was refused as it came, what had come of it let go.
using BodyRefused = llm::MemoryRefused;

// How long a refused client is asked to wait before it tries again, in seconds.
inline constexpr int bodyRetryAfterSeconds = 5;

// The 503 of a refused body: the sentence says what it would cost and what the limit is, and
// Retry-After when to try again. The connection closes after it, the rest of the body unread.
Response bodyRefusedResponse(const BodyRefused &refused);

} // namespace gateway::http
