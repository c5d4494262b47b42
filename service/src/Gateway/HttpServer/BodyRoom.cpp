#include "Gateway/HttpServer/BodyRoom.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace gateway::http {

namespace {

// What the bodies hold, as two sums that only grow: the cost ever held, and the cost ever given
// back. A body comes in with one add to the first while the sum stays within what the last
// reading of the room allowed, and goes with one add to the second; a body that would pass it
// reads the room, under the lock. The use of memory when no body was held is the base: what has
// been taken since is the bodies', as far as their bytes go (their cost is partly taken already
// once they are read; what else grows meanwhile, the history's pages, say, is not theirs).
struct Room {
  alignas(std::hardware_destructive_interference_size) std::atomic<std::uint64_t> granted = 0;
  alignas(std::hardware_destructive_interference_size) std::atomic<std::uint64_t> released = 0;
  // `granted` may reach this before the room is read again.
  alignas(std::hardware_destructive_interference_size) std::atomic<std::uint64_t> grantedUpTo = 0;
  // The bytes of the bodies held, which the memory in use may show already.
  alignas(std::hardware_destructive_interference_size) std::atomic<std::uint64_t> bytes = 0;
  std::mutex mutex;
  std::uint64_t base = 0;

  std::uint64_t held() const {
    // Read first: every cost given back was held before it.
    const std::uint64_t back = released.load(std::memory_order_acquire);
    return granted.load(std::memory_order_acquire) - back;
  }
};

Room &room() {
  static auto *all = new Room; // lives as the process: a body's room may go at its end
  return *all;
}

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MiB";
}

// Whether `cost`, counted in `granted` already, fits beside what the other bodies hold by the
// reading: the refusal when not, its cost given back, and with it `dropped` (a cost and bytes
// held before), under the lock, so that the next reading finds it gone.
struct Held {
  std::uint64_t cost = 0, bytes = 0;
};
std::expected<void, BodyRefused> decide(Room &all, std::uint64_t cost,
                                        const std::optional<llm::MemoryRoom> &now, Held dropped) {
  const std::uint64_t total = all.granted.load(std::memory_order_acquire);
  const std::uint64_t others = all.held() - cost;
  if (others + cost <= bodyRoomUnasked)
    return {};
  if (!now) {
    all.grantedUpTo.store(total + bodyRoomStep, std::memory_order_release);
    return {};
  }
  // A use below the base is memory given back since: the base was too high.
  all.base = others == 0 ? now->used : std::min(all.base, now->used);
  const std::uint64_t taken =
      std::min(now->used - all.base, all.bytes.load(std::memory_order_acquire));
  const std::uint64_t pending = others > taken ? others - taken : 0;
  const std::uint64_t left = now->left();
  if (cost + pending + bodyRoomMargin > left) {
    all.bytes.fetch_sub(dropped.bytes, std::memory_order_acq_rel);
    all.released.fetch_add(cost + dropped.cost, std::memory_order_acq_rel);
    // Every body after it reads the room, also those counted in `total` already that wait for
    // the lock: they did not fit beside this reading either.
    all.grantedUpTo.store(0, std::memory_order_release);
    return std::unexpected(BodyRefused{cost, pending, left, now->limit, now->size});
  }
  const std::uint64_t more = left - bodyRoomMargin - cost - pending;
  all.grantedUpTo.store(total + std::min(more, bodyRoomStep), std::memory_order_release);
  return {};
}

} // namespace

BodyRoomHeld::BodyRoomHeld(BodyRoomHeld &&other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)), heldBytes_(std::exchange(other.heldBytes_, 0)),
      owed_(std::exchange(other.owed_, 0)), held_(std::exchange(other.held_, 0)),
      stalled_(std::exchange(other.stalled_, false)) {}

BodyRoomHeld &BodyRoomHeld::operator=(BodyRoomHeld &&other) noexcept {
  if (this != &other) {
    letGo();
    bytes_ = std::exchange(other.bytes_, 0);
    heldBytes_ = std::exchange(other.heldBytes_, 0);
    owed_ = std::exchange(other.owed_, 0);
    held_ = std::exchange(other.held_, 0);
    stalled_ = std::exchange(other.stalled_, false);
  }
  return *this;
}

std::expected<void, BodyRefused>
BodyRoomHeld::holdMore(std::uint64_t cost, const std::optional<llm::MemoryRoom> *given) {
  if (cost == 0)
    return {};
  Room &all = room();
  const std::uint64_t before = all.granted.fetch_add(cost, std::memory_order_acq_rel);
  if (!given && (before + cost <= all.grantedUpTo.load(std::memory_order_acquire) ||
                 before + cost - all.released.load(std::memory_order_acquire) <= bodyRoomUnasked)) {
    held_ += cost;
    return {};
  }
  const std::lock_guard lock(all.mutex);
  // Another body's reading may have made room for this one meanwhile.
  if (!given && all.granted.load(std::memory_order_acquire) <=
                    all.grantedUpTo.load(std::memory_order_acquire)) {
    held_ += cost;
    return {};
  }
  // A body that has come in part is dropped whole when it does not fit.
  const Held dropped = owed_ > 0 ? Held{held_, heldBytes_} : Held{};
  auto decided = decide(all, cost, given ? *given : llm::memoryRoomNow(), dropped);
  if (decided)
    held_ += cost;
  else if (owed_ > 0)
    heldBytes_ = held_ = 0;
  return decided;
}

std::expected<void, BodyRefused> BodyRoomHeld::grow(std::uint64_t bytes) {
  return grow(bytes, nullptr);
}

std::expected<void, BodyRefused> BodyRoomHeld::grow(std::uint64_t bytes,
                                                    const std::optional<llm::MemoryRoom> &room) {
  return grow(bytes, &room);
}

std::expected<void, BodyRefused> BodyRoomHeld::grow(std::uint64_t bytes,
                                                    const std::optional<llm::MemoryRoom> *given) {
  const std::uint64_t cost =
      bytes * (bytes_ + bytes <= smallBodyBytes ? costPerSmallBodyByte : costPerBodyByte);
  const std::uint64_t heldBefore = held_;
  auto grown = holdMore(cost, given);
  if (grown) {
    bytes_ += bytes;
    heldBytes_ += bytes;
    room().bytes.fetch_add(bytes, std::memory_order_acq_rel);
    owed_ += cost;
  } else if (owed_ > 0) {
    // A body that grows is refused for all it would take, beside what the others take; what it
    // held went back with the refusal.
    grown.error().cost += owed_;
    grown.error().pending -= std::min(grown.error().pending, heldBefore);
    grown.error().partlyRead = true;
  }
  return grown;
}

void BodyRoomHeld::stall() {
  letGo();
  stalled_ = true;
}

std::expected<void, BodyRefused> BodyRoomHeld::resume(std::uint64_t read) {
  return resume(read, nullptr);
}

std::expected<void, BodyRefused> BodyRoomHeld::resume(std::uint64_t read,
                                                      const std::optional<llm::MemoryRoom> &room) {
  return resume(read, &room);
}

std::expected<void, BodyRefused> BodyRoomHeld::resume(std::uint64_t read,
                                                      const std::optional<llm::MemoryRoom> *given) {
  stalled_ = false;
  auto resumed = holdMore(owed_ - std::min(owed_, read), given);
  if (!resumed) {
    resumed.error().cost = owed_;
    resumed.error().partlyRead = true;
  }
  return resumed;
}

void BodyRoomHeld::letGo() {
  if (heldBytes_ > 0)
    room().bytes.fetch_sub(std::exchange(heldBytes_, 0), std::memory_order_acq_rel);
  if (held_ > 0)
    room().released.fetch_add(std::exchange(held_, 0), std::memory_order_acq_rel);
}

std::uint64_t bodyRoomHeld() { return room().held(); }

Response bodyRefusedResponse(const BodyRefused &refused) {
  std::string why = "This gateway has no room for this question just now: it would take " +
                    std::string(refused.partlyRead ? "more than " : "") + "about " +
                    mebibytes(refused.cost) + " of memory";
  if (refused.pending > 0)
    why += " beside the " + mebibytes(refused.pending) + " that its other questions will take";
  why += ", and only " + mebibytes(refused.left) + " is left within " +
         std::string(llm::memoryLimitName(refused.limit));
  if (refused.limit != llm::MemoryLimit::System)
    why += " (" + mebibytes(refused.limitSize) + ")";
  // Without the margin, a refusal near the edge would read as if what it takes fitted.
  why += ", of which it keeps " + mebibytes(bodyRoomMargin) + " for its other work";
  why += refused.partlyRead ? ". What had come of it was dropped." : ". None of it was read.";
  why += " Try again in a moment, or ask a smaller question.";
  return Response{503,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Retry-After", std::to_string(bodyRetryAfterSeconds)}},
                  std::move(why)};
}

} // namespace gateway::http
