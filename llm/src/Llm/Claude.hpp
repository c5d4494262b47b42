#pragma once

// The claude agent as a backend: what a grant lets it do and the tools and folders that stand
// for that, how one run is set up and started, and how its result object becomes an answer.
// `readClaudeOutput` is another name of `readClaudeRun`.

#include "Llm.hpp"
#include "Llm/Carriers.hpp"
#include "Llm/Profile.hpp"
#include "Llm/Wire.hpp"
#include "Program.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace llm {

inline constexpr std::string_view claudeProfileId = "claude-restricted";
inline constexpr std::int64_t claudeProfileVersion = 1;

// claude's names of the tools of each right, in the order they are passed.
inline constexpr std::array<std::string_view, 3> claudeReadFilesTools{"Read", "Glob", "Grep"};
inline constexpr std::array<std::string_view, 2> claudeWriteFilesTools{"Edit", "Write"};
inline constexpr std::array<std::string_view, 1> claudeRunCommandsTools{"Bash"};
inline constexpr std::array<std::string_view, 2> claudeUseWebTools{"WebFetch", "WebSearch"};

std::span<const std::string_view> claudeToolNames(CliTool tool);

// The tool names of every right the powers give, rights in their order.
std::vector<std::string> grantedClaudeTools(const std::vector<Power> &powers);

// The profile claude runs with under a grant. Any running of commands opens everything, since
// a shell reaches every file; otherwise reading and writing share one reach, the granted places
// together with claude's own folder.
Profile claudeNarrowing(const std::vector<Power> &granted);

// The folders claude may reach besides the one it runs in: "/" when files are open anywhere,
// else each granted place outside the working folder.
std::vector<std::string> claudePowers(std::string_view home, const Profile &profile);

// ---- Configuration ----------------------------------------------------------------------

inline constexpr std::string_view claudeProgramName = "claude";
inline constexpr std::string_view claudePermissionMode = "dontAsk";
inline constexpr std::array<std::string_view, 3> defaultDisallowedTools{"Write", "Edit",
                                                                        "NotebookEdit"};

// claude keeps its own tool settings, adjusted by the configuration's two lists.
struct OwnClaude {
  bool operator==(const OwnClaude &) const = default;
};
MV_SHOW_CONSTRUCTOR(OwnClaude, ())

// claude may use only the tools of the powers, and the folders besides the one it runs in.
struct Restricted {
  std::vector<Power> restrictedPowers;
  std::vector<std::string> restrictedFolders;
  bool operator==(const Restricted &) const = default;
};
MV_SHOW_CONSTRUCTOR(Restricted, (restrictedPowers, restrictedFolders))

using ClaudeRun = std::variant<OwnClaude, Restricted>;

struct ClaudeConfig {
  std::string ccProgram;
  std::optional<std::string> ccModel;
  std::optional<std::string> ccEffort;
  std::string ccPermissionMode;
  std::vector<std::string> ccAllowedTools;
  std::vector<std::string> ccDisallowedTools; // read with `OwnClaude` only, as is the one above
  std::string ccCwd;
  ClaudeRun ccRun;
  bool operator==(const ClaudeConfig &) const = default;
};
MV_SHOW_RECORD(ClaudeConfig, (ccProgram, ccModel, ccEffort, ccPermissionMode, ccAllowedTools,
                              ccDisallowedTools, ccCwd, ccRun))

ClaudeConfig defaultClaudeConfig(std::string folder);

// The default configuration, restricted to the profile's powers and the folders.
ClaudeConfig restrictedClaudeConfig(std::string folder, const Profile &profile,
                                    std::vector<std::string> folders);

void PrintTo(const ClaudeRun &run, std::ostream *os);

// ---- Command line -----------------------------------------------------------------------

// One run: the output format and the schema, the permission mode, the tool section of the
// run mode, the model and the effort, then the caller's extra texts. Every argument is a
// literal text; the schema travels inline.
Invocation claudeInvocation(const ClaudeConfig &config, const Schema &schema,
                            const std::vector<std::string> &extra, std::string input);

// ---- Result object ----------------------------------------------------------------------

// The members of claude's result object that the backend reads; missing and null read alike.
struct Envelope {
  bool envIsError = false;
  std::string envSubtype;
  std::optional<std::string> envResult;
  std::optional<Json> envStructuredOutput; // never null
  std::optional<std::string> envSessionId;
  bool operator==(const Envelope &) const = default;
};
MV_SHOW_RECORD(Envelope, (envIsError, envSubtype, envResult, envStructuredOutput, envSessionId))

// Lenient about other members, strict about the kinds of these five.
[[nodiscard]] JsonResult<Envelope> parseEnvelope(const JsonCursor &value);

// The whole output as one JSON value read into an envelope; trailing bytes are refused only
// after the envelope read. A failure is its text.
[[nodiscard]] std::expected<Envelope, std::string> readEnvelope(std::string_view output);

inline constexpr std::string_view claudeSuccessSubtype = "success";
inline constexpr std::string_view claudeRetriesSubtype = "error_max_structured_output_retries";

// claude's standard output of a run that exited with 0, as the answer: the structured output
// in compact JSON, the session as replay data.
[[nodiscard]] AskOutcome readClaudeResult(std::string_view output);

// The marker that a resumed session is gone.
inline constexpr std::string_view claudeSessionMarker = "No conversation found";

// A run that exited with another status than 0.
LlmError claudeExitFailure(std::string_view stderrText, std::string_view stdoutText,
                           std::int64_t exit);

// A carrier failure unchanged; a non-zero exit by `claudeExitFailure`; else the result.
[[nodiscard]] AskOutcome readClaudeRun(const std::expected<ProgramOutput, LlmError> &outcome);

// ---- Asks -------------------------------------------------------------------------------

// Resumes (and forks) the newest usable session of the conversation with the turns after it;
// without one, `SessionLost` and no run.
[[nodiscard]] AskOutcome claudeAskContinued(const ProgramCarrier &carrier,
                                            const ClaudeConfig &config, const Schema &schema,
                                            const std::vector<Message> &conversation);

// The whole conversation, its system texts as the system prompt.
[[nodiscard]] AskOutcome claudeAskFresh(const ProgramCarrier &carrier, const ClaudeConfig &config,
                                        const Schema &schema,
                                        const std::vector<Message> &conversation);

// The continued ask, and once the fresh ask when the session is lost.
Model claudeProvider(ProgramCarrier carrier, ClaudeConfig config);

// The claude backend under a profile: on every ask the profile's further folders are kept
// where they exist (the fourth carrier), and claude runs restricted in the working folder
// with the model named unchanged.
Model claudeBackend(const LlmCarriers &carriers, std::string home, std::string work,
                    Profile profile, std::string model);

// ---- Models -----------------------------------------------------------------------------

// The fixed menu: no program is asked.
const std::vector<ModelInfo> &claudeModels();

} // namespace llm
