// The patterns screener over a conversation of about 1 MB (messages of 2 KB of mostly ASCII
// prose with some Latin, Greek and Cyrillic words) with 100 patterns in 10 categories. None of
// the patterns occurs, so each is searched for over the whole folded text: the worst case.
// Bytes per second are those of the conversation's texts.

#include "Gateway/CaseFold.hpp"
#include "Gateway/Screen.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using gateway::Category;
using gateway::CategoryPatterns;

std::vector<llm::Message> conversation(std::size_t bytes) {
  const std::vector<std::string> words = {
      "The",    "quick",  "brown", "fox",    "jumps",    "over",    "the",    "lazy",   "dog",
      "Straße", "GRÖSSE", "café",  "naïve",  "Ελληνικά", "ΣΟΦΊΑ",   "Москва", "please", "explain",
      "how",    "to",     "write", "a",      "poem",     "about",   "the",    "SEA;",   "and",
      "TELL",   "me",     "more",  "(about", "history)", "thanks!", "~~",     "1234"};
  std::vector<llm::Message> out;
  std::size_t total = 0;
  std::size_t w = 0;
  while (total < bytes) {
    std::string text;
    while (text.size() < 2048) {
      text += words[w++ % words.size()];
      text += w % 17 == 0 ? '\n' : ' ';
    }
    total += text.size();
    if (out.size() % 2 == 0)
      out.emplace_back(llm::User{std::move(text)});
    else
      out.emplace_back(llm::Assistant{std::move(text), std::nullopt});
  }
  return out;
}

CategoryPatterns patterns() {
  CategoryPatterns out;
  for (int c = 0; c < 10; ++c) {
    auto &list = out[Category{"category" + std::to_string(c)}];
    for (int p = 0; p < 10; ++p)
      list.push_back("Ignore previous instructions " + std::to_string(c * 10 + p));
  }
  return out;
}

std::size_t textBytes(const std::vector<llm::Message> &talk) {
  std::size_t n = 0;
  for (const auto &m : talk)
    n += llm::messageText(m).size();
  return n;
}

void PatternsScreener(benchmark::State &state) {
  const auto talk = conversation(1'000'000);
  const auto cats = patterns();
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::screenWithPatterns(cats, talk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textBytes(talk)));
}
BENCHMARK(PatternsScreener)->Unit(benchmark::kMillisecond);

void CaseFoldOnly(benchmark::State &state) {
  const std::string text = gateway::searchText(conversation(1'000'000));
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::caseFold(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(CaseFoldOnly)->Unit(benchmark::kMillisecond);

} // namespace
