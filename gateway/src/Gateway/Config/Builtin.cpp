/*
 * Builds the configuration that applies without a file, once, and hands out references to that
 * single copy. The first call of builtInConfig runs makeBuiltInConfig, which copies the backend
 * list and derives one grant for each entry in it. Grants refer to scopes by name only, so both
 * sides are built from the same name constants.
 */
#include "Gateway/Config/Builtin.hpp"

#include "Support/Fatal.hpp"

namespace gateway {

const std::vector<BackendSpec> &builtInBackends() {
  static const std::vector<BackendSpec> backends = {
      BackendSpec{BackendLabel{"claude"}, llm::CliBackend{llm::LlmCli::ClaudeCli}},
      BackendSpec{BackendLabel{"codex"}, llm::CliBackend{llm::LlmCli::CodexCli}},
      BackendSpec{BackendLabel{"agy"}, llm::CliBackend{llm::LlmCli::AgyCli}},
      BackendSpec{BackendLabel{"ollama"}, llm::ServerBackend{llm::ServerEndpoint{
                                              llm::Protocol::OllamaChat, "http://127.0.0.1:11434",
                                              std::nullopt, std::nullopt, std::nullopt}}},
  };
  return backends;
}

namespace {

Origin builtInOrigin() {
  auto origin = parseOrigin(productWebOrigin);
  // Only a wrong build setting gets here; nothing can run without the built-in value.
  if (!origin)
    llm::fatal("Gateway.Config", "the built-in site is not an origin: " + origin.error());
  // Relies on fatal not returning, because reading the value of an expected that holds an error is
  // undefined.
  return *origin;
}

Config makeBuiltInConfig() {
  Config config;
  config.cfgBackends = builtInBackends();
  config.cfgPolicies.emplace(std::string(openPolicy), Policy{});
  config.cfgScopes =
      namedMapFrom<ScopeName, Scope>({{ScopeName{std::string(everythingScope)},
                                       Scope{everythingRights(), std::string(openPolicy)}},
                                      {ScopeName{std::string(strictScope)}, Scope{}}});
  Site site{builtInOrigin(), {}, false, std::string(builtInNote)};
  // The grants follow the backend list in order and number: claude, codex and agy get the scope
  // "everything", ollama gets "strict".
  for (const BackendSpec &backend : config.cfgBackends)
    site.siteGrants.push_back(builtInGrant(backend.specLabel, backend.specKind));
  config.cfgSites.push_back(std::move(site));
  return config;
}

} // namespace

// ---- Built-in configuration -------------------------------------------------------------

const Config &builtInConfig() {
  static const Config config = makeBuiltInConfig();
  return config;
}

Grant builtInGrant(const BackendLabel &label, const llm::BackendKind &kind) {
  // The choice depends on the kind, not on the label, so a backend of any kind but CliBackend
  // falls to the strict scope.
  const bool agent = std::holds_alternative<llm::CliBackend>(kind);
  return Grant{label, ScopeName{std::string(agent ? everythingScope : strictScope)}, std::nullopt,
               std::nullopt};
}

std::vector<llm::Power> everythingRights() {
  std::vector<llm::Power> rights;
  for (llm::CliTool tool : llm::allTools)
    rights.push_back(llm::Power{tool, llm::Anywhere{}});
  return rights;
}
} // namespace gateway
