// A server's error body is passed on whole, and the key is hidden from it on every failed
// request with a key: hiding must stay linear in the body, also when the body is full of
// starts of the key.

#include "Llm/Carriers.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string key = "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUV";

void hideKeyInAPlainBody(benchmark::State &state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 's');
  for (auto _ : state)
    benchmark::DoNotOptimize(llm::hideKey(body, key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(hideKeyInAPlainBody)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);

void hideKeyInABodyOfNearKeys(benchmark::State &state) {
  std::string body;
  while (body.size() < static_cast<std::size_t>(state.range(0)))
    body += key.substr(0, key.size() - 1) + "X ";
  for (auto _ : state)
    benchmark::DoNotOptimize(llm::hideKey(body, key));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(hideKeyInABodyOfNearKeys)->RangeMultiplier(16)->Range(1 << 10, 1 << 20);

} // namespace
