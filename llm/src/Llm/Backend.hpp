#pragma once

// What a configured backend is: a command-line agent there is code for, or a model server;
// with their words, JSON forms and what the gateway knows of each, and the backend put to work
// as a model or asked for its models.

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Carriers.hpp"
#include "Llm/Connection.hpp"
#include "Llm/Http.hpp"
#include "Llm/Profile.hpp"
#include "Support/Enumeration.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// The command-line agents there is code for, in their order.
enum class LlmCli { ClaudeCli, AgyCli, CodexCli };
BOOST_DESCRIBE_ENUM(LlmCli, ClaudeCli, AgyCli, CodexCli)

inline constexpr std::array<LlmCli, 3> allClis{LlmCli::ClaudeCli, LlmCli::AgyCli, LlmCli::CodexCli};

template <> struct Enumeration<LlmCli> {
  static constexpr std::string_view name = "LlmCli";
  static constexpr std::int64_t last = allClis.size() - 1;
};

// The enumeration by position, 0 to 2. A position outside it, the successor of the last and
// the predecessor of the first are callers' errors, fatal.
std::size_t cliPosition(LlmCli cli);
LlmCli cliAt(std::size_t position);
LlmCli cliSucc(LlmCli cli);
LlmCli cliPred(LlmCli cli);
// From `first` to `last` inclusive; none when `last` comes before `first`.
std::vector<LlmCli> cliRange(LlmCli first, LlmCli last);

// "claude", "agy" or "codex".
std::string_view cliWord(LlmCli cli);
std::optional<LlmCli> cliFromWord(std::string_view word);
Json cliToJson(LlmCli cli);

// The key under which a command-line backend names its agent.
inline constexpr std::string_view cliKey = "cli";

// A command-line agent run on this machine.
struct CliBackend {
  LlmCli cli = LlmCli::ClaudeCli;
  bool operator==(const CliBackend &) const = default;
};
MV_SHOW_CONSTRUCTOR(CliBackend, (cli))

// A model server reached over HTTP.
struct ServerBackend {
  ServerEndpoint endpoint;
  bool operator==(const ServerBackend &) const = default;
};
MV_SHOW_CONSTRUCTOR(ServerBackend, (endpoint))

using BackendKind = std::variant<CliBackend, ServerBackend>;

inline bool eqBackendKind(const BackendKind &a, const BackendKind &b) { return a == b; }

// The members of the kind's object: ("cli", word), or the endpoint's members.
std::vector<std::pair<std::string, Json>> backendKindPairs(const BackendKind &kind);
Json backendKindToJson(const BackendKind &kind);

Json clisToJson(const std::vector<LlmCli> &clis);
Json backendKindsToJson(const std::vector<BackendKind> &kinds);

// The word (label "a CLI there is code for").
[[nodiscard]] JsonResult<LlmCli> cliFromJson(const JsonCursor &value);

// An object (label "a backend"): a non-null "cli" makes a command-line backend, and nothing
// else of the object is looked at; otherwise the whole object is read as a server endpoint.
[[nodiscard]] JsonResult<BackendKind> backendKindFromJson(const JsonCursor &value);

// Arrays ("[]") of either, element by element; the first failure ends the read.
[[nodiscard]] JsonResult<std::vector<LlmCli>> clisFromJson(const JsonCursor &value);
[[nodiscard]] JsonResult<std::vector<BackendKind>> backendKindsFromJson(const JsonCursor &value);

// ---- Running ----------------------------------------------------------------------------

// The two folders of a run, as passed in: nothing is checked or normalised.
struct Dirs {
  std::string dirWork; // where an agent runs; "workdir" places start here
  std::string dirHome; // "~" places start here
  bool operator==(const Dirs &) const = default;
};
MV_SHOW_RECORD(Dirs, (dirWork, dirHome))

// The runnable model of a configured backend. Building it calls no carrier; every ask works
// from the arguments afresh. A server is `endpointModel`; the folders and the profile matter
// only to the agents.
Model backendProvider(LlmCarriers carriers, Dirs dirs, BackendKind kind, Profile profile,
                      std::string model);

// An agent's own ask in the folder it is to run in.
using FolderRun = std::function<AskOutcome(const std::string &folder, const Schema &,
                                           const std::vector<Message> &)>;

// The ask of agy and codex: the folder must exist, unless it is the working folder itself
// (compared as text), which is not queried. `word` names the agent in the failure.
[[nodiscard]] AskOutcome runInFolder(const LlmCarriers &carriers, const std::string &dirWork,
                                     std::string_view word, const std::string &folder,
                                     const FolderRun &run, const Schema &schema,
                                     const std::vector<Message> &messages);

// The model field of agy and codex: "default" (exactly) leaves the choice to the agent.
std::optional<std::string> agentModelName(std::string_view model);

// "the folder agy is to run in, /srv/notes, does not exist".
LlmError missingFolderError(std::string_view word, std::string_view folder);

// The models a request may name on the backend; the folder is where an agent's listing runs.
[[nodiscard]] ModelsOutcome backendModels(const LlmCarriers &carriers, const std::string &folder,
                                          const BackendKind &kind);

// Whether `backendModels` waits for the backend to list them: a server's answer, or the run of
// an agent's program. claude's models are a fixed list, known at once.
bool listingWaits(const BackendKind &kind);

// ---- Facts ------------------------------------------------------------------------------

// Whether a backend carries a conversation between asks.
enum class ConversationMemory { ForgetsConversation, KeepsSession };
BOOST_DESCRIBE_ENUM(ConversationMemory, ForgetsConversation, KeepsSession)

// What the gateway knows of a backend before it runs anything on it. No equality: the profile
// rule can be an operation.
struct BackendFacts {
  Runs factsRuns;
  ConversationMemory factsMemory = ConversationMemory::ForgetsConversation;
  bool factsRemote = true; // asking it sends text off this machine
  std::string factsDescription;
  std::optional<std::string> factsDefaultModel;
};

// Pure: nothing is looked up, no connection made, no program started.
BackendFacts backendFacts(const BackendKind &kind);

// backendFacts(kind).factsRuns alone, without reading the server's URL: every question's
// admission asks it.
Runs backendRuns(const BackendKind &kind);

// True unless the url parses and names one of the loopback host names. Any other address of
// this machine counts as remote, since nothing is resolved.
bool endpointIsRemote(const ServerEndpoint &endpoint);

// "the ollama server at " and the url as stored.
std::string serverDescription(const ServerEndpoint &endpoint);

} // namespace llm
