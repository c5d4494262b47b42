// The views whose answer is small, answered from the tally kept beside the runner and from the
// history's end: the same as a reading of the whole file gives, whatever was done to the file.

#include "Gateway/Event/Line.hpp"
#include "Gateway/Machine.hpp"

#include "MachineFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace gateway {
namespace {

using namespace testing_machine;
namespace fs = std::filesystem;

// Runs two routes to the same answer against each other: the running machine's views, and a fresh
// reading of the history file. Each test starts a machine, records events through jobs, at times
// changes the file behind it, and then expects both routes to agree, a failure's text included.
// Event times are minutes counted from this fixed instant, so they do not hang on the clock.
const UtcTime t0 = utcTime(2026, 3, 1, 9, 0, 0);

// Minutes before t0 are negative. One minute is 60'000'000'000'000 picoseconds, so 64 bits hold
// about 153,722 minutes, some 106 days, either way; the 129,600 of the 90 day old event below
// still fit.
UtcTime at(int minutes) {
  return timeAfter(t0, Duration::fromPicoseconds(std::int64_t{minutes} * 60'000'000'000'000));
}

// Backend and scope are the same throughout, so two of these events differ by site and minute
// alone.
Event admitted(std::string_view site, int minutes) {
  return RequestAdmitted{
      at(minutes), origin(site), BackendLabel{"ollama"}, ScopeName{"strict"}, {}};
}

// A question judged with a conversation whose text names a site, as a page may write it.
Event judged(std::string_view site, int minutes, std::string text) {
  // The ref is made from the minute (8 gives "r-8"), so two judged events of one test need
  // different minutes to have different refs.
  return RequestJudged{at(minutes), origin(site), BackendLabel{"ollama"}, Ruling::Allowed,
                       Screening{Ref{"r-" + std::to_string(minutes)},
                                 ScopeName{"strict"},
                                 std::nullopt,
                                 {Turn{Speaker::UserSpeaker, std::move(text)}},
                                 {}}};
}

Event loaded(std::string_view path, int minutes) {
  return ConfigLoaded{at(minutes), FromFile{std::string(path)}, sampleConfig()};
}

// Records the events as one job, as a command's are.
void record(Machine &machine, std::vector<Event> events) {
  (void)machine.submitJob<int>(
      [events = std::move(events)](const Log &log, const Machine::StatePtr &state) {
        // The job owns its copy of the events, and hands the state back as it got it: only the
        // history changes.
        recordEvents(log, events);
        return Machine::Done<int>{0, state, events};
      },
      Batching::Batched);
}

class HistoryViewsTest : public MachineFolder {
protected:
  // What the views show, or the failure's text.
  std::expected<PermissionsHistory, std::string> permissions() {
    auto seen = permissionsHistoryOnMachine(*machine);
    if (!seen)
      return std::unexpected(seen.error());
    // Only the history is compared, as the reading of the file yields nothing else to set beside
    // it.
    return seen->history;
  }
  std::expected<std::string, std::string> log(std::optional<std::string_view> site,
                                              std::optional<std::int64_t> limit) {
    std::optional<Origin> o;
    if (site)
      o = origin(*site);
    std::string out;
    // Each event is encoded anew here and in logOfFile, so the two compare by what a line means
    // and not by the order of keys it was written with. No limit leaves the number of lines to the
    // machine.
    auto read = renderLogOnMachine(
        *machine, o, limit, [](Event &&event) { return encodeEvent(event); },
        [&](std::string &&line) { out += line + "\n"; });
    if (!read)
      return std::unexpected(read.error());
    return out;
  }

  // The same from a reading of every line of the file as it stands.
  std::expected<PermissionsHistory, std::string> permissionsOfFile() {
    auto events = readLogFile(historyPath);
    if (!events)
      return std::unexpected(events.error().text);
    return permissionsHistory(*events);
  }
  std::expected<std::string, std::string> logOfFile(std::optional<std::string_view> site,
                                                    std::int64_t limit) {
    // Choosing and rendering work on one snapshot, so the lines chosen are the lines shown. The
    // checks are EXPECT because an ASSERT can't stand in a function that returns a value.
    auto snapshot = snapshotLog(historyPath);
    EXPECT_TRUE(snapshot.has_value());
    // Without a site each event passes; with one, the limit counts that site's events only.
    auto chosen = lastMatchingLines(*snapshot, limit, [&](const Event &event) {
      return !site || eventOrigin(event) == origin(*site);
    });
    if (!chosen)
      return std::unexpected(chosen.error().text);
    std::string out;
    auto read = renderLogAt(
        *snapshot, *chosen, [](Event &&event) { return encodeEvent(event); },
        [&](std::string &&line) { out += line + "\n"; });
    EXPECT_TRUE(read.has_value());
    return out;
  }

  // Every view beside the file's reading.
  void expectViewsAsTheFile(const std::string &when) {
    SCOPED_TRACE(when);
    // Both sides are values or error texts, so for a file that can't be read the views must fail
    // with the very words of the reading.
    EXPECT_EQ(permissions(), permissionsOfFile());
    EXPECT_EQ(log("https://a.test", 2), logOfFile("https://a.test", 2));
    // In the small histories here 100 is more than the site has, so this asks for all its lines,
    // where the line above may cut some off.
    EXPECT_EQ(log("https://b.test", 100), logOfFile("https://b.test", 100));
    EXPECT_EQ(log(std::nullopt, 3), logOfFile(std::nullopt, 3));
    // The machine's own default must be the limit its state gives for log lines.
    EXPECT_EQ(log(std::nullopt, std::nullopt),
              logOfFile(std::nullopt, stateLimits(*machine->readState()).logLines));
  }

  void startWithUse() {
    Config config = sampleConfig();
    config.cfgRetention.retentionRules[EventClass::Usage] = After{30, Coarsening::Drop};
    startConfigured(config);
    ASSERT_TRUE(machine);
    // The first event lies 90 days before t0, so that the compaction case has an old usage line to
    // drop under the rule set above.
    record(*machine, {admitted("https://a.test", -90 * 24 * 60), admitted("https://b.test", 1)});
    record(*machine, {admitted("https://a.test", 2)});
  }
};

std::string encodedLines(const std::vector<Event> &events) {
  std::string out;
  for (const Event &e : events)
    out += encodeEvent(e) + "\n";
  return out;
}

// The stream is a temporary, closed at the end of the statement: the bytes are in the file before
// the next step runs.
void appendBytes(const std::string &path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

TEST_F(HistoryViewsTest, TheViewsShowWhatTheFileHoldsWhateverWasDoneToIt) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool readable = true;
  };
  // The table is built before a machine is started. The changes capture `this` and look at
  // `machine` only when they are called, so each acts on its own round's machine.
  const std::vector<Case> cases{
      {"nothing", [] {}},
      {"compacted by the gateway",
       [this] {
         auto counts = compactOnMachine(*machine, at(60));
         ASSERT_TRUE(counts.has_value()) << counts.error();
         // Shows that compaction took lines away; otherwise the case would be the same as
         // "nothing".
         EXPECT_LT(counts->after, counts->before);
       }},
      {"replaced behind the gateway",
       [this] {
         // Written beside and renamed over, so the path leads to a different file at once. It
         // holds no line of a.test, so what was counted for that site must go.
         writeFile(historyPath + ".other",
                   encodedLines({loaded("/other.json", 0), admitted("https://b.test", 5),
                                 admitted("https://c.test", 6), admitted("https://b.test", 7)}));
         fs::rename(historyPath + ".other", historyPath);
       }},
      {"grown behind by a line of another's",
       [this] { appendBytes(historyPath, encodedLines({admitted("https://a.test", 9)})); }},
      {"grown behind by an unfinished line",
       [this] { appendBytes(historyPath, R"({"event":"requ)"); }},
      {"cut behind in the middle of a line",
       [this] {
         const std::string bytes = readFile(historyPath);
         // The cut falls ten bytes before the first line end at or after the middle, so the last
         // line left is a broken one.
         ASSERT_EQ(::truncate(historyPath.c_str(),
                              static_cast<off_t>(bytes.find('\n', bytes.size() / 2) - 10)),
                   0);
       }},
      {"emptied behind", [this] { ASSERT_EQ(::truncate(historyPath.c_str(), 0), 0); }},
      {"an old line's site changed in place behind",
       [this] {
         const auto at = readFile(historyPath).find("https://b.test");
         ASSERT_NE(at, std::string::npos);
         // Past the coarsest stamp of a change a file system gives.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         const int fd = ::open(historyPath.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, "d", 1, static_cast<off_t>(at + 8)), 1);
         ::close(fd);
       }},
      {"a job that wrote its lines and then failed",
       [this] {
         EXPECT_THROW((void)machine->submitJob<int>(
                          [](const Log &log, const Machine::StatePtr &) -> Machine::Done<int> {
                            recordEvents(log, {admitted("https://b.test", 8)});
                            // The lines are written before the throw, but the job hands back no
                            // Done for them. Its exception comes out of submitJob, to the caller.
                            writeRecorded(log);
                            throw std::runtime_error("failed once its lines were written");
                          },
                          Batching::Batched),
                      std::runtime_error);
       }},
      {"grown behind by lines whose keys are in another order",
       [this] {
         // The site before the kind, after a conversation that names the other one, or deeper.
         appendBytes(
             historyPath,
             R"({"v":1,"scope":"strict","ref":"r-8","origin":"https://b.test",)"
             R"("findings":{"failed":[],"scores":[]},"event":"request-screened",)"
             R"("conversation":[{"role":"user","content":"\"origin\":\"https://a.test\""}],)"
             R"("backend":"ollama","at":"2026-03-01T09:08:00Z"})"
             "\n"
             R"({"v":1,"event":"attempt-refused","attempt":{"origin":"https://b.test"},)"
             R"("at":"2026-03-01T09:08:30Z"})"
             "\n"
             R"({"v":1,"origin":"https:\/\/a.test","event":"access-lapsed",)"
             R"("at":"2026-03-01T09:09:00Z"})"
             "\n");
         // Makes sure that the handwritten lines are ones the reader takes, and that the escaped
         // slashes of the last still name a.test.
         auto read = readLogFile(historyPath);
         ASSERT_TRUE(read.has_value()) << read.error().text;
         EXPECT_EQ(eventOrigin(read->back()), origin("https://a.test"));
       }},
      {"recorded questions whose conversations name the other site",
       [this] {
         record(*machine, {judged("https://b.test", 8, R"({"origin":"https://a.test"})"),
                           judged("https://a.test", 9, R"("origin":"https://b.test")")});
       }},
      {"a bad line written behind", [this] { appendBytes(historyPath, "{\"v\":1}\n"); }, false},
  };
  // Looked at before the gateway writes again, or only after: the writer finds the change first.
  for (const bool lookedAtFirst : {true, false})
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name + (lookedAtFirst ? ", looked at first" : ", written to first"));
      startWithUse();
      // The starting point of each case: the tally holds before the change, so a false one
      // afterwards comes of the change.
      ASSERT_TRUE(historyCountedOnMachine(*machine));
      c.change();
      if (!c.readable) {
        // The bad line must fail the plain reading too, with its line number in the text, or the
        // comparisons below would prove nothing about failures.
        const auto failure = permissionsOfFile();
        ASSERT_FALSE(failure.has_value());
        EXPECT_NE(failure.error().find(", line "), std::string::npos) << failure.error();
      }
      if (lookedAtFirst)
        expectViewsAsTheFile("after the change");
      // One job with both sites and a config load, so the views of use, of settings and of each
      // site all have something new to show.
      record(*machine, {admitted("https://b.test", 10), loaded(configPath, 11),
                        admitted("https://a.test", 12)});
      expectViewsAsTheFile("after more was recorded");
      // Once the file was read as it stands, it is counted again: the views need not read it.
      EXPECT_EQ(historyCountedOnMachine(*machine), c.readable);
      // Recorded on top of the renewed count, with a site that most cases have not seen yet.
      record(*machine, {admitted("https://c.test", 13)});
      expectViewsAsTheFile("after still more was recorded");
      EXPECT_EQ(historyCountedOnMachine(*machine), c.readable);
      // The machine is stopped and let go before its state folder is removed, and the next round
      // starts without this one's history.
      stopMachine(*machine);
      machine.reset();
      fs::remove_all(root + "/state");
    }
}

TEST_F(HistoryViewsTest, TheTallyOfManyJobsIsTheFoldOfTheWholeFile) {
  // Batches of every shape, recorded from several threads at once.
  const std::vector<std::vector<Event>> batches{
      {admitted("https://a.test", 1)},
      {admitted("https://a.test", 3), admitted("https://a.test", 2)},
      {loaded("/x.json", 4), admitted("https://b.test", 4)},
      {admitted("https://c.test", 5), loaded("/y.json", 6), admitted("https://a.test", 7)},
      {ConfigProbed{at(8), "/y.json", Writable{}}},
  };
  startConfigured();
  ASSERT_TRUE(machine);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round)
        record(*machine, batches[static_cast<std::size_t>(round + t) % batches.size()]);
    });
  for (auto &t : threads)
    t.join();
  // Asked before a view is, so that a view's own reading can't be what made the count whole.
  EXPECT_TRUE(historyCountedOnMachine(*machine));
  const auto folded = permissionsOfFile();
  ASSERT_TRUE(folded.has_value());
  // 4 threads of 40 rounds make 160 jobs, 32 of each of the 5 batches. One pass over the batches
  // admits a.test 1 + 2 + 0 + 1 = 4 times, so 128 in all.
  EXPECT_EQ(folded->phUsage.at(origin("https://a.test")).usageRequests, 4 * 40 / 5 * 4);
  EXPECT_EQ(permissions(), folded);
  EXPECT_EQ(log("https://c.test", 3), logOfFile("https://c.test", 3));
}

TEST_F(HistoryViewsTest, ASiteWithMoreLinesThanAreKeptForItIsShownAsTheFileHoldsThem) {
  startConfigured();
  ASSERT_TRUE(machine);
  // More of one site's lines than the tally keeps where they start, read at start and recorded.
  std::vector<Event> many;
  // Every third line is b.test's. Recorded twice, a.test gets about 4/3 of `kept` and some more,
  // which is past the bound however large it is.
  for (std::size_t i = 0; i < LineIndex::kept + 10; ++i)
    many.push_back(admitted(i % 3 == 0 ? "https://b.test" : "https://a.test", static_cast<int>(i)));
  record(*machine, many);
  stopMachine(*machine);
  machine.reset();
  // The second machine has to learn the first half from the file, and gets the second half as it
  // is recorded.
  startConfigured();
  ASSERT_TRUE(machine);
  record(*machine, many);
  ASSERT_TRUE(historyCountedOnMachine(*machine));
  constexpr auto kept = static_cast<std::int64_t>(LineIndex::kept);
  EXPECT_EQ(log("https://a.test", kept), logOfFile("https://a.test", kept));
  // More than the site has in all, so its oldest lines are asked for as well.
  EXPECT_EQ(log("https://a.test", 3 * kept), logOfFile("https://a.test", 3 * kept));
  EXPECT_EQ(log("https://b.test", 5), logOfFile("https://b.test", 5));
  EXPECT_EQ(log(std::nullopt, kept + 1), logOfFile(std::nullopt, kept + 1));
  // A site with no lines gives an empty log, not a failure.
  EXPECT_EQ(log("https://c.test", 5), "");
}

TEST_F(HistoryViewsTest, ALogLookedAtWhileOthersRecordShowsTheSitesLatestLinesInOrder) {
  startConfigured();
  ASSERT_TRUE(machine);
  std::atomic<bool> recording = true;
  std::vector<std::string> seen;
  std::thread viewer([&] {
    while (recording) {
      auto shown = log("https://a.test", 3);
      ASSERT_TRUE(shown.has_value()) << shown.error();
      // Only the viewer touches `seen` until it is joined, so it needs no lock.
      seen.push_back(std::move(*shown));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (int round = 0; round < 60; ++round) {
        // Threads count from 0, 1000 and 2000, so each a.test line is unique and a look can be
        // found in one place only. The b.test line before each must be passed over.
        const int minute = t * 1000 + round;
        record(*machine, {admitted("https://b.test", minute), admitted("https://a.test", minute)});
      }
    });
  for (auto &w : writers)
    w.join();
  // Cleared only once the writers are done, so that looks go on for as long as they record.
  recording = false;
  viewer.join();
  // Each look shows three consecutive lines of the site as the file holds them in the end (or
  // all of them while there were fewer).
  const auto all = logOfFile("https://a.test", 1000);
  // The writers made 3 * 60 = 180 lines for the site, so the limit of 1000 takes them all.
  ASSERT_TRUE(all.has_value());
  for (const std::string &shown : seen) {
    const auto at = all->find(shown);
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_TRUE(at == 0 || (*all)[at - 1] == '\n') << shown;
    // The end of the look within the whole log. With 50 lines up to there it must show 3, with 2
    // it must show both, and an empty look is found at 0 and must show none.
    const auto before = all->begin() + static_cast<std::ptrdiff_t>(at + shown.size());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'),
              std::min<std::ptrdiff_t>(3, std::count(all->begin(), before, '\n')));
  }
  EXPECT_EQ(log("https://a.test", 3), logOfFile("https://a.test", 3));
}

} // namespace
} // namespace gateway
