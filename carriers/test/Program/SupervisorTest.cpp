#include "Program/Supervisor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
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

// Ended and gone, or waiting only for whoever adopted it to reap it.
bool endedWithin(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Once the gateway is gone, the supervisor signals each listed group through its leader's pidfd:
// a group still there ends, one deaf to the first request at the grace's end, while a group that
// was given the number of one long gone is left alone.
TEST(Supervisor, EndsTheGroupsItsPidfdsNameAndNoOtherHoldingTheirNumbers) {
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(bystander, 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // A gateway of its own, with one thread as the supervisor's start asks.
  const pid_t gateway = ::fork();
  if (gateway == 0) {
    if (!startRunSupervisor())
      ::_exit(1);
    const pid_t gone = groupLeader();
    const int gonePidfd = pidfdOf(gone);
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    const pid_t deaf = ::fork();
    if (deaf == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTERM, SIG_IGN);
      // As a run's program, which is exec'd: without the socket to the supervisor, nor this
      // test's output.
      if (const int null = ::open("/dev/null", O_RDWR); null >= 0)
        for (int fd = 0; fd <= 2; ++fd)
          ::dup2(null, fd);
      ::close_range(3, ~0U, 0);
      ::pause();
      ::_exit(0);
    }
    ::setpgid(deaf, deaf);
    if (gonePidfd < 0 || deaf < 0)
      ::_exit(1);
    // The number told now names the bystander's group.
    supervisedGroupStarted(bystander, gonePidfd);
    supervisedGroupStarted(deaf, pidfdOf(deaf));
    (void)!::write(report[1], &deaf, sizeof deaf);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t deaf = -1;
  const bool told = ::read(report[0], &deaf, sizeof deaf) == sizeof deaf;
  ::close(report[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(gateway, &status, 0), gateway);
  ASSERT_TRUE(told && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(endedWithin(deaf, std::chrono::seconds(10)));
  // The supervisor's last signals go out together.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was signalled";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

} // namespace
} // namespace llm
