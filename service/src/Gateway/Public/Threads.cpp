#include "Gateway/Public/Threads.hpp"

#include "Posix/ThreadStack.hpp"

#include <algorithm>
#include <exception>
#include <latch>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>

namespace gateway::pub {

namespace {

// The CPUs that this process may run on (a CPU set narrower than the machine counts as given).
std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The threads that compute for a question (its patterns screeners), sized from the machine and
// shared by every server of the process, fairly between sites: half the cores, since every
// hand-over to a sleeping thread is a wake-up that costs more than a short piece of work. Nothing
// that waits for a backend, a program or a command runs on them.
std::size_t questionWorkerCount() { return std::clamp<std::size_t>(usableCpus() / 2, 4, 32); }

// A worker computes (a patterns screener over a long conversation, a few KiB); a run thread
// waits for its program, then reads its output (an agent's answer at the JSON nesting limit
// checked against a schema as deep, under 50 KiB). The system's default, times the many run
// threads that sites may hold at once, would fill the address space in their place.
constexpr std::size_t workerStack = llm::threadStack;
constexpr std::size_t runStack = llm::waitingThreadStack;

WorkerThreads withStack(std::size_t stack) {
  WorkerThreads how;
  how.stack = stack;
  return how;
}

// The agent runs (a question's, a listing's, a screener's) and credential commands that may wait
// for their programs at once: as many as the CPUs this process may run on, at least 4. Each such
// program may compute as hard as a CPU, and more would only crowd the machine; the rest wait
// their turn, fairly between sites.
std::size_t runThreadCount(std::size_t asked) {
  return asked > 0 ? asked : std::max<std::size_t>(usableCpus(), 4);
}

// A run may last minutes, so no thread frees for long once one site's runs hold them all: a site
// with no run under way then starts its first at once beyond the bound, up to this many runs in
// all. A site's further runs wait their turn under the bound.
std::size_t runRoom(std::size_t bound) { return 4 * bound; }

// The runs whose threads' room is taken before serving starts: as many as the fewest run threads
// a gateway has. Runs beyond them take theirs as they start, as far as memory allows.
constexpr std::size_t runsWithRoomKept = 4;
// A run holds up to three threads that allocate: the one that waits on it, its proxy's, and the
// one that ends its group.
constexpr std::size_t threadsPerRun = 3;

// The stacks of `count` threads, mapped now and kept: the C library keeps the stack of a thread
// that has been joined for the next thread that starts, so as many threads started at once and
// joined leave that many stacks for those that start later, however tight the address space is
// by then. Throws what the start of one that could not be started threw (std::bad_alloc, or
// std::system_error when the system starts no more threads).
void keepStacks(std::size_t count) {
  std::vector<std::thread> started;
  std::latch go(1);
  std::exception_ptr failed;
  try {
    started.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      started.emplace_back([&go] { go.wait(); });
  } catch (...) {
    // A thread's own state may find no memory as well as its stack: the threads started
    // are let go and joined all the same.
    failed = std::current_exception();
  }
  go.count_down();
  for (std::thread &thread : started)
    thread.join();
  if (failed)
    std::rethrow_exception(failed);
}

// What the runs that start at once map for a moment beside the room kept for their threads (the
// spawn's stack for its child, a new thread's first allocations), let go once they have started:
// well under 256 KiB a run.
constexpr std::size_t spawnRoom = runsWithRoomKept * (std::size_t{256} << 10);

// Whether that much could be mapped now: a gateway that listens with less left under the limit
// of its address space would start no agent's run. Throws std::bad_alloc when it could not.
void checkSpawnRoom() {
  void *probe =
      ::mmap(nullptr, spawnRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED)
    throw std::bad_alloc();
  ::munmap(probe, spawnRoom);
}

} // namespace

FairWorkers &questionWorkers() {
  static auto *pool = new FairWorkers(questionWorkerCount(), FairWorkers::Start::AtOnce, 0,
                                      withStack(workerStack)); // lives as the process
  return *pool;
}

FairWorkers &letGoWorker() {
  static auto *pool = new FairWorkers(1, FairWorkers::Start::AtOnce, 0,
                                      withStack(workerStack)); // lives as the process
  return *pool;
}

void letGoOnWorker(std::shared_ptr<void> held) {
  try {
    letGoWorker().post("", [held = std::move(held)]() mutable {
      held.reset();
      llm::giveBackMemory();
      llm::noteMuchLetGo(); // its blocks may be another thread's
    });
  } catch (...) { // no room to queue it: let go here
  }
}

std::unique_ptr<FairWorkers> runPool(std::size_t asked) {
  const std::size_t bound = runThreadCount(asked);
  return std::make_unique<FairWorkers>(bound, FairWorkers::Start::WhenNeeded, runRoom(bound),
                                       withStack(runStack));
}

void keepRoomForRuns() {
  // The server's loops, started next, take theirs from the same room first: they count too.
  const auto loops = static_cast<std::size_t>(publicLoopCount());
  const std::size_t threads = loops + runsWithRoomKept * threadsPerRun;
  if (!llm::keepRoomForThreads(threads))
    throw std::bad_alloc();
  // And the stacks of those threads: a run's threads find theirs even where the address space
  // left after serving starts would not map one.
  keepStacks(threads);
  checkSpawnRoom();
}

int publicLoopCount() { return static_cast<int>(std::clamp<std::size_t>(usableCpus(), 2, 16)); }

void onRunThread(Core &core, const Origin &site, std::stop_token stop, std::function<void()> task,
                 std::function<void()> left) {
  core.runs->post(site.text(), std::move(task), std::move(stop), std::move(left));
}

void onCommandThread(Core &core, const Origin &site, std::stop_token stop,
                     std::function<void()> task, std::function<void()> left) {
  core.commands->post(site.text(), std::move(task), std::move(stop), std::move(left));
}

OffLoop onWorkers(const Origin &site) {
  return [key = site.text()](std::function<void()> task, std::function<void()>) {
    questionWorkers().post(key, std::move(task));
  };
}

OffLoop onRuns(Core &core, const Origin &site, std::stop_token stop) {
  return [&core, site, stop = std::move(stop)](std::function<void()> task,
                                               std::function<void()> left) {
    onRunThread(core, site, stop, std::move(task), std::move(left));
  };
}

void onWorkersCounted(Core &core, std::string site, std::function<void()> task) {
  core.leave();
  try {
    questionWorkers().post(std::move(site), [&core, task = std::move(task)] {
      struct Back {
        Core &core;
        ~Back() {
          llm::giveBackMemory();
          core.back();
        }
      } back{core};
      task();
    });
  } catch (...) {
    core.back();
    throw;
  }
}

} // namespace gateway::pub
