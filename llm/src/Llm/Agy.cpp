/*
 * Turns one ask into one run of the agy program and reads back what it printed. A grant becomes a
 * profile, the profile gives the starting folder, and folder and model form the configuration from
 * which `agyInvocation` builds the command line and the single input line. The carrier runs that,
 * and `readAgyResult` finds the last result event in the output and sorts it into an answer or an
 * `LlmError`. Nothing is kept between asks: the whole conversation is sent each time. The model
 * listing takes the same route through the carrier, with its own line format.
 */
#include "Llm/Agy.hpp"

#include "Llm/Cli.hpp"
#include "Llm/Wire.hpp"
#include "Support/Text.hpp"
#include "Support/Try.hpp"

#include <string>

namespace llm {

// File reach is computed once for reading and writing together and then given to both, so the two
// cannot drift apart. Both file powers are present even under a grant that names neither. Commands
// and web are added only when granted, and then with `Anywhere`, whatever place the grant gave
// them.
Profile agyProfile(const std::vector<Power> &granted) {
  const Reach files = singlePlaceReach({CliTool::ReadFiles, CliTool::WriteFiles}, granted);
  Profile profile{std::string(agyProfileId),
                  agyProfileVersion,
                  {Power{CliTool::ReadFiles, files}, Power{CliTool::WriteFiles, files}}};
  if (grantsTool(granted, CliTool::RunCommands))
    profile.profilePower.push_back(Power{CliTool::RunCommands, Anywhere{}});
  if (grantsTool(granted, CliTool::UseWeb))
    profile.profilePower.push_back(Power{CliTool::UseWeb, Anywhere{}});
  return profile;
}

// ---- Configuration ----------------------------------------------------------------------

AgyConfig defaultAgyConfig(std::string folder) {
  return AgyConfig{std::string(agyProgramName), std::nullopt, std::move(folder)};
}

AgyConfig withAgyModel(std::string_view name, AgyConfig config) {
  config.acModel = namedModel(name, agyDefaultModel);
  return config;
}

// Looking up the read reach alone is enough, because `agyProfile` gives writing the same one.
std::string agyFolder(std::string_view home, std::string_view work, const Profile &profile) {
  // A profile of agy's own always names a place; one that names none runs in its own folder.
  return reachFolder(home, work, reachOf({CliTool::ReadFiles}, profile.profilePower));
}

// ---- Input ------------------------------------------------------------------------------

std::string agyPromptText(const std::vector<Message> &conversation) {
  return wholeConversationPrompt(conversation);
}

// JSON escapes line feeds inside the prompt, so a conversation of several lines cannot end the
// event early; the line feed added last is the one that does.
std::string agyInputMessage(const std::vector<Message> &conversation) {
  JsonObject message;
  message.emplace("content", Json(agyPromptText(conversation)));
  JsonObject event;
  event.emplace("event", Json("user"));
  event.emplace("message", Json(std::move(message)));
  std::string line = writeJson(Json(std::move(event)));
  line += '\n';
  return line;
}

// The conversation travels on standard input and only the schema and the model are arguments. The
// model is joined to its flag in one argument, so a name that starts with a dash is still read as
// the value. An empty name is still a name here and gives "--model=", while "default" has become
// no model and gives no flag.
Invocation agyInvocation(const AgyConfig &config, const Schema &schema,
                         const std::vector<Message> &conversation) {
  std::vector<std::string> args{"--input-format", "stream-json",   "--output-format",
                                "stream-json",    "--json-schema", writeJson(schema.schemaBody)};
  if (config.acModel)
    args.push_back("--model=" + *config.acModel);
  return Invocation{config.acProgram, textArguments(args), agyInputMessage(conversation),
                    config.acCwd};
}

// ---- Result event -----------------------------------------------------------------------

JsonResult<Denied> parseDenied(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "denied action"));
  MV_TRY(actionKey, requiredKey(value, "action"));
  MV_TRY(action, readText(*actionKey));
  MV_TRY(display, optionalTextKey(value, "display_name"));
  return Denied{std::move(*action), display->value_or("")};
}

JsonResult<ResultLine> parseResultLine(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "agy event"));
  MV_TRY(eventKey, requiredKey(value, "event"));
  MV_TRY(event, readText(*eventKey));
  // Checked before "result" is asked for, so the other events of the stream are turned away here.
  if (*event != "result")
    return std::unexpected(eventKey->fail("not a result"));
  MV_TRY(resultKey, requiredKey(value, "result"));
  const JsonCursor inner = *resultKey;
  MV_TRY(innerObject, readObject(inner, "agy result"));
  MV_TRY(statusKey, requiredKey(inner, "status"));
  MV_TRY(status, readText(*statusKey));
  MV_TRY(error, optionalTextKey(inner, "error"));
  AgyResult result{std::move(*status), std::move(*error), std::nullopt, {}};
  // A null "structured_output" counts as missing, which is what keeps the field from ever holding
  // a null.
  if (auto output = optionalKey(inner, "structured_output"))
    result.resultStructuredOutput = output->json();
  if (auto denied = optionalKey(inner, "denied_actions")) {
    // One denied action that does not read fails the whole event, and `lastResultLine` then does
    // not take this line as the result.
    MV_TRY(list, readList<Denied>(*denied, parseDenied));
    result.resultDeniedActions = std::move(*list);
  }
  return ResultLine{std::move(result)};
}

LlmError agyNoStructuredOutput() {
  return LlmError{Undecodable{}, "agy answered without structured output."};
}

std::optional<AgyResult> lastResultLine(std::string_view output) {
  return lastOutputLine(output, [](std::string_view line) -> std::optional<AgyResult> {
    auto value = parseJson(line);
    if (!value)
      return std::nullopt;
    auto read = parseResultLine(JsonCursor(*value));
    if (!read)
      return std::nullopt;
    return std::move(read->resultLine);
  });
}

// An error that is present but empty is still chosen, and standard error is then not looked at.
// The caller must keep both arguments alive while it uses the view.
std::string_view failureDetail(const ProgramOutput &output,
                               const std::optional<AgyResult> &result) {
  if (result && result->resultError)
    return *result->resultError;
  if (!isBlank(output.outStderr))
    return output.outStderr;
  return output.outStdout;
}

std::string exitFailureMessage(std::int64_t exit, std::string_view detail) {
  return std::string(agyExitedText) + exitStatusText(exit) + ": " + excerpt(trim(detail));
}

std::string describeDenied(const Denied &denied) {
  if (denied.deniedDisplayName.empty())
    return denied.deniedAction;
  return denied.deniedAction + " (" + denied.deniedDisplayName + ")";
}

namespace {

// The order of the checks decides which failure is told. A non-zero exit comes first, so even a
// "SUCCESS" event fails then, and the event serves only to supply the detail. After a zero exit a
// missing result event is `Malformed`, and only then does the status count.
AskOutcome readAgyOutput(const ProgramOutput &out) {
  const auto result = lastResultLine(out.outStdout);
  if (out.outExit != 0)
    return std::unexpected(
        LlmError{ApiError{}, exitFailureMessage(out.outExit, failureDetail(out, result))});
  if (!result)
    return std::unexpected(
        LlmError{Malformed{}, std::string(agyNoResultText) + excerpt(out.outStdout)});
  if (result->resultStatus == "ERROR")
    return std::unexpected(
        LlmError{ApiError{}, excerpt(result->resultError.value_or("agy reported an error."))});
  if (result->resultStatus == "SUCCESS") {
    // Structured output wins over denied actions: a run that was refused a tool but still answered
    // is a success.
    if (result->resultStructuredOutput)
      return Decoded{writeJson(*result->resultStructuredOutput), std::nullopt, std::nullopt};
    if (result->resultDeniedActions.empty())
      return std::unexpected(agyNoStructuredOutput());
    // With the actions "run" (shown as "Shell") and "fetch" (no display name) the message ends in
    // "run (Shell), fetch".
    std::string message = "agy was denied a tool it needed, which headless mode cannot ask for: ";
    for (std::size_t i = 0; i < result->resultDeniedActions.size(); ++i) {
      if (i > 0)
        message += ", ";
      message += describeDenied(result->resultDeniedActions[i]);
    }
    return std::unexpected(LlmError{ApiError{}, std::move(message)});
  }
  // Statuses are compared exactly, so "success" in lower case also ends here.
  return std::unexpected(
      LlmError{ApiError{}, "agy ended with status " + result->resultStatus + "."});
}

} // namespace

AskOutcome readAgyResult(const std::expected<ProgramOutput, LlmError> &outcome) {
  if (!outcome)
    return std::unexpected(outcome.error());
  return readingOutput([&] { return readAgyOutput(*outcome); });
}

// The model owns its carrier and configuration, so it may outlive the arguments it was built from.
Model agyProvider(ProgramCarrier carrier, AgyConfig config) {
  return Model{[carrier = std::move(carrier), config = std::move(config)](
                   const Schema &schema, const std::vector<Message> &conversation) {
    return readAgyResult(carrier(agyInvocation(config, schema, conversation)));
  }};
}

// The folder is worked out once, when the model is built, and not at each ask.
Model agyBackend(const LlmCarriers &carriers, std::string home, std::string work,
                 const Profile &profile, std::string_view model) {
  return agyProvider(carriers.carryProgram,
                     withAgyModel(model, defaultAgyConfig(agyFolder(home, work, profile))));
}

// ---- Models -----------------------------------------------------------------------------

std::optional<ModelInfo> agyModelLine(std::string_view line) {
  // Exactly one tab makes a model line: "fast<TAB>Quick answers" gives the name "fast" with "Quick
  // answers" under "About", while a line with no tab or with two is passed over. An empty
  // description is accepted.
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view name = trim(line.substr(0, tab));
  if (name.empty())
    return std::nullopt;
  return ModelInfo{std::string(name), {{"About", std::string(trim(line.substr(tab + 1)))}}};
}

std::expected<std::vector<ModelInfo>, LlmError>
readAgyModels(const std::expected<ProgramOutput, LlmError> &outcome) {
  if (!outcome)
    return std::unexpected(outcome.error());
  if (outcome->outExit != 0)
    return std::unexpected(LlmError{ApiError{}, "agy models exited with code " +
                                                    exitStatusText(outcome->outExit) + ": " +
                                                    excerpt(trim(outcome->outStderr))});
  return readingOutput([&]() -> std::expected<std::vector<ModelInfo>, LlmError> {
    std::vector<ModelInfo> models{
        ModelInfo{"default", {{"About", "what your agy settings choose"}}}};
    for (const auto line : outputLines(outcome->outStdout))
      if (auto model = agyModelLine(line))
        models.push_back(std::move(*model));
    // The list starts with the "default" entry, so a size of 1 means that no printed line read as
    // a model. That is reported as a failure instead of offering "default" alone.
    if (models.size() == 1)
      return std::unexpected(
          LlmError{Malformed{}, "agy listed no models: " + excerpt(outcome->outStdout)});
    return models;
  });
}

std::expected<std::vector<ModelInfo>, LlmError> listAgyModels(const ProgramCarrier &carrier,
                                                              const AgyConfig &config) {
  return readAgyModels(
      carrier(Invocation{config.acProgram, textArguments({"models"}), "", config.acCwd}));
}

} // namespace llm
