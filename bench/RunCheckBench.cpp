// What telling whether a connection is a run's costs while runs are live and not enclosed: the
// gateway's look for the holder of the peer socket of a connection that is no run's (the
// person's), among runs crowded with processes.

#include "../carriers/test/Fixtures/Loopback.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Posix/SocketOwner.hpp"
#include "Program/Process.hpp"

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

// Runs crowded with processes that hold many descriptors: each run starts `processes` processes
// of `descriptors` open files each. The gateway's look passes the runs' processes over and asks
// only after the holder of the peer's socket.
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

// Arguments: runs, processes in each, descriptors in each.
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
  const gateway::SharedRunLook look = gateway::runsOwnLook();
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::peerStanding(mine.served, look.get()));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}
BENCHMARK(tellTheHolderOfAConnectionOfNoRun)
    ->Args({16, 4, 50})
    ->Args({4, 200, 20})
    ->Args({1, 400, 1000})
    ->Unit(benchmark::kMillisecond);

} // namespace
