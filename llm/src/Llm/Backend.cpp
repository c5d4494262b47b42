/*
 * Maps each kind of backend to its JSON form, its runnable model, its model listing and its facts.
 * Nearly every operation first splits on the variant: a server goes to the endpoint functions, an
 * agent to a switch over `LlmCli` that picks the claude, agy or codex code. A new agent therefore
 * needs a case in each of those switches as well as its word and its place in `allClis`. Asks to
 * agy and codex pass through a folder check before their program is started; claude and servers do
 * not.
 */
#include "Llm/Backend.hpp"

#include "Llm/Address.hpp"
#include "Llm/Agy.hpp"
#include "Llm/Claude.hpp"
#include "Llm/Cli.hpp"
#include "Llm/Codex.hpp"
#include "Llm/Endpoint.hpp"
#include "Llm/Json.hpp"
#include "Support/Fatal.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Try.hpp"

namespace llm {

// These words are also the JSON form, and `cliFromWord` and `cliFromJson` find an agent by
// comparing against them, so changing one changes what existing JSON reads as.
std::string_view cliWord(LlmCli cli) {
  switch (cli) {
  case LlmCli::ClaudeCli:
    return "claude";
  case LlmCli::AgyCli:
    return "agy";
  case LlmCli::CodexCli:
    return "codex";
  }
  return "claude";
}

std::size_t cliPosition(LlmCli cli) { return static_cast<std::size_t>(enumeration::position(cli)); }

// Position 1 gives `AgyCli`; position 3 finds nothing and is fatal.
LlmCli cliAt(std::size_t position) {
  if (auto cli = enumeration::find<LlmCli>(static_cast<std::int64_t>(position)))
    return *cli;
  fatal("cliAt", "no CLI at position " + std::to_string(position));
}

LlmCli cliSucc(LlmCli cli) {
  if (auto next = enumeration::findNext(cli))
    return *next;
  fatal("cliSucc", "the last CLI has no successor");
}

LlmCli cliPred(LlmCli cli) {
  if (auto previous = enumeration::findPrevious(cli))
    return *previous;
  fatal("cliPred", "the first CLI has no predecessor");
}

std::vector<LlmCli> cliRange(LlmCli first, LlmCli last) {
  return enumeration::listFromTo(first, last).toVector();
}

std::optional<LlmCli> cliFromWord(std::string_view word) {
  return enumFromWord(allClis, cliWord, word);
}

Json cliToJson(LlmCli cli) { return Json(cliWord(cli)); }

std::vector<std::pair<std::string, Json>> backendKindPairs(const BackendKind &kind) {
  return std::visit(overloaded{
                        [](const CliBackend &c) {
                          std::vector<std::pair<std::string, Json>> out;
                          out.emplace_back(std::string(cliKey), cliToJson(c.cli));
                          return out;
                        },
                        [](const ServerBackend &s) { return serverEndpointPairs(s.endpoint); },
                    },
                    kind);
}

// The pairs are a temporary that lives until the loop ends, so their keys and values can be moved
// out. Should a key occur twice, the later value stays.
Json backendKindToJson(const BackendKind &kind) {
  JsonObject obj;
  for (auto &[key, value] : backendKindPairs(kind))
    obj.insert_or_assign(std::move(key), std::move(value));
  return Json(std::move(obj));
}

Json clisToJson(const std::vector<LlmCli> &clis) {
  JsonArray out;
  for (const LlmCli cli : clis)
    out.push_back(cliToJson(cli));
  return Json(std::move(out));
}

Json backendKindsToJson(const std::vector<BackendKind> &kinds) {
  JsonArray out;
  for (const auto &kind : kinds)
    out.push_back(backendKindToJson(kind));
  return Json(std::move(out));
}

JsonResult<std::vector<LlmCli>> clisFromJson(const JsonCursor &value) {
  return readList<LlmCli>(value, cliFromJson);
}

JsonResult<std::vector<BackendKind>> backendKindsFromJson(const JsonCursor &value) {
  return readList<BackendKind>(value, backendKindFromJson);
}

JsonResult<LlmCli> cliFromJson(const JsonCursor &value) {
  return enumFromJson("a CLI there is code for", allClis, cliWord, value);
}

// Once "cli" is present the choice is made: an unknown word there is an error and is not retried
// as a server. With {"cli": null} the key reads as missing, and the object is read as an endpoint.
JsonResult<BackendKind> backendKindFromJson(const JsonCursor &value) {
  // Only checks that the value is an object; the members are read through `value` itself.
  auto obj = readObject(value, "a backend");
  if (!obj)
    return std::unexpected(obj.error());
  if (auto cli = optionalKey(value, cliKey)) {
    auto c = cliFromJson(*cli);
    if (!c)
      return std::unexpected(c.error());
    return BackendKind{CliBackend{*c}};
  }
  auto endpoint = parseServerEndpoint(value);
  if (!endpoint)
    return std::unexpected(endpoint.error());
  return BackendKind{ServerBackend{std::move(*endpoint)}};
}

// ---- Running ----------------------------------------------------------------------------

std::optional<std::string> agentModelName(std::string_view model) {
  return namedModel(model, agyDefaultModel);
}

LlmError missingFolderError(std::string_view word, std::string_view folder) {
  std::string message = "the folder ";
  message += word;
  message += " is to run in, ";
  message += folder;
  message += ", does not exist";
  return {Transport{}, std::move(message)};
}

// The lookup is made at each ask, so a folder that disappears after the model was built is still
// noticed, and `run` is then not called. Because the comparison is of text, "/srv/a/" against a
// working folder "/srv/a" is looked up like any other folder.
AskOutcome runInFolder(const LlmCarriers &carriers, const std::string &dirWork,
                       std::string_view word, const std::string &folder, const FolderRun &run,
                       const Schema &schema, const std::vector<Message> &messages) {
  // The working folder is where the run is anyway; only another folder is looked up.
  if (folder != dirWork && carriers.carryInstalled({folder}).empty())
    return std::unexpected(missingFolderError(word, folder));
  return run(folder, schema, messages);
}

namespace {

// agy and codex run in a folder of their profile, which must exist before each ask.
Model inFolder(const LlmCarriers &carriers, const std::string &dirWork, std::string_view word,
               std::string folder, Model agent) {
  // The model keeps copies of what it needs, but `word` is only a view, so it must name text that
  // lasts, as the program name constants do.
  return {[carriers, dirWork, word, folder = std::move(folder),
           agent = std::move(agent)](const Schema &schema, const std::vector<Message> &messages) {
    // The folder argument is ignored because the agent's model already has its folder built in.
    // The folder checked must therefore be the one the agent starts in, which is why `cliModel`
    // derives it from the same home, work and profile that it hands to the agent. Capturing by
    // reference is enough, as `run` is used only within this ask.
    const FolderRun run = [&](const std::string &, const Schema &s, const std::vector<Message> &m) {
      return agent.modelAsk(s, m);
    };
    return runInFolder(carriers, dirWork, word, folder, run, schema, messages);
  }};
}

// claude receives both folders and the profile directly, without the folder check that wraps the
// other two.
Model cliModel(const LlmCarriers &carriers, const Dirs &dirs, LlmCli cli, const Profile &profile,
               const std::string &model) {
  switch (cli) {
  case LlmCli::ClaudeCli:
    return claudeBackend(carriers, dirs.dirHome, dirs.dirWork, profile, model);
  case LlmCli::AgyCli:
    return inFolder(carriers, dirs.dirWork, agyProgramName,
                    agyFolder(dirs.dirHome, dirs.dirWork, profile),
                    agyBackend(carriers, dirs.dirHome, dirs.dirWork, profile, model));
  case LlmCli::CodexCli:
    return inFolder(carriers, dirs.dirWork, codexProgramName,
                    codexFolder(dirs.dirHome, dirs.dirWork, profile),
                    codexBackend(carriers, dirs.dirHome, dirs.dirWork, profile, model));
  }
  // Each case returns, so only a value that is none of the enumerators gets here.
  llm::fatal("Llm.Backend", "an LlmCli outside its three values");
}

} // namespace

Model backendProvider(LlmCarriers carriers, Dirs dirs, BackendKind kind, Profile profile,
                      std::string model) {
  return std::visit(
      overloaded{
          [&](const ServerBackend &s) {
            // Just one alternative of the visit runs, so moving the carriers and the model out
            // here takes nothing from the agent branch.
            return endpointModel(std::move(carriers), s.endpoint, std::move(model));
          },
          [&](const CliBackend &c) { return cliModel(carriers, dirs, c.cli, profile, model); },
      },
      kind);
}

// An agent's listing needs only a folder, since no profile or model applies to it: agy's
// configuration is the default one, with no model named. For claude neither the carriers nor the
// folder is used.
ModelsOutcome backendModels(const LlmCarriers &carriers, const std::string &folder,
                            const BackendKind &kind) {
  return std::visit(
      overloaded{
          [&](const ServerBackend &s) { return listEndpointModels(carriers, s.endpoint); },
          [&](const CliBackend &c) -> ModelsOutcome {
            switch (c.cli) {
            case LlmCli::ClaudeCli:
              return claudeModels();
            case LlmCli::AgyCli:
              return listAgyModels(carriers.carryProgram, defaultAgyConfig(folder));
            case LlmCli::CodexCli:
              return listCodexModels(carriers.carryProgram, codexConfigFor(folder));
            }
            llm::fatal("Llm.Backend", "an LlmCli outside its three values");
          },
      },
      kind);
}

// Has to agree with `backendModels`: an agent whose list there changes between fixed and printed
// by its program must change sides here too.
bool listingWaits(const BackendKind &kind) {
  const auto *agent = std::get_if<CliBackend>(&kind);
  if (!agent)
    return true;
  switch (agent->cli) {
  case LlmCli::ClaudeCli:
    return false;
  case LlmCli::AgyCli:
  case LlmCli::CodexCli:
    return true;
  }
  llm::fatal("Llm.Backend", "an LlmCli outside its three values");
}

// ---- Facts ------------------------------------------------------------------------------

namespace {

// The values are given by position, in the order of the fields of `BackendFacts`. Each agent
// carries its own narrowing function, which turns a grant into the profile it runs with. claude
// has no default model word. All three count as remote although their programs run on this
// machine.
BackendFacts cliFacts(LlmCli cli) {
  switch (cli) {
  case LlmCli::ClaudeCli:
    return {Narrowable{claudeNarrowing}, ConversationMemory::KeepsSession, true,
            "the claude CLI, run with only the tools it is granted", std::nullopt};
  case LlmCli::AgyCli:
    return {Narrowable{agyProfile}, ConversationMemory::ForgetsConversation, true,
            "the agy CLI, run headless in the folder it is granted", std::string(agyDefaultModel)};
  // codex leaves the switch and takes the return below it, so every path through the function
  // returns facts.
  case LlmCli::CodexCli:
    break;
  }
  return {Narrowable{codexProfile}, ConversationMemory::KeepsSession, true,
          "the codex CLI, run headless in a sandbox, in the folder it is granted to write",
          std::string(codexDefaultModel)};
}

} // namespace

bool endpointIsRemote(const ServerEndpoint &endpoint) {
  const auto address = parseAddress(endpoint.endpointUrl);
  // The order matters: the host is read only when the URL parsed, and a URL that did not parse
  // already counts as remote.
  return !address || !isLoopbackHostName(address->addressHost);
}

std::string serverDescription(const ServerEndpoint &endpoint) {
  std::string out = "the ";
  out += protocolWord(endpoint.endpointProtocol);
  out += " server at ";
  out += endpoint.endpointUrl;
  return out;
}

// For an agent this takes the rule out of its full facts, which need no URL. For a server it
// repeats the `Fixed{serverProfile}` of `backendFacts`, and the two must stay the same.
Runs backendRuns(const BackendKind &kind) {
  if (const auto *cli = std::get_if<CliBackend>(&kind))
    return cliFacts(cli->cli).factsRuns;
  return Fixed{serverProfile};
}

// A server's default model comes from its endpoint, whereas an agent's is fixed in `cliFacts`.
BackendFacts backendFacts(const BackendKind &kind) {
  return std::visit(overloaded{
                        [](const CliBackend &c) { return cliFacts(c.cli); },
                        [](const ServerBackend &s) {
                          return BackendFacts{
                              Fixed{serverProfile}, ConversationMemory::ForgetsConversation,
                              endpointIsRemote(s.endpoint), serverDescription(s.endpoint),
                              s.endpoint.endpointDefaultModel};
                        },
                    },
                    kind);
}

} // namespace llm
