/*
 * Checks how a way to reach the person at the machine is chosen, and how the settings page is
 * started and reopened. The choice tests map an asking preference to an ordered list of candidates
 * and walk it with a fake runner. The slot tests drive `SettingsSlot` with fake page starters and
 * browsers, with promises to control when a page's server runs and ends. The last test puts the
 * parts together: it opens the page against a served control socket, posts a form over raw HTTP
 * and reads the configuration file back.
 */
#include "Gateway/Cli/Person.hpp"

#include <gtest/gtest.h>

#include "../../Support/RawHttp.hpp"
#include "../MachineFixture.hpp"
#include "Gateway/Config/Limits.hpp"
#include "Gateway/ControlApp.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Permissions.hpp"
#include "Gateway/Person/Dialog.hpp"
#include "Gateway/Settings/Form.hpp"
#include "Gateway/Transport.hpp"

#include <future>
#include <stdexcept>
#include <unistd.h>

namespace gateway::cli {
namespace {

TEST(CliPerson, CandidatesOfEachChoice) {
  // Order matters: dialog programs come first and the browser last. The terminal is no candidate
  // here; it takes the explicit AskInTerminal.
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
  // Zenity, Kdialog and Osascript give no channel and Powershell does, which makes 4; a fifth
  // entry would mean that the walk went on to the browser.
  EXPECT_EQ(tried.size(), 4u);
  tried.clear();
  EXPECT_FALSE(choosePersonChannelWith(AskInTerminal{}, run));
  EXPECT_EQ(tried, std::vector<PersonCandidate>{TerminalCandidate{}});
}

// Tools that cannot be used here, and a terminal that is not one, give no channel.
TEST(CliPerson, NoChannelWhereNoneCanBeUsed) {
  EXPECT_FALSE(choosePersonChannel(AskInDialog{DialogTool::Osascript}));
  // With a real terminal on standard input a channel may exist, so the check runs only without
  // one.
  if (!isatty(0)) {
    EXPECT_FALSE(choosePersonChannel(AskInTerminal{}));
  }
}

// The dialog runner's day is the configuration's day.
TEST(CliPerson, DialogsRunForADay) {
  // Both sides are in picoseconds, 10^12 to the second: a day of 86,400 seconds is 8.64 * 10^16,
  // which fits in 64 bits.
  EXPECT_EQ(person::dialogSeconds * 1'000'000'000'000, *oneDay.picoseconds());
}

TEST(CliPerson, SettingsPageStartsOnceAndReopensWhileItServes) {
  SettingsSlot slot;
  int starts = 0;
  std::promise<void> served;
  std::promise<void> stopServing;
  // Shared, because each page's serving function copies it; once the promise is set, a later
  // page's function returns at once.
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
                         // A second `set_value` on the same promise would throw, so only the first
                         // page reports in.
                         if (first)
                           served.set_value();
                         stopped.wait();
                       }};
  };
  const BrowserOpener browser = [&](const std::string &address) { opened.push_back(address); };
  EXPECT_FALSE(slot.started());
  slot.open({}, start, browser);
  // `open` has already returned although the serving function is still blocked on `stopped`, so
  // the page is served on another thread.
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const llm::Power web = *llm::powerFromText(R"({"tool":"Web"})");
  slot.open({web, web}, start, browser);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(slot.started());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:1/settings/t",
                                              "http://127.0.0.1:1/settings/t?rights=2"}));

  // The page's server ends: the slot empties, and the next request makes a new page.
  stopServing.set_value();
  // The slot empties on the serving thread some time after the promise is set, so the test polls,
  // for at most 10 seconds.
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
  // The starter's exception reaches the caller, and neither a page nor an opened address is left
  // behind.
  EXPECT_THROW(slot.open({}, start, browser), std::runtime_error);
  EXPECT_FALSE(slot.started());
  EXPECT_TRUE(opened.empty());
  fail = false;
  slot.open({}, start, browser);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(opened, std::vector<std::string>{"addr"});
}

using testing::bodyOf;
using testing::statusOf;

// The "c" answer of a serving gateway: one page, made at the first answer, whose edits go to
// the gateway over its control socket.
class PageOfAServingGateway : public testing_machine::MachineFolder {};

TEST_F(PageOfAServingGateway, OnePageEditsTheRunningGateway) {
  startConfigured();
  ASSERT_TRUE(machine);
  ControlServices services = testing_machine::unconfiguredServices();
  const std::string socket = root + "/control/gateway.sock";
  std::vector<std::string> opened;
  auto served = serveControlWith(
      socket, controlApplication(services, *machine), controlPeerPolicy(runsOwnLook()),
      [&](std::stop_token) {
        const person::SettingsOpener open = servingSettingsOpenerWith(
            socket, [&opened](const std::string &address) { opened.push_back(address); });
        // The rights travel as percent-encoded JSON; the query compared below decodes to
        // [{"tool":"Read"}].
        open({testing_machine::readAnywhere});
        open({});
        // Fatal, since both entries are indexed next. It leaves only this callback, which has to
        // return void for that.
        ASSERT_EQ(opened.size(), 2u);
        // The second answer opens the same page, with its own (no) rights.
        EXPECT_EQ(opened[0], opened[1] + "?rights=%5B%7B%22tool%22%3A%22Read%22%7D%5D");
        const std::string rest = opened[1].substr(7);
        const std::string host = rest.substr(0, rest.find('/'));
        const std::string path = rest.substr(rest.find('/'));
        const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));

        const std::string visit = testing::exchangeBytes(
            port, "GET " + opened[0].substr(7 + host.size()) + " HTTP/1.1\r\nHost: " + host +
                      "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(visit), 200);
        // The new scope's form has Read given anywhere.
        const std::string body = bodyOf(visit);
        // Cutting at the heading keeps a match from an earlier scope's form out. Without the
        // heading `substr` gets `npos` and throws `std::out_of_range`.
        const std::string newScope = body.substr(body.find("<h3>A new scope</h3>"));
        EXPECT_NE(newScope.find("<option value=\"anywhere\" selected=\"selected\">anywhere"),
                  std::string::npos);

        const std::string form = "do=set&name=asked&policy=open&given-Read=anywhere";
        const std::string saved =
            testing::exchangeBytes(port, "POST " + path + " HTTP/1.1\r\nHost: " + host +
                                             "\r\nContent-Length: " + std::to_string(form.size()) +
                                             "\r\nConnection: close\r\n\r\n" + form);
        EXPECT_EQ(statusOf(saved), 200);
        // Read back from the file on disk, not from the page's answer, to show that the edit
        // reached the stored configuration.
        auto config =
            settings::configFromDump(settings::Reply{testing_machine::readFile(configPath)});
        ASSERT_TRUE(std::holds_alternative<Config>(config)) << bodyOf(saved);
        EXPECT_TRUE(std::get<Config>(config).cfgScopes.contains(ScopeName{"asked"}))
            << bodyOf(saved);
      });
  EXPECT_TRUE(served.has_value());
}

} // namespace
} // namespace gateway::cli
