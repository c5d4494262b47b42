#pragma once

// Closing a range of descriptors, on kernels with close_range and on those before it.

namespace llm {

// Closes every open descriptor from `first` to `last` (both included), or, when `atExec`, marks
// them to close at the next exec. Where the kernel has no close_range (before 5.9, or 5.11 for
// marking), the open ones are found in /proc/self/fd, or failing that tried one by one up to the
// descriptor limit. Safe between a fork and an exec: it allocates nothing. Gives 0 or the error
// number of a descriptor that could not be marked.
int closeDescriptors(unsigned first, unsigned last, bool atExec) noexcept;

} // namespace llm
