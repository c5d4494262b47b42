#pragma once

// The stacks of the program's threads. The system's default of 8 MiB each, reserved whether
// used or not, would make most of an idle gateway's address space: its threads wait on loops,
// queues and signals, and their deepest work (a question's JSON at the nesting limit read and
// checked against a schema as deep, a patterns screener) uses well under 100 KiB. The sanitizers
// make every frame larger, so their builds get more.

#include <cstddef>

namespace llm {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t stackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t stackScale = 4;
#else
inline constexpr std::size_t stackScale = 1;
#endif
#else
inline constexpr std::size_t stackScale = 1;
#endif

// A thread that computes or parses: the loops, the workers, the runner.
inline constexpr std::size_t threadStack = (std::size_t{1} << 20) * stackScale;
// A thread that only waits for a program, a signal or another thread, and runs short steps.
inline constexpr std::size_t waitingThreadStack = (std::size_t{512} << 10) * stackScale;

// Makes `threadStack` the stack of every thread started from now on without a size of its own
// (std::thread's, the libraries'). Called once at the start, before any thread. False when the
// system refuses, which leaves its default.
bool sizeThreadStacks() noexcept;

} // namespace llm
