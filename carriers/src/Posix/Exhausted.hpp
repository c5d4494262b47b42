#pragma once

// Which of the process's resources ran out when something could not be started or opened:
// memory, its descriptors, the system's, or the processes and threads it may start. Each has a
// sentence of its own, so that a person is told what to allow more of.

#include <optional>
#include <string_view>

namespace llm {

enum class Exhausted { Memory, Descriptors, SystemDescriptors, Processes };

// What the error of a failed start or open (fork, clone, pthread_create, pipe, socket, open)
// says ran out; nothing for an error that is no want of room. EAGAIN from a thread's or a
// process's start is the processes' limit, unless the address space or the data limit is nearly
// all taken (the stack found no room).
[[nodiscard]] std::optional<Exhausted> exhaustedBy(int error) noexcept;

// What ran out when a step failed for want of room without saying which: descriptors when the
// error it left (`lastError`, errno as it stood) says so or fewer than a look's few can be had
// right now, memory otherwise. `socket` is a descriptor to copy for the look: descriptors that
// others let go of meanwhile may be back by then, so the error the step left is read first.
[[nodiscard]] Exhausted whatRanOut(int socket, int lastError) noexcept;

// What ran out, as the end of a sentence: "out of memory", "out of descriptors (...)".
[[nodiscard]] std::string_view exhaustedText(Exhausted exhausted) noexcept;

} // namespace llm
