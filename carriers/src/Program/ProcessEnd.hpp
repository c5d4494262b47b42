#pragma once

// What the process's runs leave in the temporary folder goes when the process ends: at exit, and
// when a signal ends it at once (std::_Exit, which runs no exit handler), by a call here first.

namespace llm {

// Registers a removal to run once when this process ends; the same removal once however often
// it is given. A fork's child that exits runs none of them: what they remove is its parent's.
void atProcessEnd(void (*remove)() noexcept);

// Runs the registered removals, latest first, at most once in this process.
void processEnding() noexcept;

} // namespace llm
