// The runner's appends under many submitters: each iteration is one command applied through
// the runner and recorded in the history file (a turned-away page's attempt, one line), so
// items per second is appends per second as the public API meets them.

#include "Gateway/Machine.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

namespace {

using namespace gateway;

std::unique_ptr<Machine> machine;
std::string folder;

void startOnce() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    std::abort();
  folder = pattern;
  auto started = startMachine(folder + "/events.jsonl", folder + "/config.json");
  if (!started)
    std::abort();
  machine = std::move(*started);
  (void)loadConfigFile(*machine, folder + "/config.json");
}

void stopOnce() {
  stopMachine(*machine);
  machine.reset();
  std::filesystem::remove_all(folder);
}

void appendsFromManySubmitters(benchmark::State &state) {
  if (state.thread_index() == 0)
    startOnce();
  const Origin site = *parseOrigin("https://app.example.com");
  const UtcTime at = utcFromClock(std::chrono::system_clock::now());
  for (auto _ : state)
    benchmark::DoNotOptimize(runOnMachine(*machine, cmd::Refuse{at, FromOrigin{site}}));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    stopOnce();
}
BENCHMARK(appendsFromManySubmitters)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime()
    ->MinTime(2);

} // namespace
