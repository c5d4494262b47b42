#include "Gateway/HttpServer/BodyRoom.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace gateway::http {

namespace {

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MiB";
}

BodyRefused refusedFor(const llm::MemoryRefused &refused) {
  return BodyRefused{refused.cost, refused.pending, refused.left, refused.limit, refused.limitSize};
}

} // namespace

std::expected<void, BodyRefused> BodyRoomHeld::grow(std::uint64_t bytes, bool whole) {
  const std::uint64_t cost =
      bytes * (bytes_ + bytes <= smallBodyBytes ? costPerSmallBodyByte : costPerBodyByte);
  // A body that has come in part is dropped whole when it does not fit, and its room with it.
  const std::uint64_t heldBefore = lease_.held();
  auto grown = owed_ > 0 ? lease_.holdOrLetGo(cost, bytes) : lease_.hold(cost, bytes, whole);
  if (grown) {
    bytes_ += bytes;
    owed_ += cost;
    return {};
  }
  BodyRefused refused = refusedFor(grown.error());
  if (owed_ > 0) {
    // It is refused for all it would take, beside what the others take.
    refused.cost += owed_;
    refused.pending -= std::min(refused.pending, heldBefore);
    refused.partlyRead = true;
  }
  return std::unexpected(refused);
}

void BodyRoomHeld::stall() {
  letGo();
  stalled_ = true;
}

std::expected<void, BodyRefused> BodyRoomHeld::resume(std::uint64_t read) {
  stalled_ = false;
  auto resumed = lease_.hold(owed_ - std::min(owed_, read));
  if (resumed)
    return {};
  BodyRefused refused = refusedFor(resumed.error());
  refused.cost = owed_;
  refused.partlyRead = true;
  return std::unexpected(refused);
}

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
  why += ", of which it keeps " + mebibytes(llm::memoryMarginBytes) + " for its other work";
  why += refused.partlyRead ? ". What had come of it was dropped." : ". None of it was read.";
  why += " Try again in a moment, or ask a smaller question.";
  return Response{503,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Retry-After", std::to_string(bodyRetryAfterSeconds)}},
                  std::move(why)};
}

} // namespace gateway::http
