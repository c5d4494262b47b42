#pragma once

// What the command-line agent backends share: a conversation as one prompt and one system
// text, a failed program run as an `LlmError`, the model word that means the agent's own
// choice, and the one folder that a granted reach comes down to.

#include "Llm.hpp"
#include "Llm/Profile.hpp"
#include "Program.hpp"

#include <expected>
#include <functional>
#include <new>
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

// The failure of a question whose answer does not fit in memory: a `Transport` error with
// `outOfMemoryText`, as the HTTP paths give it.
LlmError outOfMemoryError();

// What `read` makes of an agent's run. It copies and decodes the output, which may be as large as
// memory allows: memory running out there fails the question as an answer that does not fit.
template <class Read>
[[nodiscard]] auto readingOutput(Read &&read) -> std::invoke_result_t<Read &&> {
  try {
    return std::invoke(std::forward<Read>(read));
  } catch (const std::bad_alloc &) {
    return std::invoke_result_t<Read &&>(std::unexpect, outOfMemoryError());
  }
}

// Calls the runner once with the invocation and passes its result through `programFailure`.
template <class Runner>
[[nodiscard]] auto runProgramAsLlm(Runner &&runner, const Invocation &invocation)
    -> std::expected<typename std::invoke_result_t<Runner &&, const Invocation &>::value_type,
                     LlmError> {
  return programFailure(std::invoke(std::forward<Runner>(runner), invocation));
}

// The model named by the word; nothing for the word that leaves the choice to the agent.
std::optional<std::string> namedModel(std::string_view word, std::string_view defaultWord);

// What the tools' granted reach comes down to when an agent can be given one place only:
// the working folder when no place is named, the places' common enclosing place, or anywhere
// when they have none.
Reach singlePlaceReach(const std::vector<CliTool> &tools, const std::vector<Power> &granted);

// The folder an agent runs in for a reach: "/" for anywhere, the working folder when no
// place is named, else the first place's path.
std::string reachFolder(std::string_view home, std::string_view work, const Reach &reach);

} // namespace llm
