#pragma once

// A temporary gateway folder with a history and a configuration file, and the runner started
// on them, for the tests of the runner's wiring and of the control API.

#include "Gateway/Config.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/ControlServices.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/Permissions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <stdlib.h>

namespace gateway::testing_machine {

inline Origin origin(std::string_view text) {
  auto o = parseOrigin(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(*parseOrigin("http://x"));
}

inline const llm::Power readAnywhere{llm::CliTool::ReadFiles, llm::Anywhere{}};

// One model server, one agent, a scope that gives nothing and one that lets the agent read,
// one site granted the server, one blocked site.
inline Config sampleConfig() {
  Config c;
  c.cfgBackends = {
      BackendSpec{BackendLabel{"ollama"}, llm::ServerBackend{llm::ServerEndpoint{
                                              llm::Protocol::OllamaChat, "http://127.0.0.1:11434",
                                              std::nullopt, std::nullopt, std::nullopt}}},
      BackendSpec{BackendLabel{"claude"}, llm::CliBackend{llm::LlmCli::ClaudeCli}}};
  c.cfgScopes[ScopeName{"strict"}] = Scope{{}, std::nullopt};
  c.cfgPolicies["open"] = Policy{};
  c.cfgScopes[ScopeName{"reading"}] = Scope{{readAnywhere}, std::string("open")};
  c.cfgSites = {
      Site{origin("https://a.test"),
           {Grant{BackendLabel{"ollama"}, ScopeName{"strict"}, std::nullopt, std::nullopt}},
           false,
           std::nullopt},
      Site{origin("https://blocked.test"), {}, true, std::nullopt}};
  return c;
}

// Control services whose permissions view is of a gateway with nothing configured.
inline ControlServices unconfiguredServices() {
  ControlServices services;
  services.permissions = [](const UtcTime &, const State &,
                            const PermissionsHistory &) -> std::expected<llm::Json, std::string> {
    Permissions view;
    view.pConfigured = false;
    return permissionsToJson(view);
  };
  return services;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class MachineFolder : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "machine-testXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    historyPath = root + "/state/events.jsonl";
    configPath = root + "/config.json";
  }
  void TearDown() override {
    machine.reset();
    std::filesystem::remove_all(root);
  }

  // Starts the runner (the history made when missing).
  void start() {
    auto started = startMachine(historyPath, configPath);
    ASSERT_TRUE(started.has_value()) << started.error();
    machine = std::move(*started);
  }

  // Writes the sample configuration, starts and loads it.
  void startConfigured(const Config &config = sampleConfig()) {
    writeFile(configPath, encodeConfigPretty(config));
    start();
    if (machine)
      (void)loadConfigFile(*machine, configPath);
  }

  std::vector<Event> history() {
    auto events = readLogFile(historyPath);
    EXPECT_TRUE(events.has_value());
    return events.value_or(std::vector<Event>{});
  }

  std::string root;
  std::string historyPath;
  std::string configPath;
  std::unique_ptr<Machine> machine;
};

} // namespace gateway::testing_machine
