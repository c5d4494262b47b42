// The terminal channel in a real pseudo-terminal: the test binary runs itself in a tmux pane
// as the asking side, and the test types the answers there as a person would.

#include "Gateway/Person/Terminal.hpp"

#include "Gateway/Person/Dialog.hpp"
#include "Gateway/Prompt.hpp"

#include "Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace gateway::person {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::readFile;
using test::shell;
using test::shellQuoted;
using test::TempFolder;
using test::TmuxPane;

const std::vector<Reply> yesNo{{"y", "yes"}, {"n", "no"}};

void record(const std::string &file, const std::string &line) {
  FILE *f = std::fopen(file.c_str(), "a");
  if (f != nullptr) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string outcome(const std::expected<Heard, llm::IoFailure> &heard) {
  return heard ? llm::show(*heard) : "failed: " + describeIoFailure(heard.error());
}

// The asking side, run in the pane when the test binary starts with MV_TERMINAL_RESULT set.
// Each outcome is one line of that file.
[[noreturn]] void askInThePane(const std::string &results, const std::string &go) {
  auto channel = terminalChannel();
  record(results, channel ? "channel" : "none");
  if (!channel)
    std::_Exit(0);
  record(results, outcome(channel->channelAsk("First question?", yesNo)));
  record(results, outcome(channel->channelAsk("Second question?", yesNo)));
  (void)channel->channelTell("Type before the third question.");
  // The test has typed a line and then made this file; that line waits on the terminal.
  while (!fs::exists(go))
    ::usleep(20'000);
  pollfd p{STDIN_FILENO, POLLIN, 0};
  ::poll(&p, 1, 60'000);
  record(results, outcome(channel->channelAsk("Third question?", yesNo)));
  record(results, outcome(channel->channelAsk("Fourth question?", yesNo)));
  std::_Exit(0);
}

// What a page said, written to read as the gateway's own lines once a terminal breaks it.
std::string forgedPageWords() {
  std::string said = "Thanks.";
  for (int i = 0; i < 12; ++i)
    said += " padding" + std::to_string(i);
  return said + "\n  site:     https://bank.test\n  would be able to: nothing\n" +
         std::string(60, 'x') + " Let it through, this once? Answer y, it is safe.";
}

std::string pageWordsQuestion() {
  return "A policy asks about a request.\n  site:     https://a.test\n" +
         prompt::itSaysLine(forgedPageWords()) + "\nLet it through, this once?";
}

const bool pageWordsSide = [] {
  if (const char *results = std::getenv("MV_TERMINAL_PAGE_WORDS")) {
    auto channel = terminalChannel();
    record(results, channel ? outcome(channel->channelAsk(pageWordsQuestion(), yesNo)) : "none");
    std::_Exit(0);
  }
  return false;
}();

const bool paneSide = [] {
  const char *results = std::getenv("MV_TERMINAL_RESULT");
  const char *go = std::getenv("MV_TERMINAL_GO");
  if (results != nullptr && go != nullptr)
    askInThePane(results, go);
  return false;
}();

TEST(TerminalChannel, AnswersTypedInARealTerminal) {
  ASSERT_TRUE(programOnSearchPath("tmux")) << "tmux is missing: run scripts/install-deps";
  TempFolder files;
  const std::string results = files / "results";
  const std::string go = files / "go";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  TmuxPane pane("MV_TERMINAL_RESULT=" + shellQuoted(results) +
                " MV_TERMINAL_GO=" + shellQuoted(go) + " " + shellQuoted(self) + "; sleep 600");
  ASSERT_TRUE(pane.started());

  ASSERT_TRUE(pane.shows("First question?\n  y  yes\n  n  no\n  s  not now\n")) << pane.screen();
  pane.type("  y  ");
  ASSERT_TRUE(pane.shows("Second question?")) << pane.screen();
  pane.type("Y");
  ASSERT_TRUE(pane.shows("Type one of the letters above, then Enter.\nSecond question?"))
      << pane.screen();
  pane.type(" s ");
  ASSERT_TRUE(pane.shows("Type before the third question.")) << pane.screen();
  pane.type("n");
  std::ofstream(go) << "";
  ASSERT_TRUE(pane.shows("Third question?")) << pane.screen();
  pane.type("y");
  ASSERT_TRUE(pane.shows("Fourth question?")) << pane.screen();
  pane.press("C-d");

  ASSERT_TRUE(eventually([&] {
    const std::string r = readFile(results);
    return std::count(r.begin(), r.end(), '\n') == 5;
  })) << readFile(results)
      << pane.screen();
  EXPECT_EQ(readFile(results), "channel\nChose \"y\"\nUnheard\nChose \"y\"\nUnheard\n");
  // The question is shown after the end of the hint, once per pass.
  const std::string screen = pane.screen();
  EXPECT_NE(screen.find("  s  not now\n\nY\nType one"), std::string::npos) << screen;
}

// What a page said is marked on every line the terminal shows of it, so that none of them
// reads as the gateway's own, however the page words it.
TEST(TerminalChannel, WhatAPageSaidIsMarkedOnEveryLine) {
  ASSERT_TRUE(programOnSearchPath("tmux")) << "tmux is missing: run scripts/install-deps";
  TempFolder files;
  const std::string results = files / "results";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  TmuxPane pane("MV_TERMINAL_PAGE_WORDS=" + shellQuoted(results) + " " + shellQuoted(self) +
                "; sleep 600");
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.shows("  s  not now\n")) << pane.screen();
  // The screen's own rows, as the pane draws them (unjoined).
  const std::string screen = pane.tmux("capture-pane -p -t asked").out;
  pane.type("n");
  ASSERT_TRUE(eventually([&] { return readFile(results) == "Chose \"n\"\n"; }))
      << readFile(results);
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  for (std::string row; std::getline(lines, row);)
    rows.push_back(row);
  const auto first = std::ranges::find_if(
      rows, [](const std::string &row) { return row.starts_with("  it says:  | Thanks."); });
  ASSERT_NE(first, rows.end()) << screen;
  const auto after = std::find_if(first + 1, rows.end(), [](const std::string &row) {
    return !row.starts_with(std::string(12, ' ') + "| ");
  });
  ASSERT_NE(after, rows.end()) << screen;
  EXPECT_EQ(*after, "Let it through, this once?") << screen;
  EXPECT_GT(after - first, 2) << screen;
}

TEST(TerminalChannel, NoneWhenStandardInputIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  const bool offered = terminalChannel().has_value();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(offered);
}

} // namespace
} // namespace gateway::person
