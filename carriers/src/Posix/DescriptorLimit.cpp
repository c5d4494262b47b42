/*
 * Lifts the soft descriptor limit to the hard one and reports the soft limit in force. When an
 * unlimited hard limit is refused as the new value, the kernel's own ceiling is tried instead.
 * Each report asks the system again, so it shows what a raise achieved.
 */
#include "Posix/DescriptorLimit.hpp"

#include <sys/resource.h>

#include <fstream>
#include <limits>

namespace llm {

namespace {

// Linux refuses an unlimited descriptor limit: the most it grants is fs.nr_open.
rlim_t mostGranted() noexcept {
  try {
    std::ifstream file("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    if (file >> most && most > 0)
      return static_cast<rlim_t>(most);
  } catch (...) {
  }
  return 1 << 20;
}

} // namespace

void raiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
    return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 || limit.rlim_max != RLIM_INFINITY)
    return;
  raised.rlim_cur = mostGranted();
  // The ceiling is used only when it is a gain, so a higher soft limit is not lowered.
  if (raised.rlim_cur > limit.rlim_cur)
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
}

std::size_t descriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace llm
