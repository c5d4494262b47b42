/*
 * Words a refused body's figures as one plain-text 503 with Retry-After, adding or leaving out
 * clauses by what the refusal holds.
 */
#include "Gateway/HttpServer/BodyRoom.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace gateway::http {

namespace {

std::string mebibytes(std::uint64_t bytes) {
  // Half a MiB is added before the shift, so the figure is rounded to the nearest: 1.5 MiB reads
  // "2 MiB", and 500,000 bytes read "0 MiB".
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MiB";
}

} // namespace

Response bodyRefusedResponse(const BodyRefused &refused) {
  std::string why = "This gateway has no room for this question just now: it would take " +
                    std::string(refused.dropped ? "more than " : "") + "about " +
                    mebibytes(refused.cost) + " of memory";
  // With nothing pending the clause is left out, as "beside the 0 MiB" would tell the client
  // nothing.
  if (refused.pending > 0)
    why += " beside the " + mebibytes(refused.pending) + " that its other questions will take";
  why += ", and only " + mebibytes(refused.left) + " is left within " +
         std::string(llm::memoryLimitName(refused.limit));
  if (refused.limit != llm::MemoryLimit::System)
    why += " (" + mebibytes(refused.limitSize) + ")";
  // Without the margin, a refusal near the edge would read as if what it takes fitted.
  why += ", of which it keeps " + mebibytes(llm::memoryMarginBytes) + " for its other work";
  // Goes with "more than" above: both are for a body refused as it came in.
  why += refused.dropped ? ". What had come of it was dropped." : ". None of it was read.";
  why += " Try again in a moment, or ask a smaller question.";
  return Response{503,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Retry-After", std::to_string(bodyRetryAfterSeconds)}},
                  std::move(why)};
}

} // namespace gateway::http
