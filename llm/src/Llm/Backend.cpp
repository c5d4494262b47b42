#include "Llm/Backend.hpp"

#include "Llm/Address.hpp"
#include "Llm/Agy.hpp"
#include "Llm/Claude.hpp"
#include "Llm/Codex.hpp"
#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"

namespace llm {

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

Json backendKindToJson(const BackendKind &kind) {
  JsonObject obj;
  for (auto &[key, value] : backendKindPairs(kind))
    obj.insert_or_assign(std::move(key), std::move(value));
  return Json(std::move(obj));
}

JsonResult<LlmCli> cliFromJson(const JsonCursor &value) {
  return enumFromJson("a CLI there is code for", allClis, cliWord, value);
}

JsonResult<BackendKind> backendKindFromJson(const JsonCursor &value) {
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

// ---- Facts ------------------------------------------------------------------------------

namespace {

BackendFacts cliFacts(LlmCli cli) {
  switch (cli) {
  case LlmCli::ClaudeCli:
    return {Narrowable{claudeNarrowing}, ConversationMemory::KeepsSession, true,
            "the claude CLI, run with only the tools it is granted", std::nullopt};
  case LlmCli::AgyCli:
    return {Narrowable{agyProfile}, ConversationMemory::ForgetsConversation, true,
            "the agy CLI, run headless in the folder it is granted", std::string(agyDefaultModel)};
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
  return !address || !isLoopbackHostName(address->addressHost);
}

std::string serverDescription(const ServerEndpoint &endpoint) {
  std::string out = "the ";
  out += protocolWord(endpoint.endpointProtocol);
  out += " server at ";
  out += endpoint.endpointUrl;
  return out;
}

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
