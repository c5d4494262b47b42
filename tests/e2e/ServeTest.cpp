// The built program's `serve`, run in the background in a home of its own: its lines, its
// two listeners, the lock against a second gateway, and its end on Ctrl-C or termination.

#include "../../carriers/test/Fixtures/FakeModelServer.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/Log.hpp"
#include "Gateway/Transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program started with these words, its standard input empty and both outputs on pipes.
class Program {
public:
  Program(const std::vector<std::string> &words, const std::vector<std::string> &environment) {
    std::vector<std::string> args{MV_PROGRAM};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> env = environment;
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    fds_ = {out[0], err[0]};
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      (void)wait();
    }
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
  }

  // Reads both outputs until the standard output holds a line starting so, or the time runs
  // out or the program closes its outputs: that line.
  std::optional<std::string> lineStarting(std::string_view start,
                                          std::chrono::seconds within = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
          break;
        if (std::string_view(out).substr(at, end - at).starts_with(start))
          return out.substr(at, end - at);
        at = end + 1;
      }
      if (Clock::now() >= deadline || !readSome(deadline))
        return std::nullopt;
    }
  }

  void signal(int number) const { kill(pid_, number); }

  // Reads everything to the end, then the exit status (128 + the signal for a signal).
  int wait() {
    if (!status_) {
      while (readSome(Clock::now() + std::chrono::seconds(30))) {
      }
      int raw = 0;
      waitpid(pid_, &raw, 0);
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return *status_;
  }

  std::string out, err;

private:
  // One read from whichever output has something; false once both are closed or at the
  // deadline.
  bool readSome(Clock::time_point deadline) {
    std::array<pollfd, 2> polled{pollfd{fds_[0], POLLIN, 0}, pollfd{fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0)
      return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(polled.data(), polled.size(), static_cast<int>(left)) <= 0)
      return false;
    std::array<std::string *, 2> into{&out, &err};
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (fds_[i] >= 0 && polled[i].revents) {
        std::array<char, 4096> buffer{};
        const ssize_t n = read(fds_[i], buffer.data(), buffer.size());
        if (n > 0) {
          into[i]->append(buffer.data(), static_cast<std::size_t>(n));
        } else {
          close(fds_[i]);
          fds_[i] = -1;
        }
      }
    return true;
  }

  pid_t pid_ = -1;
  std::array<int, 2> fds_{-1, -1};
  std::optional<int> status_;
};

// The status line that a plain HTTP request to the loopback port gets back.
std::string statusLineAt(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    (void)write(fd, request.data(), request.size());
    std::array<char, 512> buffer{};
    ssize_t n = 0;
    while (got.find("\r\n") == std::string::npos &&
           (n = read(fd, buffer.data(), buffer.size())) > 0)
      got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

// One request from a page of `origin` to the public API; the whole answer, once the server
// closes the connection.
std::string pageAsks(std::uint16_t port, const std::string &origin, const std::string &method,
                     const std::string &target, const std::string &body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nOrigin: " + origin + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)write(fd, request.data(), request.size());
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
      got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return got;
}

std::uint16_t portOf(const std::string &line) {
  const std::size_t at = line.find("127.0.0.1:") + 10;
  return static_cast<std::uint16_t>(std::stoi(line.substr(at, line.find(',', at) - at)));
}

const std::string noPersonLine =
    "No way to ask a person here: a site's request waits for permissions, allow or block --run.";

class ServeProgram : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mv-serve-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    state = home / "state" / "marrowvane-gateway";
    config = home / "config" / "marrowvane-gateway" / "config.json";
    socket = gateway::controlSocketPath(state).string();
  }
  void TearDown() override { fs::remove_all(home); }

  std::vector<std::string> environment() const {
    return {"HOME=" + home.string(), "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
  }

  fs::path home, state, config;
  std::string socket;
};

TEST_F(ServeProgram, ServesUntilCtrlCThenEndsCleanlyAndRemovesItsSocket) {
  Program gateway({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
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

  gateway.signal(SIGINT);
  EXPECT_EQ(gateway.wait(), 128 + SIGINT);
  EXPECT_EQ(gateway.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(gateway::controlRequest(socket, "GET", "/control/status", ""));
}

TEST_F(ServeProgram, APageOfAnAllowedSiteGetsItsAnswerFromTheBackendAndTheHistoryHoldsIt) {
  llm::testing::FakeModelServer ollama([](const llm::testing::ServerRequest &request) {
    if (request.target == "/api/tags")
      return llm::testing::ServerAnswer{200, R"({"models":[{"name":"m1"}]})"};
    return llm::testing::ServerAnswer{
        200, R"({"model":"m1","message":{"role":"assistant","content":"{\"a\":2}"},)"
             R"("done":true,"done_reason":"stop"})"};
  });
  gateway::Config site;
  site.cfgBackends = {gateway::BackendSpec{
      gateway::BackendLabel{"ollama"},
      llm::ServerBackend{llm::ServerEndpoint{llm::Protocol::OllamaChat, ollama.url(), std::nullopt,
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

  Program gateway({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
  const auto listening = gateway.lineStarting("Listening on ");
  ASSERT_TRUE(listening) << gateway.out << gateway.err;
  const std::string answer =
      pageAsks(portOf(*listening), "https://a.test", "POST", "/v1/ask",
               R"({"backend":"ollama","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
               R"("messages":[{"role":"user","content":"Say a."}]})");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"content":"{\"a\":2}"})")) << answer;
  gateway.signal(SIGINT);
  EXPECT_EQ(gateway.wait(), 128 + SIGINT);
  EXPECT_EQ(gateway.err, "");

  const auto events = gateway::readLogFile((state / "events.jsonl").string());
  ASSERT_TRUE(events) << events.error().text;
  std::vector<std::string> kinds;
  for (const gateway::Event &event : *events)
    kinds.emplace_back(gateway::kindWord(gateway::eventKind(event)));
  const std::vector<std::string> asked{"request-admitted", "request-screened", "request-finished"};
  EXPECT_NE(std::search(kinds.begin(), kinds.end(), asked.begin(), asked.end()), kinds.end())
      << ::testing::PrintToString(kinds);
}

TEST_F(ServeProgram, AfterAKillTheNextStartServesAndATerminationRequestEndsIt) {
  {
    Program killed({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
    ASSERT_TRUE(killed.lineStarting("Listening on ")) << killed.out << killed.err;
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket))); // left behind
  }
  Program gateway({"serve", "--port", "0", "--ask-in", "terminal"}, environment());
  ASSERT_TRUE(gateway.lineStarting("Listening on ")) << gateway.out << gateway.err;
  const auto status = gateway::controlRequest(socket, "GET", "/control/status", "");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200);
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait(), 128 + SIGTERM);
  EXPECT_EQ(gateway.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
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
  EXPECT_NE(gateway.err.find("127.0.0.1:" + port), std::string::npos) << gateway.err;
  EXPECT_EQ(gateway.err.find('\n'), gateway.err.size() - 1) << gateway.err;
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

} // namespace
