#include "Posix/CloseDescriptors.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace llm {

namespace {

// One descriptor closed or marked; EBADF (not open) is no failure.
int closeOne(int fd, bool atExec) noexcept {
  if (!atExec) {
    ::close(fd);
    return 0;
  }
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0)
    return errno == EBADF ? 0 : errno;
  if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    return errno;
  return 0;
}

unsigned parsedNumber(const char *name, bool &ok) noexcept {
  unsigned value = 0;
  ok = *name != '\0';
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || value > (~0U - 9) / 10) {
      ok = false;
      return 0;
    }
    value = value * 10 + static_cast<unsigned>(*name - '0');
  }
  return value;
}

// The open descriptors as /proc/self/fd lists them; false when it cannot be read. Closing while
// the folder is read would change what it lists, so each block read is acted on before the next.
bool fromProcFolder(unsigned first, unsigned last, bool atExec, int &failed) noexcept {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return false;
  alignas(std::max_align_t) char block[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, folder, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(folder);
      return n == 0;
    }
    // Gathered first, then closed: the listing's offsets stay as the kernel gave them.
    int found[512];
    std::size_t count = 0;
    for (long at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(block + at);
      at += entry->d_reclen;
      bool ok = false;
      const unsigned fd = parsedNumber(entry->d_name, ok);
      if (ok && fd >= first && fd <= last && static_cast<int>(fd) != folder && count < 512)
        found[count++] = static_cast<int>(fd);
    }
    for (std::size_t i = 0; i < count; ++i)
      if (const int err = closeOne(found[i], atExec); err != 0 && failed == 0)
        failed = err;
  }
}

} // namespace

int closeDescriptors(unsigned first, unsigned last, bool atExec) noexcept {
  if (first > last)
    return 0;
  if (::syscall(SYS_close_range, first, last, atExec ? CLOSE_RANGE_CLOEXEC : 0U) == 0)
    return 0;
  if (errno != ENOSYS && errno != EINVAL)
    return errno;
  int failed = 0;
  if (fromProcFolder(first, last, atExec, failed))
    return failed;
  // No /proc: each descriptor the limit allows.
  rlimit files{};
  unsigned top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < top)
    top = static_cast<unsigned>(files.rlim_cur);
  for (unsigned fd = first; fd <= last && fd < top; ++fd)
    if (const int err = closeOne(static_cast<int>(fd), atExec); err != 0 && failed == 0)
      failed = err;
  return failed;
}

} // namespace llm
