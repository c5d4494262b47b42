#pragma once

// The terminal channel: questions asked in the console the gateway runs in, answered by a
// typed line. Offered only when standard input is an interactive terminal.

#include "Gateway/Person.hpp"

#include <expected>
#include <optional>
#include <string>

namespace gateway::person {

// `consoleChannel` when standard input is a terminal, nothing otherwise (a file or a pipe).
// Writes nothing and reads nothing.
std::optional<PersonChannel> terminalChannel();

// The line channel over standard input and output: tell writes the text and a line break;
// every write is whole, serialised with the gateway's other console writes and flushed.
PersonChannel consoleChannel();

// Waits until standard input has a line or has reached its end; the line without its line
// break, or nothing at the end. No time limit.
[[nodiscard]] std::expected<std::optional<std::string>, llm::IoFailure> readAnswerLine();

// Reads and drops the complete lines already waiting on standard input, without waiting for
// more. A failure of the test whether input waits stops it silently.
[[nodiscard]] std::expected<void, llm::IoFailure> discardPendingLines();

} // namespace gateway::person
