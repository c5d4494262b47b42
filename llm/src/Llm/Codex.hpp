#pragma once

// The codex agent as a backend: the profile it runs headless with under a grant, its sandbox
// and "exec" command line with the schema staged as a file, the reading of its JSON event
// stream, its model catalogue, and the provider that continues codex's own session.

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Carriers.hpp"
#include "Llm/Profile.hpp"
#include "Program.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace llm {

inline constexpr std::string_view codexProfileId = "codex-headless";
inline constexpr std::int64_t codexProfileVersion = 1;

// The model word that leaves the choice to codex.
inline constexpr std::string_view codexDefaultModel = "default";

// codex always reads anywhere and runs commands anywhere; a grant decides only writing and the
// web. Its sandbox writes to one folder, so the write reach is one place or anywhere, and the
// web brings writing in its own folder with it.
Profile codexProfile(const std::vector<Power> &granted);

// ---- Settings ---------------------------------------------------------------------------

inline constexpr std::string_view codexProgramName = "codex";

struct CodexConfig {
  std::string codexProgram;
  std::optional<std::string> codexModelName; // nothing: codex chooses
  std::string codexCwd;
  std::vector<Power> codexPower;
  bool operator==(const CodexConfig &) const = default;
};
MV_SHOW_RECORD(CodexConfig, (codexProgram, codexModelName, codexCwd, codexPower))

// "/" when the profile writes anywhere, the working folder when it writes nowhere, else the
// folder of its first write place.
std::string codexFolder(std::string_view home, std::string_view work, const Profile &profile);

// No model for exactly "default", else the word unchanged.
CodexConfig withCodexModel(std::string_view word, CodexConfig config);

// "codex" in the folder, no model, with the powers of the profile of an empty grant.
CodexConfig codexConfigFor(std::string folder);
CodexConfig codexConfigWithProfile(std::string folder, const Profile &profile);

// ---- Command line -----------------------------------------------------------------------

// "-s" "read-only", or "-s" "workspace-write" with its settings, network access among them
// when the web is granted.
std::vector<std::string> codexSandboxArguments(const std::vector<Power> &powers);

// "exec" with the fixed options, the sandbox, "--output-schema" and the path of the staged
// "schema.json", "--model=" with the model, then the extra arguments.
Invocation codexInvocation(const CodexConfig &config, const Schema &schema,
                           const std::vector<std::string> &extra, std::string input);

// ---- Event stream -----------------------------------------------------------------------

struct ThreadStarted {
  std::string threadId;
  bool operator==(const ThreadStarted &) const = default;
};
MV_SHOW_CONSTRUCTOR(ThreadStarted, (threadId))
struct AnswerGiven {
  std::string answerText;
  bool operator==(const AnswerGiven &) const = default;
};
MV_SHOW_CONSTRUCTOR(AnswerGiven, (answerText))
struct TurnFailed {
  std::string failureMessage; // empty when codex gave none
  bool operator==(const TurnFailed &) const = default;
};
MV_SHOW_CONSTRUCTOR(TurnFailed, (failureMessage))
struct Progress {
  bool operator==(const Progress &) const = default;
};
MV_SHOW_CONSTRUCTOR(Progress, ())

// One line of codex's event stream (not the history's event).
using CodexEvent = std::variant<ThreadStarted, AnswerGiven, TurnFailed, Progress>;
void PrintTo(const CodexEvent &event, std::ostream *os);

// The "type" decides; only the keys of its kind are read; an unknown type is progress.
[[nodiscard]] JsonResult<CodexEvent> parseCodexEvent(const JsonCursor &value);

// One line as one JSON value read as an event; anything else gives none.
std::optional<CodexEvent> codexLineEvent(std::string_view line);

// The events of the output's lines, in order; lines that give none leave no trace.
std::vector<CodexEvent> codexEvents(std::string_view output);

// The excerpt of the last non-empty failure message.
std::optional<std::string> codexFailureText(const std::vector<CodexEvent> &events);

// The text trimmed at both ends, then cut by `excerpt`.
std::string codexTrimmedExcerpt(std::string_view text);

// ---- Run outcome ------------------------------------------------------------------------

inline constexpr std::string_view codexSessionMarker = "no rollout found";

std::string codexExitMessage(std::int64_t exit, std::string_view stdoutText,
                             std::string_view stderrText,
                             const std::optional<std::string> &failureText);

// The last answer with the first thread id as the session, or the run's failure.
[[nodiscard]] AskOutcome readCodexRun(const ProgramOutput &output);

// ---- Prompt and asks --------------------------------------------------------------------

// A fresh run: the system texts, then the transcript.
std::string codexPrompt(const std::vector<Message> &conversation);
// A continued run: the transcript of the later messages only.
std::string codexFollowUpPrompt(const std::vector<Message> &later);

[[nodiscard]] AskOutcome codexContinuedAsk(const ProgramCarrier &carrier, const CodexConfig &config,
                                           const Schema &schema,
                                           const std::vector<Message> &conversation);
[[nodiscard]] AskOutcome codexFreshAsk(const ProgramCarrier &carrier, const CodexConfig &config,
                                       const Schema &schema,
                                       const std::vector<Message> &conversation);

// The continued ask ("fork", id, "-"), and once the fresh ask ("-") when the session is lost.
Model codexProvider(ProgramCarrier carrier, CodexConfig config);

// The codex backend under a profile: in `codexFolder` of it, with its powers and the model.
Model codexBackend(const LlmCarriers &carriers, std::string_view home, std::string_view work,
                   const Profile &profile, std::string_view model);

// ---- Model catalogue --------------------------------------------------------------------

struct CatalogEntry {
  std::string ceSlug;
  std::optional<std::string> ceDisplayName;
  std::optional<std::string> ceDescription;
  bool operator==(const CatalogEntry &) const = default;
};
MV_SHOW_RECORD(CatalogEntry, (ceSlug, ceDisplayName, ceDescription))

struct Catalog {
  std::vector<CatalogEntry> catalogModels;
  bool operator==(const Catalog &) const = default;
};
MV_SHOW_RECORD(Catalog, (catalogModels))

[[nodiscard]] JsonResult<CatalogEntry> parseCatalogEntry(const JsonCursor &value);
[[nodiscard]] JsonResult<std::vector<CatalogEntry>> parseCatalogEntries(const JsonCursor &value);
[[nodiscard]] JsonResult<Catalog> parseCatalog(const JsonCursor &value);

// The slug, with ("Name", display name) when there is one and ("About", description) when
// it is not empty.
ModelInfo catalogEntryModel(const CatalogEntry &entry);

// "default" first, then each model of the catalogue.
[[nodiscard]] std::expected<std::vector<ModelInfo>, LlmError>
readCodexCatalog(std::string_view output);
[[nodiscard]] std::expected<std::vector<ModelInfo>, LlmError>
readCodexModels(const std::expected<ProgramOutput, LlmError> &outcome);

// Runs "codex debug models" in the configuration's folder.
[[nodiscard]] std::expected<std::vector<ModelInfo>, LlmError>
listCodexModels(const ProgramCarrier &carrier, const CodexConfig &config);

} // namespace llm
