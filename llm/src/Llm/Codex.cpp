/*
 * Runs codex as a program and reads its answer back. A grant becomes a profile, the profile
 * becomes a folder and sandbox arguments, and a conversation becomes an invocation that the
 * carrier runs. The output is split into lines, each line is read as an event, and the events are
 * folded into an answer with a session id or into an error. That id is stored as replay data, from
 * which a later ask can continue the session. The model catalogue takes a separate, shorter path
 * through the same carrier.
 */
#include "Llm/Codex.hpp"

#include "Llm/Cli.hpp"
#include "Llm/Wire.hpp"
#include "Support/Fatal.hpp"
#include "Support/Text.hpp"
#include "Support/Try.hpp"

#include <ostream>
#include <string>

namespace llm {

Profile codexProfile(const std::vector<Power> &granted) {
  const bool web = grantsTool(granted, CliTool::UseWeb);
  const bool write = grantsTool(granted, CliTool::WriteFiles);
  Profile profile{
      std::string(codexProfileId), codexProfileVersion, {Power{CliTool::ReadFiles, Anywhere{}}}};
  if (web || write) {
    // The working folder joins the granted write places before they are reduced to one, so the
    // result encloses both. With only the web granted, it is the sole write place and the reach is
    // the working folder. With a grant to write elsewhere as well, the reach is the common
    // enclosing place, or anywhere when there is none.
    std::vector<Power> writes = granted;
    if (web)
      writes.push_back(Power{CliTool::WriteFiles, Within{{workdirPlace}}});
    profile.profilePower.push_back(
        Power{CliTool::WriteFiles, singlePlaceReach({CliTool::WriteFiles}, writes)});
  }
  profile.profilePower.push_back(Power{CliTool::RunCommands, Anywhere{}});
  if (web)
    profile.profilePower.push_back(Power{CliTool::UseWeb, Anywhere{}});
  return profile;
}

// ---- Settings ---------------------------------------------------------------------------

std::string codexFolder(std::string_view home, std::string_view work, const Profile &profile) {
  // Only the write reach picks the folder, since reading and commands are open anywhere in a codex
  // profile and would always give "/".
  return reachFolder(home, work, reachOf({CliTool::WriteFiles}, profile.profilePower));
}

CodexConfig withCodexModel(std::string_view word, CodexConfig config) {
  // The match is exact: "default" leaves the model unset, while "Default" would be passed on as a
  // model name.
  config.codexModelName = namedModel(word, codexDefaultModel);
  return config;
}

CodexConfig codexConfigFor(std::string folder) {
  // An empty grant yields reading and running commands but neither writing nor the web, so this
  // configuration runs in the read-only sandbox.
  return codexConfigWithProfile(std::move(folder), codexProfile({}));
}

CodexConfig codexConfigWithProfile(std::string folder, const Profile &profile) {
  return CodexConfig{std::string(codexProgramName), std::nullopt, std::move(folder),
                     profile.profilePower};
}

// ---- Command line -----------------------------------------------------------------------

std::vector<std::string> codexSandboxArguments(const std::vector<Power> &powers) {
  const bool write = grantsTool(powers, CliTool::WriteFiles);
  const bool web = grantsTool(powers, CliTool::UseWeb);
  if (!write && !web)
    return {"-s", "read-only"};
  // No folder is named here: the writable workspace is the folder codex runs in, so `codexCwd` and
  // `codexPower` must come from the same profile. The two exclusions take /tmp and $TMPDIR out of
  // the writable set, which would otherwise reach beyond that folder.
  std::vector<std::string> words{"-s", "workspace-write",
                                 "-c", "sandbox_workspace_write.exclude_slash_tmp=true",
                                 "-c", "sandbox_workspace_write.exclude_tmpdir_env_var=true"};
  if (web) {
    words.emplace_back("-c");
    words.emplace_back("sandbox_workspace_write.network_access=true");
  }
  return words;
}

Invocation codexInvocation(const CodexConfig &config, const Schema &schema,
                           const std::vector<std::string> &extra, std::string input) {
  auto schemaFile = stagedFile("schema.json", writeJson(schema.schemaBody));
  // The name is a constant, so a refusal can only be a programming error and no answer to the
  // caller would help.
  if (!schemaFile)
    fatal("codexInvocation", "the schema file's name was refused");
  std::vector<ProgramArgument> args = textArguments(
      {"exec", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--json"});
  for (auto &word : codexSandboxArguments(config.codexPower))
    args.emplace_back(ArgumentText{std::move(word)});
  args.emplace_back(ArgumentText{"--output-schema"});
  args.emplace_back(ArgumentStagedPath{"", std::move(*schemaFile)});
  // Name and option form one argument, so a model name that starts with a dash is not taken for
  // another option.
  if (config.codexModelName)
    args.emplace_back(ArgumentText{"--model=" + *config.codexModelName});
  // The extra words come last because they are positional: "-" alone for a fresh run, or "fork",
  // the id and "-" for a continued one. The "-" has codex read the prompt from standard input,
  // which carries `input`.
  for (const auto &text : extra)
    args.emplace_back(ArgumentText{text});
  return Invocation{config.codexProgram, std::move(args), std::move(input), config.codexCwd};
}

// ---- Event stream -----------------------------------------------------------------------

void PrintTo(const CodexEvent &event, std::ostream *os) { printShown(os, show(event)); }

// `MV_TRY` leaves with the error as soon as a key is missing or of the wrong kind, so the order of
// the reads matters: "text" is demanded only once the item is known to be an agent message. Other
// completed items count as progress.
JsonResult<CodexEvent> parseCodexEvent(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "codex event"));
  MV_TRY(type, requiredTextKey(value, "type"));
  if (*type == "thread.started") {
    MV_TRY(id, requiredTextKey(value, "thread_id"));
    return ThreadStarted{std::move(*id)};
  }
  if (*type == "item.completed") {
    MV_TRY(item, requiredKey(value, "item"));
    MV_TRY(itemObject, readObject(*item, "codex item"));
    MV_TRY(itemType, requiredTextKey(*item, "type"));
    if (*itemType != "agent_message")
      return Progress{};
    MV_TRY(text, requiredTextKey(*item, "text"));
    return AnswerGiven{std::move(*text)};
  }
  if (*type == "turn.failed") {
    // A failed turn without an "error" member is still a failure, with an empty message that
    // `codexFailureText` later passes over.
    auto error = optionalKey(value, "error");
    if (!error)
      return TurnFailed{};
    MV_TRY(errorObject, readObject(*error, "codex error"));
    MV_TRY(message, optionalTextKey(*error, "message"));
    return TurnFailed{message->value_or("")};
  }
  // A top-level error is recorded like a failed turn, but does not end the reading: an answer in
  // the same stream still wins in `readCodexOutput`.
  if (*type == "error") {
    MV_TRY(message, optionalTextKey(value, "message"));
    return TurnFailed{message->value_or("")};
  }
  return Progress{};
}

// Broken JSON and a known event of the wrong shape are both dropped, so stray text among the lines
// does not fail the run. A dropped answer or thread line shows only as a missing answer or session
// later.
std::optional<CodexEvent> codexLineEvent(std::string_view line) {
  auto value = parseJson(line);
  if (!value)
    return std::nullopt;
  auto event = parseCodexEvent(JsonCursor(*value));
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

std::vector<CodexEvent> codexEvents(std::string_view output) {
  std::vector<CodexEvent> events;
  for (const auto line : outputLines(output))
    if (auto event = codexLineEvent(line))
      events.push_back(std::move(*event));
  return events;
}

std::optional<std::string> codexFailureText(const std::vector<CodexEvent> &events) {
  // Searching from the end finds the latest failure that says something: for the messages "a", "b"
  // and "" the result is "b".
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const auto *failed = std::get_if<TurnFailed>(&*it);
        failed && !failed->failureMessage.empty())
      return excerpt(failed->failureMessage);
  return std::nullopt;
}

// Trimming comes first so that surrounding blanks do not use up the excerpt's length.
std::string codexTrimmedExcerpt(std::string_view text) { return excerpt(trimStart(trimEnd(text))); }

// ---- Run outcome ------------------------------------------------------------------------

std::string codexExitMessage(std::int64_t exit, std::string_view stdoutText,
                             std::string_view stderrText,
                             const std::optional<std::string> &failureText) {
  // The most specific source wins: codex's own failure event, then standard error, then standard
  // output when standard error is blank.
  std::string message = "codex exited with code " + exitStatusText(exit) + ": ";
  if (failureText)
    message += *failureText;
  else if (!isBlank(stderrText))
    message += codexTrimmedExcerpt(stderrText);
  else
    message += codexTrimmedExcerpt(stdoutText);
  return message;
}

namespace {

AskOutcome readCodexOutput(const ProgramOutput &output) {
  if (output.outExit != 0) {
    // The marker is tested before the general exit failure, because `SessionLost` is what makes
    // the provider try the fresh ask. It is looked for in standard error only.
    if (output.outStderr.find(codexSessionMarker) != std::string::npos)
      return std::unexpected(LlmError{SessionLost{}, codexTrimmedExcerpt(output.outStderr)});
    return std::unexpected(
        LlmError{ApiError{}, codexExitMessage(output.outExit, output.outStdout, output.outStderr,
                                              codexFailureText(codexEvents(output.outStdout)))});
  }
  auto events = codexEvents(output.outStdout);
  // Both pointers refer into `events`, which must not grow or be destroyed before the return. The
  // last answer and the first thread count: thread "t1", answer "a", answer "b" gives "b" with
  // session "t1".
  std::string *answer = nullptr;
  const std::string *thread = nullptr;
  for (auto &event : events) {
    if (auto *given = std::get_if<AnswerGiven>(&event))
      answer = &given->answerText;
    else if (const auto *started = std::get_if<ThreadStarted>(&event); started && !thread)
      thread = &started->threadId;
  }
  // Failure events matter only here, when the run exited with 0 but gave no answer or a blank one.
  // Without such a message the outcome is `Malformed`, not `ApiError`.
  if (!answer || isBlank(*answer)) {
    if (auto failure = codexFailureText(events))
      return std::unexpected(LlmError{ApiError{}, std::move(*failure)});
    return std::unexpected(
        LlmError{Malformed{}, "codex ended the turn without an answer; a prompt longer than the "
                              "model's context is cut without an error."});
  }
  // An answer without a thread id is refused too, since there would be no replay data to continue
  // from.
  if (!thread)
    return std::unexpected(LlmError{Malformed{}, "codex's stream has no session id."});
  // Moved, not copied: the answer may be as large as the output.
  return Decoded{std::move(*answer), std::nullopt, sessionReplay(*thread)};
}

} // namespace

AskOutcome readCodexRun(const ProgramOutput &output) {
  return readingOutput([&] { return readCodexOutput(output); });
}

// ---- Prompt and asks --------------------------------------------------------------------

std::string codexPrompt(const std::vector<Message> &conversation) {
  // The command line has no argument for a system prompt, so the system texts have to travel
  // inside the prompt itself.
  return wholeConversationPrompt(conversation);
}

std::string codexFollowUpPrompt(const std::vector<Message> &later) {
  // A single later user message goes out as its bare text. System messages among the later turns
  // are left out by `renderTranscript`.
  return renderTranscript(later);
}

AskOutcome codexContinuedAsk(const ProgramCarrier &carrier, const CodexConfig &config,
                             const Schema &schema, const std::vector<Message> &conversation) {
  auto session = earlierSession(conversation);
  // Without an earlier session the error returns before the carrier is called, so no program runs.
  // Otherwise only the turns after that session are sent, and the thread id that the new run
  // reports becomes the replay data of its answer.
  if (!session)
    return std::unexpected(noEarlierSession());
  const std::expected<Invocation, LlmError> invocation = codexInvocation(
      config, schema, {"fork", session->sessionId, "-"}, codexFollowUpPrompt(session->laterTurns));
  return carryAndDecode(carrier, invocation, readCodexRun);
}

AskOutcome codexFreshAsk(const ProgramCarrier &carrier, const CodexConfig &config,
                         const Schema &schema, const std::vector<Message> &conversation) {
  const std::expected<Invocation, LlmError> invocation =
      codexInvocation(config, schema, {"-"}, codexPrompt(conversation));
  return carryAndDecode(carrier, invocation, readCodexRun);
}

Model codexProvider(ProgramCarrier carrier, CodexConfig config) {
  return continuingModel(std::move(carrier), std::move(config), codexContinuedAsk, codexFreshAsk);
}

Model codexBackend(const LlmCarriers &carriers, std::string_view home, std::string_view work,
                   const Profile &profile, std::string_view model) {
  // Folder and powers are taken from one and the same profile, which keeps the sandbox's writable
  // workspace in step with the granted write reach.
  CodexConfig config =
      withCodexModel(model, codexConfigWithProfile(codexFolder(home, work, profile), profile));
  return codexProvider(carriers.carryProgram, std::move(config));
}

// ---- Model catalogue --------------------------------------------------------------------

JsonResult<CatalogEntry> parseCatalogEntry(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "codex model"));
  // Only the slug is required, as it is the name a model is chosen by; the other two texts merely
  // describe it.
  MV_TRY(slug, requiredTextKey(value, "slug"));
  MV_TRY(display, optionalTextKey(value, "display_name"));
  MV_TRY(description, optionalTextKey(value, "description"));
  return CatalogEntry{std::move(*slug), std::move(*display), std::move(*description)};
}

JsonResult<std::vector<CatalogEntry>> parseCatalogEntries(const JsonCursor &value) {
  return readList<CatalogEntry>(value, parseCatalogEntry);
}

JsonResult<Catalog> parseCatalog(const JsonCursor &value) {
  MV_TRY(object, readObject(value, "codex catalog"));
  MV_TRY(models, requiredKey(value, "models"));
  MV_TRY(entries, parseCatalogEntries(*models));
  return Catalog{std::move(*entries)};
}

ModelInfo catalogEntryModel(const CatalogEntry &entry) {
  ModelInfo model{entry.ceSlug, {}};
  if (entry.ceDisplayName)
    model.modelDetails.emplace_back("Name", *entry.ceDisplayName);
  if (entry.ceDescription && !entry.ceDescription->empty())
    model.modelDetails.emplace_back("About", *entry.ceDescription);
  return model;
}

std::expected<std::vector<ModelInfo>, LlmError> readCodexCatalog(std::string_view output) {
  constexpr std::string_view noCatalog = "codex printed no model catalog: ";
  auto value = parseJson(output);
  // The two failures differ in their detail: text that is not JSON reports the parser's message,
  // and JSON of another shape reports where the reading failed. Both begin with the same words.
  if (!value)
    return std::unexpected(LlmError{Malformed{}, std::string(noCatalog) + value.error().message});
  auto catalog = parseCatalog(JsonCursor(*value));
  if (!catalog)
    return std::unexpected(LlmError{Malformed{}, std::string(noCatalog) + catalog.error().text()});
  // This check comes before "default" is added, since afterwards the list could no longer be
  // empty.
  if (catalog->catalogModels.empty())
    return std::unexpected(LlmError{Malformed{}, "codex listed no models."});
  // The word must stay equal to `codexDefaultModel`: `withCodexModel` turns exactly that word into
  // no "--model" argument.
  std::vector<ModelInfo> models{
      ModelInfo{"default", {{"About", "what Codex chooses when no model is named"}}}};
  for (const auto &entry : catalog->catalogModels)
    models.push_back(catalogEntryModel(entry));
  return models;
}

std::expected<std::vector<ModelInfo>, LlmError>
readCodexModels(const std::expected<ProgramOutput, LlmError> &outcome) {
  // A carrier failure passes on unchanged and a non-zero exit is reported from standard error;
  // standard output is read as a catalogue only after exit 0.
  if (!outcome)
    return std::unexpected(outcome.error());
  if (outcome->outExit != 0)
    return std::unexpected(LlmError{ApiError{}, "codex debug models exited with code " +
                                                    exitStatusText(outcome->outExit) + ": " +
                                                    codexTrimmedExcerpt(outcome->outStderr)});
  return readingOutput([&] { return readCodexCatalog(outcome->outStdout); });
}

std::expected<std::vector<ModelInfo>, LlmError> listCodexModels(const ProgramCarrier &carrier,
                                                                const CodexConfig &config) {
  // No question is asked here, so the call bypasses `codexInvocation`: it has no schema, sandbox
  // arguments or model, and its input is empty.
  return readCodexModels(carrier(
      Invocation{config.codexProgram, textArguments({"debug", "models"}), "", config.codexCwd}));
}

} // namespace llm
