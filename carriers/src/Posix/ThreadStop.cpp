/*
 * Chains the scopes standing on a thread into a list through the objects themselves, from a
 * thread-local pointer to the innermost outwards, without allocating for it.
 */
#include "Posix/ThreadStop.hpp"

#include <utility>

namespace llm {

namespace {
thread_local const StopOnThisThread *innermost = nullptr;
}

StopOnThisThread::StopOnThisThread(std::stop_token stop)
    : outer_(innermost), stop_(std::move(stop)) {
  innermost = this;
}

// Restores the scope that stood before, so scopes must end in reverse order, on the thread that
// made them.
StopOnThisThread::~StopOnThisThread() { innermost = outer_; }

void StopOnThisThread::forEach(const std::function<void(const std::stop_token &)> &visit) {
  for (const StopOnThisThread *s = innermost; s; s = s->outer_)
    visit(s->stop_);
}

bool StopOnThisThread::possible() {
  for (const StopOnThisThread *s = innermost; s; s = s->outer_)
    if (s->stop_.stop_possible())
      return true;
  return false;
}

bool StopOnThisThread::requested() {
  for (const StopOnThisThread *s = innermost; s; s = s->outer_)
    if (s->stop_.stop_requested())
      return true;
  return false;
}

std::stop_token stopOfThisThread() { return innermost ? innermost->stop_ : std::stop_token{}; }

} // namespace llm
