#pragma once

// What a configured backend is: a command-line agent there is code for, or a model server;
// with their words, JSON forms and what the gateway knows of each.

#include "Json.hpp"
#include "Llm/Connection.hpp"
#include "Llm/Profile.hpp"
#include "Support/Show.hpp"
#include "Json/Read.hpp"

#include <boost/describe/enum.hpp>

#include <array>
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

// The word (label "a CLI there is code for").
JsonResult<LlmCli> cliFromJson(const JsonCursor &value);

// An object (label "a backend"): a non-null "cli" makes a command-line backend, and nothing
// else of the object is looked at; otherwise the whole object is read as a server endpoint.
JsonResult<BackendKind> backendKindFromJson(const JsonCursor &value);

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

// True unless the url parses and names one of the loopback host names. Any other address of
// this machine counts as remote, since nothing is resolved.
bool endpointIsRemote(const ServerEndpoint &endpoint);

// "the ollama server at " and the url as stored.
std::string serverDescription(const ServerEndpoint &endpoint);

} // namespace llm
