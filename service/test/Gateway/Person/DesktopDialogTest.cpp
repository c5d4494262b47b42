// zenity and kdialog for real: each dialog on a virtual display of the test's own, its
// buttons pressed with xdotool as a person would press them.

#include "Gateway/Person/Dialog.hpp"

#include "Fixtures.hpp"

#include <gtest/gtest.h>

#include <future>

namespace gateway::person {
namespace {

using test::EnvVar;
using test::eventually;
using test::readFile;
using test::shell;
using test::shellQuoted;
using test::TempFolder;
using test::VirtualDisplay;

const std::vector<Reply> replies{{"y", "yes"}, {"n", "no"}, {"a", "always"}};

// The keys a person presses in the dialog's list or menu.
struct Press {
  std::string keys;
  Heard heard;
};

class DesktopDialog : public ::testing::TestWithParam<DialogTool> {
protected:
  void SetUp() override {
    for (const char *program : {"Xvfb", "xdotool", dialogProgram(GetParam()).data()})
      ASSERT_TRUE(programOnSearchPath(program))
          << program << " is missing: run scripts/install-deps";
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    displayVar_.emplace("DISPLAY", display_.name());
  }

  std::string xdotool(const std::string &arguments) {
    return "DISPLAY=" + display_.name() + " timeout 60 xdotool " + arguments;
  }

  // Asks on a thread of its own, finds the dialog's window by its title, gives it the focus
  // and presses the keys. A dialog program that ends without ever showing its window (on a
  // loaded machine a toolkit can fail to start) is asked again on a fresh display; what a
  // shown dialog answers is never asked again.
  Heard
  askAndPress(const std::string &keys,
              const std::string &question = "Let http://localhost:3000 use <ollama> & more?") {
    for (int round = 0;; ++round) {
      auto channel = dialogChannel(dialogRunner(), GetParam());
      if (!channel) {
        ADD_FAILURE() << "no channel with a display set";
        return Unheard{};
      }
      auto asked =
          std::async(std::launch::async, [&] { return channel->channelAsk(question, replies); });
      std::string window;
      bool ended = false;
      const bool found = eventually([&] {
        const auto r =
            shell(xdotool("search --onlyvisible --name " + shellQuoted("^Marrowvane gateway$")));
        window = r.out.substr(0, r.out.find('\n'));
        if (r.ok && !window.empty())
          return true;
        ended = asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return ended;
      });
      if (!found || (ended && window.empty())) {
        if (ended && round < 2) {
          asked.get();
          display_.restart();
          displayVar_.emplace("DISPLAY", display_.name());
          continue;
        }
        ADD_FAILURE() << "no dialog window appeared";
      } else {
        // The list takes keys once it is drawn, which on a loaded machine can be a while after
        // the window is mapped: keys pressed too early are lost, so they are pressed again
        // while the dialog stays open. Pressing again after a lost press does no harm.
        for (int attempt = 0; attempt < 6; ++attempt) {
          shell(xdotool("windowfocus --sync " + window));
          std::this_thread::sleep_for(std::chrono::seconds(1 + attempt));
          EXPECT_TRUE(shell(xdotool("key --clearmodifiers " + keys)).ok);
          if (asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            break;
        }
      }
      if (asked.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        display_.stop(); // ends the dialog, so the test fails instead of hanging
      const auto heard = asked.get();
      EXPECT_TRUE(heard.has_value());
      return heard.value_or(Unheard{});
    }
  }

  VirtualDisplay display_;
  std::optional<EnvVar> displayVar_;
  EnvVar wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_P(DesktopDialog, ChoosingAReplyGivesItsKey) {
  EXPECT_EQ(askAndPress("Home Down Return"), Heard(Chose{"n"}));
}

TEST_P(DesktopDialog, TheFirstReplyByEnter) {
  EXPECT_EQ(askAndPress("Home Return"), Heard(Chose{"y"}));
}

TEST_P(DesktopDialog, CancelGivesDismissed) {
  EXPECT_EQ(askAndPress("Escape"), Heard(Dismissed{}));
}

// Octal escapes that zenity would decode into markup, an unclosed element (which would leave
// no question drawn at all), backslashes, an entity, markup and a right-to-left override.
// What zenity's label draws is read through a probe loaded into it; kdialog's label cannot be
// read so, and is only asked to answer with such a text.
TEST_P(DesktopDialog, APageTextIsDrawnAsTheTerminalShowsIt) {
  const std::string question =
      "https://evil.test asks to read in /tmp/notes\\074span size='1'\\076, ~, "
      "/srv\\074/span\\076\\012\\074big\\076\\074b\\076Only /tmp/notes.\\074/b\\076\\074/big\\076"
      " and \\074b\\076,\nfile\u202egnp.exe, C:\\x\\ &amp; <b>bold";
  const TempFolder folder;
  const std::string drawn = folder / "drawn";
  const EnvVar preload("LD_PRELOAD", MV_GTK_LABEL_PROBE);
  const EnvVar probeOut("MV_LABEL_PROBE_OUT", drawn);
  EXPECT_EQ(askAndPress("Home Return", question), Heard(Chose{"y"}));
  if (GetParam() != DialogTool::Zenity)
    return;
  // Text and attributes, each ended by a NUL; one pair for each time the dialog was drawn.
  const std::string records = readFile(drawn);
  std::vector<std::string> fields;
  for (std::size_t start = 0, end; (end = records.find('\0', start)) != std::string::npos;
       start = end + 1)
    fields.push_back(records.substr(start, end - start));
  ASSERT_FALSE(fields.empty()) << "zenity's label was never given its text";
  ASSERT_EQ(fields.size() % 2, 0u) << records;
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    EXPECT_EQ(fields[i], shownToPerson(question));
    EXPECT_EQ(fields[i + 1], "") << "drawn with markup";
  }
}

TEST_P(DesktopDialog, NoDisplayGivesNoChannel) {
  const EnvVar display("DISPLAY", std::nullopt);
  EXPECT_FALSE(dialogChannel(dialogRunner(), GetParam()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Programs, DesktopDialog,
                         ::testing::Values(DialogTool::Zenity, DialogTool::Kdialog),
                         [](const auto &info) { return std::string(dialogToolName(info.param)); });

} // namespace
} // namespace gateway::person
