// What counting a request body costs the server's loops: a small body held and let go, on one
// loop and on several at once (they share the sums), beside one reading of the memory at hand,
// which a body pays for only once the bodies since the last reading have taken a step of it.

#include "Gateway/HttpServer/BodyRoom.hpp"

#include <benchmark/benchmark.h>

namespace {

void smallBodyHeldAndLetGo(benchmark::State &state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    llm::MemoryLease held(llm::MemoryBudget::process(), gateway::http::bodyCost);
    benchmark::DoNotOptimize(held.reach(bytes, bytes));
  }
}
BENCHMARK(smallBodyHeldAndLetGo)->Arg(200)->Arg(16 * 1024)->Threads(1)->Threads(6);

// A chunked body of 1 MiB in the 64 KiB pieces of the connection's reads.
void chunkedBodyInPieces(benchmark::State &state) {
  for (auto _ : state) {
    llm::MemoryLease held(llm::MemoryBudget::process(), gateway::http::bodyCost);
    for (std::uint64_t piece = 1; piece <= 16; ++piece)
      benchmark::DoNotOptimize(held.reach(piece * 64 * 1024));
  }
}
BENCHMARK(chunkedBodyInPieces)->Threads(1)->Threads(6);

void memoryRoomRead(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(llm::memoryRoomNow());
}
BENCHMARK(memoryRoomRead);

} // namespace
