#include "Gateway/Cli/Person.hpp"

#include <gtest/gtest.h>

#include "Gateway/Config/Limits.hpp"
#include "Gateway/Person/Dialog.hpp"

#include <future>
#include <stdexcept>
#include <unistd.h>

namespace gateway::cli {
namespace {

TEST(CliPerson, CandidatesOfEachChoice) {
  EXPECT_EQ(candidatesFor(AskAnywhere{}),
            (std::vector<PersonCandidate>{
                DialogCandidate{DialogTool::Zenity}, DialogCandidate{DialogTool::Kdialog},
                DialogCandidate{DialogTool::Osascript}, DialogCandidate{DialogTool::Powershell},
                BrowserCandidate{}}));
  EXPECT_EQ(candidatesFor(AskInTerminal{}), (std::vector<PersonCandidate>{TerminalCandidate{}}));
  EXPECT_EQ(candidatesFor(AskInBrowser{}), (std::vector<PersonCandidate>{BrowserCandidate{}}));
  EXPECT_EQ(candidatesFor(AskInDialog{DialogTool::Kdialog}),
            (std::vector<PersonCandidate>{DialogCandidate{DialogTool::Kdialog}}));
}

TEST(CliPerson, FirstAvailableStopsAtTheFirstChannel) {
  // A desktop with powershell only: the powershell dialog, nothing tried after it.
  std::vector<PersonCandidate> tried;
  const auto run = [&](const PersonCandidate &c) -> std::optional<person::PersonChannel> {
    tried.push_back(c);
    if (c == PersonCandidate{DialogCandidate{DialogTool::Powershell}} ||
        std::holds_alternative<BrowserCandidate>(c))
      return person::PersonChannel{};
    return std::nullopt;
  };
  EXPECT_TRUE(choosePersonChannelWith(AskAnywhere{}, run));
  EXPECT_EQ(tried.size(), 4u);
  tried.clear();
  EXPECT_FALSE(choosePersonChannelWith(AskInTerminal{}, run));
  EXPECT_EQ(tried, std::vector<PersonCandidate>{TerminalCandidate{}});
}

// Tools that cannot be used here, and a terminal that is not one, give no channel.
TEST(CliPerson, NoChannelWhereNoneCanBeUsed) {
  EXPECT_FALSE(choosePersonChannel(AskInDialog{DialogTool::Osascript}));
  if (!isatty(0)) {
    EXPECT_FALSE(choosePersonChannel(AskInTerminal{}));
  }
}

// The dialog runner's day is the configuration's day.
TEST(CliPerson, DialogsRunForADay) {
  EXPECT_EQ(person::dialogSeconds * 1'000'000'000'000, *oneDay.picoseconds());
}

TEST(CliPerson, SettingsPageStartsOnceAndReopensWhileItServes) {
  SettingsSlot slot;
  int starts = 0;
  std::promise<void> served;
  std::promise<void> stopServing;
  std::shared_future<void> stopped = stopServing.get_future().share();
  std::vector<std::string> opened;
  const PageStarter start = [&] {
    ++starts;
    return StartedPage{[n = starts](const Powers &powers) {
                         return "http://127.0.0.1:" + std::to_string(n) + "/settings/t" +
                                (powers.empty() ? std::string()
                                                : "?rights=" + std::to_string(powers.size()));
                       },
                       [&served, stopped, first = starts == 1] {
                         if (first)
                           served.set_value();
                         stopped.wait();
                       }};
  };
  const BrowserOpener browser = [&](const std::string &address) { opened.push_back(address); };
  EXPECT_FALSE(slot.started());
  slot.open({}, start, browser);
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const llm::Power web = *llm::powerFromText(R"({"tool":"Web"})");
  slot.open({web, web}, start, browser);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(slot.started());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:1/settings/t",
                                              "http://127.0.0.1:1/settings/t?rights=2"}));

  // The page's server ends: the slot empties, and the next request makes a new page.
  stopServing.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slot.started() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(slot.started());
  slot.open({web}, start, browser);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(opened.back(), "http://127.0.0.1:2/settings/t?rights=1");
}

TEST(CliPerson, AFailedStartLeavesTheSlotEmpty) {
  SettingsSlot slot;
  int starts = 0;
  bool fail = true;
  std::vector<std::string> opened;
  const PageStarter start = [&]() -> StartedPage {
    ++starts;
    if (fail)
      throw std::runtime_error("no listener");
    return StartedPage{[](const Powers &) { return std::string("addr"); }, [] {}};
  };
  const BrowserOpener browser = [&](const std::string &address) { opened.push_back(address); };
  EXPECT_THROW(slot.open({}, start, browser), std::runtime_error);
  EXPECT_FALSE(slot.started());
  EXPECT_TRUE(opened.empty());
  fail = false;
  slot.open({}, start, browser);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(opened, std::vector<std::string>{"addr"});
}

} // namespace
} // namespace gateway::cli
