#pragma once

// The lists of numbers that the kernel writes in /proc (a task's children: "12 345 6789 "), read
// from an open file in small reads and handed on one by one, with nothing allocated: a forked
// child that may not allocate reads them as the gateway does.

#include <cerrno>

#include <sys/types.h>
#include <unistd.h>

namespace llm::procfile {

// Calls `each` with every number of the file, in order; false when a read failed (errno tells
// why), the numbers before it handed on. What `each` throws goes through.
template <class Each> bool eachNumber(int fd, Each &&each) {
  char text[4096];
  long value = 0;
  bool inNumber = false;
  for (;;) {
    const ssize_t n = ::read(fd, text, sizeof text);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        inNumber = true;
      } else if (inNumber) {
        each(value);
        value = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber)
    each(value);
  return true;
}

} // namespace llm::procfile
