#pragma once

// The agy agent as a backend: the profile it runs headless with under a grant, the folder it
// starts in, its stream-json command line and input line, the reading of its last result
// event and of its model listing.
//
// What the backend relies on of the agy program: it is started with "--input-format"
// "stream-json" "--output-format" "stream-json" "--json-schema" and the schema, and
// "--model=" with the model when one is named, in its folder, with the gateway's
// environment; it reads the one input line, then standard input is closed. It prints one
// JSON event a line; the last result event ({"event":"result","result":{"status":...}})
// decides, with the exit status. A tool use that headless mode would have to ask about is
// reported as a denied action.

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Carriers.hpp"
#include "Llm/Profile.hpp"
#include "Program.hpp"
#include "Json/Read.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

inline constexpr std::string_view agyProfileId = "agy-headless";
inline constexpr std::int64_t agyProfileVersion = 2;

// The model word that leaves the choice to agy's own settings.
inline constexpr std::string_view agyDefaultModel = "default";

// agy's only hold on files is the one folder it starts in, so reading and writing always share
// one reach: the grant's file places under one enclosing place (anywhere when they start at
// different roots), or its own folder when the grant names no file place.
Profile agyProfile(const std::vector<Power> &granted);

// ---- Configuration ----------------------------------------------------------------------

inline constexpr std::string_view agyProgramName = "agy";

struct AgyConfig {
  std::string acProgram;
  std::optional<std::string> acModel; // nothing: agy's own settings choose
  std::string acCwd;
  bool operator==(const AgyConfig &) const = default;
};
MV_SHOW_RECORD(AgyConfig, (acProgram, acModel, acCwd))

AgyConfig defaultAgyConfig(std::string folder);

// No model for exactly "default", else the name unchanged (the empty name too).
AgyConfig withAgyModel(std::string_view name, AgyConfig config);

// The folder agy starts in: "/" when the profile reads anywhere, else the first read place.
std::string agyFolder(std::string_view home, std::string_view work, const Profile &profile);

// "the folder agy is to run in, F, does not exist".

// ---- Input ------------------------------------------------------------------------------

// The system texts, then the transcript, the non-empty ones joined by a blank line.
std::string agyPromptText(const std::vector<Message> &conversation);

// {"event":"user","message":{"content":<prompt>}} and a line feed.
std::string agyInputMessage(const std::vector<Message> &conversation);

Invocation agyInvocation(const AgyConfig &config, const Schema &schema,
                         const std::vector<Message> &conversation);

// ---- Result event -----------------------------------------------------------------------

struct Denied {
  std::string deniedAction;
  std::string deniedDisplayName; // empty when agy gave none
  bool operator==(const Denied &) const = default;
};
MV_SHOW_RECORD(Denied, (deniedAction, deniedDisplayName))

struct AgyResult {
  std::string resultStatus;
  std::optional<std::string> resultError;
  std::optional<Json> resultStructuredOutput; // never null
  std::vector<Denied> resultDeniedActions;
  bool operator==(const AgyResult &) const = default;
};
MV_SHOW_RECORD(AgyResult, (resultStatus, resultError, resultStructuredOutput, resultDeniedActions))

// What the result event reads as: only that event reads.
struct ResultLine {
  AgyResult resultLine;
  bool operator==(const ResultLine &) const = default;
};
MV_SHOW_CONSTRUCTOR(ResultLine, (resultLine))

// Members they do not read are ignored at every level; null reads as missing. The reasons
// serve diagnosis only: a line that fails is simply not the result line.
[[nodiscard]] JsonResult<ResultLine> parseResultLine(const JsonCursor &value);
[[nodiscard]] JsonResult<Denied> parseDenied(const JsonCursor &value);

inline constexpr std::string_view agyExitedText = "agy exited with code ";
inline constexpr std::string_view agyNoResultText = "agy printed no result: ";
LlmError agyNoStructuredOutput();

// The result of the last output line that is one JSON value and reads as the result event;
// the lines before it are not decoded.
std::optional<AgyResult> lastResultLine(std::string_view output);

// What a non-zero exit quotes: the result's error, else standard error when not blank, else
// standard output; a view of the output or of the result, never a copy of either.
std::string_view failureDetail(const ProgramOutput &output, const std::optional<AgyResult> &result);

// "agy exited with code N: " and the excerpt of the stripped detail.
std::string exitFailureMessage(std::int64_t exit, std::string_view detail);

// The action, with its display name in parentheses when it has one.
std::string describeDenied(const Denied &denied);

[[nodiscard]] AskOutcome readAgyResult(const std::expected<ProgramOutput, LlmError> &outcome);

// One ask: one run, the whole conversation on standard input, its outcome read.
Model agyProvider(ProgramCarrier carrier, AgyConfig config);

// The agy backend under a profile: it starts in `agyFolder` of the profile; "default" leaves
// the model to agy. That the folder exists is checked by the backend's runner.
Model agyBackend(const LlmCarriers &carriers, std::string home, std::string work,
                 const Profile &profile, std::string_view model);

// ---- Models -----------------------------------------------------------------------------

// "name<TAB>description", each trimmed; the name must not be empty.
std::optional<ModelInfo> agyModelLine(std::string_view line);

// "default" first, then the listed models in their order.
[[nodiscard]] std::expected<std::vector<ModelInfo>, LlmError>
readAgyModels(const std::expected<ProgramOutput, LlmError> &outcome);

// Runs "agy models" in the configuration's folder.
[[nodiscard]] std::expected<std::vector<ModelInfo>, LlmError>
listAgyModels(const ProgramCarrier &carrier, const AgyConfig &config);

} // namespace llm
