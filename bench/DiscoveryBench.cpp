// Laying a discovery section over the built-in catalogue when its named checks fan out: each
// check is all of two uses of the next, so judging the first would expand 2^depth nodes. The
// step count of each name is worked out once and stops above the bound, so the time grows
// with the number of checks and probes, not with their expansion.

#include "Llm/Discover/Catalogue.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace llm;

// The prefix and the number, built so as to keep the optimiser's false overlap warning away.
std::string name(char prefix, int i) {
  std::string out = std::to_string(i);
  out.insert(out.begin(), prefix);
  return out;
}

// "c<i>" is all of two uses of "c<i+1>"; the last is a leaf. Probe "p<i>" uses "c<i>". The
// first checks are too large, so the checks are counted in full before the first is refused.
DiscoveryConfig fanOut(int depth) {
  DiscoveryConfig section;
  for (int i = 0; i < depth; ++i) {
    const std::string next = name('c', i + 1);
    section.configChecks.emplace(name('c', i),
                                 Check{AllOf{{Check{Named{next}}, Check{Named{next}}}}});
    section.configProbes.emplace(
        name('p', i),
        ProbeProgram{ProgramProbe{
            "p", {}, LlmCli::CodexCli, Check{Named{name('c', i)}}, Offer{name('p', i), {}}}});
  }
  section.configChecks.emplace(name('c', depth), Check{ExitIs{0}});
  return section;
}

void BM_EffectiveDiscoveryFanOut(benchmark::State &state) {
  const DiscoveryConfig section = fanOut(static_cast<int>(state.range(0)));
  const Discovery &base = catalogue();
  for (auto _ : state)
    benchmark::DoNotOptimize(effectiveDiscovery(base, section));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EffectiveDiscoveryFanOut)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

// A long chain of names: each check uses the next one once.
void BM_ValidateChecksChain(benchmark::State &state) {
  Checks checks;
  const int length = static_cast<int>(state.range(0));
  for (int i = 0; i < length; ++i)
    checks.byName.emplace(name('n', i), Check{Named{name('n', i + 1)}});
  checks.byName.emplace(name('n', length), Check{ExitIs{0}});
  for (auto _ : state)
    benchmark::DoNotOptimize(validateChecks(checks));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ValidateChecksChain)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

} // namespace
