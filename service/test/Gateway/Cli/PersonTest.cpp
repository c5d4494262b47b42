#include "Gateway/Cli/Person.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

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

TEST(CliPerson, WhenADialogToolIsUsable) {
  struct Case {
    DialogTool tool;
    bool found, display, usable;
  };
  for (const Case c :
       {Case{DialogTool::Zenity, true, true, true}, Case{DialogTool::Zenity, true, false, false},
        Case{DialogTool::Zenity, false, true, false}, Case{DialogTool::Kdialog, true, true, true},
        Case{DialogTool::Kdialog, true, false, false},
        Case{DialogTool::Osascript, true, true, false},
        Case{DialogTool::Powershell, true, false, true},
        Case{DialogTool::Powershell, false, true, false}})
    EXPECT_EQ(dialogUsable(c.tool, c.found, c.display), c.usable)
        << dialogProgramName(c.tool) << c.found << c.display;
}

TEST(CliPerson, FirstAvailableStopsAtTheFirstChannel) {
  // A desktop with powershell only and no display: the powershell dialog, nothing after it.
  std::vector<PersonCandidate> tried;
  const auto run = [&](const PersonCandidate &c) -> std::optional<std::string> {
    tried.push_back(c);
    if (const auto *dialog = std::get_if<DialogCandidate>(&c))
      if (dialogUsable(dialog->tool, dialog->tool == DialogTool::Powershell, false))
        return std::string(dialogProgramName(dialog->tool));
    if (std::holds_alternative<BrowserCandidate>(c))
      return "browser";
    return std::nullopt;
  };
  EXPECT_EQ(firstAvailable<std::string>(candidatesFor(AskAnywhere{}), run), "powershell");
  EXPECT_EQ(tried.size(), 4u);
  tried.clear();
  EXPECT_EQ(firstAvailable<std::string>(candidatesFor(AskInTerminal{}), run), std::nullopt);
  EXPECT_EQ(tried.size(), 1u);
  EXPECT_EQ(firstAvailable<std::string>({}, run), std::nullopt);
}

TEST(CliPerson, DialogsRunForADay) {
  EXPECT_EQ(dialogTimeLimit(), 86400);
  const llm::Invocation echo{"sh", llm::textArguments({"-c", "printf hi"}), "", "."};
  const auto output = runDialogProgram(echo);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->outStdout, "hi");
}

TEST(CliPerson, SettingsPageStartsOnceAndReopens) {
  SettingsSlot slot;
  int starts = 0;
  std::promise<void> served;
  std::vector<std::string> opened;
  const PageStarter start = [&] {
    ++starts;
    return StartedPage{[](const Powers &powers) {
                         return "http://127.0.0.1:1/settings/t" +
                                (powers.empty() ? std::string()
                                                : "?rights=" + std::to_string(powers.size()));
                       },
                       [&] { served.set_value(); }};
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
