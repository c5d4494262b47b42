#pragma once

// Writing to the gateway's standard output and standard error from any thread: each text is
// written whole under one lock shared by both streams and flushed at once, so lines from the
// person channels and from the rest of the gateway never interleave and a question is on the
// screen before its answer is read.

#include "Support/IoFailure.hpp"

#include <expected>
#include <string_view>

namespace gateway::person {

[[nodiscard]] std::expected<void, llm::IoFailure> writeStandardOutput(std::string_view text);
[[nodiscard]] std::expected<void, llm::IoFailure> writeStandardError(std::string_view text);

} // namespace gateway::person
