#include "Program/Supervisor.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm {
namespace {

// A child leading a group of its own, which waits for a signal.
pid_t groupLeader() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  // Set from both sides, so that it holds before either goes on.
  ::setpgid(pid, pid);
  return pid;
}

// A group lives while a member runs; a zombie left unreaped holds nothing, though the system
// still takes signals for its group.
TEST(ProcessGroupLives, CountsOnlyMembersThatHaveNotEnded) {
  const pid_t running = groupLeader();
  ASSERT_GT(running, 0);
  EXPECT_TRUE(processGroupLives(running));
  ::kill(running, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(running), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(-running, 0), 0);
  EXPECT_FALSE(processGroupLives(running)) << "a zombie";
  ASSERT_EQ(::waitpid(running, nullptr, 0), running);
  EXPECT_FALSE(processGroupLives(running)) << "reaped";
}

} // namespace
} // namespace llm
