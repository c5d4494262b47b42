/*
 * Builds an agent's run request for an invocation, runs it under a limit in seconds and lets
 * programFailure turn the result into output or an `LlmError`; a separate helper filters paths
 * down to folders.
 */
#include "Llm/Process.hpp"

#include "Llm/Cli.hpp"
#include "Program/Process.hpp"

#include <sys/stat.h>

namespace llm {

std::expected<ProgramOutput, LlmError> runProgramCarrier(std::int64_t seconds,
                                                         const Invocation &invocation) {
  return programFailure(runRequested(seconds, invocation, agentRun({}, nullptr)));
}

ProgramCarrier scopedProgramCarrier(std::int64_t seconds, RunScope scope,
                                    std::shared_ptr<RunEncloser> enclosure, RunReport report) {
  // Replaces whatever limit the caller left in the scope, so that the request and runRequested are
  // given the same number.
  scope.seconds = seconds;
  return [seconds, scope = std::move(scope), enclosure = std::move(enclosure),
          report = std::move(report)](const Invocation &invocation) {
    // Made anew at each call from captured values that stay unchanged, so one carrier can serve
    // many runs.
    RunRequest request = agentRun(scope, enclosure);
    request.report = report;
    return programFailure(runRequested(seconds, invocation, request));
  };
}

std::expected<ProgramOutput, LlmError> defaultProgramCarrier(const Invocation &invocation) {
  return runProgramCarrier(defaultProgramSeconds, invocation);
}

std::vector<std::string> existingFolders(const std::vector<std::string> &paths) {
  std::vector<std::string> found;
  // Duplicates are kept: "/a", "/b", "/a" gives "/a" twice when only /a is a folder.
  for (const auto &path : paths) {
    struct stat st {};
    // A path with a NUL names no folder: the system would look only at the part before it.
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      found.push_back(path);
  }
  return found;
}

} // namespace llm
