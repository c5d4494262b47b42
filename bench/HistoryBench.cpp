// The history's speed: encoding 1,000,000 typical events as lines; reading about 100 MB of
// lines back (beside the JSON layer's own parse of the same lines, the bound to compare
// with); opening the history file under its lock; and compacting what was read.

#include "Gateway/Compaction.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/Log.hpp"
#include "Json.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace gateway;

// A floor, not an exact size: history() appends whole samples until it is reached, so its bytes
// run past it by less than one sample.
constexpr std::size_t targetBytes = 100 * 1024 * 1024;

// The accented letters, quotes and line break are here so that encoding and parsing meet more than
// plain ASCII. The line break must come out escaped, since history() splits its bytes at each
// '\n'.
const char *const words[] = {"please", "summarise", "the",  "page",   "about",   "gardens",
                             "and",    "what",      "does", "it",     "say",     "\u00e9t\u00e9",
                             "of",     "rain",      "in",   "spring", "\"q\"\n", "tomatoes"};

// Draws from the caller's generator, so each call moves the sequence on and gives other words.
// Zero words give an empty string.
std::string text(std::mt19937_64 &rng, std::size_t words_) {
  std::string s;
  for (std::size_t i = 0; i < words_; ++i) {
    if (i)
      s += ' ';
    s += words[rng() % std::size(words)];
  }
  return s;
}

// A mix as a busy gateway records it: each request admitted, screened and finished, with
// some refusals, turned-away attempts and grants among them.
std::vector<Event> typicalEvents(std::size_t count) {
  // The fixed seed gives the same events on every call and run, which keeps timings comparable.
  // Adding, removing or reordering a draw changes all the events after it.
  std::mt19937_64 rng(7);
  // The results are dereferenced unchecked, so each literal must parse as an origin.
  const Origin sites[] = {*parseOrigin("http://localhost:3000"),
                          *parseOrigin("https://notes.example.org"),
                          *parseOrigin("https://app.example.com:8443")};
  const llm::ProfileRef runs{
      "claude-restricted", 2, {llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}};
  Findings findings;
  findings.foundScores.emplace(ScoreKey{"words", Category{"insult"}}, Score{0.05});
  std::vector<Event> events;
  events.reserve(count);
  UtcTime at = utcTime(2026, 1, 1, 0, 0, 0);
  for (std::size_t i = 0; i < count; ++i) {
    at.picoseconds += 1'234'567'000'000; // 1.234567 s apart
    // One subtraction is enough, as a step is far shorter than a day. A million events span
    // 1,234,567 s, about 14.3 days, so the carry happens 14 times.
    if (at.picoseconds >= picosecondsPerDay) {
      at.picoseconds -= picosecondsPerDay;
      ++at.day;
    }
    const Origin &site = sites[rng() % std::size(sites)];
    // Each eight events hold one admission, two judgements, two finishes, one refusal, one refused
    // attempt and one grant. The site is drawn anew for each event, so neighbouring events need
    // not belong to one request.
    switch (i % 8) {
    case 0:
      events.push_back(
          RequestAdmitted{at, site, BackendLabel{"claude"}, ScopeName{"strict"}, runs});
      break;
    case 1:
    case 2:
      // The ref comes from the index, so it is unique within one call; history() repeats its
      // sample, and there the same refs recur. Braces evaluate left to right, which fixes the
      // order of the two text draws.
      events.push_back(RequestJudged{at, site, BackendLabel{"claude"}, Ruling::Allowed,
                                     Screening{Ref{"r-" + std::to_string(i)},
                                               ScopeName{"strict"},
                                               std::nullopt,
                                               {Turn{Speaker::SystemSpeaker, text(rng, 6)},
                                                Turn{Speaker::UserSpeaker, text(rng, 30)}},
                                               findings}});
      break;
    case 3:
    case 4:
      events.push_back(RequestFinished{
          at, site, BackendLabel{"claude"}, Answered{}, static_cast<std::int64_t>(rng() % 4000),
          static_cast<std::int64_t>(rng() % 9000), static_cast<std::int64_t>(rng() % 60000)});
      break;
    case 5:
      events.push_back(RequestRefused{at, site, BackendLabel{"codex"}, Refusal::NotGranted});
      break;
    case 6:
      events.push_back(AttemptRefused{at, FromOrigin{site}});
      break;
    default:
      events.push_back(AccessGranted{
          at, site, Grant{BackendLabel{"claude"}, ScopeName{"strict"}, runs, std::nullopt},
          Lasting::ThisRun});
      break;
    }
  }
  return events;
}

// The lines are views into bytes, so they hold only while that buffer is neither changed nor
// freed. Copying a History would leave the copy's views pointing into the original.
struct History {
  std::string bytes;
  std::vector<std::string_view> lines;
  std::size_t events = 0;
};

const History &history() {
  // Built on the first call and shared by the benchmarks after that. They call history() before
  // their timed loops, so building it is not measured.
  static const History h = [] {
    History out;
    const auto sample = typicalEvents(20000);
    while (out.bytes.size() < targetBytes)
      for (const Event &e : sample) {
        appendEncodedEvent(out.bytes, e);
        out.bytes += '\n';
        ++out.events;
      }
    // Splitting waits until bytes has stopped growing, since an append could move the buffer and
    // leave earlier views dangling.
    std::size_t start = 0;
    while (start < out.bytes.size()) {
      // Every line was given its '\n', so the search always finds one. For "a\nbc\n" the views are
      // "a" and "bc", and start then reaches 5, the size, which ends the loop.
      const auto end = out.bytes.find('\n', start);
      out.lines.push_back(std::string_view(out.bytes).substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return h;
}

void BM_EncodeEvents(benchmark::State &state) {
  const auto events = typicalEvents(1'000'000);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so it ends as the size of one pass, which is multiplied by the
    // iterations below.
    bytes = 0;
    for (const Event &e : events) {
      // Clearing keeps the string's capacity, so later events mostly reuse its memory and the time
      // goes to encoding.
      out.clear();
      appendEncodedEvent(out, e);
      // The extra byte stands for the line break, which is not written here.
      bytes += out.size() + 1;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(events.size()) *
                                                     static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

// The JSON layer alone on the same lines: what reading the history is measured against.
void BM_ParseLinesRaw(benchmark::State &state) {
  const History &h = history();
  for (auto _ : state)
    for (std::string_view line : h.lines)
      benchmark::DoNotOptimize(llm::parseJson(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(h.bytes.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(h.events));
}
BENCHMARK(BM_ParseLinesRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLog(benchmark::State &state) {
  const History &h = history();
  for (auto _ : state) {
    // The result lives inside the loop, so freeing the events is timed along with reading them.
    auto events = readLog("events.jsonl", h.bytes);
    if (!events || events->size() != h.events)
      state.SkipWithError("the history did not read back");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(h.bytes.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(h.events));
}
BENCHMARK(BM_ReadLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLog(benchmark::State &state) {
  const History &h = history();
  // mkdtemp replaces the X's in place, so the string must be writable; each run gets a folder of
  // its own.
  std::string folder = (std::filesystem::temp_directory_path() / "history-benchXXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = folder + "/events.jsonl";
  // The temporary stream closes at the end of this statement, so the bytes have left its buffer
  // before the first open.
  std::ofstream(path, std::ios::binary) << h.bytes;
  for (auto _ : state) {
    // Each pass opens the same path, so the log is closed again before the next one.
    auto opened = openLog(path);
    if (!opened || opened->events.size() != h.events) {
      state.SkipWithError("the history did not open");
      // Leaves the loop rather than the function, so that the folder is still removed.
      break;
    }
    (void)closeLog(opened->log);
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(h.bytes.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(h.events));
}
BENCHMARK(BM_OpenLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Compact(benchmark::State &state) {
  const History &h = history();
  // Read once, outside the timing, and const, so every pass compacts the same input.
  const auto events = readLog("events.jsonl", h.bytes).value();
  Retention rules;
  rules.retentionRules[EventClass::Conversations] = After{30, Coarsening::StripText};
  rules.retentionRules[EventClass::Usage] = After{90, Coarsening::Summarize};
  rules.retentionRules[EventClass::Refusals] = After{30, Coarsening::Drop};
  rules.retentionRules[EventClass::Attempts] = After{7, Coarsening::Summarize};
  // Late enough for every rule to be due for part of the history.
  const UtcTime now = utcTime(2026, 3, 15, 0, 0, 0);
  // Carries the last pass's count out of the loop for the "kept" counter.
  std::size_t after = 0;
  for (auto _ : state) {
    auto out = compact(now, rules, events);
    after = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes of the encoded input, although compact() works on decoded events, so that its
  // rate can be set beside those of reading and opening.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(h.bytes.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.counters["kept"] = static_cast<double>(after);
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
