// A question's record: its one `Finish`, also when memory runs out for it.

#include "../PublicAppFixture.hpp"

#include <algorithm>
#include <future>

namespace gateway::testing_public {
namespace {

// Memory runs out for a question's finish once its model has answered: the finish is tried again
// until memory comes back, the page is told only after its one line is written, and a server that
// stops meanwhile ends without waiting for it.
TEST_F(PublicAppTest, AFinishThatMemoryRunsOutForIsRecordedOnceItComesBack) {
  serve();
  std::atomic<int> refused = 0;
  (void)machine->submitJob<int>([&](const Log &log, const Machine::StatePtr &state) {
    setStagingHook(log, [&] {
      if (memoryGone) {
        ++refused;
        throw std::bad_alloc();
      }
    });
    return Machine::Done<int>{0, state, {}};
  });
  memoryGoesWhenAsked = true;
  const auto askUntilRefused = [&](int times) {
    refused = 0;
    auto page =
        std::async(std::launch::async, [&] { return call("POST", "/v1/ask", siteA, question); });
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         refused < times && std::chrono::steady_clock::now() < end &&
         page.wait_for(0s) != std::future_status::ready;)
      std::this_thread::sleep_for(5ms);
    return page;
  };
  const auto finishes = [&] {
    return std::ranges::count_if(
        history(), [](const Event &e) { return std::holds_alternative<RequestFinished>(e); });
  };

  const std::size_t before = history().size();
  auto page = askUntilRefused(4);
  ASSERT_GE(refused, 4);
  EXPECT_NE(page.wait_for(0s), std::future_status::ready) << "answered before its finish";
  EXPECT_EQ(finishes(), 0);
  memoryGone = false;
  const Reply reply = page.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"error":{"kind":"transport","message":"The answer did not fit in memory."}})");
  EXPECT_EQ(kindsAfter(before),
            (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));

  auto left = askUntilRefused(2);
  ASSERT_GE(refused, 2);
  server->stop();
  auto ended = std::async(std::launch::async, [this] { serving.join(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the server waits for a finish";
  ended.wait();
  server.reset();
  (void)left.get();
  EXPECT_EQ(finishes(), 1);
}

} // namespace
} // namespace gateway::testing_public
