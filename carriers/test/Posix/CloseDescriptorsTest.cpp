#include "Posix/CloseDescriptors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm {
namespace {

// In a child of its own: kernels before close_range are stood in for by a filter that answers
// it ENOSYS. Gives the child's exit status: 0 when every check held.
int checkedInChild(bool withoutCloseRange) {
  const pid_t child = ::fork();
  if (child != 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  if (withoutCloseRange) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(90);
    if (::syscall(SYS_close_range, 1000U, 1000U, 0U) == 0 || errno != ENOSYS)
      ::_exit(91);
  }
  int fds[6];
  for (int &fd : fds)
    if ((fd = ::open("/dev/null", O_RDONLY)) < 0)
      ::_exit(92);
  // Marked, then closed: the two below the range and the one above it stay as they were.
  if (closeDescriptors(static_cast<unsigned>(fds[2]), static_cast<unsigned>(fds[4]), true) != 0)
    ::_exit(93);
  for (int i = 0; i < 6; ++i) {
    const int flags = ::fcntl(fds[i], F_GETFD);
    if (flags < 0 || ((flags & FD_CLOEXEC) != 0) != (i >= 2 && i <= 4))
      ::_exit(94);
  }
  if (closeDescriptors(static_cast<unsigned>(fds[2]), ~0U, false) != 0)
    ::_exit(95);
  for (int i = 0; i < 6; ++i)
    if ((::fcntl(fds[i], F_GETFD) >= 0) != (i < 2))
      ::_exit(96);
  ::_exit(0);
}

TEST(CloseDescriptors, MarksAndClosesTheRangeWithAndWithoutTheKernelsCall) {
  EXPECT_EQ(checkedInChild(false), 0);
  EXPECT_EQ(checkedInChild(true), 0);
}

} // namespace
} // namespace llm
