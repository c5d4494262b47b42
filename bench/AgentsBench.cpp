// Reading what the command-line agents print: agy's long event stream, of which only the
// last result line should be decoded, and codex's stream, every line of which is decoded.
// Finding the earlier session of a long conversation, which a page sends whole.

#include "Llm/Agy.hpp"
#include "Llm/Codex.hpp"
#include "Llm/Wire.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr std::size_t fiftyMegabytes = 50u << 20;

std::string repeatedUntil(const std::string &line, std::size_t size) {
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size)
    out += line;
  return out;
}

void readAgyResultWithTheResultLast(benchmark::State &state) {
  std::string output = repeatedUntil(
      R"({"event":"message","role":"assistant","text":"still working on the files, one moment"})"
      "\n",
      fiftyMegabytes);
  output += R"({"event":"result","result":{"status":"SUCCESS","structured_output":{"a":1}}})"
            "\n";
  const std::expected<llm::ProgramOutput, llm::LlmError> outcome =
      llm::ProgramOutput{0, std::move(output), ""};
  for (auto _ : state)
    benchmark::DoNotOptimize(llm::readAgyResult(outcome));
}
BENCHMARK(readAgyResultWithTheResultLast)->Unit(benchmark::kMillisecond);

void codexEventsOfALongStream(benchmark::State &state) {
  const std::string output =
      R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})"
      "\n" +
      repeatedUntil(
          R"({"type":"item.completed","item":{"id":"item_7","type":"command_execution","command":"ls -la","aggregated_output":"total 8\ndrwxr-xr-x 2 u u 4096 .\n","exit_code":0,"status":"completed"}})"
          "\n"
          R"({"type":"item.completed","item":{"id":"item_8","type":"reasoning","text":"Looking at the files next."}})"
          "\n",
          fiftyMegabytes) +
      R"({"type":"item.completed","item":{"id":"item_9","type":"agent_message","text":"{\"a\":1}"}})"
      "\n";
  for (auto _ : state)
    benchmark::DoNotOptimize(llm::codexEvents(output));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output.size()));
}
BENCHMARK(codexEventsOfALongStream)->Unit(benchmark::kMillisecond);

// A question of many empty user turns (120,000 are 3.5 MB of JSON), with no session at all
// (arg 1 = 0) or with one named by the first answer (arg 1 = 1).
void earlierSessionOfALongConversation(benchmark::State &state) {
  std::vector<llm::Message> conversation;
  if (state.range(1) != 0) {
    conversation.emplace_back(llm::User{"start"});
    conversation.emplace_back(llm::Assistant{"ok", llm::sessionReplay("session-1")});
  }
  for (std::int64_t i = 0; i < state.range(0); ++i)
    conversation.emplace_back(llm::User{""});
  for (auto _ : state)
    benchmark::DoNotOptimize(llm::earlierSession(conversation));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(earlierSessionOfALongConversation)
    ->ArgsProduct({{10'000, 40'000, 120'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace
