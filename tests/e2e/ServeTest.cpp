// The built program's `serve`, run in the background in a home of its own: its lines, its
// two listeners, the lock against a second gateway, and its end on Ctrl-C or termination.

#include "../../carriers/test/Fixtures/FakeModelServer.hpp"
#include "../../service/test/Support/RawHttp.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/Log.hpp"
#include "Gateway/Transport.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

// The status line that a plain HTTP request to the loopback port gets back.
std::string statusLineAt(std::uint16_t port) {
  const std::string got =
      httpExchange(port, "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n");
  return got.substr(0, got.find("\r\n"));
}

class ServeProgram : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    socket = gateway::controlSocketPath(state).string();
    temp = home / "tmp";
    fs::create_directories(temp);
  }
  // With a temporary folder of its own, to see what serve leaves there.
  std::vector<std::string> ownTemp() const {
    std::vector<std::string> env = environment();
    env.push_back("TMPDIR=" + temp.string());
    return env;
  }
  // What of the runs' own folders is in it.
  std::vector<std::string> runsFolders() const {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(temp))
      if (entry.path().filename().string().starts_with("marrowvane-runs"))
        found.push_back(entry.path().filename().string());
    return found;
  }
  std::string socket;
  fs::path temp;
};

TEST_F(ServeProgram, ServesUntilCtrlCThenEndsCleanlyAndRemovesItsSocket) {
  Program gateway({"serve", "--port", "0", "--ask-in", "terminal"}, ownTemp());
  const auto listening = gateway.lineStarting("Listening on ");
  ASSERT_TRUE(listening) << gateway.out << gateway.err;
  const std::uint16_t port = portOf(*listening);
  EXPECT_EQ(gateway.out, noPersonLine + "\n" + *listening + "\n");
  EXPECT_EQ(*listening, "Listening on 127.0.0.1:" + std::to_string(port) + ", configuration " +
                            config.string() + ", state " + state.string());

  const auto status = gateway::controlRequest(socket, "GET", "/control/status", "");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_TRUE(statusLineAt(port).starts_with("HTTP/1.1 ")) << port;

  // A second gateway on the same state is refused while the first serves.
  Program second({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            (state / "events.jsonl").string() + " is in use; is another gateway running?\n");

  const bool enclosed = gateway.err.find("not enclosed") == std::string::npos;
  EXPECT_EQ(runsFolders().size(), enclosed ? 1u : 0u);

  gateway.signal(SIGINT);
  EXPECT_EQ(gateway.wait(), 128 + SIGINT);
  EXPECT_EQ(gateway.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(gateway::controlRequest(socket, "GET", "/control/status", ""));
  // The runs' sockets' folder goes with it.
  EXPECT_EQ(runsFolders(), std::vector<std::string>{});
}

// The configuration of one site, https://a.test, granted the Ollama server at the URL.
void writeSiteOfOllama(const fs::path &config, const std::string &url) {
  gateway::Config site;
  site.cfgBackends = {gateway::BackendSpec{
      gateway::BackendLabel{"ollama"},
      llm::ServerBackend{llm::ServerEndpoint{llm::Protocol::OllamaChat, url, std::nullopt,
                                             std::nullopt, std::nullopt}}}};
  site.cfgScopes[gateway::ScopeName{"strict"}] = gateway::Scope{{}, std::nullopt};
  site.cfgSites = {
      gateway::Site{*gateway::parseOrigin("https://a.test"),
                    {gateway::Grant{gateway::BackendLabel{"ollama"}, gateway::ScopeName{"strict"},
                                    std::nullopt, std::nullopt}},
                    false,
                    std::nullopt}};
  fs::create_directories(config.parent_path());
  std::ofstream(config) << gateway::encodeConfigPretty(site);
}

const std::string ollamaAnswer =
    R"({"model":"m1","message":{"role":"assistant","content":"{\"a\":2}"},)"
    R"("done":true,"done_reason":"stop"})";
const std::string ollamaQuestion =
    R"({"backend":"ollama","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
    R"("messages":[{"role":"user","content":"Say a."}]})";

std::vector<std::string> historyKinds(const fs::path &state) {
  std::vector<std::string> kinds;
  if (const auto events = gateway::readLogFile((state / "events.jsonl").string()))
    for (const gateway::Event &event : *events)
      kinds.emplace_back(gateway::kindWord(gateway::eventKind(event)));
  return kinds;
}

TEST_F(ServeProgram, APageOfAnAllowedSiteGetsItsAnswerFromTheBackendAndTheHistoryHoldsIt) {
  llm::testing::FakeModelServer ollama([](const llm::testing::ServerRequest &request) {
    if (request.target == "/api/tags")
      return llm::testing::ServerAnswer{200, R"({"models":[{"name":"m1"}]})"};
    return llm::testing::ServerAnswer{200, ollamaAnswer};
  });
  writeSiteOfOllama(config, ollama.url());

  Program gateway({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
  const auto listening = gateway.lineStarting("Listening on ");
  ASSERT_TRUE(listening) << gateway.out << gateway.err;
  const std::string answer =
      pageAsks(portOf(*listening), "https://a.test", "POST", "/v1/ask", ollamaQuestion);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"content":"{\"a\":2}"})")) << answer;
  gateway.signal(SIGINT);
  EXPECT_EQ(gateway.wait(), 128 + SIGINT);
  EXPECT_EQ(gateway.err, "");

  const std::vector<std::string> kinds = historyKinds(state);
  const std::vector<std::string> asked{"request-admitted", "request-screened", "request-finished"};
  EXPECT_NE(std::search(kinds.begin(), kinds.end(), asked.begin(), asked.end()), kinds.end())
      << ::testing::PrintToString(kinds);
}

TEST_F(ServeProgram, APageThatGoesEndsTheBackendCallOfItsQuestion) {
  std::atomic<bool> release = false;
  llm::testing::FakeModelServer ollama([&](const llm::testing::ServerRequest &) {
    for (int i = 0; i < 2000 && !release; ++i) // the model takes 20 s, unless released
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return llm::testing::ServerAnswer{200, ollamaAnswer};
  });
  writeSiteOfOllama(config, ollama.url());
  Program gateway({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
  const auto listening = gateway.lineStarting("Listening on ");
  ASSERT_TRUE(listening) << gateway.out << gateway.err;

  const std::uint16_t port = portOf(*listening);
  const int page = gateway::testing::sendAndKeepOpen(
      port, "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nOrigin: https://a.test\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(ollamaQuestion.size()) + "\r\n\r\n" + ollamaQuestion);
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the model is being asked
  ::close(page);
  // The question is finished once its page has gone, not once the model would have answered.
  bool finished = false;
  for (int i = 0; i < 300 && !finished; ++i) {
    const auto kinds = historyKinds(state);
    finished = std::find(kinds.begin(), kinds.end(), "request-finished") != kinds.end();
    if (!finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(finished) << ::testing::PrintToString(historyKinds(state));
  release = true;
  gateway.signal(SIGINT);
  EXPECT_EQ(gateway.wait(), 128 + SIGINT);
}

TEST_F(ServeProgram, AfterAKillTheNextStartServesAndATerminationRequestEndsIt) {
  {
    Program killed({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
    ASSERT_TRUE(killed.lineStarting("Listening on ")) << killed.out << killed.err;
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket))); // left behind
  }
  Program gateway({"serve", "--port", "0", "--ask-in", "terminal"}, ownTemp());
  ASSERT_TRUE(gateway.lineStarting("Listening on ")) << gateway.out << gateway.err;
  const auto status = gateway::controlRequest(socket, "GET", "/control/status", "");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200);
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait(), 128 + SIGTERM);
  EXPECT_EQ(gateway.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_EQ(runsFolders(), std::vector<std::string>{});
}

TEST_F(ServeProgram, ATakenPortEndsTheStartWithoutTheListeningLine) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t size = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr *>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));

  Program gateway({"serve", "--port", port, "--ask-in", "terminal"}, environment());
  EXPECT_EQ(gateway.wait(), 1);
  close(taken);
  EXPECT_EQ(gateway.out, noPersonLine + "\n");
  EXPECT_EQ(gateway.err, "Cannot listen on 127.0.0.1:" + port +
                             ": another program already listens there. Choose another port with "
                             "--port N, or \"port\" in the configuration file.\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(ServeProgram, ARejectedConfigurationEndsTheStartWithItsReason) {
  fs::create_directories(config.parent_path());
  {
    FILE *file = std::fopen(config.c_str(), "w");
    std::fputs("{\"port\": \"no\"}", file);
    std::fclose(file);
  }
  Program gateway({"serve", "--port", "0"}, environment());
  EXPECT_EQ(gateway.wait(), 1);
  EXPECT_EQ(gateway.out, "");
  EXPECT_TRUE(gateway.err.starts_with("Cannot use the configuration " + config.string() + ": "))
      << gateway.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// Entries of /proc/PID/<folder>: a process's threads ("task") or descriptors ("fd").
std::size_t countOf(pid_t pid, const std::string &folder) {
  const fs::path path = "/proc/" + std::to_string(pid) + "/" + folder;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(path), fs::directory_iterator{}));
}

TEST_F(ServeProgram, AStallingPageHoldsNothingAndATerminationRequestEndsItPromptly) {
  llm::testing::FakeModelServer local(openAIAnswering(R"({"a":2})"));
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "local", "protocol": "openai", "url": ")" +
                        local.url() + R"(/v1"}],
  "scopes": {"strict": {}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "local", "scope": "strict"}]}]}
)");
  const std::string question =
      R"({"backend":"local","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
      R"("messages":[{"role":"user","content":"Say a."}]})";
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const pid_t pid = gateway.program().pid();
  const std::string stalling = "https://stalling.test";
  const std::string asked =
      pageAsks(gateway.port, stalling, "POST", "/v1/access", R"({"backends":["local"]})");
  ASSERT_NE(asked.find(R"("standing":"waiting")"), std::string::npos) << asked;
  // A question on each of the server's loops (at most 16; connections go to them in turn), so
  // that each has its kept connection to the backend before the counts are taken.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", question)
                    .starts_with("HTTP/1.1 200"));
  const std::size_t threads = countOf(pid, "task"), descriptors = countOf(pid, "fd");

  // Waits opened 6 at a time and aborted after a moment, while an allowed site asks.
  const std::string look =
      "GET /v1/access?wait HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port) +
      "\r\nOrigin: " + stalling + "\r\n\r\n";
  for (int round = 0; round < 8; ++round) {
    std::vector<int> open;
    for (int i = 0; i < 6; ++i)
      open.push_back(gateway::testing::sendAndKeepOpen(gateway.port, look));
    EXPECT_TRUE(pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", question)
                    .starts_with("HTTP/1.1 200"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const int fd : open)
      ::close(fd);
  }
  const auto settled = [&](const std::string &folder, std::size_t idle) {
    for (int i = 0; i < 200 && countOf(pid, folder) > idle; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return countOf(pid, folder) <= idle;
  };
  EXPECT_TRUE(settled("task", threads)) << countOf(pid, "task") << " threads, idle " << threads;
  EXPECT_TRUE(settled("fd", descriptors))
      << countOf(pid, "fd") << " descriptors, idle " << descriptors;

  // A wait still open does not hold up the end.
  const int last = gateway::testing::sendAndKeepOpen(gateway.port, look);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  EXPECT_LE(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  ::close(last);
}

} // namespace
