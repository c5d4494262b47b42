/*
 * Reads a process's stat line from /proc into a Stat, using stack buffers only. readEntry and
 * readProcess build the path, read fetches the text and parse picks out the fields; a failed open
 * is sorted by its errno in failure.
 */
#include "Posix/ProcStat.hpp"

#include <cstring>

namespace llm::procstat {

bool parse(const char *text, Stat &into) noexcept {
  // The name in parentheses may hold spaces and parentheses itself, so the fields are counted from
  // the last one.
  const char *close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0')
    return false;
  // Fields from the state on: 0 state, 1 ppid, 2 pgrp, 3 session, ... 19 starttime.
  unsigned long long fields[20] = {};
  const char *c = close + 1;
  for (int field = 0; field < 20; ++field) {
    while (*c == ' ')
      ++c;
    if (*c == '\0')
      return false;
    unsigned long long value = 0;
    for (; *c >= '0' && *c <= '9'; ++c)
      value = value * 10 + static_cast<unsigned long long>(*c - '0');
    // The state is a letter and leaves 0 here; it is taken from the text below. `into` is written
    // only once all twenty fields are there.
    fields[field] = value;
    while (*c != ' ' && *c != '\0')
      ++c;
  }
  into.state = close[2];
  into.ppid = static_cast<pid_t>(fields[1]);
  into.pgrp = static_cast<pid_t>(fields[2]);
  into.session = static_cast<pid_t>(fields[3]);
  into.start = fields[19];
  return true;
}

Read failure(int error) noexcept {
  switch (error) {
  case ENOENT:
  case ESRCH:
    return Read::Gone;
  case EMFILE:
  case ENFILE:
  case ENOMEM:
    return Read::NoRoom;
  default:
    return Read::Refused;
  }
}

Read read(int at, const char *path, Stat &into) noexcept {
  const int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return failure(errno);
  char text[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // A process may end between the open and the read, so an empty or failed read counts as gone.
  if (n <= 0)
    return Read::Gone;
  text[n] = '\0';
  return parse(text, into) ? Read::Done : Read::Gone;
}

Read readEntry(int proc, const char *name, Stat &into) noexcept {
  char path[64];
  std::size_t length = 0;
  // At most 58 characters of the name are copied: with the six bytes of "/stat" and its zero they
  // fill the 64.
  for (; name[length] != '\0' && length + sizeof "/stat" < sizeof path; ++length)
    path[length] = name[length];
  std::memcpy(path + length, "/stat", sizeof "/stat");
  return read(proc, path, into);
}

Read readProcess(pid_t pid, Stat &into) noexcept {
  // "/proc/PID/stat", written without allocating.
  char digits[24];
  int count = 0;
  // Digits come out last first and are reversed below; the test on `count` makes pid 0 give "0".
  for (auto left = static_cast<unsigned long long>(pid); count == 0 || left > 0; left /= 10)
    digits[count++] = static_cast<char>('0' + left % 10);
  char path[48] = "/proc/";
  std::size_t at = sizeof "/proc/" - 1;
  while (count > 0)
    path[at++] = digits[--count];
  std::memcpy(path + at, "/stat", sizeof "/stat");
  return read(AT_FDCWD, path, into);
}

} // namespace llm::procstat
