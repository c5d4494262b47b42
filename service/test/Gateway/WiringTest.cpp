/*
 * Checks the helpers behind the command line wiring: the rounding of a discovery time, the folder
 * given to a workplace, the running of several actions at once and the listing of a site's models.
 * The tests share no fixture and no state, so they can run in any order. The two about concurrency
 * prove their point by timing, with actions that wait for one another or end late.
 */
#include "Gateway/Wiring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace gateway::cli {
namespace {

TEST(CliWiring, DiscoveryTimeIsRoundedUpToWholeSeconds) {
  // The rounding is a plain ceiling: 5/2 s gives 3 and one picosecond gives 1, while
  // 60'000'000'000'000 ps is exactly 60 s and stays 60, and zero stays 0.
  const std::vector<std::pair<Duration, std::int64_t>> cases{
      {Duration::fromSeconds(5), 5},
      {Duration::fromFraction(5, 2), 3},
      {Duration::fromFraction(1, 1000), 1},
      {Duration::fromFraction(51, 10), 6},
      {Duration::fromPicoseconds(1), 1},
      {Duration::fromPicoseconds(60'000'000'000'000), 60},
      {Duration{}, 0},
  };
  for (const auto &[timeout, seconds] : cases)
    EXPECT_EQ(discoveryTimeLimit(timeout), seconds) << durationText(timeout);
}

TEST(CliWiring, EachWorkplaceHasItsOwnFolder) {
  const std::filesystem::path cache = "/c/marrowvane-gateway";
  const Origin a = *parseOrigin("https://a.example");
  const Origin b = *parseOrigin("http://b.example:8080");
  EXPECT_EQ(workplaceDir(cache, ScreeningPlace{}), cache / "screening");
  // Appending "" leaves a trailing separator on the cache path, which must not change the folder.
  EXPECT_EQ(workplaceDir(cache / "", ScreeningPlace{}), cache / "screening");
  EXPECT_EQ(workplaceDir(cache, SitePlace{a}), cache / workplaceFolder(SitePlace{a}));
  EXPECT_NE(workplaceDir(cache, SitePlace{a}), workplaceDir(cache, SitePlace{b}));
  EXPECT_EQ(workplaceDir(cache, SitePlace{a}).parent_path(), cache);
}

TEST(CliWiring, RunConcurrentlyRunsAllAtOnceInOrder) {
  constexpr int count = 8;
  std::mutex lock;
  std::condition_variable arrived;
  int waiting = 0;
  std::vector<std::function<int()>> actions;
  for (int i = 0; i < count; ++i)
    actions.emplace_back([&, i] {
      // wait_for lets go of the lock while it sleeps, so the other actions can count themselves
      // in. Run one after another, the first would time out at waiting == 1 and return -1.
      std::unique_lock hold(lock);
      ++waiting;
      arrived.notify_all();
      // Only actions that run at the same time all get past this.
      const bool together =
          arrived.wait_for(hold, std::chrono::seconds(10), [&] { return waiting == count; });
      return together ? i * i : -1;
    });
  // Results stand in the order of the actions, whichever thread ends first.
  EXPECT_EQ(runConcurrently(actions), (std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49}));
  EXPECT_TRUE(runConcurrently(std::vector<std::function<int()>>{}).empty());
}

TEST(CliWiring, RunConcurrentlyPassesAFailureOnAfterAllEnded) {
  std::atomic<int> finished = 0;
  std::vector<std::function<int()>> actions{
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++finished;
        return 1;
      },
      []() -> int { throw std::runtime_error("probe broke"); },
  };
  try {
    runConcurrently(actions);
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "probe broke");
  }
  // The other action throws while this one still sleeps its 50 ms, so a count of 1 here shows that
  // the exception was held back until both had ended.
  EXPECT_EQ(finished, 1);
}

TEST(CliWiring, SiteModelsGoThroughTheDefaultCarriers) {
  // A server backend's provider and lister reach the server through the default carriers;
  // nothing listens on this port, so both end as transport failures, not crashes.
  llm::ServerEndpoint endpoint;
  endpoint.endpointUrl = "http://127.0.0.1:9";
  const BackendSpec spec{BackendLabel{"local"}, llm::ServerBackend{endpoint}};
  const Origin site = *parseOrigin("https://a.example");
  const auto models = listSiteModels("/nonexistent-cache")(site, spec);
  ASSERT_FALSE(models);
  EXPECT_TRUE(std::holds_alternative<llm::Transport>(models.error().errorKind))
      << models.error().errorMessage;
}

} // namespace
} // namespace gateway::cli
