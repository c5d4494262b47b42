// The runner folds the whole history into the decider's state when it starts and again after
// a compaction: a history of a million events must fold in well under a second.

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Decider.hpp"
#include "SampleHistory.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace gateway;

using gateway::bench::history;
using gateway::bench::site;

void stateFromAMillionEvents(benchmark::State &state) {
  const std::vector<Event> events = history(1'000'000);
  for (auto _ : state)
    benchmark::DoNotOptimize(stateFromEvents(events));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * events.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(stateFromAMillionEvents)->Unit(benchmark::kMillisecond);

} // namespace
