#pragma once

// Ctrl-C, a hang-up or a termination request ends the program on a thread of its own, after
// the clean-ups that the running command registered (the in-process runner stopped, the
// control socket removed), never in the middle of a step on another thread.

#include <cstdint>
#include <functional>

namespace gateway::cli {

// Holds the three signals back from every thread (call it before any thread starts, so the
// threads inherit the mask) and starts the thread that waits for them. At most once; later
// calls do nothing.
void stopOnInterrupt();

// A clean-up run, latest first, when such a signal ends the program; removed again by its
// number.
std::uint64_t addInterruptCleanUp(std::function<void()> cleanUp);
void removeInterruptCleanUp(std::uint64_t id);

} // namespace gateway::cli
