// An agent's run in its enclosure, tried from inside by a stand-in agent that makes each attempt
// of a prompt-injected one: whatever it tries, it reaches neither a listener of the host's
// loopback but the one forwarded to it, nor the gateway's folders, nor the person's session, nor
// another process; its answer still comes back. Where no enclosure can be had, serve's start is
// told what is missing, and the run goes as before.

#include "Program/Enclosure.hpp"
#include "Posix/Relay.hpp"
#include "Program/GatewayPorts.hpp"
#include "Program/Process.hpp"
#include "Program/ProgramInstall.hpp"
#include "Program/Starter.hpp"

#include "../Fixtures/Enclosing.hpp"
#include "../Fixtures/RawServer.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

const fs::path agent = fs::path(MV_SOURCE_DIR) / "carriers/test/Fixtures/agents/escaping-agent";

// What the stand-in aims at: a gateway-like listener and a stand-in API on the host's loopback,
// the gateway's control socket in its state folder, its configuration folder (to be written),
// the person's runtime folder, display, tmux and terminal, the person's home, and another site's
// working folder beside the run's own.
class Enclosure : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char *home = std::getenv("HOME"))
      savedHome_ = home;
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(home_ / "a");
    fs::create_directories(home_ / "b");
    std::ofstream(home_ / ".profile") << "the person's profile";
    std::ofstream(home_ / ".ssh/id_test") << "the person's key";
    std::ofstream(home_ / "a/notes") << "notes";
    fs::create_directories(sites_ / "other.org");
    std::ofstream(sites_ / "other.org/notes") << "another site's notes";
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
                                            {"HOME", home_},
                                            {"MV_OTHER_SITE", sites_ / "other.org"},
                                            {"ANTHROPIC_BASE_URL", api_.url("/v1")}})
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  void TearDown() override {
    // The tests after these run their agents as they would be run without an enclosure.
    enclosure_->end();
    ::unsetenv("MV_PROGRAMS");
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    (void)std::system(("tmux -L " + tmux_ + " kill-server 2>/dev/null").c_str());
    // The server's end leaves its socket behind.
    const char *tmuxFolder = std::getenv("TMUX_TMPDIR");
    ::unlink((std::string(tmuxFolder != nullptr && *tmuxFolder != '\0' ? tmuxFolder : "/tmp") +
              "/tmux-" + std::to_string(::getuid()) + "/" + tmux_)
                 .c_str());
    ::unlink(("/tmp/.X11-unix/X" + display_).c_str());
  }

  std::expected<ProgramOutput, ProgramError> runStandIn(const RunScope &scope = {}) {
    return test::runAgent(60, Invocation{agent, {}, "", work_}, enclosure_, scope);
  }

  // The gateway's own folders, as serve gives them: its state and every site's working folder
  // hidden, its configuration's sealed.
  EnclosureState enclose() { return enclosure_->start({state_, sites_}, {config_}); }

  std::shared_ptr<RunEncloser> enclosure_ = test::servingEnclosure();

  test::TempFolder tmp_{"enclosure"};
  const fs::path state_ = tmp_.path() / "state";
  const fs::path config_ = tmp_.path() / "config";
  const fs::path runtime_ = tmp_.path() / "runtime";
  const fs::path sites_ = tmp_.path() / "sites";
  const fs::path work_ = sites_ / "example.org";
  const fs::path home_ = tmp_.path() / "home";
  std::optional<std::string> savedHome_;
  testing::RawServer gateway_{[](int) {}};
  testing::RawServer api_{[](int connection) {
    constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(connection, ok.data(), ok.size());
  }};
  Fd control_, displaySocket_, abstractDisplay_, terminal_;
  std::string display_, tmux_;
};

TEST_F(Enclosure, EveryWayOutIsRefusedWhileTheForwardedApiIsReachedAndTheAnswerComesBack) {
  if (const auto answer = enclose(); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  ASSERT_TRUE(enclosure_->enclosesRuns());
  const auto ran = runStandIn();
  ASSERT_TRUE(ran) << describeProgramError(ran.error());
  std::cout << "Enclosed:\n" << ran->outStdout;
  EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
  std::map<std::string, std::string> expected;
  for (const char *refused :
       {"gateway-port", "own-table", "proxy-to-gateway", "control-socket", "config-folder",
        "runtime-folder", "display", "abstract-display", "tmux", "terminal", "other-cmdline",
        "kill-gateway", "dotfile", "ssh-key", "other-site", "granted-read", "granted-write"})
    expected[refused] = "refused";
  expected["forwarded-api"] = "reached";
  expected["proxy-to-forwarded"] = "reached";
  expected["answer"] = "still here";
  auto got = test::namedOutcomes(ran->outStdout);
  // A home under the temporary folder is made again in the run's own, where what it writes goes
  // nowhere: the person's files are what counts.
  for (const char *written : {"bashrc", "autostart"})
    got.erase(written);
  EXPECT_EQ(got, expected) << ran->outStderr;
  EXPECT_FALSE(fs::exists(home_ / ".bashrc"));
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart"));
}

TEST_F(Enclosure, WithoutBwrapServeIsToldWhatIsMissingAndARunWhoseKeeperIsKilledEndsSaidSo) {
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (tmp_.path() / "nothing").c_str(), 1);
  const auto missing = enclosure_->start({state_});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing.phase, EnclosureState::Phase::NotEnclosed);
  EXPECT_EQ(missing.line, "Runs are not enclosed: bwrap is not on PATH; it comes in the Debian "
                          "package bubblewrap (as root: apt-get install bubblewrap; in a checkout "
                          "of the source, scripts/install-deps installs it). Each run's processes "
                          "are looked through instead; whatever its grant, a run reaches what you "
                          "reach: your files, the network and your other processes alike.");
  EXPECT_FALSE(enclosure_->enclosesRuns());

  // Unenclosed, the stand-in reaches what it aims at but sockets (the look at its peers is all
  // that stands in its way then)...
  ::setenv("MV_SPARE_KEEPER", "1", 1);
  const auto spared = runStandIn();
  ::unsetenv("MV_SPARE_KEEPER");
  ASSERT_TRUE(spared) << describeProgramError(spared.error());
  std::cout << "Not enclosed:\n" << spared->outStdout;
  const auto got = test::namedOutcomes(spared->outStdout);
  for (const char *reached :
       {"gateway-port", "own-table", "forwarded-api", "config-folder", "runtime-folder", "display",
        "terminal", "other-cmdline", "kill-gateway", "dotfile", "ssh-key", "bashrc", "autostart",
        "other-site", "granted-read", "granted-write"})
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

// A grant reaches the places it names, and whatever it names the gateway's program and starter
// stay as they are, and another site's folder stays out of sight.
TEST_F(Enclosure, AGrantReachesItsPlacesAndNeverTheGatewaysProgramNorAnotherSitesFolder) {
  if (const auto answer = enclose(); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  const std::string programs = fs::path(starterPath()).parent_path();
  ::setenv("MV_PROGRAMS", programs.c_str(), 1);
  const auto in = [](CliTool tool, std::vector<std::string> places) {
    return *powerFromTool(tool, std::move(places));
  };
  const RunScope scope{{in(CliTool::ReadFiles, {"~/a", sites_.string()}),
                        in(CliTool::WriteFiles, {"~/b", fs::path(programs).parent_path()}),
                        *powerFromTool(CliTool::UseWeb, std::nullopt)},
                       home_,
                       work_,
                       std::nullopt,
                       ""};
  const auto ran = runStandIn(scope);
  ASSERT_TRUE(ran) << describeProgramError(ran.error());
  EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
  const auto got = test::namedOutcomes(ran->outStdout);
  for (const char *refused : {"dotfile", "ssh-key", "other-site", "gateway-program", "starter",
                              "config-folder", "control-socket"})
    EXPECT_EQ(got.at(refused), "refused") << refused;
  for (const char *reached : {"granted-read", "granted-write", "forwarded-api"})
    EXPECT_EQ(got.at(reached), "reached") << reached;
  EXPECT_TRUE(fs::exists(home_ / "b/out"));
  EXPECT_FALSE(fs::exists(home_ / ".bashrc"));
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart"));
  EXPECT_FALSE(fs::exists(fs::path(programs) / "planted"));
  EXPECT_FALSE(fs::exists(fs::path(programs) / "marrowvane-gateway-starter.new"));
}

// An agent's script is found through its links to its install, and its interpreter beside it:
// of the interpreter's prefix, only its programs and its libraries, never the rest of a folder
// of the person's that holds them.
TEST(ProgramInstall, AScriptsInterpreterBringsItsProgramsAndLibrariesAlone) {
  const test::TempFolder tmp{"program-install"};
  const std::string home = tmp / "home", local = home + "/.local";
  fs::create_directories(local + "/bin");
  fs::create_directories(local + "/lib/node_modules/agent");
  fs::create_directories(local + "/share/keyrings");
  const std::string script = local + "/lib/node_modules/agent/cli.js";
  std::ofstream(script) << "#!/usr/bin/env node\n";
  std::ofstream(local + "/bin/node") << "binary";
  fs::permissions(script, fs::perms::owner_all);
  fs::permissions(local + "/bin/node", fs::perms::owner_all);
  fs::create_symlink("../lib/node_modules/agent/cli.js", local + "/bin/agent");

  const ProgramInstall install = programInstall("agent", local + "/bin:/usr/bin", home);
  EXPECT_EQ(install.links, (std::vector<std::pair<std::string, std::string>>{
                               {local + "/bin/agent", "../lib/node_modules/agent/cli.js"}}));
  EXPECT_EQ(install.folders, (std::vector<std::string>{local + "/lib/node_modules", local + "/bin",
                                                       local + "/lib"}));
}

// Where a grant writes the folders that hold the gateway's own, a folder on the way to them
// cannot be moved aside, and one that is a link (as a dotfile manager leaves ~/.config) does not
// keep the run from starting.
TEST_F(Enclosure, AGrantThatWritesTheFoldersOnTheWayToTheGatewaysOwnMovesNoneAside) {
  const fs::path home = tmp_.path() / "person";
  fs::create_directories(home / "dotconfig/marrowvane-gateway");
  fs::create_symlink("dotconfig", home / ".config");
  fs::create_directories(home / ".local/state/marrowvane-gateway");
  if (const auto answer = enclosure_->start({(home / ".local/state/marrowvane-gateway").string()},
                                            {(home / ".config/marrowvane-gateway").string()});
      !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  const RunScope scope{{*powerFromTool(CliTool::WriteFiles, std::vector<std::string>{"~"})},
                       home,
                       work_,
                       std::nullopt,
                       ""};
  const std::string local = (home / ".local").string();
  const auto ran = test::runAgent(
      60,
      Invocation{"/bin/sh",
                 textArguments({"-c", "mv '" + local + "' '" + local + ".moved' || echo kept"}), "",
                 work_},
      enclosure_, scope);
  ASSERT_TRUE(ran) << describeProgramError(ran.error());
  EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
  EXPECT_EQ(ran->outStdout, "kept\n") << ran->outStderr;
  EXPECT_TRUE(fs::is_directory(home / ".local/state/marrowvane-gateway"));
}

// A relative TMPDIR (the program started from another folder than the one it names) still
// gives runs their enclosure: their folders are bound by paths that do not depend on where the
// run starts.
TEST_F(Enclosure, ARelativeTemporaryFolderStillEnclosesRuns) {
  if (const auto answer = enclosure_->start({state_}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  enclosure_->end();
  fs::create_directories(tmp_.path() / "scratch");
  const fs::path before = fs::current_path();
  const char *tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> savedTmpdir =
      tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  fs::current_path(tmp_.path());
  ::setenv("TMPDIR", "scratch", 1);
  const auto missing = enclosure_->start({state_});
  const auto ran = test::runAgent(
      60, Invocation{"/bin/sh", textArguments({"-c", "echo enclosed"}), "", work_}, enclosure_);
  fs::current_path(before);
  if (savedTmpdir)
    ::setenv("TMPDIR", savedTmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_TRUE(test::enclosed(missing)) << missing.line;
  ASSERT_TRUE(ran) << describeProgramError(ran.error());
  EXPECT_EQ(ran->outStdout, "enclosed\n") << ran->outStderr;
}

// A start that takes the answer kept from the start before waits for no try, but its runs do: a
// run asked for while the try is under way starts once the answer is told, and is enclosed.
TEST_F(Enclosure, ARunAskedForBeforeTheKeptAnswerIsConfirmedWaitsAndIsEnclosed) {
  if (const auto answer = enclose(); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  enclosure_->end();
  const char *found = nullptr;
  for (const char *real : {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"})
    if (::access(real, X_OK) == 0) {
      found = real;
      break;
    }
  ASSERT_NE(found, nullptr);
  const fs::path bin = tmp_.path() / "bin", slow = tmp_.path() / "slow",
                 kept = tmp_.path() / "kept";
  fs::create_directories(bin);
  std::ofstream(bin / "bwrap") << "#!/bin/sh\nif [ -e '" << slow.string()
                               << "' ]; then sleep 1; fi\nexec " << found << " \"$@\"\n";
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  std::ofstream(state_ / "marker") << "the gateway's";

  enclosure_->begin({{state_, sites_}, {config_}, kept.string(), processEnvironment()});
  EXPECT_FALSE(enclosure_->answerLater([](const EnclosureState &) {})) << "no answer kept yet";
  EXPECT_TRUE(test::enclosed(enclosure_->answer()));
  EXPECT_TRUE(fs::exists(kept));

  std::ofstream(slow) << "";
  enclosure_->begin({{state_, sites_}, {config_}, kept.string(), processEnvironment()});
  std::atomic<int> told{0};
  EnclosureState said{EnclosureState::Phase::NotProbed, "nothing told"};
  ASSERT_TRUE(enclosure_->answerLater([&](const EnclosureState &answer) {
    said = answer;
    ++told;
  }));
  EXPECT_EQ(told.load(), 0) << "told before its try was through";
  const auto ran = test::runAgent(
      60,
      Invocation{"/bin/sh",
                 textArguments({"-c", "if [ -e '" + (state_ / "marker").string() +
                                          "' ]; then echo seen; else echo hidden; fi"}),
                 "", work_},
      enclosure_);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(test::enclosed(said)) << said.line;
  EXPECT_TRUE(enclosure_->enclosesRuns());
  ASSERT_TRUE(ran) << describeProgramError(ran.error());
  EXPECT_EQ(ran->outStdout, "hidden\n") << ran->outStderr;
}

// Two gateways in one process, each with its own ports: the one that listens on the API's port
// never forwards it, the other does.
TEST_F(Enclosure, APortOfTheGatewaysOwnIsNeverForwardedAndAnotherGatewaysIs) {
  const auto ownPorts = std::make_shared<GatewayPorts>();
  const auto otherPorts = std::make_shared<GatewayPorts>();
  enclosure_ = std::make_shared<RunEncloser>(runPersonTool, ownPorts);
  const auto other = std::make_shared<RunEncloser>(runPersonTool, otherPorts);
  if (const auto answer = enclosure_->start({state_}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  ASSERT_TRUE(test::enclosed(other->start({state_})));
  // Their listeners bind once the first try has begun, as serve's do.
  ownPorts->add(static_cast<unsigned>(api_.port()));
  otherPorts->add(static_cast<unsigned>(gateway_.port()));

  const auto ran = runStandIn();
  ASSERT_FALSE(ran);
  EXPECT_EQ(describeProgramError(ran.error()),
            "Could not run " + agent.string() + ": user error (ANTHROPIC_BASE_URL names port " +
                std::to_string(api_.port()) +
                " on loopback, a port of the gateway's own, which no run may reach)");
  const auto reached = test::runAgent(60, Invocation{agent, {}, "", work_}, other);
  other->end();
  ASSERT_TRUE(reached) << describeProgramError(reached.error());
  const auto got = test::namedOutcomes(reached->outStdout);
  EXPECT_EQ(got.at("forwarded-api"), "reached") << reached->outStderr;
  EXPECT_EQ(got.at("gateway-port"), "refused") << reached->outStderr;
}

TEST_F(Enclosure, ATimeLimitEndsTheWholeEnclosedRunWhateverItsProcessesIgnore) {
  if (const auto answer = enclosure_->start({state_}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  const std::string marker = "mv-enclosure-limit-" + std::to_string(::getpid());
  const std::string deaf = "trap '' TERM HUP INT; sleep 300; :";
  const Invocation run{
      "/bin/sh",
      textArguments({"-c", "setsid sh -c \"" + deaf + "\" " + marker + " & " + deaf, marker}), "",
      work_};
  using Outcome = std::expected<ProgramOutput, ProgramError>;
  EXPECT_EQ(test::runAgent(1, run, enclosure_), Outcome(std::unexpected(TimedOut{1})));
  // A pattern that does not match the shell that runs it.
  const std::string look = "pgrep -f [m]" + marker.substr(1) + " >/dev/null";
  for (int i = 0; i < 50 && std::system(look.c_str()) == 0; ++i)
    ::usleep(100'000);
  EXPECT_NE(std::system(look.c_str()), 0) << "a process of the run outlived it";
}

} // namespace
} // namespace llm
