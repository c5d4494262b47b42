// What telling whether a connection is a run's costs while runs are live: the look through the
// live runs' processes for the peer socket of a connection that is no run's (the person's, so
// every process is looked at). Each run is a stand-in agent like the real ones: a shell with a
// Node.js process (its threads and descriptors) and a sleep beneath it. The rows are for 1, 4
// and 8 runs live, and for 4 runs with eight connections looked for at once; with none live
// the look is one load.

#include "../carriers/test/Fixtures/Loopback.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Posix/SocketOwner.hpp"
#include "Program/Process.hpp"
#include "Program/Runs.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A loopback connection of this process's own, and the inode of its client's socket.
struct Connection {
  llm::test::LoopbackListener listening;
  int client = listening.connectToIt();
  int served = listening.accept();
  std::uint64_t inode = 0;
  Connection() {
    if (const auto peer = llm::peerSocket(served))
      inode = peer->inode;
  }
  ~Connection() {
    ::close(served);
    ::close(client);
  }
};

struct LiveRuns {
  std::string go;
  std::vector<std::future<void>> runs;
  explicit LiveRuns(int count) {
    go = std::filesystem::temp_directory_path() / ("mv-runcheck-" + std::to_string(::getpid()));
    std::filesystem::remove(go);
    const std::string script =
        "node -e 'setInterval(() => {}, 1000)' & n=$!; sleep 600 & s=$!; while [ ! -e " + go +
        " ]; do sleep 0.05; done; kill $n $s";
    for (int i = 0; i < count; ++i)
      runs.push_back(std::async(std::launch::async, [script] {
        (void)llm::runInvocation(
            600, llm::Invocation{"/bin/sh", llm::textArguments({"-c", script}), "", "/tmp"});
      }));
    // Node.js is up, its threads and all, in a moment.
    std::this_thread::sleep_for(1500ms);
  }
  ~LiveRuns() {
    std::ofstream{go};
    for (auto &run : runs)
      run.get();
    std::filesystem::remove(go);
  }
};

// The runs of a row, started once for it: Google Benchmark calls a row's function more than once,
// and on each of its threads.
void runsLive(int count) {
  static std::mutex turn;
  static std::unique_ptr<LiveRuns> live;
  static int liveCount = -1;
  const std::lock_guard hold(turn);
  if (liveCount != count) {
    live.reset();
    live = std::make_unique<LiveRuns>(count);
    liveCount = count;
  }
}

void lookForAConnectionOfNoRun(benchmark::State &state) {
  const Connection mine;
  runsLive(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(llm::runHoldsSocket(mine.inode));
  state.counters["runs"] = static_cast<double>(state.range(0));
}
BENCHMARK(lookForAConnectionOfNoRun)->Arg(0)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
// Connections that come together, as many as the gateway's loops take at once: the time is
// per look and thread, so a look that answers several connections shows as less.
BENCHMARK(lookForAConnectionOfNoRun)
    ->Arg(4)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Runs crowded with processes that hold many descriptors: each run starts `processes` processes
// of `descriptors` open files each. The walk through the runs reads every one of them for a
// connection of no run's; the gateway's look passes the runs' processes over and asks only after
// the holder of the peer's socket.
struct CrowdedRuns {
  std::string go;
  std::vector<std::future<void>> runs;
  CrowdedRuns(int count, int processes, int descriptors) {
    go = std::filesystem::temp_directory_path() / ("mv-crowd-" + std::to_string(::getpid()));
    std::filesystem::remove(go);
    // Their outputs go elsewhere, so that the run ends once they are killed.
    const std::string script = "for i in $(seq " + std::to_string(processes) +
                               "); do perl -e 'my @f; open($f[$_], \"<\", \"/dev/null\") for 1.." +
                               std::to_string(descriptors) +
                               "; sleep 600' </dev/null >/dev/null 2>&1 & p=\"$p $!\"; " +
                               "done; while [ ! -e " + go + " ]; do sleep 0.05; done; kill $p";
    for (int i = 0; i < count; ++i)
      runs.push_back(std::async(std::launch::async, [script] {
        (void)llm::runInvocation(
            600, llm::Invocation{"/bin/sh", llm::textArguments({"-c", script}), "", "/tmp"});
      }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + processes * count * 4));
  }
  ~CrowdedRuns() {
    std::ofstream{go};
    for (auto &run : runs)
      run.get();
    std::filesystem::remove(go);
  }
};

void crowdedRuns(int count, int processes, int descriptors) {
  static std::mutex turn;
  static std::unique_ptr<CrowdedRuns> live;
  static std::tuple<int, int, int> shape{-1, -1, -1};
  const std::lock_guard hold(turn);
  if (shape != std::tuple{count, processes, descriptors}) {
    live.reset();
    live = std::make_unique<CrowdedRuns>(count, processes, descriptors);
    shape = {count, processes, descriptors};
  }
}

// Arguments: runs, processes in each, descriptors in each; 0 for the walk, 1 for the look.
// The client's socket is held by a process started after the runs, as a person's new client
// is: the look meets every run's process before it.
void tellTheHolderOfAConnectionOfNoRun(benchmark::State &state) {
  crowdedRuns(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2)));
  Connection mine;
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::pause();
    ::_exit(0);
  }
  ::close(mine.client);
  mine.client = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool look = state.range(3) == 1;
  for (auto _ : state)
    if (look)
      benchmark::DoNotOptimize(gateway::peerStanding(mine.served, gateway::runsOwnLook().get()));
    else
      benchmark::DoNotOptimize(llm::runHoldsSocket(mine.inode));
  state.SetLabel(look ? "look" : "walk");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}
BENCHMARK(tellTheHolderOfAConnectionOfNoRun)
    ->Args({16, 4, 50, 0})
    ->Args({16, 4, 50, 1})
    ->Args({4, 200, 20, 0})
    ->Args({4, 200, 20, 1})
    ->Args({1, 400, 1000, 0})
    ->Args({1, 400, 1000, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
