#pragma once

// Memory that a thread's allocator keeps after a large piece of work, handed back to the system.
// An allocator that keeps what a thread freed for that thread's next requests gives it back only
// when the thread allocates again: one that goes idle after a large answer would hold it for good.
// The program sets how (with the allocator it links); elsewhere nothing is done.

namespace llm {

// Gives back what this thread's allocator keeps of the memory it freed, as far as it can. For a
// thread that has just let go of much; it costs a walk over the thread's heap.
void giveBackMemory();

// What giveBackMemory does from now on (nothing while null). Set once, before any thread that
// calls it starts.
void setGiveBackMemory(void (*giveBack)());

} // namespace llm
