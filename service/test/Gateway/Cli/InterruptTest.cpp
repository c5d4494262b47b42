#include "Gateway/Cli/Interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace gateway::cli {
namespace {

// Ctrl-C ends the program after its clean-ups, latest first, and only the registered ones.
TEST(CliInterrupt, StopsAfterTheCleanUps) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    stopOnInterrupt();
    addInterruptCleanUp([&] { (void)!write(fds[1], "a", 1); });
    const auto gone = addInterruptCleanUp([&] { (void)!write(fds[1], "x", 1); });
    addInterruptCleanUp([&] { (void)!write(fds[1], "b", 1); });
    removeInterruptCleanUp(gone);
    kill(getpid(), SIGINT);
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1)); // the signal thread ends it
  }
  close(fds[1]);
  std::string written;
  char c = 0;
  while (read(fds[0], &c, 1) == 1)
    written += c;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_EQ(written, "ba");
}

} // namespace
} // namespace gateway::cli
