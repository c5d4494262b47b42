/*
 * Runs the dialog channel against stub programs, so no real dialog opens. Tests that need a
 * program write shell scripts under the tools' names into a temporary folder and point PATH at it;
 * the channel's real runner starts them, and they leave what they were given in files beside
 * themselves. The tests then compare those files, the answer heard and the lines reported. PATH,
 * the display variables and standard error belong to the whole process, so these tests must not
 * run side by side in threads.
 */
#include "Gateway/Person/Dialog.hpp"

#include "Fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace gateway::person {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::readFile;
using test::TempFolder;

const std::vector<Reply> yesNo{{"y", "yes"}, {"n", "no"}};

// A dialog channel over the real runner whose reports are kept.
struct Reported {
  std::vector<std::string> lines;
  // The channel's report function holds a pointer to this object, so the object must stay in place
  // and outlive the channel.
  PersonChannel channel(DialogTool tool) {
    return dialogPersonChannel(
        dialogRunner(), [this](const std::string &l) { lines.push_back(l); }, tool);
  }
};

TEST(DialogChannel, OfferedWhereItsProgramIsFoundAndADisplayIsSetIfNeeded) {
  TempFolder bin;
  for (const char *name : {"zenity", "osascript", "powershell"})
    bin.script(name, "exit 0\n");
  // Present but without the execute bit, which is why kdialog is not offered below even with a
  // display set.
  bin.write("kdialog", "not executable");
  fs::create_directory(bin / "sub");
  // Only the stub folder is searched, so tools installed on the machine cannot change the result.
  const EnvVar path("PATH", bin.path());
  struct Case {
    DialogTool tool;
    std::optional<std::string> display, wayland;
    bool offered;
  };
  const std::optional<std::string> unset;
  // An empty variable counts as unset, but a single space counts as set. Powershell is offered
  // with no display at all, while osascript is refused although its stub is on PATH.
  const Case cases[] = {
      {DialogTool::Zenity, ":0", unset, true},
      {DialogTool::Zenity, "", unset, false},
      {DialogTool::Zenity, unset, unset, false},
      {DialogTool::Zenity, "", "wayland-0", true},
      {DialogTool::Zenity, " ", unset, true},
      {DialogTool::Kdialog, ":0", unset, false},
      {DialogTool::Osascript, ":0", "wayland-0", false},
      {DialogTool::Powershell, unset, unset, true},
      {DialogTool::Powershell, ":0", unset, true},
  };
  for (const Case &c : cases) {
    const EnvVar display("DISPLAY", c.display);
    const EnvVar wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(displayAvailable(),
              (c.display && !c.display->empty()) || (c.wayland && !c.wayland->empty()));
    EXPECT_EQ(dialogChannel(dialogRunner(), c.tool).has_value(), c.offered)
        << dialogToolName(c.tool) << " " << c.display.value_or("(unset)") << " "
        << c.wayland.value_or("(unset)");
  }
}

TEST(DialogChannel, SearchPathLookup) {
  TempFolder first, second;
  first.write("tool", "not executable");
  fs::create_directory(first / "dir");
  second.script("tool", "exit 0\n");
  second.script("dir", "exit 0\n");
  // The first folder holds a plain file and a directory under the wanted names; the search has to
  // pass over both and go on to the second folder.
  const EnvVar path("PATH", first.path() + ":" + second.path());
  EXPECT_EQ(programOnSearchPath("tool"), second / "tool");
  EXPECT_EQ(programOnSearchPath("dir"), second / "dir");
  EXPECT_EQ(programOnSearchPath("absent"), std::nullopt);
  // A name that is already a path is checked itself: the executable one comes back unchanged, the
  // other gives nothing.
  EXPECT_EQ(programOnSearchPath(second / "tool"), second / "tool");
  EXPECT_EQ(programOnSearchPath(first / "tool"), std::nullopt);
  EXPECT_EQ(programOnSearchPath(""), std::nullopt);
}

TEST(DialogChannel, AsksThroughTheProgramAndReadsItsAnswer) {
  TempFolder bin;
  // Records its arguments one a line, then answers as told by its first reply key.
  bin.script("zenity", "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                       "case \"$*\" in *crash*) kill -KILL $$;; *fail*) echo 'no display' >&2; "
                       "exit 5;; *cancel*) echo y; exit 1;; *) echo '  n  ';; esac\n");
  const EnvVar path("PATH", bin.path() + ":/usr/bin:/bin");
  Reported reported;
  PersonChannel channel = reported.channel(DialogTool::Zenity);
  // The stub prints the key with spaces around it, so this also shows that the answer is trimmed
  // before it is matched.
  EXPECT_EQ(channel.channelAsk("Allow <this> & that?", yesNo), Heard(Chose{"n"}));
  EXPECT_EQ(readFile(bin / "zenity.args"),
            "--list\n--title=Marrowvane gateway\n--text=Allow &lt;this&gt; &amp; that?\n"
            "--column=Key\n--column=Answer\n--hide-column=1\n--print-column=1\n--width=640\n"
            "--height=520\ny\nyes\nn\nno\n");
  // The stub prints "y" and exits with 1: the exit status outweighs the output, so a cancelled
  // dialog cannot grant.
  EXPECT_EQ(channel.channelAsk("cancel", yesNo), Heard(Dismissed{}));
  EXPECT_TRUE(reported.lines.empty());
  EXPECT_EQ(channel.channelAsk("fail", yesNo), Heard(Unheard{}));
  // Killed by a signal: 128 + 9, never a dismissal.
  EXPECT_EQ(channel.channelAsk("crash", yesNo), Heard(Unheard{}));
  // The report ends with the program's standard error, so the killed stub, which wrote nothing,
  // leaves nothing after the colon.
  EXPECT_EQ(reported.lines,
            (std::vector<std::string>{"The zenity dialog gave no answer: no display",
                                      "The zenity dialog gave no answer: "}));
  EXPECT_TRUE(channel.channelTell("anything").has_value());
}

TEST(DialogChannel, AProgramThatCannotRunIsReportedAndUnheard) {
  TempFolder bin;
  const EnvVar path("PATH", bin.path());
  Reported reported;
  // Building this channel does not look for the program, so its absence shows only when a question
  // is asked.
  EXPECT_EQ(reported.channel(DialogTool::Kdialog).channelAsk("Q?", yesNo), Heard(Unheard{}));
  ASSERT_EQ(reported.lines.size(), 1u);
  EXPECT_TRUE(reported.lines[0].starts_with("The kdialog dialog gave no answer: Could not run "
                                            "kdialog: "))
      << reported.lines[0];
}

TEST(DialogChannel, PowershellGetsTheStagedScriptAndThePayload) {
  TempFolder bin;
  // Keeps what it was given: the staged script's path and bytes, and standard input.
  bin.script("powershell", "dir=$(dirname \"$0\")\n"
                           "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
                           "cp \"$8\" \"$dir/script\"\n"
                           "cat > \"$dir/stdin\"\n"
                           "printf 1\n");
  const EnvVar path("PATH", bin.path() + ":/usr/bin:/bin");
  Reported reported;
  EXPECT_EQ(reported.channel(DialogTool::Powershell).channelAsk("Allow \"é\"?\nSure", yesNo),
            Heard(Chose{"n"}));
  EXPECT_TRUE(reported.lines.empty());
  EXPECT_EQ(readFile(bin / "script"), scriptText(powershellScriptLines));
  EXPECT_EQ(readFile(bin / "stdin"), "[\"Marrowvane gateway\",\"Allow \\\"é\\\"?\\nSure\",\"yes\","
                                     "\"no\"]");
  const std::string args = readFile(bin / "args");
  EXPECT_TRUE(args.starts_with(
      "-NoProfile\n-NonInteractive\n-WindowStyle\nHidden\n-ExecutionPolicy\nBypass\n-File\n/"))
      << args;
  // Skips the six characters of "-File" and its newline, leaving the path with the newline the
  // stub added, which is cut off again before the file is looked for.
  const std::string staged = args.substr(args.rfind("-File\n") + 6);
  EXPECT_TRUE(staged.ends_with("/dialog.ps1\n")) << staged;
  EXPECT_NE(staged.find("marrowvane-staged"), std::string::npos) << staged;
  EXPECT_FALSE(fs::exists(staged.substr(0, staged.size() - 1)));
}

TEST(DialogChannel, ReportsGoToStandardError) {
  TempFolder tmp;
  const std::string file = tmp / "stderr";
  // Empties the stream before descriptor 2 is redirected, so no earlier text lands in the file.
  // The descriptor is restored before the last check, so a failure message still reaches the real
  // standard error.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  reportOnStderr("The zenity dialog gave no answer: gone");
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(readFile(file), "The zenity dialog gave no answer: gone\n");
}

} // namespace
} // namespace gateway::person
