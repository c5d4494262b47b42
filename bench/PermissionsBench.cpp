// The permissions route builds its view from a state and the whole history: one pass that
// counts every site's use and finds the last load, then the sites, waiting requests and
// questions of the state.

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Decider.hpp"
#include "Gateway/Permissions.hpp"
#include "SampleHistory.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace gateway;

using gateway::bench::history;
using gateway::bench::site;

const UtcTime now = utcTime(2026, 1, 4, 0, 0, 0);

void setRate(benchmark::State &state, std::size_t events) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * events),
                                                  benchmark::Counter::kIsRate);
}

// The whole view from the events, its usage included.
void buildPermissionsOverAMillionEvents(benchmark::State &state) {
  const std::vector<Event> events = history(1'000'000);
  const State snapshot = stateFromEvents(events);
  for (auto _ : state)
    benchmark::DoNotOptimize(buildPermissions(now, snapshot, events));
  setRate(state, events.size());
}
BENCHMARK(buildPermissionsOverAMillionEvents)->Unit(benchmark::kMillisecond);

// The view from a history already folded: what is left once the route has folded the events
// while reading them.
void buildPermissionsFromAFoldedHistory(benchmark::State &state) {
  const std::vector<Event> events = history(1'000'000);
  const State snapshot = stateFromEvents(events);
  const PermissionsHistory folded = permissionsHistory(events);
  for (auto _ : state)
    benchmark::DoNotOptimize(buildPermissions(now, snapshot, folded));
}
BENCHMARK(buildPermissionsFromAFoldedHistory)->Unit(benchmark::kMicrosecond);

} // namespace
