// What a run's start costs with and without its enclosure: an agent's run of `true`, from the
// gateway's start of the run to its end, first kept by the starter alone and then enclosed in its
// namespaces with its proxy. The difference is what the enclosure adds to each question an agent
// answers.

#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

const std::string work = (std::filesystem::temp_directory_path() / "mv-run-start-bench").string();

void runTrue(benchmark::State &state, const std::shared_ptr<llm::RunEncloser> &enclosure) {
  const llm::Invocation invocation{"true", {}, "", work};
  for (auto _ : state) {
    const auto ran = llm::runRequested(30, invocation, llm::agentRun({}, enclosure));
    if (!ran || ran->outExit != 0) {
      state.SkipWithError("the run failed");
      return;
    }
  }
}

void Unenclosed(benchmark::State &state) { runTrue(state, nullptr); }

void Enclosed(benchmark::State &state) {
  const auto enclosure = std::make_shared<llm::RunEncloser>(llm::runPersonTool);
  if (const auto answer = enclosure->start({});
      answer.phase != llm::EnclosureState::Phase::Enclosed) {
    state.SkipWithError(answer.line.c_str());
    return;
  }
  runTrue(state, enclosure);
}

BENCHMARK(Unenclosed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Enclosed)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
