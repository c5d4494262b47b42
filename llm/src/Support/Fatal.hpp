#pragma once

// A broken precondition is a bug, not bad input: it is reported on standard error and the
// program stops. Failures that input can cause are values, never this.

#include <string_view>

namespace llm {

[[noreturn]] void fatal(std::string_view where, std::string_view what);

} // namespace llm
