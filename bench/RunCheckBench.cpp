// What telling whether a connection is a run's costs while runs are live: the look through the
// live runs' processes for the peer socket of a connection that is no run's (the person's, so
// every process is looked at). Each run is a stand-in agent like the real ones: a shell with a
// Node.js process (its threads and descriptors) and a sleep beneath it. The rows are for 1, 4
// and 8 runs live, and for 4 runs with eight connections looked for at once; with none live
// the look is one load.

#include "../carriers/test/Fixtures/Loopback.hpp"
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
#include <vector>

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

} // namespace
