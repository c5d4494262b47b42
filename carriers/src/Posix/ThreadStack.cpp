/*
 * Changes the process-wide default thread attributes, starting from the current ones so that only
 * the stack size differs.
 */
#include "Posix/ThreadStack.hpp"

#include <pthread.h>

namespace llm {

bool sizeThreadStacks() noexcept {
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0)
    return false;
  const bool sized = ::pthread_attr_setstacksize(&attributes, threadStack) == 0 &&
                     ::pthread_setattr_default_np(&attributes) == 0;
  ::pthread_attr_destroy(&attributes);
  return sized;
}

} // namespace llm
