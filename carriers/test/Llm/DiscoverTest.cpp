// Discovery against real things: a loopback server that plays Ollama and an OpenAI-compatible
// server, a port where nothing listens, and small programs on the PATH.

#include "../Fixtures/FakeModelServer.hpp"
#include "../Fixtures/RefusingPort.hpp"
#include "../Fixtures/TempFolder.hpp"
#include "Llm/Discover/Catalogue.hpp"
#include "Llm/Discover/Observe.hpp"
#include "Llm/LiveCarriers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace llm {
namespace {

using testing::FakeModelServer;
using testing::ServerRequest;
using Names = std::vector<std::string>;

// Lists models to a request with the right key, answers 401 to any other.
testing::ServerAnswer playServers(const ServerRequest &r) {
  // The Ollama listing is given whatever the Authorization header says, so a key sent there by
  // mistake shows only in the recorded request, which the tests look at.
  if (r.method == "GET" && r.target == "/api/tags")
    return {200, R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})"};
  if (r.method == "GET" && r.target == "/v1/models") {
    if (r.header("Authorization") != "Bearer sk-discover")
      return {401, R"({"error":{"message":"no key"}})"};
    // The names are out of order on purpose of the comparison: the look is expected to return
    // "gemma" before "qwen".
    return {200, R"({"object":"list","data":[{"id":"qwen"},{"id":"gemma"}]})"};
  }
  return {404, "{}"};
}

// The label is the same for every connection; a test that compares labels sets connLabel
// afterwards.
ConnectionSpec connection(Protocol protocol, std::string url,
                          std::optional<CredentialRef> credential = std::nullopt) {
  return ConnectionSpec{"x", ServerEndpoint{protocol, std::move(url), std::move(credential),
                                            std::nullopt, std::nullopt}};
}

// The credential flag has three states: nullopt when no key was used, true when one was found and
// used, false when one was wanted but could not be resolved.
Observation answer(ServerAnswer a, std::optional<bool> credential = std::nullopt) {
  return Observation{std::move(a), std::nullopt, credential};
}
Observation program(ProgramRun run) {
  return Observation{std::nullopt, std::move(run), std::nullopt};
}

class Discover : public ::testing::Test {
protected:
  void SetUp() override {
    // Writes to both streams, because the observed output is expected to hold stdout followed by
    // stderr.
    bin_.script("mv-fake-cli", "echo 'fake-cli 1.0'\necho warn >&2\n");
    bin_.script("mv-fake-exit", "printf 'in %s' \"$(pwd)\"\nexit 2\n");
    // With exec the sleep takes the place of the shell, so ending the started process ends the
    // sleep as well.
    bin_.script("mv-fake-slow", "exec sleep 30\n");
    // 5000 bytes on stdout are more than the 4096 that the observation keeps, so "tail" from
    // stderr must not appear in it.
    bin_.script("mv-fake-loud", "head -c 5000 /dev/zero | tr '\\0' 'x'\necho tail >&2\n");
    // The folder of fakes comes first so that its programs are found by bare name; the old PATH
    // stays behind it because the scripts themselves need sleep, head and tr.
    const std::string path = bin_.path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("MV_DISCOVER_KEY", "sk-discover", 1);
    ::unsetenv("MV_DISCOVER_NO_KEY");
  }

  test::TempFolder bin_, work_;
  FakeModelServer server_{playServers};
  const LlmCarriers carriers_ = discoveryCarriers(1);
};

TEST_F(Discover, LooksAtServersWithTheKeyOnlyWhereItBelongs) {
  const auto look = [&](ConnectionSpec c) {
    return observeLook(carriers_, work_.path().string(), Look{LookAtServer{std::move(c)}});
  };
  // The connection names a key that does resolve, yet the flag stays nullopt: the Ollama protocol
  // does not use it, and the header check below shows it was not sent.
  EXPECT_EQ(look(connection(Protocol::OllamaChat, server_.url(), FromEnv{"MV_DISCOVER_KEY"})),
            answer(Responded{200, Names{"llama3:8b"}}));
  // The surplus slashes of "/v1//" must vanish before the path is joined, since the server knows
  // only "/v1/models" and would answer 404 to anything else.
  EXPECT_EQ(
      look(connection(Protocol::OpenAIChat, server_.url("/v1//"), FromEnv{"MV_DISCOVER_KEY"})),
      answer(Responded{200, Names{"gemma", "qwen"}}, true));
  // Without a credential the server is still asked, and its 401 counts as a response that has no
  // list of names.
  EXPECT_EQ(look(connection(Protocol::OpenAIChat, server_.url("/v1"))),
            answer(Responded{401, std::nullopt}));
  const std::size_t asked = server_.received().size();
  // A credential that is named but cannot be resolved leaves both the server answer and the
  // program run empty; only the false flag tells why.
  EXPECT_EQ(
      look(connection(Protocol::OpenAIChat, server_.url("/v1"), FromEnv{"MV_DISCOVER_NO_KEY"})),
      (Observation{std::nullopt, std::nullopt, false}));
  EXPECT_EQ(server_.received().size(), asked) << "no request without the key";
  const testing::RefusingPort refusing;
  EXPECT_EQ(look(connection(Protocol::OllamaChat, refusing.url(""))),
            answer(Unanswered{"Transport"}));
  EXPECT_EQ(look(connection(Protocol::OllamaChat, "ftp://127.0.0.1/")),
            answer(Unanswered{"InvalidUrl"}));

  const auto received = server_.received();
  // Five looks at other states lead to just three requests here: the Ollama one, the one with the
  // key and the one without a credential. The unset key, the refusing port and the ftp address add
  // none.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].target, "/api/tags");
  EXPECT_EQ(received[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(received[1].target, "/v1/models");
  EXPECT_EQ(received[1].header("Authorization"), "Bearer sk-discover");
  EXPECT_EQ(received[2].header("Authorization"), std::nullopt);
}

TEST_F(Discover, RunsProgramsByNameInTheWorkingFolder) {
  const auto run = [&](std::string name) {
    return observeLook(carriers_, work_.path().string(), Look{LookRunning{std::move(name), {}}});
  };
  EXPECT_EQ(run("mv-fake-cli"), program(Ran{0, "fake-cli 1.0\nwarn\n"}));
  EXPECT_EQ(run("mv-fake-exit"), program(Ran{2, "in " + work_.path().string()}));
  // The cut falls inside stdout: 4096 of the 5000 letters remain and nothing of stderr follows.
  EXPECT_EQ(run("mv-fake-loud"), program(Ran{0, std::string(4096, 'x')}));
  EXPECT_EQ(run("mv-fake-not-there"), program(Missing{}));
  // A program that is given up on looks the same as one that does not exist; had the sleep been
  // waited for, this would be a run with status 0.
  EXPECT_EQ(run("mv-fake-slow"), program(Missing{}));
  // Arguments are an argument vector: nothing in them reaches a shell.
  EXPECT_EQ(observeLook(carriers_, work_.path().string(),
                        Look{LookRunning{"echo", {"a;b", "$(id)", "`x`"}}}),
            program(Ran{0, "a;b $(id) `x`\n"}));
}

TEST_F(Discover, EveryProbeAtOnceFindingsInNameOrder) {
  const testing::RefusingPort refusing;
  const int dead = refusing.port();
  // The check is given by name only, so it must exist among the catalogue's checks that
  // soundDiscovery receives below.
  const Check listing{Named{"listing"}};
  const auto server = [&](Protocol protocol, Place place, std::optional<CredentialRef> credential,
                          std::string label) {
    return Probe{
        ProbeServer{ServerProbe{protocol, std::move(place), false, false, std::move(credential),
                                listing, Offer{std::move(label), std::nullopt}}}};
  };
  // One name serves as program, label and, in the map, probe name, which lets the expected
  // findings be built from it alone.
  const auto agent = [](std::string name, Check check) {
    return Probe{ProbeProgram{ProgramProbe{
        name, {"--version"}, LlmCli::CodexCli, std::move(check), Offer{name, std::nullopt}}}};
  };
  // The address has no path here, so whatever follows its last colon is the port.
  const std::string port = server_.url().substr(server_.url().rfind(':') + 1);
  // The live port stands between two dead ones, so the probe has to go on after a refusal and stop
  // after an answer. The entries are not in name order, unlike the findings expected below.
  const ProbeMap probes{
      {"ports",
       server(Protocol::OllamaChat, OnPorts{"127.0.0.1", {dead, std::stoi(port), dead}, ""},
              std::nullopt, "ports")},
      {"keyed", server(Protocol::OpenAIChat, AtUrl{server_.url("/v1")}, FromEnv{"MV_DISCOVER_KEY"},
                       "keyed")},
      {"keyless", server(Protocol::OpenAIChat, AtUrl{server_.url("/v1")},
                         FromEnv{"MV_DISCOVER_NO_KEY"}, "keyless")},
      {"nobody",
       server(Protocol::OllamaChat, OnPorts{"127.0.0.1", {dead}, ""}, std::nullopt, "nobody")},
      {"cli", agent("mv-fake-cli", Check{StdoutContains{"fake-cli"}})},
      {"gone", agent("mv-fake-not-there", Check{ExitIs{0}})},
      {"slow", agent("mv-fake-slow", Check{ExitIs{0}})},
  };
  auto discovery = soundDiscovery(catalogue().discoveryChecks(), probes);
  ASSERT_TRUE(discovery) << discovery.error();

  const auto findings = discoverTogether(carriers_, work_.path().string(), *discovery);

  // The probe's name is needed twice, for the finding and for the candidate inside it, so it is
  // copied and not moved.
  const auto found = [&](std::string name, Offered offered) {
    return Finding{name, Found{Candidate{name, std::move(offered)}}};
  };
  const auto missed = [](std::string name, Verdict verdict) {
    return Finding{std::move(name), Missed{std::move(verdict)}};
  };
  const auto offer = [&](Protocol protocol, std::string url, std::optional<CredentialRef> c,
                         std::string label) {
    auto spec = connection(protocol, std::move(url), std::move(c));
    spec.connLabel = std::move(label);
    return Offered{OfferServer{std::move(spec)}};
  };
  // "keyless" is undecided and not failed, because a server that was never asked has proved
  // nothing. "gone" and "slow" share one sentence since both are observed as missing programs.
  EXPECT_EQ(findings,
            (std::vector<Finding>{
                found("cli", OfferProgram{"mv-fake-cli", LlmCli::CodexCli}),
                missed("gone", Failed{{"the program could not be run"}}),
                found("keyed", offer(Protocol::OpenAIChat, server_.url("/v1"),
                                     FromEnv{"MV_DISCOVER_KEY"}, "keyed")),
                missed("keyless", Undecided{{"the server was not asked"}}),
                missed("nobody", Failed{{"no answer: Transport"}}),
                found("ports", offer(Protocol::OllamaChat, server_.url(), std::nullopt, "ports")),
                missed("slow", Failed{{"the program could not be run"}}),
            }));
  // The ports probe stopped at the port that answered: the third was never asked.
  std::size_t tags = 0;
  // Each comparison adds 0 or 1. The keyed probe asks for "/v1/models", so the single request
  // counted here is the one from "ports".
  for (const auto &r : server_.received())
    tags += r.target == "/api/tags";
  EXPECT_EQ(tags, 1u);
}

TEST_F(Discover, NoProbesNoLooks) {
  const auto empty = soundDiscovery(Checks{}, {});
  ASSERT_TRUE(empty);
  int calls = 0;
  // Stands in for the real runner and runs no task; it only records that it was called and with
  // what.
  const ProbeRunner runner = [&](std::vector<ProbeTask> tasks) {
    ++calls;
    EXPECT_TRUE(tasks.empty());
    return std::vector<Finding>{};
  };
  EXPECT_EQ(discover(runner, carriers_, work_.path().string(), *empty), std::vector<Finding>{});
  // The runner is called once even when there is nothing to run, with an empty list of tasks.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(server_.received().empty());
}

} // namespace
} // namespace llm
