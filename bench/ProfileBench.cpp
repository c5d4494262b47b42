// Whether granted powers allow wanted ones, with many places on both sides: a page's request
// judged against powers a person accepted from an earlier request of a page. Every wanted
// place lies in a granted place, so each one is looked up; the time grows with the number of
// places times its logarithm, not with the product of the two lists.

#include "Llm/Profile.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using llm::CliTool;
using llm::Path;
using llm::Power;
using llm::Root;
using llm::Within;

// `n` read powers, each within one place of its own below the home folder.
std::vector<Power> readPowers(int n, bool deeper) {
  std::vector<Power> powers;
  powers.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'p');
    Path place{Root::FromHome, {"projects", std::move(name)}};
    if (deeper)
      place.pathSegments.push_back("notes");
    powers.push_back(Power{CliTool::ReadFiles, Within{{place}}});
  }
  return powers;
}

void ManyPlacesBothSides(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const auto granted = readPowers(n, false);
  const auto wanted = readPowers(n, true);
  for (auto _ : state) {
    const bool allowed = llm::narrowPowers(granted, wanted);
    if (!allowed)
      state.SkipWithError("the wanted places lie in the granted ones");
    benchmark::DoNotOptimize(allowed);
  }
  state.SetComplexityN(n);
}

BENCHMARK(ManyPlacesBothSides)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();

} // namespace
