#pragma once

// The process's limit on open descriptors (RLIMIT_NOFILE).

#include <cstddef>

namespace llm {

// Raises the soft limit to the hard one, as a server does at its start: the connections it
// keeps and the programs it runs are then bounded by what the system allows, not by a
// desktop's default of 1024. Nothing changes when the limit cannot be raised.
void raiseDescriptorLimit() noexcept;

// The soft limit as it stands now; a large number when there is none.
std::size_t descriptorLimit() noexcept;

} // namespace llm
