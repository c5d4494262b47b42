/*
 * Runs each ask as one call of the claude program and turns its printed JSON into an answer or an
 * LlmError. claudeBackend works out which folders the profile opens, builds a restricted
 * configuration from them and asks through claudeProvider, which hands the continued and the fresh
 * way of asking to continuingModel. Both ways build their command line with claudeInvocation, run
 * it through the carrier and read the outcome with readClaudeRun. Nothing is remembered between
 * asks here: the session id in an answer's replay is what lets a later ask resume the
 * conversation.
 */
#include "Llm/Claude.hpp"

#include "Llm/Cli.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Try.hpp"

#include <ostream>

namespace llm {

std::span<const std::string_view> claudeToolNames(CliTool tool) {
  switch (tool) {
  case CliTool::ReadFiles:
    return claudeReadFilesTools;
  case CliTool::WriteFiles:
    return claudeWriteFilesTools;
  case CliTool::RunCommands:
    return claudeRunCommandsTools;
  case CliTool::UseWeb:
    return claudeUseWebTools;
  }
  // A value that no case handles names no tools, so it grants nothing.
  return {};
}

// The names follow the order of allTools, not that of the powers, so equal grants give equal
// command lines. Nothing removes a name that two tools share.
std::vector<std::string> grantedClaudeTools(const std::vector<Power> &powers) {
  std::vector<std::string> out;
  for (const CliTool tool : allTools)
    if (grantsTool(powers, tool))
      for (const auto name : claudeToolNames(tool))
        out.emplace_back(name);
  return out;
}

// Gives the powers that a run really has under these grants, which can be wider than the grants
// themselves because claude cannot be held to every distinction they make.
Profile claudeNarrowing(const std::vector<Power> &granted) {
  Profile profile{std::string(claudeProfileId), claudeProfileVersion, {}};
  // A command can itself read, write and use the network, so this one grant widens to every tool
  // with reach Anywhere, even when no other tool was granted.
  if (grantsTool(granted, CliTool::RunCommands)) {
    for (const CliTool tool : allTools)
      profile.profilePower.push_back(Power{tool, Anywhere{}});
    return profile;
  }
  // Reading and writing end up with one common reach, since --add-dir names a folder without
  // saying which tool may use it. Reading in A and writing in B thus becomes the working folder, A
  // and B for both.
  const Reach files = reachOf({CliTool::ReadFiles, CliTool::WriteFiles}, granted);
  const Reach shared =
      reachOf({CliTool::ReadFiles}, {Power{CliTool::ReadFiles, Within{{workdirPlace}}},
                                     Power{CliTool::ReadFiles, files}});
  if (grantsTool(granted, CliTool::ReadFiles))
    profile.profilePower.push_back(Power{CliTool::ReadFiles, shared});
  if (grantsTool(granted, CliTool::WriteFiles))
    profile.profilePower.push_back(Power{CliTool::WriteFiles, shared});
  if (grantsTool(granted, CliTool::UseWeb))
    profile.profilePower.push_back(Power{CliTool::UseWeb, Anywhere{}});
  return profile;
}

// Lists the folders that a run needs beyond its working folder, in the order of the profile's
// joint file reach. They are only candidates: claudeBackend keeps those that exist.
std::vector<std::string> claudePowers(std::string_view home, const Profile &profile) {
  const Reach files = reachOf({CliTool::ReadFiles, CliTool::WriteFiles}, profile.profilePower);
  const auto *within = std::get_if<Within>(&files);
  // A reach that is not a list of places is unlimited, and the root folder stands for it.
  if (!within)
    return {"/"};
  std::vector<std::string> out;
  // placePath can be given an empty working folder because places that start from it are skipped
  // before the call.
  for (const auto &place : within->withinPlaces)
    // The working folder reaches claude as the folder it runs in.
    if (place.pathRoot != Root::FromWorkdir)
      out.push_back(placePath(home, "", place));
  return out;
}

// ---- Configuration ----------------------------------------------------------------------

ClaudeConfig defaultClaudeConfig(std::string folder) {
  // These values meet the fields by position, so reordering the struct's fields would change what
  // they set.
  return ClaudeConfig{std::string(claudeProgramName),
                      std::nullopt,
                      std::nullopt,
                      std::string(claudePermissionMode),
                      {},
                      {defaultDisallowedTools.begin(), defaultDisallowedTools.end()},
                      std::move(folder),
                      OwnClaude{}};
}

// The default tool lists stay in the configuration, but claudeInvocation does not read them for a
// Restricted run; the tools then come from the profile's powers alone.
ClaudeConfig restrictedClaudeConfig(std::string folder, const Profile &profile,
                                    std::vector<std::string> folders) {
  ClaudeConfig config = defaultClaudeConfig(std::move(folder));
  config.ccRun = Restricted{profile.profilePower, std::move(folders)};
  return config;
}

void PrintTo(const ClaudeRun &run, std::ostream *os) { printShown(os, show(run)); }

// ---- Command line -----------------------------------------------------------------------

namespace {

std::string joined(const std::vector<std::string> &names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += separator;
    out += names[i];
  }
  return out;
}

} // namespace

// The conversation travels as the program's input, not as an argument; extra holds the flags that
// differ between a fresh and a continued ask.
Invocation claudeInvocation(const ClaudeConfig &config, const Schema &schema,
                            const std::vector<std::string> &extra, std::string input) {
  std::vector<std::string> args{"-p",
                                "--output-format",
                                "json",
                                "--json-schema",
                                writeJson(schema.schemaBody),
                                "--permission-mode",
                                config.ccPermissionMode};
  std::visit(overloaded{
                 [&](const OwnClaude &) {
                   args.emplace_back("--disallowedTools");
                   args.push_back(joined(config.ccDisallowedTools, " "));
                   // An empty list leaves the flag out, whereas --disallowedTools is passed either
                   // way.
                   if (!config.ccAllowedTools.empty()) {
                     args.emplace_back("--allowedTools");
                     args.push_back(joined(config.ccAllowedTools, " "));
                   }
                 },
                 [&](const Restricted &r) {
                   const auto tools = grantedClaudeTools(r.restrictedPowers);
                   // Passed even when no tool is granted: the joined text is then empty, which
                   // turns the built-in tools off, while leaving the flag out would bring back
                   // claude's default set.
                   args.emplace_back("--tools");
                   args.push_back(joined(tools, ","));
                   if (!tools.empty()) {
                     // --tools decides which tools exist in the run, and this flag lets them run
                     // without asking, which matters as nobody is there to answer. Tools A and B
                     // are written "A,B" above and "A B" here.
                     args.emplace_back("--allowedTools");
                     args.push_back(joined(tools, " "));
                   }
                   args.emplace_back("--restricted");
                   // With no MCP configuration named on the command line, this keeps servers from
                   // the user's own settings out of the run.
                   args.emplace_back("--strict-mcp-config");
                   args.emplace_back("--disable-slash-commands");
                   for (const auto &folder : r.restrictedFolders) {
                     args.emplace_back("--add-dir");
                     args.push_back(folder);
                   }
                 },
             },
             config.ccRun);
  if (config.ccModel) {
    args.emplace_back("--model");
    args.push_back(*config.ccModel);
  }
  if (config.ccEffort) {
    args.emplace_back("--effort");
    args.push_back(*config.ccEffort);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return Invocation{config.ccProgram, textArguments(args), std::move(input), config.ccCwd};
}

// ---- Result object ----------------------------------------------------------------------

JsonResult<Envelope> parseEnvelope(const JsonCursor &value) {
  // A missing member is accepted here and left for readClaudeResult to judge; a value that is not
  // an object, or a flag that is not a boolean, fails at once.
  MV_TRY(object, readObject(value, "claude result"));
  Envelope envelope;
  if (auto isError = optionalKey(value, "is_error")) {
    MV_TRY(flag, readBool(*isError));
    envelope.envIsError = *flag;
  }
  MV_TRY(subtype, optionalTextKey(value, "subtype"));
  envelope.envSubtype = subtype->value_or("");
  MV_TRY(result, optionalTextKey(value, "result"));
  envelope.envResult = std::move(*result);
  if (auto output = optionalKey(value, "structured_output"))
    envelope.envStructuredOutput = output->json();
  MV_TRY(session, optionalTextKey(value, "session_id"));
  envelope.envSessionId = std::move(*session);
  return envelope;
}

// Failures are reported in a fixed order: syntax, then the object's members, then bytes after it.
// For {"is_error":1} x the message is about the flag, not about the trailing x.
std::expected<Envelope, std::string> readEnvelope(std::string_view output) {
  std::string_view rest;
  auto value = parseJsonPrefix(output, &rest);
  if (!value)
    return std::unexpected(std::move(value.error().message));
  auto envelope = parseEnvelope(JsonCursor(*value));
  if (!envelope)
    return std::unexpected(envelope.error().text());
  if (!isJsonWhiteSpaceOnly(rest))
    return std::unexpected(std::string("Trailing garbage"));
  return std::move(*envelope);
}

AskOutcome readClaudeResult(std::string_view output) {
  auto envelope = readEnvelope(output);
  if (!envelope)
    return std::unexpected(
        LlmError{Malformed{}, "claude printed no result object: " + envelope.error()});
  // Tested before the error flag, because a result carrying both would otherwise be reported as an
  // ApiError and lose the fact that the output never fitted the schema.
  if (envelope->envSubtype == claudeRetriesSubtype)
    return std::unexpected(
        LlmError{Undecodable{}, "The model never produced output matching the schema."});
  if (envelope->envIsError)
    return std::unexpected(
        LlmError{ApiError{}, envelope->envResult.value_or("Claude Code reported an error.")});
  if (envelope->envSubtype != claudeSuccessSubtype)
    return std::unexpected(
        LlmError{ApiError{}, "Claude Code ended with " + envelope->envSubtype + "."});
  if (!envelope->envStructuredOutput)
    return std::unexpected(
        LlmError{Undecodable{}, "Claude Code answered without structured output."});
  // The id is required even though the answer is already there, since the replay built from it is
  // what a continued ask resumes.
  if (!envelope->envSessionId)
    return std::unexpected(LlmError{Malformed{}, "Claude Code's result has no session id."});
  return Decoded{writeJson(*envelope->envStructuredOutput), std::nullopt,
                 sessionReplay(*envelope->envSessionId)};
}

LlmError claudeExitFailure(std::string_view stderrText, std::string_view stdoutText,
                           std::int64_t exit) {
  // A lost session gets its own kind, so that callers can tell it from other failed runs. The
  // marker is looked for in the error output only.
  if (stderrText.find(claudeSessionMarker) != std::string_view::npos)
    return LlmError{SessionLost{}, excerpt(trim(stderrText))};
  std::string_view detail = trim(stderrText);
  // Error output that is only white space counts as empty, and the standard output is quoted
  // instead.
  if (detail.empty())
    detail = trim(stdoutText);
  return LlmError{ApiError{},
                  "claude exited with code " + exitStatusText(exit) + ": " + excerpt(detail)};
}

AskOutcome readClaudeRun(const std::expected<ProgramOutput, LlmError> &outcome) {
  if (!outcome)
    return std::unexpected(outcome.error());
  return readingOutput([&]() -> AskOutcome {
    // The exit code is judged first, so a failed run is an error even if it printed a complete
    // result object.
    if (outcome->outExit != 0)
      return std::unexpected(
          claudeExitFailure(outcome->outStderr, outcome->outStdout, outcome->outExit));
    return readClaudeResult(outcome->outStdout);
  });
}

// ---- Asks -------------------------------------------------------------------------------

AskOutcome claudeAskContinued(const ProgramCarrier &carrier, const ClaudeConfig &config,
                              const Schema &schema, const std::vector<Message> &conversation) {
  // Without an earlier session the ask fails before any program is started.
  auto session = earlierSession(conversation);
  if (!session)
    return std::unexpected(noEarlierSession());
  // Only the later turns are sent, as the resumed session already holds the earlier ones. Forking
  // gives the run a new session id and leaves the old session as it was, so one conversation can
  // be continued more than once.
  return readClaudeRun(
      carrier(claudeInvocation(config, schema, {"--resume", session->sessionId, "--fork-session"},
                               renderTranscript(session->laterTurns))));
}

AskOutcome claudeAskFresh(const ProgramCarrier &carrier, const ClaudeConfig &config,
                          const Schema &schema, const std::vector<Message> &conversation) {
  std::vector<std::string> extra;
  // Without system text the flag is left out and claude keeps its own system prompt.
  if (auto system = systemText(conversation)) {
    extra.emplace_back("--system-prompt");
    extra.push_back(std::move(*system));
  }
  return readClaudeRun(
      carrier(claudeInvocation(config, schema, extra, renderTranscript(conversation))));
}

// The two functions have the same signature, so swapping them would still compile; the continued
// ask comes first.
Model claudeProvider(ProgramCarrier carrier, ClaudeConfig config) {
  return continuingModel(std::move(carrier), std::move(config), claudeAskContinued, claudeAskFresh);
}

Model claudeBackend(const LlmCarriers &carriers, std::string home, std::string work,
                    Profile profile, std::string model) {
  return Model{[carriers, home = std::move(home), work = std::move(work),
                profile = std::move(profile), model = std::move(model)](
                   const Schema &schema, const std::vector<Message> &conversation) {
    // Worked out again for each ask, so a folder created or removed between two asks is noticed.
    ClaudeConfig config =
        restrictedClaudeConfig(work, profile, carriers.carryInstalled(claudePowers(home, profile)));
    config.ccModel = model;
    return claudeProvider(carriers.carryProgram, std::move(config)).modelAsk(schema, conversation);
  }};
}

// ---- Models -----------------------------------------------------------------------------

const std::vector<ModelInfo> &claudeModels() {
  // A fixed menu, built on the first call and kept until the program ends, so the returned
  // reference stays valid.
  static const std::vector<ModelInfo> menu{
      ModelInfo{"opus", {{"About", "the newest Opus"}}},
      ModelInfo{"sonnet", {{"About", "the newest Sonnet"}}},
      ModelInfo{"haiku", {{"About", "the newest Haiku"}}},
  };
  return menu;
}

} // namespace llm
