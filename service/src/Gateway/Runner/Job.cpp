/*
 * Renders a failed history write as quoted text or as an exception pointer.
 */
#include "Gateway/Runner/Job.hpp"

#include "Support/Quote.hpp"

namespace gateway {

std::string show(const CannotRecord &failure) {
  return "CannotRecord " + llm::quotedText(failure.description());
}

namespace runner {

std::exception_ptr cannotRecord(const std::optional<llm::IoFailure> &failure) {
  if (!failure)
    return nullptr;
  // Building the sentence may itself throw; failureOr then returns that exception instead.
  return failureOr([&failure] {
    return std::make_exception_ptr(CannotRecord(llm::describeIoFailure(*failure)));
  });
}

} // namespace runner
} // namespace gateway
