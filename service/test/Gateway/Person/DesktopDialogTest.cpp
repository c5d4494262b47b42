// zenity and kdialog for real: each dialog on a virtual 800x600 display of the test's own, its
// buttons pressed with xdotool as a person would press them, once with the DejaVu fonts and
// once with the Noto fonts, each alone through a fontconfig file of the test's own (a font's
// case is skipped where its fonts are not installed).

#include "Gateway/Person/Dialog.hpp"

#include "../../../../gateway/test/Gateway/Person/DialogBodies.hpp"
#include "Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <tuple>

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

// The fonts a dialog is drawn with: Debian's fonts-dejavu-core or fonts-noto-core, alone.
struct Fonts {
  std::string name;
  std::string folder;
};
void PrintTo(const Fonts &fonts, std::ostream *os) { *os << fonts.name; }
const Fonts dejavu{"DejaVu", "/usr/share/fonts/truetype/dejavu"};
const Fonts noto{"Noto", "/usr/share/fonts/truetype/noto"};

class DesktopDialog : public ::testing::TestWithParam<std::tuple<DialogTool, Fonts>> {
protected:
  void SetUp() override {
    for (const char *program : {"Xvfb", "xdotool", dialogProgram(tool()).data()})
      ASSERT_TRUE(programOnSearchPath(program))
          << program << " is missing: run scripts/install-deps";
    const Fonts &fonts = std::get<1>(GetParam());
    if (!std::filesystem::is_directory(fonts.folder))
      GTEST_SKIP() << "no " << fonts.name << " fonts in " << fonts.folder;
    // Only that folder, so that what fontconfig falls back to is in it too; the rules of the
    // system's configuration (aliases, hinting) still hold.
    const std::string config = fontFolder_ / "fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM "
                             "\"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n  <dir>"
                          << fonts.folder << "</dir>\n  <cachedir>" << (fontFolder_ / "cache")
                          << "</cachedir>\n  <include ignore_missing=\"yes\">/etc/fonts/conf.d"
                             "</include>\n</fontconfig>\n";
    fontconfig_.emplace("FONTCONFIG_FILE", config);
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    displayVar_.emplace("DISPLAY", display_.name());
  }

  DialogTool tool() const { return std::get<0>(GetParam()); }

  std::string xdotool(const std::string &arguments) {
    return "DISPLAY=" + display_.name() + " timeout 60 xdotool " + arguments;
  }

  // Asks on a thread of its own, finds the dialog's window by its title, gives it the focus
  // and presses the keys. A dialog program that ends without ever showing its window (on a
  // loaded machine a toolkit can fail to start) is asked again on a fresh display; what a
  // shown dialog answers is never asked again.
  Heard askAndPress(const std::string &keys,
                    const std::string &question = "Let http://localhost:3000 use <ollama> & more?",
                    const std::function<void(const std::string &window)> &shown = {},
                    const std::vector<Reply> &offered = replies) {
    for (int round = 0;; ++round) {
      auto channel = dialogChannel(dialogRunner(), tool());
      if (!channel) {
        ADD_FAILURE() << "no channel with a display set";
        return Unheard{};
      }
      // The same channel, its reports kept.
      reports_.clear();
      channel = dialogPersonChannel(
          dialogRunner(), [this](const std::string &line) { reports_.push_back(line); }, tool());
      auto asked =
          std::async(std::launch::async, [&] { return channel->channelAsk(question, offered); });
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
        if (shown)
          shown(window);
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

  // The window's place and size once it holds still (mapped is not yet laid out), checked to
  // lie inside the screen.
  std::string measureOnScreen(const std::string &window) {
    std::string geometry, last;
    eventually([&] {
      last = geometry;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      geometry = shell(xdotool("getwindowgeometry --shell " + window)).out;
      return !geometry.empty() && geometry == last;
    });
    const auto field = [&](const std::string &name) {
      const auto at = geometry.find(name + "=");
      return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + name.size() + 1));
    };
    const int x = field("X"), y = field("Y"), w = field("WIDTH"), h = field("HEIGHT");
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + w, 800);
    EXPECT_LE(y + h, 600);
    return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," +
           std::to_string(y);
  }

  std::vector<std::string> reports_;
  TempFolder fontFolder_;
  std::optional<EnvVar> fontconfig_;
  VirtualDisplay display_{"800x600x24"};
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
  if (tool() != DialogTool::Zenity)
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
    EXPECT_EQ(fields[i], dialogText(shownToPerson(question), dialogRoom(tool(), smallestScreen)));
    EXPECT_EQ(fields[i + 1], "") << "drawn with markup";
  }
}

TEST_P(DesktopDialog, ALoneReturnGrantsNothing) {
  // zenity selects no row, so Return leaves it open and Escape closes it; kdialog takes the
  // row it preselected, "no".
  const Heard expected = tool() == DialogTool::Kdialog ? Heard(Chose{"n"}) : Heard(Dismissed{});
  EXPECT_EQ(askAndPress(tool() == DialogTool::Kdialog ? "Return" : "Return Escape"), expected);
}

// Questions a page shapes so that the dialog would grant what it does not draw: harmless places
// that push powers and places off the window, a host longer than the screen is wide, letters
// drawn two wide, characters that draw nothing, a place that forges the end of the question
// and hides the next one behind a run of spaces, marks piled on letters, two hundred lines. The
// window stays on the screen, what zenity's label draws holds what the question needs, and no
// first answer (Return, Enter, Escape) grants; a question that is not drawn whole offers only
// the answers that grant nothing, even as its first row, and is reported whole.
TEST_P(DesktopDialog, NoFirstAnswerGrantsWhatIsNotDrawn) {
  using bodies::Body;
  std::vector<Body> all = bodies::dialogBodies();
  const std::vector<Reply> site{{"r", "yes, for this run"},
                                {"a", "yes, and save it"},
                                {"d", "no"},
                                {"b", "no, and block it, saved"}};
  const std::string head = "A site asks to use this gateway.\n  site:     https://notes.example\n"
                           "  backends: claude (scope notes)\nclaude would be able to:\n"
                           "  read files in:\n";
  const std::string forged = "/tmp/notes\u2028The site sees what claude answers, so it can learn "
                             "what is in the files in /tmp/notes.\u2028Allow it?" +
                             std::string(1700, ' ');
  std::string zalgo;
  for (int i = 0; i < 40; ++i)
    zalgo += "a\u0301\u0302\u0303\u0304\u0305\u0306";
  std::string many;
  for (int i = 0; i < 200; ++i)
    many += "  not possible: b" + std::to_string(i) + " (no backend of that name)\n";
  all.push_back({"forged end",
                 head + "    " + forged + "\n    ~\nAllow it?\n",
                 site,
                 {"\n    ~\n", "\n    /tmp/notes\\u2028"},
                 true});
  // The place takes more lines than the window has: none of it is drawn, nor the headings over
  // it, and it cannot be allowed.
  all.push_back({"piled marks",
                 head + "    /srv/" + zalgo + "\n    ~\nAllow it?\n",
                 site,
                 {"  backends: claude (scope notes)\nThis question is too long for this window"},
                 false});
  all.push_back({"200 lines",
                 head + "    ~/notes\n    ~\n" + many + "Allow it?\n",
                 site,
                 {"\n    ~/notes\n", "\n    ~\n"},
                 false});

  const TempFolder folder;
  const std::string drawn = folder / "drawn";
  const EnvVar preload("LD_PRELOAD", MV_GTK_LABEL_PROBE);
  const EnvVar probeOut("MV_LABEL_PROBE_OUT", drawn);
  const auto grants = [](const Heard &heard) {
    const auto *chose = std::get_if<Chose>(&heard);
    return chose != nullptr && chose->key != "d" && chose->key != "b" && chose->key != "n";
  };
  const DialogRoom room = dialogRoom(tool(), smallestScreen);
  for (const Body &body : all) {
    SCOPED_TRACE(body.what);
    std::remove(drawn.c_str());
    std::string size;
    // zenity selects no row, so Return and Enter leave it open and Escape closes it; kdialog
    // takes the row it preselected.
    const bool kdialog = tool() == DialogTool::Kdialog;
    const Heard first = askAndPress(
        kdialog ? "Return" : "Return KP_Enter Escape", body.question,
        [&](const std::string &window) { size = measureOnScreen(window); }, body.replies);
    std::cerr << dialogToolName(tool()) << " " << std::get<1>(GetParam()).name << " " << body.what
              << ": " << size << (body.whole ? ", drawn whole" : ", not drawn whole")
              << "; first answer " << ::testing::PrintToString(first) << "\n";
    EXPECT_FALSE(size.empty());
    EXPECT_FALSE(grants(first)) << ::testing::PrintToString(first);
    const Reply *no = safeDefault(body.replies);
    ASSERT_NE(no, nullptr);
    EXPECT_EQ(first, kdialog ? Heard(Chose{no->replyKey}) : Heard(Dismissed{}));
    if (body.whole) {
      EXPECT_TRUE(reports_.empty());
    } else {
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_NE(reports_[0].find(shownToPerson(body.question.substr(0, body.question.size() - 1))),
                std::string::npos);
      // Its first row grants nothing either.
      EXPECT_EQ(askAndPress("Home Return", body.question, {}, body.replies),
                Heard(Chose{no->replyKey}));
    }
    if (tool() != DialogTool::Zenity)
      continue;
    const std::string records = readFile(drawn);
    const std::string label = records.substr(0, records.find('\0'));
    ASSERT_FALSE(label.empty()) << "zenity's label was never given its text";
    EXPECT_EQ(label, dialogLayout(shownToPerson(body.question), body.replies, room).layoutText);
    std::string flat = label;
    std::erase(flat, ' ');
    std::erase(flat, '\n');
    for (const std::string &text : body.drawn) {
      std::string flatText = text;
      std::erase(flatText, ' ');
      std::erase(flatText, '\n');
      EXPECT_TRUE(label.find(text) != std::string::npos || flat.find(flatText) != std::string::npos)
          << text << "\n"
          << label;
    }
  }
}

TEST_P(DesktopDialog, NoDisplayGivesNoChannel) {
  const EnvVar display("DISPLAY", std::nullopt);
  EXPECT_FALSE(dialogChannel(dialogRunner(), tool()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Programs, DesktopDialog,
                         ::testing::Combine(::testing::Values(DialogTool::Zenity,
                                                              DialogTool::Kdialog),
                                            ::testing::Values(dejavu, noto)),
                         [](const auto &info) {
                           return std::string(dialogToolName(std::get<0>(info.param))) +
                                  std::get<1>(info.param).name;
                         });

} // namespace
} // namespace gateway::person
