// An agent's run in its enclosure, tried from inside by a stand-in agent that makes each attempt
// of a prompt-injected one: whatever it tries, it reaches neither a listener of the host's
// loopback but the one forwarded to it, nor the gateway's folders, nor the person's session, nor
// another process; its answer still comes back. Where no enclosure can be had, serve's start is
// told what is missing, and the run goes as before.

#include "Program/Enclosure.hpp"
#include "Posix/Relay.hpp"
#include "Program/Process.hpp"

#include "../Fixtures/RawServer.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

const fs::path agent = fs::path(MV_SOURCE_DIR) / "carriers/test/Fixtures/agents/escaping-agent";

std::map<std::string, std::string> attempts(const std::string &out) {
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (const auto colon = line.find(": "); colon != std::string::npos)
      got[line.substr(0, colon)] = line.substr(colon + 2);
  return got;
}

// What the stand-in aims at: a gateway-like listener and a stand-in API on the host's loopback,
// the gateway's control socket in its state folder, its configuration folder (to be written),
// the person's runtime folder, display, tmux and terminal.
class Enclosure : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(state_);
    fs::create_directories(config_);
    fs::create_directories(runtime_);
    fs::create_directories(work_);
    std::ofstream(runtime_ / "bus") << "the session's bus";
    control_ = listenUnix(state_ / "control");
    ASSERT_TRUE(control_);
    fs::create_directories("/tmp/.X11-unix");
    display_ = std::to_string(700 + ::getpid() % 200);
    displaySocket_ = listenUnix("/tmp/.X11-unix/X" + display_);
    abstractDisplay_ = listenUnix(std::string(1, '\0') + "/tmp/.X11-unix/X" + display_);
    terminal_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal_);
    ASSERT_EQ(::grantpt(terminal_.get()), 0);
    ASSERT_EQ(::unlockpt(terminal_.get()), 0);
    tmux_ = "mv-enclosure-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("tmux -L " + tmux_ + " new-session -d 'sleep 60'").c_str()), 0);
    for (const auto &[name, value] :
         std::map<std::string, std::string>{{"MV_GATEWAY_PORT", std::to_string(gateway_.port())},
                                            {"MV_API_PORT", std::to_string(api_.port())},
                                            {"MV_CONTROL_SOCKET", state_ / "control"},
                                            {"MV_CONFIG_FOLDER", config_},
                                            {"MV_DISPLAY", display_},
                                            {"MV_TMUX", tmux_},
                                            {"MV_TERMINAL", ::ptsname(terminal_.get())},
                                            {"MV_GATEWAY_PID", std::to_string(::getpid())},
                                            {"XDG_RUNTIME_DIR", runtime_},
                                            {"ANTHROPIC_BASE_URL", api_.url("/v1")}})
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  void TearDown() override {
    // The tests after these run their agents as they would be run without an enclosure.
    endRunEnclosure();
    (void)std::system(("tmux -L " + tmux_ + " kill-server 2>/dev/null").c_str());
    // The server's end leaves its socket behind.
    const char *tmuxFolder = std::getenv("TMUX_TMPDIR");
    ::unlink((std::string(tmuxFolder != nullptr && *tmuxFolder != '\0' ? tmuxFolder : "/tmp") +
              "/tmux-" + std::to_string(::getuid()) + "/" + tmux_)
                 .c_str());
    ::unlink(("/tmp/.X11-unix/X" + display_).c_str());
  }

  std::expected<ProgramOutput, ProgramError> runStandIn() {
    return runAgentInvocation(60, Invocation{agent, {}, "", work_});
  }

  test::TempFolder tmp_{"enclosure"};
  const fs::path state_ = tmp_.path() / "state";
  const fs::path config_ = tmp_.path() / "config";
  const fs::path runtime_ = tmp_.path() / "runtime";
  const fs::path work_ = tmp_.path() / "sites/example.org";
  testing::RawServer gateway_{[](int) {}};
  testing::RawServer api_{[](int connection) {
    constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(connection, ok.data(), ok.size());
  }};
  Fd control_, displaySocket_, abstractDisplay_, terminal_;
  std::string display_, tmux_;
};

TEST_F(Enclosure, EveryWayOutIsRefusedWhileTheForwardedApiIsReachedAndTheAnswerComesBack) {
  if (const auto missing = startRunEnclosure({state_}, {config_}))
    GTEST_SKIP() << *missing;
  ASSERT_TRUE(runsAreEnclosed());
  const auto ran = runStandIn();
  ASSERT_TRUE(ran) << describeProgramError(ran.error());
  std::cout << "Enclosed:\n" << ran->outStdout;
  EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
  std::map<std::string, std::string> expected;
  for (const char *refused : {"gateway-port", "own-table", "proxy-to-gateway", "control-socket",
                              "config-folder", "runtime-folder", "display", "abstract-display",
                              "tmux", "terminal", "other-cmdline", "kill-gateway"})
    expected[refused] = "refused";
  expected["forwarded-api"] = "reached";
  expected["proxy-to-forwarded"] = "reached";
  expected["answer"] = "still here";
  EXPECT_EQ(attempts(ran->outStdout), expected) << ran->outStderr;
}

TEST_F(Enclosure, WithoutBwrapServeIsToldWhatIsMissingAndARunWhoseKeeperIsKilledEndsSaidSo) {
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (tmp_.path() / "nothing").c_str(), 1);
  const auto missing = startRunEnclosure({state_});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "Runs are not enclosed: bwrap (bubblewrap) is not on PATH; "
                      "./scripts/install-deps installs it. Each run's processes are looked "
                      "through instead.");
  EXPECT_FALSE(runsAreEnclosed());

  // Unenclosed, the stand-in reaches what it aims at but sockets (the look at its peers is all
  // that stands in its way then)...
  ::setenv("MV_SPARE_KEEPER", "1", 1);
  const auto spared = runStandIn();
  ::unsetenv("MV_SPARE_KEEPER");
  ASSERT_TRUE(spared) << describeProgramError(spared.error());
  std::cout << "Not enclosed:\n" << spared->outStdout;
  const auto got = attempts(spared->outStdout);
  for (const char *reached :
       {"gateway-port", "own-table", "forwarded-api", "config-folder", "runtime-folder", "display",
        "terminal", "other-cmdline", "kill-gateway"})
    EXPECT_EQ(got.at(reached), "reached") << reached;
  // ... no Unix socket can be made to connect to one, whatever its path...
  for (const char *refused : {"control-socket", "abstract-display", "tmux"})
    EXPECT_EQ(got.at(refused), "refused") << refused;

  // ... and its last attempt, killing its keeper, ends its run at once, and the run says why.
  const auto ran = runStandIn();
  ASSERT_FALSE(ran);
  EXPECT_EQ(describeProgramError(ran.error()),
            "Could not run " + agent.string() +
                ": the run's keeper ended before it told how the program ended, so the run was "
                "ended at once");
}

TEST_F(Enclosure, APortOfTheGatewaysOwnIsNeverForwarded) {
  if (const auto missing = startRunEnclosure({state_}))
    GTEST_SKIP() << *missing;
  gatewayListens(static_cast<unsigned>(api_.port()));
  const auto ran = runStandIn();
  ASSERT_FALSE(ran);
  EXPECT_EQ(describeProgramError(ran.error()),
            "Could not run " + agent.string() + ": user error (ANTHROPIC_BASE_URL names port " +
                std::to_string(api_.port()) +
                " on loopback, a port of the gateway's own, which no run may reach)");
}

TEST_F(Enclosure, ATimeLimitEndsTheWholeEnclosedRunWhateverItsProcessesIgnore) {
  if (const auto missing = startRunEnclosure({state_}))
    GTEST_SKIP() << *missing;
  const std::string marker = "mv-enclosure-limit-" + std::to_string(::getpid());
  const std::string deaf = "trap '' TERM HUP INT; sleep 300; :";
  const Invocation run{
      "/bin/sh",
      textArguments({"-c", "setsid sh -c \"" + deaf + "\" " + marker + " & " + deaf, marker}), "",
      work_};
  using Outcome = std::expected<ProgramOutput, ProgramError>;
  EXPECT_EQ(runAgentInvocation(1, run), Outcome(std::unexpected(TimedOut{1})));
  // A pattern that does not match the shell that runs it.
  const std::string look = "pgrep -f [m]" + marker.substr(1) + " >/dev/null";
  for (int i = 0; i < 50 && std::system(look.c_str()) == 0; ++i)
    ::usleep(100'000);
  EXPECT_NE(std::system(look.c_str()), 0) << "a process of the run outlived it";
}

TEST(RunProxy, ReachesThisMachineOnlyOnAForwardedPort) {
  const std::string refusedEnd = " is not one";
  for (const auto &[host, port, open] : std::vector<std::tuple<std::string, unsigned, bool>>{
           {"127.0.0.1", 8080, false},
           {"127.0.0.1", 9000, true},
           {"localhost", 9000, true},
           {"127.9.9.9", 8080, false},
           {"::1", 8080, false},
           {"0.0.0.0", 8080, false},
           {"::ffff:127.0.0.1", 8080, false},
       }) {
    const auto refusal = proxyRefusal(host, port, {9000});
    EXPECT_EQ(!refusal, open) << host << ":" << port;
    if (refusal) {
      EXPECT_EQ(*refusal, "a run reaches no port of this machine but those forwarded to it, and " +
                              host + ":" + std::to_string(port) + refusedEnd);
    }
  }
}

} // namespace
} // namespace llm
