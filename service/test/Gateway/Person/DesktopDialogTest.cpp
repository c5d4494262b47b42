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
using test::shell;
using test::shellQuoted;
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
  Heard askAndPress(const std::string &keys) {
    for (int round = 0;; ++round) {
      auto channel = dialogChannel(dialogRunner(), GetParam());
      if (!channel) {
        ADD_FAILURE() << "no channel with a display set";
        return Unheard{};
      }
      auto asked = std::async(std::launch::async, [&] {
        return channel->channelAsk("Let http://localhost:3000 use <ollama> & more?", replies);
      });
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

TEST_P(DesktopDialog, NoDisplayGivesNoChannel) {
  const EnvVar display("DISPLAY", std::nullopt);
  EXPECT_FALSE(dialogChannel(dialogRunner(), GetParam()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Programs, DesktopDialog,
                         ::testing::Values(DialogTool::Zenity, DialogTool::Kdialog),
                         [](const auto &info) { return std::string(dialogToolName(info.param)); });

} // namespace
} // namespace gateway::person
