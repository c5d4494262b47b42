// The limits in force are formed on every request, and a duration literal in a configuration
// can be as long as its author likes: both must stay cheap.

#include "Gateway/Config/Limits.hpp"

#include <benchmark/benchmark.h>

namespace {

void effectiveLimitsOfConfiguredValues(benchmark::State &state) {
  gateway::PartialLimits configured{.setAsk = gateway::Duration::fromSeconds(7200),
                                    .setWaiting = 0,
                                    .setScreenSeconds = gateway::Duration::fromSeconds(20)};
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::effectiveLimits(gateway::defaultLimits, configured));
}
BENCHMARK(effectiveLimitsOfConfiguredValues);

void microsecondsOfALimit(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::microsecondsOf(gateway::maximumLimits.pendingTtl));
}
BENCHMARK(microsecondsOfALimit);

// Reading, checking and writing back a limits object whose duration has this many digits.
void longDurationLiteral(benchmark::State &state) {
  std::string text = "{\"askSeconds\":1" + std::string(state.range(0), '7') + ".5}";
  auto json = llm::parseJson(text);
  for (auto _ : state) {
    auto limits = gateway::parsePartialLimits(llm::JsonCursor(*json));
    benchmark::DoNotOptimize(gateway::checkLimits(*limits));
    benchmark::DoNotOptimize(llm::writeJson(gateway::partialLimitsToJson(*limits)));
  }
}
BENCHMARK(longDurationLiteral)->RangeMultiplier(10)->Range(10, 100'000);

} // namespace
