#pragma once

// What the command-line agent backends share: a conversation as one prompt and one system
// text, and a failed program run as an `LlmError`.

#include "Llm.hpp"
#include "Program.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace llm {

// Between two blocks of a transcript, and between two system texts.
inline constexpr std::string_view blankLine = "\n\n";

// The user and assistant messages as one prompt: a lone user message as its bare text,
// anything else as "[User]\n" and "[Assistant]\n" blocks joined by a blank line. System
// messages never appear in it.
std::string renderTranscript(const std::vector<Message> &conversation);

// The texts of the system messages, in order.
std::vector<std::string> systemTexts(const std::vector<Message> &conversation);

// The system texts joined by a blank line; nothing only when there is no system message.
std::optional<std::string> systemText(const std::vector<Message> &conversation);

// A failed run as a `Transport` error with the program error's own sentence.
LlmError programFailureError(const ProgramError &error);

// A finished run passes unchanged, whatever its exit status; a failed one becomes an error.
template <class T>
[[nodiscard]] std::expected<T, LlmError> programFailure(std::expected<T, ProgramError> result) {
  if (result)
    return std::move(*result);
  return std::unexpected(programFailureError(result.error()));
}

// Calls the runner once with the invocation and passes its result through `programFailure`.
template <class Runner>
[[nodiscard]] auto runProgramAsLlm(Runner &&runner, const Invocation &invocation)
    -> std::expected<typename std::invoke_result_t<Runner &&, const Invocation &>::value_type,
                     LlmError> {
  return programFailure(std::invoke(std::forward<Runner>(runner), invocation));
}

} // namespace llm
