/*
 * Builds the fixed discovery from literal tables and keeps it for the life of the program. The
 * first call of catalogue runs build, which hands its checks and probes to builtInDiscovery, and
 * soundDiscovery judges them there. Probes refer to checks by name, so the two tables have to
 * agree.
 */
#include "Llm/Discover/Catalogue.hpp"

#include "Llm/Json.hpp"
#include "Support/Fatal.hpp"

#include <memory>

namespace llm {

namespace {

Check allOf(std::vector<Check> parts) { return Check{AllOf{std::move(parts)}}; }
Check named(std::string name) { return Check{Named{std::move(name)}}; }

// Every server probe made here is judged by the shared "listing" check, so changing that entry
// changes them together.
Probe onLoopback(Protocol protocol, std::int64_t port, std::string path, const std::string &name) {
  return ProbeServer{ServerProbe{protocol, OnPorts{"127.0.0.1", {port}, std::move(path)}, false,
                                 false, std::nullopt, named("listing"), Offer{name, std::nullopt}}};
}

// The program's name also serves as the name of the offer.
Probe agent(const std::string &program, LlmCli cli, std::string check) {
  return ProbeProgram{ProgramProbe{
      program, {"--version"}, cli, named(std::move(check)), Offer{program, std::nullopt}}};
}

// With insert_or_assign the entries "a" = 1 and "a" = 2 leave 2; emplace would keep 1.
template <class V>
std::map<std::string, V> byName(const std::vector<std::pair<std::string, V>> &entries) {
  std::map<std::string, V> out;
  for (const auto &[name, value] : entries)
    out.insert_or_assign(name, value);
  return out;
}

Discovery build() {
  return builtInDiscovery(
      {
          {"listing", allOf({Check{Status{200}}, Check{ListsModels{}}})},
          {"claude-cli", allOf({Check{ExitIs{0}}, Check{StdoutContains{"Claude Code"}}})},
          {"agy-cli", Check{ExitIs{0}}},
          {"codex-cli", allOf({Check{ExitIs{0}}, Check{StdoutContains{"codex-cli"}}})},
      },
      {
          {"ollama", onLoopback(Protocol::OllamaChat, 11434, "", "ollama")},
          {"vllm", onLoopback(Protocol::OpenAIChat, 8000, "/v1", "vllm")},
          {"claude", agent("claude", LlmCli::ClaudeCli, "claude-cli")},
          {"agy", agent("agy", LlmCli::AgyCli, "agy-cli")},
          {"codex", agent("codex", LlmCli::CodexCli, "codex-cli")},
      });
}

} // namespace

// The default for where is evaluated at the call, so a fault in the built-in data points into
// build and not at this function.
Discovery builtInDiscovery(const std::vector<std::pair<std::string, Check>> &checks,
                           const std::vector<std::pair<std::string, Probe>> &probes,
                           std::source_location where) {
  auto sound = soundDiscovery(Checks{byName(checks)}, byName(probes));
  // Execution must not continue past fatal, since the return below dereferences the result.
  if (!sound)
    fatal(std::string(where.file_name()) + ":" + std::to_string(where.line()),
          "Llm.Discover.Catalogue is not sound: " + quotedText(sound.error()));
  return std::move(*sound);
}

const Discovery &catalogue() {
  // A local static delays the work until the first call, and the returned reference stays valid
  // until static destruction.
  static const Discovery built = build();
  return built;
}

} // namespace llm
