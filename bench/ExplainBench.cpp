// The explain route explains a ref near the end of the history: find its judged event, look
// for its answer and replay everything before it to read the policy of that time.

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Decider.hpp"
#include "Gateway/Explain.hpp"
#include "SampleHistory.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace gateway;

using gateway::bench::history;
using gateway::bench::site;

// The ref of the last judged event.
Ref lastJudgedRef(const std::vector<Event> &events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const auto *judged = std::get_if<RequestJudged>(&*it))
      return judged->screening.screeningRef;
  return Ref{};
}

void explainARefNearTheEnd(benchmark::State &state) {
  const std::vector<Event> events = history(1'000'000);
  const Ref ref = lastJudgedRef(events);
  for (auto _ : state)
    benchmark::DoNotOptimize(explainRequest(events, ref));
}
BENCHMARK(explainARefNearTheEnd)->Unit(benchmark::kMillisecond);

// The screen test's half: finding the judged event, no replay.
void findARefNearTheEnd(benchmark::State &state) {
  const std::vector<Event> events = history(1'000'000);
  const Ref ref = lastJudgedRef(events);
  for (auto _ : state)
    benchmark::DoNotOptimize(findJudged(events, ref));
}
BENCHMARK(findARefNearTheEnd)->Unit(benchmark::kMillisecond);

} // namespace
