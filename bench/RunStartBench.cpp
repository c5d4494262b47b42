// What a run's start costs with and without its enclosure: an agent's run of `true`, from the
// gateway's start of the run to its end, first kept by the starter alone and then enclosed in its
// namespaces with its proxy. The difference is what the enclosure adds to each question an agent
// answers.

#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

namespace {

const std::string work = (std::filesystem::temp_directory_path() / "mv-run-start-bench").string();

void runTrue(benchmark::State &state) {
  const llm::Invocation invocation{"true", {}, "", work};
  for (auto _ : state) {
    const auto ran = llm::runAgentInvocation(30, invocation);
    if (!ran || ran->outExit != 0) {
      state.SkipWithError("the run failed");
      return;
    }
  }
}

void Unenclosed(benchmark::State &state) { runTrue(state); }

void Enclosed(benchmark::State &state) {
  if (const auto missing = llm::startRunEnclosure({})) {
    state.SkipWithError(missing->c_str());
    return;
  }
  runTrue(state);
}

BENCHMARK(Unenclosed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Enclosed)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
