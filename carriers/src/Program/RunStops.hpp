#pragma once

// The stops that reach a run: the runs under way, each with its own flag; the scopes of its
// thread (StopOnThisThread) and the stop of every run of the process (AllRunsStopped) that raise
// it; and how many ended process groups are not yet seen gone.

#include "Posix/Fd.hpp"
#include "Posix/ThreadStop.hpp"

#include <atomic>
#include <list>
#include <stdexcept>
#include <stop_token>

namespace llm {

// Thrown by a run that a stop reached, once its child's process group has been ended as at a
// time limit and its staged folder removed.
class RunStopped : public std::runtime_error {
public:
  RunStopped();
};

// While a StopOnThisThread stands (Posix/ThreadStop.hpp), every run started on this thread also
// ends when its token is asked to stop: the run's child and everything it started end as at the
// time limit, and the run throws `RunStopped`.

// While one stands, every run of the process is stopped as above: those under way at once,
// those that start at their start. Letting go of the last one waits a little (about two
// seconds at most) for the process groups that were ended to be gone.
class AllRunsStopped {
public:
  AllRunsStopped();
  ~AllRunsStopped();
  AllRunsStopped(const AllRunsStopped &) = delete;
  AllRunsStopped &operator=(const AllRunsStopped &) = delete;
};

// A run's own flag, raised by whichever stop reaches it first, with a descriptor that wakes
// the run's poll.
struct RunSignal {
  std::atomic<bool> stopped{false};
  int wake = -1;

  void raise() noexcept;
};

// One run's watch for the stops that may reach it: the whole process's and those of the
// thread's scopes.
class StopWatch {
public:
  StopWatch();
  StopWatch(const StopWatch &) = delete;
  StopWatch &operator=(const StopWatch &) = delete;
  ~StopWatch();

  bool stopped() const { return signal_.stopped.load(); }
  // Readable once a stop came; -1 when the system gave no descriptor, and then the run looks
  // at the flag every tenth of a second.
  int wakeDescriptor() const { return wake_.get(); }

private:
  struct Raise {
    RunSignal *signal;
    void operator()() const noexcept { signal->raise(); }
  };
  Fd wake_;
  RunSignal signal_;
  std::list<std::stop_callback<Raise>> callbacks_;
};

// A run's process group that was ended and is not yet seen gone, from the one call to the
// other: letting go of the last AllRunsStopped waits for none to be left.
void groupEnding() noexcept;
void groupEndingSeen() noexcept;

} // namespace llm
