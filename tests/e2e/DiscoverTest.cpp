// `discover` over probes of the configuration's own, in place of the built-in ones: a stand-in
// Ollama server, a port where nothing listens, and stand-in agent programs on PATH. Its
// listing against the running gateway and in-process, and `--add` writing what it chose.

#include "Home.hpp"

#include "../../carriers/test/Fixtures/RefusingPort.hpp"

#include "Gateway/Config/Read.hpp"
#include "Json.hpp"
#include "Json/Read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace e2e;

// Each test writes a configuration into a home of its own, runs `discover` as a separate process
// and compares its output with the exact text expected. SetUp puts the agent scripts on PATH,
// discoveryConfig() names them in probes, and backendLabels() reads back what `--add` saved. The
// first test is one sequence on a single file: the helper backend added through the gateway is
// still there for the in-process runs after it, so its steps can't be reordered. The second checks
// what a probe's process can see.
class Discovery : public Home {
protected:
  // The base must run first: it makes the bin folder that addProgram writes to. The broken script
  // prints only on standard error and exits with 3, so it fails both parts of the `agent` check.
  void SetUp() override {
    Home::SetUp();
    addProgram("helper-agent", "echo 'Helper Agent 1.2'\n");
    addProgram("my-codex", "echo 'codex-cli 0.9'\n");
    addProgram("broken-agent", "echo 'cannot start' >&2\nexit 3\n");
  }

  // The built-in probes are disabled so that a real model server or agent on the machine can't add
  // lines to the listing. The offer of `codex-here` has the label `mine`, which a backend already
  // has: that gives the "already" case.
  std::string discoveryConfig(const std::string &ollamaUrl, int silent) const {
    return R"({"version": 1,
  "backends": [{"label": "mine", "cli": "codex"}],
  "discovery": {
    "disable": ["ollama", "vllm", "claude", "agy", "codex"],
    "checks": {"agent": {"all": [{"exit-is": 0}, {"stdout-contains": "Agent"}]}},
    "probes": {
      "stand-in": {"kind": "server", "protocol": "ollama", "url": ")" +
           ollamaUrl + R"(", "check": "lists-models", "offer": {"label": "olla"}},
      "silent": {"kind": "server", "protocol": "ollama", "host": "127.0.0.1", "ports": [)" +
           std::to_string(silent) + R"(], "check": "lists-models", "offer": {"label": "gone"}},
      "helper": {"kind": "program", "program": "helper-agent", "cli": "claude",
                 "check": {"check": "agent"}, "offer": {"label": "helper"}},
      "codex-here": {"kind": "program", "program": "my-codex", "cli": "codex",
                     "check": {"exit-is": 0}, "offer": {"label": "mine"}},
      "broken": {"kind": "program", "program": "broken-agent", "cli": "agy",
                 "check": {"check": "agent"}, "offer": {"label": "b"}},
      "absent": {"kind": "program", "program": "no-such-agent", "cli": "agy",
                 "check": {"exit-is": 0}, "offer": {"label": "a"}}
    }
  }}
)";
  }

  // Reads the file with the gateway's own parser, so a saved file that it could not load again
  // fails here too. On failure the list comes back empty.
  std::vector<std::string> backendLabels() const {
    std::vector<std::string> labels;
    auto json = llm::parseJson(readFile(config));
    EXPECT_TRUE(json.has_value());
    if (!json)
      return labels;
    auto read = gateway::parseConfig(llm::JsonCursor(*json));
    // The message is built only when the check fails, so error() is not called on a successful
    // read.
    EXPECT_TRUE(read.has_value()) << read.error().text();
    if (read)
      for (const auto &spec : read->cfgBackends)
        labels.push_back(spec.specLabel.text);
    return labels;
  }
};

// The listing once helper is configured.
std::string added(const std::string &listing) {
  // Must stay word for word the helper line of the listing below: if it isn't found, replace()
  // throws std::out_of_range.
  const std::string before = "helper      can be added: helper (the claude CLI, run with only "
                             "the tools it is granted); asking it sends text to another machine";
  std::string after = listing;
  after.replace(after.find(before), before.size(),
                "helper      found; helper is in the configuration already");
  return after;
}

TEST_F(Discovery, ListsWhatItFoundThenAddsWhatWasChosen) {
  // Only the path that lists models is answered; any other request gets a 404.
  llm::testing::FakeModelServer ollama([](const llm::testing::ServerRequest &request) {
    if (request.target == "/api/tags")
      return llm::testing::ServerAnswer{200, R"({"models":[{"name":"m1"}]})"};
    return llm::testing::ServerAnswer{404, "{}"};
  });
  const llm::testing::RefusingPort refusing;
  const int silent = refusing.port();
  writeFile(config, discoveryConfig(ollama.url(), silent));
  const std::string olla = "olla (the ollama server at " + ollama.url() + ")";
  // Lines come sorted by probe name, not in the configuration's order. The names are padded to the
  // longest plus two blanks: `codex-here` has 10 characters, so the text starts after 12.
  const std::string listing =
      "absent      not found: the program could not be run\n"
      "broken      not found: the program ended with 3, not 0; the program did not print Agent\n"
      "codex-here  found; mine is in the configuration already\n"
      "helper      can be added: helper (the claude CLI, run with only the tools it is "
      "granted); asking it sends text to another machine\n"
      "silent      not found: no answer: Transport\n"
      "stand-in    can be added: " +
      olla + "\n";

  {
    // The block ends the gateway before the next `discover`, which then has to work in-process
    // from the saved file.
    Serving gateway(environment());
    ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
    const Outcome running = run({"discover"});
    EXPECT_EQ(running.status, 0) << running.err;
    EXPECT_EQ(running.out, listing);

    // Named, through the running gateway, which then counts it as configured.
    const Outcome named = run({"discover", "--add", "--yes", "helper"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(withoutTimes(named.out),
              "added the helper backend\nsaved the configuration to " + config.string() + "\n");
    // The new backend goes after the existing one, and `olla`, found but not named, is not added.
    EXPECT_EQ(backendLabels(), (std::vector<std::string>{"mine", "helper"}));
    EXPECT_EQ(run({"discover"}).out, added(listing));
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  }
  const Outcome alone = run({"discover"});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.out, added(listing));

  // A name that was not found, and one that is configured already, change nothing.
  const std::string before = readFile(config);
  for (const auto &[name, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"silent", "silent was not found: no answer: Transport.\n"},
           {"codex-here", "mine is in the configuration already.\n"}}) {
    // With `--yes` no question is printed, so standard output stays empty and the refusal is all
    // there is.
    const Outcome refused = run({"discover", "--add", "--yes", name});
    EXPECT_EQ(refused.status, 1) << name;
    EXPECT_EQ(refused.out, "") << name;
    EXPECT_EQ(refused.err, sentence);
  }
  EXPECT_EQ(readFile(config), before);

  // With no name: what stays on this machine, after the question is answered yes.
  const Outcome local = run({"discover", "--add"}, "y\n");
  EXPECT_EQ(local.status, 0) << local.err;
  const std::string question =
      "Add the backend " + olla + ".\nA site still has to be allowed to use it.\nAdd? [y/N] ";
  // Fatal, because the substr() below throws if the output is shorter than the question.
  ASSERT_EQ(local.out.substr(0, question.size()), question);
  // The question ends without a newline, so it has to be cut off before withoutTimes looks for a
  // time at the start of the line.
  EXPECT_EQ(withoutTimes(local.out.substr(question.size())),
            "added the olla backend\nsaved the configuration to " + config.string() + "\n");
  EXPECT_EQ(backendLabels(), (std::vector<std::string>{"mine", "helper", "olla"}));
}

// A discovery run is enclosed as any run is, in a folder of its own: it sees no site's working
// folder, neither by its path nor beside its own.
TEST_F(Discovery, AProbeSeesNoSitesWorkingFolder) {
  const fs::path sites = home / "cache" / "marrowvane-gateway";
  writeFile(sites / "origin-https___a.test" / "notes", "a.test's\n");
  // Prints `alone` only if the cat fails and grep finds no `origin-` name beside the working
  // folder; the probe's check asks for that word.
  addProgram("nosy-agent", "if cat '" + (sites / "origin-https___a.test/notes").string() +
                               "' || ls .. | grep origin-; then echo seen; else echo alone; fi\n");
  writeFile(config, R"({"version": 1,
  "discovery": {
    "disable": ["ollama", "vllm", "claude", "agy", "codex"],
    "probes": {
      "nosy": {"kind": "program", "program": "nosy-agent", "cli": "claude",
               "check": {"stdout-contains": "alone"}, "offer": {"label": "nosy"}}
    }
  }}
)");
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  // Without enclosure the script could read the file, so the test stops here instead of failing
  // later for a less clear reason.
  ASSERT_EQ(gateway.program().err.find("not enclosed"), std::string::npos) << gateway.program().err;
  const Outcome found = run({"discover"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_TRUE(found.out.starts_with("nosy  can be added: nosy ")) << found.out;
  // The file is still there, so the probe's cat did not fail for want of it.
  EXPECT_EQ(readFile(sites / "origin-https___a.test" / "notes"), "a.test's\n");
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

} // namespace
