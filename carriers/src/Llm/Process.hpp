#pragma once

// The program carrier and the folder carrier that the LLM library runs on.

#include "Llm.hpp"
#include "Llm/Carriers.hpp"
#include "Program.hpp"
#include "Program/RunRequest.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace llm {

// Runs the invocation under the limit as an agent's run with no powers and no enclosure; a
// finished run comes back whatever its exit status, a run that could not start or did not end in
// time as a `Transport` error.
[[nodiscard]] std::expected<ProgramOutput, LlmError>
runProgramCarrier(std::int64_t seconds, const Invocation &invocation);

// What an agent's run tells of what it leaves behind (Program/RunRequest.hpp).
using RunReport = std::function<void(const std::string &line)>;

// `runProgramCarrier` for the runs of one scope: what its grant lets the agent reach, enclosed
// as `enclosure` encloses runs (none: not enclosed). Each run is asked for with the process's
// environment as it is at the run.
[[nodiscard]] ProgramCarrier scopedProgramCarrier(std::int64_t seconds, RunScope scope,
                                                  std::shared_ptr<RunEncloser> enclosure = {},
                                                  RunReport report = {});

// The limit of every agent run that serves the gateway.
inline constexpr std::int64_t defaultProgramSeconds = 600;

// `runProgramCarrier` with ten minutes.
[[nodiscard]] std::expected<ProgramOutput, LlmError>
defaultProgramCarrier(const Invocation &invocation);

// The paths, as given and in their order, that name an existing folder (links followed).
// A path that cannot be examined is left out without a word.
std::vector<std::string> existingFolders(const std::vector<std::string> &paths);

} // namespace llm
