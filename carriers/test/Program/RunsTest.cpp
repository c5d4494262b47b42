/*
 * Starts a shell run on a second thread and checks from the test's own which processes count as
 * the run's, during it and after. The two sides meet through files: the orphan's pid file shows
 * that it has started, and the go file lets the script finish.
 */
#include "Program/Runs.hpp"

#include "../Fixtures/Loopback.hpp"
#include "../Fixtures/TempFolder.hpp"
#include "Posix/SocketOwner.hpp"
#include "Program/Process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempFolder;

Invocation sh(const std::string &script) {
  return Invocation{"/bin/sh", textArguments({"-c", script}), "", "/tmp"};
}

std::optional<pid_t> pidIn(const std::string &file) {
  for (int i = 0; i < 500; ++i) {
    // The shell creates the file before echo fills it, so only text ending in a newline is taken
    // as a whole pid.
    if (const auto text = readFile(file); !text.empty() && text.back() == '\n')
      return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // A zombie, as in "123 (curl) Z", counts as ended though its parent has not reaped it yet.
    if (stat.empty() || stat.find(") Z") != std::string::npos)
      return true;
  }
  return false;
}

// What a run leaves in a session of its own, after the process that started it has exited, is
// still the run's, and it ends with the run; nothing else is a run's.
TEST(Runs, WhatARunLeavesOutsideItsGroupStaysItsOwnAndEndsWithIt) {
  TempFolder tmp;
  const std::string orphan = tmp / "orphan", go = tmp / "go";
  const test::LoopbackListener listening;
  ASSERT_GE(listening.fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listening.port) + "/";

  // The orphan: a new session, its parent gone, connected to the test's listener.
  const std::string script = "setsid -f sh -c 'echo $$ > " + orphan + "; exec curl -s -m 300 " +
                             url + "' </dev/null >/dev/null 2>&1\nwhile [ ! -e " + go +
                             " ]; do sleep 0.02; done\necho answered\n";
  // If an assertion below returns early, the future's destructor still waits for the run, up to
  // its 30 seconds.
  auto run = std::async(std::launch::async, [&] { return runInvocation(30, sh(script)); });
  const auto pid = pidIn(orphan);
  ASSERT_TRUE(pid);
  // A connection shows that the shell has become curl; exec kept its pid.
  const int served = listening.accept();
  const auto peer = peerSocket(served);
  ASSERT_TRUE(peer && peer->inode != 0);
  EXPECT_TRUE(anyRunLive());
  EXPECT_EQ(isProcessOfRun(*pid), RunMatch::Yes);
  EXPECT_EQ(isProcessOfRun(::getpid()), RunMatch::No);

  std::ofstream{go};
  EXPECT_EQ(run.get(),
            (std::expected<ProgramOutput, ProgramError>(ProgramOutput{0, "answered\n", ""})));
  // The request is never answered and curl's own limit is 300 seconds, so neither explains an end
  // this soon.
  EXPECT_TRUE(endsWithin(*pid, 5s));
  for (int i = 0; i < 500 && anyRunLive(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(anyRunLive());
  EXPECT_EQ(isProcessOfRun(*pid), RunMatch::No);
  ::close(served);
}

} // namespace
} // namespace llm
