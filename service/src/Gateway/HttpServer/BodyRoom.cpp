#include "Gateway/HttpServer/BodyRoom.hpp"

#include <mutex>
#include <string>

namespace gateway::http {

namespace {

// What the bodies let in still hold, and the use of memory when the first of them came: what
// has been taken since is theirs, as far as it goes (their cost is partly taken already).
struct Room {
  std::mutex mutex;
  std::uint64_t held = 0;
  std::uint64_t base = 0;
};

Room &room() {
  static auto *all = new Room; // lives as the process: a body's room may go at its end
  return *all;
}

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MiB";
}

} // namespace

std::expected<BodyRoomHeld, BodyRefused> admitBody(std::uint64_t bytes,
                                                   const std::optional<llm::MemoryRoom> &now) {
  const std::uint64_t cost = bytes * costPerBodyByte;
  Room &all = room();
  std::unique_lock lock(all.mutex);
  if (now) {
    if (all.held == 0)
      all.base = now->used;
    const std::uint64_t taken = now->used > all.base ? now->used - all.base : 0;
    const std::uint64_t pending = all.held > taken ? all.held - taken : 0;
    const std::uint64_t left = now->left();
    if (cost + pending + bodyRoomMargin > left)
      return std::unexpected(BodyRefused{cost, pending, left, now->limit, now->size});
  }
  all.held += cost;
  lock.unlock();
  // The room goes back with the holder, whichever thread lets go of it last.
  static int token;
  return BodyRoomHeld(&token, [cost](int *) {
    Room &all = room();
    const std::lock_guard hold(all.mutex);
    all.held -= cost;
  });
}

std::expected<BodyRoomHeld, BodyRefused> admitBody(std::uint64_t bytes) {
  if (bytes < bodyRoomFromBytes)
    return BodyRoomHeld(); // within the margin: nothing held
  return admitBody(bytes, llm::memoryRoomNow());
}

std::uint64_t bodyRoomHeld() {
  Room &all = room();
  const std::lock_guard hold(all.mutex);
  return all.held;
}

Response bodyRefusedResponse(const BodyRefused &refused) {
  std::string why = "This gateway has no room for this question just now: it would take about " +
                    mebibytes(refused.cost) + " of memory";
  if (refused.pending > 0)
    why += " beside the " + mebibytes(refused.pending) + " that its other questions will take";
  why += ", and only " + mebibytes(refused.left) + " is left within " +
         std::string(llm::memoryLimitName(refused.limit));
  if (refused.limit != llm::MemoryLimit::System)
    why += " (" + mebibytes(refused.limitSize) + ")";
  // Without the margin, a refusal near the edge would read as if what it takes fitted.
  why += ", of which it keeps " + mebibytes(bodyRoomMargin) + " for its other work";
  why += ". None of it was read. Try again in a moment, or ask a smaller question.";
  return Response{503,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Retry-After", std::to_string(bodyRetryAfterSeconds)}},
                  std::move(why)};
}

} // namespace gateway::http
