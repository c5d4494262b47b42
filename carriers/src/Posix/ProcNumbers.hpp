#pragma once

// The lists of numbers that the kernel writes in /proc (a task's children: "12 345 6789 "), read
// from an open file in small reads and handed on one by one, with nothing allocated: a forked
// child that may not allocate reads them as the gateway does.

#include <cerrno>
#include <limits>
#include <type_traits>

#include <sys/types.h>
#include <unistd.h>

namespace llm::procfile {

// Calls `each` with every number of the file, in order, as a `Number`; false when a read failed
// (errno tells why), the numbers before it handed on. A number past what `Number` holds is no
// number of the kernel's: it is passed over, and the rest handed on, and the end is false with
// ERANGE. What `each` throws goes through.
template <class Number, class Each> bool eachNumber(int fd, Each &&each) {
  static_assert(std::is_integral_v<Number>);
  constexpr Number most = std::numeric_limits<Number>::max();
  char text[4096];
  Number value = 0;
  bool inNumber = false, tooLarge = false, passedOver = false;
  const auto end = [&] {
    if (tooLarge)
      passedOver = true;
    else
      each(value);
    value = 0;
    inNumber = tooLarge = false;
  };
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
        const auto digit = static_cast<Number>(text[i] - '0');
        inNumber = true;
        if (value > (most - digit) / 10)
          tooLarge = true;
        else if (!tooLarge)
          value = static_cast<Number>(value * 10 + digit);
      } else if (inNumber) {
        end();
      }
    }
  }
  if (inNumber)
    end();
  if (passedOver) {
    errno = ERANGE;
    return false;
  }
  return true;
}

} // namespace llm::procfile
