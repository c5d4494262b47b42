// The registry of the runs under way and of the stops that reach them.

#include "Program/RunStops.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include <sys/eventfd.h>
#include <unistd.h>

namespace llm {

void RunSignal::raise() noexcept {
  if (stopped.exchange(true) || wake < 0)
    return;
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

namespace {

// What every run of the process shares: the runs under way, whether all of them are to stop,
// and how many ended process groups are not yet seen gone.
struct RunStops {
  std::mutex mutex;
  std::condition_variable settled;
  std::set<RunSignal *> running;
  int holds = 0;
  int ending = 0;

  static RunStops &get() {
    // Never destroyed: a background waiter may still report to it while the program ends.
    static RunStops *const stops = new RunStops;
    return *stops;
  }
};

} // namespace

RunStopped::RunStopped() : std::runtime_error("the run was stopped") {}

AllRunsStopped::AllRunsStopped() {
  auto &stops = RunStops::get();
  const std::lock_guard hold(stops.mutex);
  ++stops.holds;
  for (RunSignal *run : stops.running)
    run->raise();
}

AllRunsStopped::~AllRunsStopped() {
  auto &stops = RunStops::get();
  std::unique_lock hold(stops.mutex);
  --stops.holds;
  stops.settled.wait_for(hold, std::chrono::seconds(2), [&] { return stops.ending == 0; });
}

StopWatch::StopWatch() {
  wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  signal_.wake = wake_.get();
  auto &stops = RunStops::get();
  {
    const std::lock_guard hold(stops.mutex);
    stops.running.insert(&signal_);
    if (stops.holds > 0)
      signal_.raise();
  }
  StopOnThisThread::forEach([this](const std::stop_token &stop) {
    if (stop.stop_possible())
      callbacks_.emplace_back(stop, Raise{&signal_});
  });
}

StopWatch::~StopWatch() {
  callbacks_.clear();
  auto &stops = RunStops::get();
  const std::lock_guard hold(stops.mutex);
  stops.running.erase(&signal_);
}

void groupEnding() noexcept {
  auto &stops = RunStops::get();
  const std::lock_guard hold(stops.mutex);
  ++stops.ending;
}

void groupEndingSeen() noexcept {
  auto &stops = RunStops::get();
  {
    const std::lock_guard hold(stops.mutex);
    --stops.ending;
  }
  stops.settled.notify_all();
}

} // namespace llm
