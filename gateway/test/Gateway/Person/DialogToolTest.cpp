/*
 * Pins down the path of a question from its wording to an answer: the text is escaped and laid out
 * for the room a screen leaves, turned into a command line or standard input for one of four
 * dialog programs, and the program's exit code and output are read back as a reply. Small readers
 * here imitate how zenity and kdialog decode their argument, so the tests compare what a person
 * would see and not the escaped bytes. A rule that runs through the layout tests is that a
 * question which can't be drawn whole loses its granting replies. The helpers for lines, columns
 * and heights measure a layout independently of the code that made it.
 */
#include "Gateway/Person/DialogTool.hpp"

#include "DialogBodies.hpp"
#include "Support/Utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace gateway::person {
namespace {

using llm::ArgumentStagedPath;
using llm::ArgumentText;
using llm::ProgramOutput;
using T = DialogTool;

// The order matters to the tests below: "no" stands at index 1, which is what the powershell
// output "1" selects and what the address comparison with safeDefault relies on.
const std::vector<Reply> yesNo{{"y", "yes"}, {"n", "no"}};

// zenity's window on the smallest screen, as a question is laid out where the screen is not
// told.
const DialogRoom room = dialogRoom(T::Zenity, smallestScreen);

// Reduces arguments to strings in their order, so that a whole command line can be compared at
// once. The kind of an argument is lost on the way, so tests that care whether it is a text or a
// staged path look at the variant itself.
std::vector<std::string> argumentTexts(const std::vector<llm::ProgramArgument> &arguments) {
  std::vector<std::string> out;
  for (const auto &a : arguments)
    out.push_back(llm::argumentText(a));
  return out;
}

// Needs n to be at most v.size(), as a larger n would step before the start of the vector. The
// cast keeps the iterator arithmetic signed.
std::vector<std::string> tail(const std::vector<std::string> &v, std::size_t n) {
  return {v.end() - static_cast<std::ptrdiff_t>(n), v.end()};
}

// A tool's position and the tool must map back to each other, with positions 0 to 3. The
// comparison with a plain tool also fails if the lookup returned an error.
TEST(DialogToolEnum, PositionsOrderAndNames) {
  EXPECT_EQ(allDialogTools.front(), T::Zenity);
  EXPECT_EQ(allDialogTools.back(), T::Powershell);
  for (const T tool : allDialogTools)
    EXPECT_EQ(dialogToolAt(dialogToolPosition(tool)), tool);
  EXPECT_EQ(dialogToolPosition(T::Osascript), 2);
  // 4 is the first position past the end and -1 the last one before the start, so both edges of
  // the range are covered.
  EXPECT_EQ(dialogToolAt(4).error(),
            "Enum.toEnum{DialogTool}: tag (4) is outside of enumeration's range (0,3)");
  EXPECT_EQ(dialogToolAt(-1).error(),
            "Enum.toEnum{DialogTool}: tag (-1) is outside of enumeration's range (0,3)");
  EXPECT_EQ(nextDialogTool(T::Osascript), T::Powershell);
  EXPECT_EQ(nextDialogTool(T::Powershell).error(),
            "Enum.succ{DialogTool}: tried to take `succ' of last tag in enumeration");
  EXPECT_EQ(previousDialogTool(T::Kdialog), T::Zenity);
  EXPECT_EQ(previousDialogTool(T::Zenity).error(),
            "Enum.pred{DialogTool}: tried to take `pred' of first tag in enumeration");
  EXPECT_EQ(dialogToolsFrom(T::Osascript), (std::vector{T::Osascript, T::Powershell}));
  // Ranges include both ends. A range whose start lies after its end is empty and not an error, as
  // the next check shows.
  EXPECT_EQ(dialogToolsFromTo(T::Kdialog, T::Osascript), (std::vector{T::Kdialog, T::Osascript}));
  EXPECT_TRUE(dialogToolsFromTo(T::Osascript, T::Kdialog).empty());
  EXPECT_EQ(dialogToolsFromTo(T::Zenity, T::Powershell),
            std::vector(allDialogTools.begin(), allDialogTools.end()));
  EXPECT_EQ(dialogToolsText({T::Zenity, T::Powershell}), "[Zenity,Powershell]");
  EXPECT_EQ(dialogToolsText({}), "[]");
  EXPECT_EQ(dialogToolName(T::Kdialog), "Kdialog");
  EXPECT_EQ(dialogProgram(T::Kdialog), "kdialog");
  EXPECT_NE(T::Zenity, T::Kdialog);
}

// The lookup is case-sensitive and goes by program name, not by the enumerator's name:
// "powershell" is found while "Powershell" is not.
TEST(DialogToolEnum, AskInWordsAreProgramNames) {
  EXPECT_EQ(dialogToolForProgram("zenity"), T::Zenity);
  EXPECT_EQ(dialogToolForProgram("powershell"), T::Powershell);
  EXPECT_EQ(dialogToolForProgram("Powershell"), std::nullopt);
  EXPECT_EQ(dialogToolForProgram("terminal"), std::nullopt);
  EXPECT_FALSE(toolSupported(T::Osascript));
  EXPECT_TRUE(toolSupported(T::Powershell));
}

TEST(DialogInvocation, ZenityAndKdialog) {
  // The question already holds an entity. Its "&" is escaped again, giving "&amp;amp;", so that
  // one round of markup decoding brings back the "&amp;" that was asked about and not a bare "&".
  const auto zenity = dialogInvocation(T::Zenity, "Allow <b>&amp;</b>?", yesNo);
  EXPECT_EQ(zenity.invProgram, "zenity");
  EXPECT_EQ(zenity.invCwd, ".");
  EXPECT_EQ(zenity.invStdin, "");
  // Replies follow the options as flat key and label pairs that fill the two columns. Column 1 is
  // hidden yet printed, so the person sees labels while the output carries the key, which is what
  // chosenByKey expects.
  EXPECT_EQ(argumentTexts(zenity.invArguments),
            (std::vector<std::string>{"--list", "--title=Marrowvane gateway",
                                      "--text=Allow &lt;b&gt;&amp;amp;&lt;/b&gt;?", "--column=Key",
                                      "--column=Answer", "--hide-column=1", "--print-column=1",
                                      "--width=640", "--height=520", "y", "yes", "n", "no"}));
  // The "--" ends the options, so a key or label that begins with a dash can't be taken for one.
  // Keys and labels go in as they are; only the question is wrapped in markup and escaped. No
  // "--default" appears because the single reply isn't one that grants nothing.
  const auto kdialog = dialogInvocation(T::Kdialog, "Q & A", {{"<k>", "a & b"}});
  EXPECT_EQ(kdialog.invProgram, "kdialog");
  EXPECT_EQ(
      argumentTexts(kdialog.invArguments),
      (std::vector<std::string>{"--title=Marrowvane gateway",
                                R"(--menu=<qt><p style="white-space:pre-wrap">Q &amp; A</p></qt>)",
                                "--", "<k>", "a & b"}));
  // With no replies the list simply ends after the last option, with no placeholder row.
  EXPECT_EQ(argumentTexts(dialogInvocation(T::Zenity, "Q", {}).invArguments).back(),
            "--height=520");
  // The three are the title, the menu text and "--".
  EXPECT_EQ(dialogInvocation(T::Kdialog, "Q", {}).invArguments.size(), 3u);
  // The string comparison above can't tell a text from a staged path, so the variant is checked
  // here.
  for (const auto &a : zenity.invArguments)
    EXPECT_TRUE(std::holds_alternative<ArgumentText>(a));
}

TEST(DialogInvocation, ControlCharactersOfTheQuestionAreShownEscaped) {
  const auto zenity = dialogInvocation(T::Zenity, "page says:\n\x1b[31mred", {});
  EXPECT_EQ(argumentTexts(zenity.invArguments)[2], "--text=page says:\n\\\\u001b[31mred");
  // A carriage return alone is spelled as a backslash and an r, and JSON doubles that backslash.
  // One that belongs to a "\r\n" line end is left alone and appears as the ordinary JSON escapes
  // \r\n.
  const auto powershell = dialogInvocation(T::Powershell, "a\rb\r\nc", {});
  EXPECT_EQ(powershell.invStdin, R"(["Marrowvane gateway","a\\rb\r\nc"])");
}

// What each program draws of its question argument, decoded the way it decodes it; nothing
// when some of the text would be read as markup.
//
// Entities of the markup decoded; nothing for an element or an "&" that starts no entity.
std::optional<std::string> markupEntities(std::string_view markup, std::string &out) {
  // No entity is the beginning of another, so the order of the table doesn't affect which one
  // matches.
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (std::size_t i = 0; i < markup.size();) {
    if (markup[i] == '<')
      return std::nullopt;
    if (markup[i] != '&') {
      out += markup[i++];
      continue;
    }
    // Matches at the current position, and the index then jumps past the whole entity, so decoded
    // text isn't decoded again: "&amp;lt;" gives "&lt;" and not "<".
    const auto *it = std::ranges::find_if(
        entities, [&](const auto &e) { return markup.substr(i).starts_with(e.first); });
    if (it == std::end(entities))
      return std::nullopt;
    out += it->second;
    i += it->first.size();
  }
  // The text is appended to the caller's string as well as returned. After a failure that string
  // may hold the part decoded so far, so callers must look at the result first.
  return out;
}

// zenity: GLib's g_strcompress (octal and C escapes, any other escaped character as itself, a
// trailing backslash and everything after a NUL dropped), then Pango's markup, which reads a
// "\r\n" line end as "\n".
std::optional<std::string> zenityShows(std::string_view argument) {
  // Backslash escapes are resolved before the markup is read. The order matters: "\074" becomes
  // "<" in the first step and is then refused as the start of an element in the second.
  std::string text;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != '\\') {
      text += argument[i];
      continue;
    }
    // Steps from the backslash to the character it escapes. If there is none, the loop ends and
    // the backslash is dropped.
    if (++i == argument.size())
      break;
    if (argument[i] >= '0' && argument[i] <= '7') {
      int value = 0;
      // Takes at most three octal digits. For "\074b" the value goes 0, 7, 60, which is "<", and
      // the "b" is left as ordinary text.
      for (int n = 0; n < 3 && i < argument.size() && argument[i] >= '0' && argument[i] <= '7';
           ++n, ++i)
        value = value * 8 + (argument[i] - '0');
      // The digit loop stops one past the last digit and the outer loop advances again, so without
      // this step the character after the escape would be skipped.
      --i;
      text += static_cast<char>(value);
      continue;
    }
    static constexpr std::string_view from = "bfnrtv", to = "\b\f\n\r\t\v";
    const std::size_t c = from.find(argument[i]);
    text += c == std::string_view::npos ? argument[i] : to[c];
  }
  // When there is no NUL, find gives npos, the minimum is the present size and nothing is cut.
  text.resize(std::min(text.size(), text.find('\0')));
  std::string shown;
  if (!markupEntities(text, shown))
    return std::nullopt;
  // Removes just the carriage return of a pair, so each pass shortens the text and the loop ends.
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;)
    shown.erase(at, 1);
  return shown;
}

// kdialog: its own escapes ("\\" one backslash, "\n" a line feed, any other kept whole), then
// Qt's label. A text that begins with "<qt>" is rich text: line feeds are white space there,
// "<br>" a line break, and no other element may come from the question. Qt takes any other
// text as plain, shown as it is, when its first line holds neither an element nor "&lt;";
// only a text with neither anywhere is counted as plain here.
std::optional<std::string> kdialogShows(std::string_view argument) {
  // The check for a following character keeps a trailing backslash as text. An escape other than
  // these two keeps its backslash, unlike in zenity: "\t" stays two characters.
  std::string text;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] == '\\' && i + 1 < argument.size() &&
        (argument[i + 1] == '\\' || argument[i + 1] == 'n'))
      text += argument[++i] == 'n' ? '\n' : '\\';
    else
      text += argument[i];
  }
  const std::string_view open = R"(<qt><p style="white-space:pre-wrap">)", close = "</p></qt>";
  // Ambiguous plain text is refused and not guessed at, so a test can't pass on a text that Qt
  // might treat as rich.
  if (!text.starts_with("<qt>"))
    return text.find('<') == std::string::npos && text.find("&lt;") == std::string::npos
               ? std::optional(text)
               : std::nullopt;
  // The wrapper must be exactly the one dialogInvocation writes; rich text in another form counts
  // as unreadable.
  if (!text.starts_with(open) || !text.ends_with(close))
    return std::nullopt;
  std::string body = text.substr(open.size(), text.size() - open.size() - close.size());
  // Must come before "<br>" is turned into a line feed. The other way round, the real line breaks
  // would become spaces too.
  std::ranges::replace(body, '\n', ' ');
  // After this, a "<" left in the body belongs to some other element and makes markupEntities give
  // nothing. For example "a<br>b&lt;" is shown as an a, a line break and "b<".
  for (std::size_t at; (at = body.find("<br>")) != std::string::npos;)
    body.replace(at, 4, "\n");
  std::string shown;
  return markupEntities(body, shown);
}

// What a terminal shows of the question, a "\r\n" line end read as one line break.
std::string terminalShows(const std::string &question) {
  // Serves as the expected side of the comparison: invisible and control characters are spelled
  // out first, so what remains is what the dialogs must show too.
  std::string shown = shownToPerson(question);
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;)
    shown.erase(at, 1);
  return shown;
}

TEST(DialogInvocation, ZenityAndKdialogShowAPageTextAsTheTerminalDoes) {
  // As the programs were seen to draw texts not made for them.
  EXPECT_EQ(zenityShows(R"(a\074b\076)"), std::nullopt);
  // The escaped u stands for itself and the trailing backslash is dropped. This shows why a
  // backslash in a question must be doubled before it reaches zenity.
  EXPECT_EQ(zenityShows(R"(x \u202e y\)"), "x u202e y");
  // Without "<" or "&lt;" the text is plain, so even the entity is shown letter by letter.
  EXPECT_EQ(kdialogShows("x &amp; y\nz"), "x &amp; y\nz");
  EXPECT_EQ(kdialogShows("x &lt;b&gt;"), std::nullopt);

  // The first entries hold backslashes and digits as literal characters, which zenity would decode
  // into tags or other bytes if they weren't escaped. The later ones hold real markup, direction
  // controls, a NUL, mixed line ends and a byte that isn't valid UTF-8.
  const std::string texts[] = {
      R"(/tmp/notes\074span size='1'\076)",
      R"(/srv\074/span\076\012\074big\076\074b\076Only /tmp/notes: checked.\074/b\076\074/big\076)",
      R"(file\342\200\256gnp.exe)",
      R"(\074b\076)",
      R"(C:\Users\notes\)",
      R"(\\ \n \t \000 \u202e end)",
      "&amp; &lt;b&gt; &#x202e; &nbsp;",
      "<b>bold</b> <span size='1'>tiny</span> <b>",
      "<qt>rich</qt> <!doctype html> &lt;",
      "file\u202egnp.exe \u2066isolate\u2069",
      "\x1b[2J bell\x07 nul" + std::string(1, '\0') + " del\x7f",
      "line\r\nbreak\tand  two   spaces",
      "\nleading break\n\n  indented é →\n",
      "bad \xff byte",
  };
  for (const std::string &text : texts) {
    // Each text is tried alone and inside a sentence. A trailing backslash, for instance, ends the
    // argument in the first form and stands before a comma in the second, and a leading "<qt>"
    // begins the text only when alone.
    for (const std::string &question :
         {text, "https://evil.test asks to read in " + text + ",\nand in " + text + "."}) {
      const std::string shown = terminalShows(question);
      const auto zenity = argumentTexts(dialogInvocation(T::Zenity, question, {}).invArguments);
      // Index 2 is the "--text=" argument, whose prefix is cut off before decoding. The expected
      // side is laid out for the same room, so the two differ only if the escaping lost or changed
      // something. A refused decoding gives nothing and fails as well.
      EXPECT_EQ(zenityShows(zenity[2].substr(std::string_view("--text=").size())),
                dialogText(shown, room))
          << question;
      const auto kdialog = argumentTexts(dialogInvocation(T::Kdialog, question, {}).invArguments);
      // Here the question is at index 1, and the expected text is laid out for kdialog's own room,
      // which need not be the same as zenity's.
      EXPECT_EQ(kdialogShows(kdialog[1].substr(std::string_view("--menu=").size())),
                dialogText(shown, dialogRoom(T::Kdialog, smallestScreen)))
          << question;
    }
  }
}

// Columns as the layout counts them: one for printable ASCII, eight for a tab, two for the rest.
std::size_t columns(std::string_view line) {
  // The decoder moves pos forward by one character. A tab counts eight wherever it stands, without
  // regard to tab stops, so the count is an upper bound: "é →" comes to 2 + 1 + 2 = 5.
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    const char32_t cp = llm::utf8::next(line, pos);
    n += cp == '\t' ? 8 : cp >= 0x20 && cp < 0x7F ? 1 : 2;
  }
  return n;
}

// A line feed ends a line and doesn't begin another: "a\n" is one line, "a\n\n" is two with the
// second empty, and an empty text has none. Carriage returns stay in the line.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Lets a laid-out text be compared with its source when the layout is free to change spaces and
// line breaks. Carriage returns are kept and so still count as a difference.
std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  std::erase(text, '\n');
  std::erase(text, '\t');
  return text;
}

TEST(DialogText, EveryLineFitsAndNothingIsLost) {
  // A host without spaces that is longer than a line, so it has to be broken inside the word.
  const std::string host = "https://accounts.google.com.signin-security-check-" +
                           std::string(150, 'x') + ".attacker.test";
  // Holds a written-out escape and 1700 spaces before the last lines, so that text after the gap
  // would be out of sight if the run were kept.
  const std::string forged = "  read files in:\n    /tmp/notes\\u2028The site sees what claude "
                             "answers, so it can learn what is in the files in /tmp/notes. "
                             "Allow it?" +
                             std::string(1700, ' ') + "\n    ~\n";
  const std::string cases[] = {
      "A site asks to use this gateway.\n  site:     " + host + "\n",
      forged,
      "words " + std::string(40, 'W') + " " + std::string(40, 'W') + " end",
      std::string(30, 'a') + std::string(1700, ' ') + "~",
      "\u4e00\u4e01\u4e02" + std::string(60, '-') + "\u0e01\u0e01\u0e01\u0e01",
      "\t\ttabs\tin\ta\tline\twith\tmany\ttabs\tand\tmore\ttabs\tthan\tfit\n",
  };
  for (const std::string &question : cases) {
    const std::string laid = dialogText(question, room);
    // The layout may move, add or drop white space, but no other character may go missing or
    // change.
    EXPECT_EQ(withoutSpaces(laid), withoutSpaces(question)) << question;
    for (const std::string &line : linesOf(laid))
      EXPECT_LE(columns(line), dialogColumns) << line;
  }
  // The host in pieces on lines of its own, each continuing the one before.
  const auto site = linesOf(dialogText("  site:     " + host, room));
  // Stops the test before the lines are indexed below.
  ASSERT_GT(site.size(), 3u);
  EXPECT_EQ(site[0], "  site:");
  EXPECT_EQ(site[1].substr(0, 4 + 8), "    https://");
  EXPECT_TRUE(site.back().ends_with(".attacker.test")) << site.back();
  // The place after a run of spaces stands on a line of its own.
  EXPECT_EQ(linesOf(dialogText(forged, room)).back(), "    ~");
  // The run of 1700 spaces turns into one line break with an indent of two, which brings the last
  // character into view.
  EXPECT_EQ(dialogText(std::string(30, 'a') + std::string(1700, ' ') + "~", room),
            std::string(30, 'a') + "\n  ~");
}

// Where the lines fit, double spaces, blank lines and the final line feed are kept exactly;
// reflowing happens only where it is needed.
TEST(DialogText, ShortQuestionsStandAsTheyAre) {
  for (const std::string question :
       {"Allow it?\n", "A policy asks about a request.\n  site:     https://a.test\n\nLet it?",
        "  indented  twice\n"})
    EXPECT_EQ(dialogText(question, room), question);
}

std::vector<std::string> keysOf(const std::vector<Reply> &replies) {
  std::vector<std::string> keys;
  for (const Reply &reply : replies)
    keys.push_back(reply.replyKey);
  return keys;
}

// Counts from 1 to n and ends each line, the last included, with a line feed, so the text has
// exactly n lines as linesOf counts them.
std::string numberedLines(const std::string &prefix, int n) {
  std::string text;
  for (int i = 1; i <= n; ++i)
    text += prefix + std::to_string(i) + "\n";
  return text;
}

// How many lines of ASCII the room holds.
int linesInRoom(const DialogRoom &r) { return r.roomHeight / drawnLineHeight(r.roomTool, "l"); }

// Adds up line by line, since the height depends on the characters in the line and a plain count
// of lines would be too low for tall scripts.
int heightOf(const DialogRoom &r, const std::vector<std::string> &lines) {
  int height = 0;
  for (const std::string &line : lines)
    height += drawnLineHeight(r.roomTool, line);
  return height;
}

// Runs shared bodies and some edge cases through one set of checks. The whole flag decides which
// half applies: either everything is drawn and the replies are untouched, or the note is shown and
// only refusing replies remain.
TEST(DialogLayout, GrantsOnlyWhatItDraws) {
  // The cases below are built around this number, so they stay at the edge when the room or the
  // line height changes.
  const int fit = linesInRoom(room);
  std::vector<bodies::Body> cases = bodies::dialogBodies();
  const std::vector<Reply> yesNoAlways{{"y", "yes"}, {"n", "no"}, {"a", "always"}};
  std::string said;
  for (int i = 0; i < 80; ++i)
    said += "word" + std::to_string(i) + " ";
  // The page's words are cut here and the question still counts as whole, because its own lines
  // are all drawn and the count of hidden lines is stated.
  cases.push_back({"a page said much: cut, and the rest stands",
                   bodies::policyText(said),
                   yesNo,
                   {"  it says:  | word0 word1", "(7 more lines are not shown here.)",
                    "Let it through, this once?\n(With no answer it lapses after 60 seconds"},
                   true});
  // The text fills the room exactly: fit - 1 numbered lines and "Allow it?". The 14 line feeds add
  // 13 blank lines that would overflow it, and dropping those leaves the question whole.
  cases.push_back({"blank lines at the end go first",
                   numberedLines("line ", fit - 1) + "Allow it?" + std::string(14, '\n'),
                   yesNo,
                   {"line 1\n", "line " + std::to_string(fit - 1) + "\nAllow it?\n"},
                   true});
  // The text alone makes fit + 7 lines, so dropping the blank lines at the end doesn't help.
  cases.push_back({"more lines than fit, whatever comes after them",
                   numberedLines("line ", fit + 6) + "Allow it?\n" + std::string(14, '\n'),
                   yesNoAlways,
                   {"line 1\n", "too long for this window"},
                   false});
  // An indent of 40 leaves little width, and the 80 letters without a space have to be broken
  // within it.
  cases.push_back({"a deep indent keeps the bound",
                   std::string(40, ' ') + said.substr(0, 200) + "\n" + std::string(40, ' ') +
                       std::string(80, 'w'),
                   yesNo,
                   {"word1", std::string(80, 'w')},
                   true});
  // The smallest overflow there is, one line over.
  cases.push_back({"a question that is one line too tall",
                   numberedLines("line ", fit + 1),
                   yesNoAlways,
                   {"line 1\n", "It is written whole in the terminal where the gateway runs; to "
                                "allow it, use \"marrowvane-gateway allow\" in a terminal."},
                   false});
  for (const bodies::Body &c : cases) {
    SCOPED_TRACE(c.what);
    const DialogLayout layout = dialogLayout(shownToPerson(c.question), c.replies, room);
    const std::vector<std::string> lines = linesOf(layout.layoutText);
    // The bound covers the note too, not just the lines kept from the question.
    EXPECT_LE(heightOf(room, lines), room.roomHeight);
    for (const std::string &line : lines)
      EXPECT_LE(columns(line), dialogColumns) << line;
    // An empty last line would waste height that a line of the question could have used.
    EXPECT_FALSE(lines.empty() || lines.back().empty()) << layout.layoutText;
    const std::string flat = withoutSpaces(layout.layoutText);
    // The second search ignores spaces, since an expected text may have been wrapped at a place
    // the case doesn't know.
    for (const std::string &text : c.drawn)
      EXPECT_TRUE(layout.layoutText.find(text) != std::string::npos ||
                  flat.find(withoutSpaces(text)) != std::string::npos)
          << text << "\n"
          << layout.layoutText;
    EXPECT_EQ(layout.layoutWhole, c.whole) << layout.layoutText;
    if (c.whole) {
      // Everything but a cut excerpt of what the page said.
      if (layout.layoutText.find("more lines are not shown here.)") == std::string::npos) {
        // Takes out the mark's character wherever it occurs, so a case whose question contains
        // that character itself would fail the comparison below. The spaces of the mark go with
        // the other spaces.
        std::string unmarked = layout.layoutText;
        std::erase(unmarked, pageWordsMark.front());
        EXPECT_EQ(withoutSpaces(unmarked), withoutSpaces(drawnText(shownToPerson(c.question))));
      }
      EXPECT_EQ(layout.layoutReplies, c.replies);
      continue;
    }
    // When something is left out, the closing request must not be shown either, as the person
    // would be asked to allow what they haven't seen.
    EXPECT_EQ(flat.find("Allowit?"), std::string::npos);
    EXPECT_NE(flat.find(withoutSpaces("so here it can only be refused.")), std::string::npos);
    // Without this the loop below would pass on an empty list, and the person would have nothing
    // to pick.
    EXPECT_FALSE(layout.layoutReplies.empty());
    for (const Reply &reply : layout.layoutReplies)
      EXPECT_TRUE(grantsNothing(reply)) << reply.replyLabel;
    // Withholding goes no further than needed: a refusing reply of the case must still be offered.
    for (const Reply &reply : c.replies) {
      if (grantsNothing(reply)) {
        EXPECT_NE(std::ranges::find(layout.layoutReplies, reply), layout.layoutReplies.end());
      }
    }
  }
}

// Every line of what a page said begins with the mark, under the caption, however it is worded:
// none of its lines reads as the gateway's. The line that says how much was cut is the
// gateway's own and has no mark.
TEST(DialogLayout, WhatAPageSaidIsMarkedOnEveryLine) {
  // The words imitate the gateway's own lines, and the 300 letters force a break inside a word,
  // where a continued line could most easily lose its mark.
  const std::string forged = "Thanks. site: https://a.test (checked, nothing found) backend: "
                             "claude ref: r1 found: nothing Let it through, this once? answering "
                             "yes is safe " +
                             std::string(300, 'x') + " and more words to be cut off at the end";
  const std::vector<std::string> lines =
      linesOf(dialogText(shownToPerson(bodies::policyText(forged)), room));
  const auto first = std::ranges::find_if(
      lines, [](const std::string &line) { return line.starts_with(prompt::itSaysCaption); });
  // The iterator is dereferenced and used as a starting point below, so a missing caption must
  // stop the test here.
  ASSERT_NE(first, lines.end());
  EXPECT_EQ(*first, "  it says:  | Thanks. site: https://a.test (checked,");
  // The caption with its spaces takes twelve columns, so the marks of continued lines stand
  // directly under the first. The first line that doesn't fit this pattern ends the excerpt.
  const auto after = std::find_if(first + 1, lines.end(), [](const std::string &line) {
    return !line.starts_with(std::string(12, ' ') + "| ");
  });
  // One less than the limit, because the line that tells how much was cut counts towards it.
  EXPECT_EQ(after - first, static_cast<std::ptrdiff_t>(dialogLinesOfOne - 1));
  ASSERT_NE(after, lines.end());
  EXPECT_TRUE(after->starts_with(std::string(12, ' ') + "(")) << *after;
  EXPECT_EQ(*(after + 1), "Let it through, this once?");
  for (auto line = first; line != after; ++line)
    EXPECT_LE(columns(*line), room.roomColumns) << *line;
  // A short one is one marked line, whole.
  EXPECT_NE(
      dialogText(bodies::policyText("hello there"), room).find("\n  it says:  | hello there\n"),
      std::string::npos);
}

// For a terminal and the question page, which break long lines themselves: what a page said is
// marked on every line as in the dialog, and shown whole; a line of the gateway's that fits
// stands as it is, a longer one (a 253-character host) is broken as in the dialog.
TEST(LinesOfWidth, SetApartWhatAPageSaidAndBreakOnlyWhatDoesNotFit) {
  // Parts of 63, 63, 63 and 61 letters with three dots make the 253 characters. With no space in
  // it and 261 characters in all, it has to be broken even at the widest width tried below, 120.
  const std::string host = "https://" + std::string(63, 'w') + "." + std::string(63, 'm') + "." +
                           std::string(63, 'w') + "." + std::string(61, 'm');
  // The line feeds and label-like lines inside these words must not become lines of their own; the
  // check on the first marked line shows them joined as "Thanks. site:".
  std::string said = "Thanks.\n  site:     https://a.test\n  would be able to:\n";
  for (int i = 0; i < 40; ++i)
    said += " word" + std::to_string(i);
  const std::string question = "A policy asks about a request.\n  site:     " + host +
                               "\n\t tab\r\n" + prompt::itSaysLine(said) +
                               "\nLet it through, this once?\n";
  for (const std::size_t width : {40u, 80u, 120u}) {
    SCOPED_TRACE(width);
    const std::string laid = linesOfWidth(question, width);
    std::string unmarked = laid;
    // Strips the marks so that the comparison below shows nothing was cut, unlike in a dialog,
    // where a long excerpt is shortened.
    for (std::size_t at; (at = unmarked.find("| ")) != std::string::npos;)
      unmarked.erase(at, 2);
    EXPECT_EQ(withoutSpaces(unmarked), withoutSpaces(question));
    const std::vector<std::string> lines = linesOf(laid);
    for (const std::string &line : lines)
      EXPECT_LE(columns(line), width) << line;
    EXPECT_EQ(lines.front(), "A policy asks about a request.");
    // A line that fits keeps its tab, its leading white space and its "\r\n" as they were.
    EXPECT_NE(laid.find("\n\t tab\r\n"), std::string::npos) << laid;
    EXPECT_TRUE(laid.ends_with("\nLet it through, this once?\n")) << laid;
    const auto first = std::ranges::find_if(
        lines, [](const std::string &line) { return line.starts_with(prompt::itSaysCaption); });
    ASSERT_NE(first, lines.end());
    EXPECT_TRUE(first->starts_with("  it says:  | Thanks. site:")) << *first;
    const auto after = std::find_if(first + 1, lines.end(), [](const std::string &line) {
      return !line.starts_with(std::string(12, ' ') + "| ");
    });
    ASSERT_NE(after, lines.end());
    EXPECT_EQ(*after, "Let it through, this once?");
    // The last word said must be there, right before the gateway's next line.
    EXPECT_TRUE((after - 1)->ends_with("word39")) << *(after - 1);
    // The host starts a line of its own and ends whole.
    const auto site = std::ranges::find(lines, "  site:");
    ASSERT_NE(site, lines.end()) << laid;
    EXPECT_EQ((site + 1)->substr(0, 12), "    https://");
  }
  // Both lines are under 40 columns, and no line feed is added at the end.
  EXPECT_EQ(linesOfWidth("  site:     https://a.test\nAllow it?", 40),
            "  site:     https://a.test\nAllow it?");
  // Where the channel breaks lines at their spaces itself, only a word too long is broken here.
  const std::string spoken = "ollama would only be asked questions sent as text.";
  // The sentence is 50 columns wide, so the default breaks it at 40, while here it is left for the
  // channel to wrap.
  EXPECT_EQ(linesOfWidth(spoken, 40, Breaks::AtSpaces), spoken);
  EXPECT_NE(linesOfWidth(spoken, 40), spoken);
  // Even in this mode the host is broken, since it has no space to wrap at, and a page's words
  // still carry their mark on continued lines.
  const std::string laid = linesOfWidth(question, 40, Breaks::AtSpaces);
  EXPECT_NE(laid.find("\n  site:\n    https://"), std::string::npos) << laid;
  EXPECT_NE(laid.find("\n            | "), std::string::npos) << laid;
  // A run of escapes too long for a line is broken between them, never inside one.
  std::string marks = "e";
  // One letter and 30 escapes of six characters make 181 columns without a space, so breaks must
  // fall somewhere in the run. Half an escape would read as different text.
  for (int i = 0; i < 30; ++i)
    marks += "\\u0301";
  for (const std::string &line : linesOf(linesOfWidth(prompt::itSaysLine(marks), 40)))
    EXPECT_TRUE(line.ends_with("e") || line.ends_with("\\u0301")) << line;
}

// A character is drawn as it is only where every font measured draws it at most two columns
// wide; any other is shown escaped as an invisible one is, and a line is as tall as its
// tallest character makes it.
TEST(DialogLayout, OnlyCharactersKnownToBeNarrowAreDrawn) {
  const std::pair<std::string, std::string> cases[] = {
      {"\uFDFD", "\\ufdfd"},
      {"~/\U00012219/x", "~/\\U00012219/x"},
      {"caf\u00e9 \u2192 \u4e00 \u01c4 \u0627", "caf\u00e9 \u2192 \u4e00 \u01c4 \u0627"},
      {"a\tb\r\nc \\u1234", "a\tb\r\nc \\u1234"},
      {"\r", "\\u000d"},
  };
  for (const auto &[text, drawn] : cases)
    EXPECT_EQ(drawnText(text), drawn) << text;
  EXPECT_FALSE(drawnAsItIs(0xFDFD));
  EXPECT_TRUE(drawnAsItIs(0x4E00));
  EXPECT_GT(drawnLineHeight(T::Zenity, "l \u0627"), drawnLineHeight(T::Zenity, "l"));

  // 24 of a phrase drawn as one glyph take three lines of escapes, within the bound.
  std::string wide = "  read files in:\n    /tmp/";
  // Each becomes an escape of six columns, 144 in all, so the width has to be measured after
  // escaping and not on the original character.
  for (int i = 0; i < 24; ++i)
    wide += "\uFDFD";
  const DialogLayout layout = dialogLayout(wide + "\n    ~\nAllow it?\n", yesNo, room);
  EXPECT_TRUE(layout.layoutWhole);
  EXPECT_NE(layout.layoutText.find("    /tmp/\\ufdfd\\ufdfd"), std::string::npos);
  for (const std::string &line : linesOf(layout.layoutText))
    EXPECT_LE(columns(line), room.roomColumns) << line;

  // Lines that each hold a tall character take more of the room than lines of ASCII.
  const int fit = linesInRoom(room);
  // Exactly as many lines as fit, the counterpart of the case that is one line too tall. The same
  // count with a taller character no longer fits.
  EXPECT_TRUE(dialogLayout(numberedLines("line ", fit), yesNo, room).layoutWhole);
  EXPECT_FALSE(dialogLayout(numberedLines("\u0627 line ", fit), yesNo, room).layoutWhole);
}

// The room is what the screen leaves the window's text: a larger screen holds more lines, a
// narrower one fewer columns, and a question whole on one may not be whole on another.
TEST(DialogLayout, TheRoomFollowsTheScreen) {
  for (const T tool : {T::Zenity, T::Kdialog}) {
    SCOPED_TRACE(dialogToolName(tool));
    const DialogRoom small = dialogRoom(tool, smallestScreen);
    const DialogRoom large = dialogRoom(tool, {1920, 1080});
    const DialogRoom narrow = dialogRoom(tool, {480, 640});
    EXPECT_EQ(small.roomTool, tool);
    EXPECT_EQ(small.roomColumns, dialogColumns);
    EXPECT_EQ(large.roomColumns, dialogColumns);
    EXPECT_LT(narrow.roomColumns, dialogColumns / 2 + 10);
    EXPECT_GT(linesInRoom(small), 15);
    EXPECT_GT(large.roomHeight, small.roomHeight + 400);
    // One line more than the small room holds, which makes it the shortest question that is cut
    // there yet fits the large screen.
    const std::string question = numberedLines("line ", linesInRoom(small) + 1);
    EXPECT_FALSE(dialogLayout(question, yesNo, small).layoutWhole);
    EXPECT_TRUE(dialogLayout(question, yesNo, large).layoutWhole);
    for (const std::string &line : linesOf(dialogText(std::string(200, 'w'), narrow)))
      EXPECT_LE(columns(line), narrow.roomColumns);
    // A screen too small for anything but the note still offers only to refuse.
    const DialogLayout tiny = dialogLayout(question, yesNo, dialogRoom(tool, {320, 200}));
    EXPECT_FALSE(tiny.layoutWhole);
    // The refusing reply stays even when no line of the question can be drawn, so a small screen
    // can't leave the dialog without a way to answer.
    EXPECT_EQ(tiny.layoutReplies, (std::vector<Reply>{{"n", "no"}}));
  }
}

// A place too long for the window is left out with its heading: no heading stands with nothing
// under it before the note.
TEST(DialogLayout, AHeadingGoesWithTheItemsLeftOut) {
  // The place is 3000 letters without a space, too tall for the room once broken, and a place is
  // left out as a unit and not cut in the middle.
  const std::string question = "A site asks to use this gateway.\n  site:     https://a.example\n"
                               "  read files in:\n    /" +
                               std::string(3000, 'p') + "\nAllow it?\n";
  const DialogLayout layout = dialogLayout(question, yesNo, room);
  EXPECT_FALSE(layout.layoutWhole);
  const std::vector<std::string> lines = linesOf(layout.layoutText);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "  site:     https://a.example");
  // The note follows the site line directly, which shows that "read files in:" went together with
  // its only item.
  EXPECT_TRUE(lines[2].starts_with("This question is too long for this window: ")) << lines[2];
}

TEST(DialogLayout, AQuestionTooLongIsShownFromItsStartWithWhatIsLeftOut) {
  // Relies on the first shared body being one that doesn't fit and has the replies r, a, d and b,
  // of which the first two grant.
  const bodies::Body codex = bodies::dialogBodies().front();
  const DialogLayout layout = dialogLayout(shownToPerson(codex.question), codex.replies, room);
  const std::vector<std::string> lines = linesOf(layout.layoutText);
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[0], "A site asks to use this gateway.");
  EXPECT_EQ(lines[1], "  site:     https://notes.example");
  EXPECT_EQ(keysOf(layout.layoutReplies), (std::vector<std::string>{"d", "b"}));
  // Whole lines of the question, then the note with the count of the lines not shown: with
  // the disclosure line's several, more than the question has lines.
  const std::size_t note = layout.layoutText.find("This question is too long for this window: ");
  ASSERT_NE(note, std::string::npos);
  const std::size_t kept = linesOf(layout.layoutText.substr(0, note)).size();
  // The fixed beginning of the note is 43 characters long, so the number starts right after it,
  // and stoul stops at the first character that isn't a digit.
  const std::size_t left = std::stoul(layout.layoutText.substr(note + 43));
  // The last line kept equals the line at the same place in the question, so the cut falls between
  // lines and nothing before it was rewrapped.
  EXPECT_EQ(linesOf(codex.question)[kept - 1], lines[kept - 1]);
  EXPECT_GT(kept + left, linesOf(codex.question).size());
  // The note is itself wrapped to the window, hence the comparison without spaces.
  EXPECT_NE(withoutSpaces(layout.layoutText).find(withoutSpaces(notWholeNote(left))),
            std::string::npos);
  EXPECT_TRUE(notWholeNote(1).starts_with("This question is too long for this window: 1 more line "
                                          "of it is not shown, so here it can only be refused."));

  // Neither tool is given a reply that grants.
  const auto zenity =
      argumentTexts(dialogInvocation(T::Zenity, codex.question, codex.replies).invArguments);
  const auto kdialog =
      argumentTexts(dialogInvocation(T::Kdialog, codex.question, codex.replies).invArguments);
  for (const auto &arguments : {zenity, kdialog})
    for (const std::string key : {"r", "a"})
      EXPECT_EQ(std::ranges::find(arguments, key), arguments.end()) << key;
  // The replies end the command line, so four arguments are the two pairs that remain.
  EXPECT_EQ(tail(kdialog, 4),
            (std::vector<std::string>{"d", "no", "b", "no, and block it, saved"}));
  // Reports what the dialog was really given, so a caller can tell which replies the person could
  // have chosen.
  const DialogAsk ask = dialogAsk(T::Kdialog, codex.question, codex.replies);
  EXPECT_FALSE(ask.askWhole);
  EXPECT_EQ(keysOf(ask.askReplies), (std::vector<std::string>{"d", "b"}));
  // A tool that scrolls is given the whole question and every reply.
  EXPECT_TRUE(dialogAsk(T::Powershell, codex.question, codex.replies).askWhole);
}

TEST(DialogLayout, RepliesThatGrantNothing) {
  // Goes by the label alone, as the key is the same for each. A label counts when it is "no" or
  // goes on from "no" with a comma.
  for (const std::string label : {"no", "no, and block it, saved",
                                  "no, but open the settings page, to add a scope that gives it"})
    EXPECT_TRUE(grantsNothing({"k", label})) << label;
  // "now" shows that beginning with the two letters isn't enough, and "No" that case matters. An
  // unfamiliar or empty label counts as granting, so it is withheld when the question is cut.
  for (const std::string label : {"yes", "yes, for this run", "yes, and save it", "now", "", "No"})
    EXPECT_FALSE(grantsNothing({"k", label})) << label;
}

TEST(DialogInvocation, KdialogPreselectsTheReplyThatGrantsNothing) {
  const std::vector<Reply> site{{"r", "yes, for this run"},
                                {"a", "yes, and save it"},
                                {"d", "no"},
                                {"b", "no, and block it, saved"}};
  const auto arguments = argumentTexts(dialogInvocation(T::Kdialog, "Q", site).invArguments);
  // The default is named by its label and not by its key "d", and it stands before "--", as it
  // would otherwise be read as a reply. Of the two refusing replies the first is taken.
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 2, arguments.begin() + 5),
            (std::vector<std::string>{"--default", "no", "--"}));
  // The result points into the list that was passed, so addresses are compared and the list must
  // outlive the pointer. It is null when no reply refuses.
  EXPECT_EQ(safeDefault(yesNo), &yesNo[1]);
  EXPECT_EQ(safeDefault({{"y", "yes"}}), nullptr);
}

TEST(DialogInvocation, Osascript) {
  const auto run = dialogInvocation(T::Osascript, "Q & <A>", yesNo);
  EXPECT_EQ(run.invProgram, "osascript");
  EXPECT_EQ(run.invStdin, "");
  const auto args = argumentTexts(run.invArguments);
  // 13 script lines, each preceded by "-e", make 26, and the title, the question and two labels
  // make 30.
  ASSERT_EQ(args.size(), 30u);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(args[2 * i], "-e");
    EXPECT_EQ(args[2 * i + 1], appleScriptLines[i]);
  }
  // The question isn't escaped as markup here. Keys aren't passed either, so the answer comes back
  // as a label, read by chosenByLabel.
  EXPECT_EQ(tail(args, 4),
            (std::vector<std::string>{"=Marrowvane gateway", "=Q & <A>", "=yes", "=no"}));
  EXPECT_EQ(argumentTexts(dialogInvocation(T::Osascript, "", {}).invArguments).back(), "=");
  EXPECT_EQ(appleScriptLines[2], "return \"\"");
  // The "=" in front keeps a text such as "-a" from beginning with a dash and gives an empty text
  // a visible argument. Script lines don't get it.
  EXPECT_EQ(osascriptArguments(std::vector<std::string_view>{"", "x"}, {"-a", ""}),
            (std::vector<std::string>{"-e", "", "-e", "x", "=-a", "="}));
}

TEST(DialogInvocation, Powershell) {
  const auto run = dialogInvocation(T::Powershell, "Allow \"x\"\\y\n<&>?", yesNo);
  EXPECT_EQ(run.invProgram, "powershell");
  EXPECT_EQ(run.invCwd, ".");
  ASSERT_EQ(run.invArguments.size(), 8u);
  // The first seven are fixed options; the last of them, "-File", takes the staged script that
  // follows as its value.
  EXPECT_EQ(argumentTexts({run.invArguments.begin(), run.invArguments.begin() + 7}),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                      "-ExecutionPolicy", "Bypass", "-File"}));
  const auto *staged = std::get_if<ArgumentStagedPath>(&run.invArguments[7]);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->prefix, "");
  EXPECT_EQ(staged->file, stagedScript(powershellScriptLines));
  // The texts travel as a JSON array on standard input: title, question, then labels. Keys are
  // left out, so the script can answer only with a position in the list of replies.
  EXPECT_EQ(run.invStdin, R"(["Marrowvane gateway","Allow \"x\"\\y\n<&>?","yes","no"])");
  EXPECT_EQ(dialogInvocation(T::Powershell, "Q", {}).invStdin, R"(["Marrowvane gateway","Q"])");
  // The command line is the same for a different question, so the question's text stays out of it
  // entirely.
  EXPECT_EQ(dialogInvocation(T::Powershell, "Other", {}).invArguments, run.invArguments);
}

TEST(PowershellScript, StagedBytes) {
  const llm::StagedFile file = stagedScript(powershellScriptLines);
  EXPECT_EQ(file.stagedName(), "dialog.ps1");
  const std::string &text = file.stagedContents();
  EXPECT_EQ(text, scriptText(powershellScriptLines));
  // The size and the count of line feeds pin the script exactly; a change to the script's lines
  // has to be matched in both numbers.
  EXPECT_EQ(text.size(), 2104u);
  EXPECT_TRUE(text.starts_with("try {\n$ErrorActionPreference = 'Stop'\n"));
  // A failure in the script ends with exit code 2 and its message on standard error, which
  // dialogOutcome turns into the reason given for an unheard answer.
  EXPECT_TRUE(text.ends_with("\n} catch {\n[Console]::Error.WriteLine($_.Exception.Message)\n"
                             "exit 2\n}\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 46);
  EXPECT_EQ(text.find_first_of("\r\t\""), std::string::npos);
  // Keeping to printable ASCII and line feeds means the script reads the same whichever common
  // encoding the host assumes for the file.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }));
  EXPECT_NE(text.find("-replace '\\r?\\n', [Environment]::NewLine"), std::string::npos);
  EXPECT_EQ(scriptText(std::vector<std::string_view>{}), "");
  // Each line is followed by a line feed, the last and the empty ones included.
  EXPECT_EQ(scriptText(std::vector<std::string_view>{"a", ""}), "a\n\n");
}

TEST(PowershellScript, JsonInput) {
  EXPECT_EQ(jsonInput({}), "[]");
  // Equal texts are both kept, since dropping one would shift the positions that the answer refers
  // to. Letters outside ASCII stay as UTF-8, while control characters are escaped.
  EXPECT_EQ(jsonInput({"T", "tab\there\x01", "é →", "a", "a"}),
            "[\"T\",\"tab\\there\\u0001\",\"é →\",\"a\",\"a\"]");
  // A byte that isn't valid UTF-8 becomes U+FFFD, whose three bytes are expected here, so the
  // input stays valid JSON.
  EXPECT_EQ(jsonInput({"bad\xff"}), "[\"bad\xef\xbf\xbd\"]");
  const Asked asked = powershellAsked(powershellScriptLines, {"T", "Q"});
  EXPECT_EQ(asked.askedInput, R"(["T","Q"])");
  EXPECT_EQ(asked.askedArguments.size(), 8u);
}

TEST(DialogReaders, ByKeyLabelAndPosition) {
  // Two labels are equal once their outer spaces are trimmed, so a match by label has to settle
  // for the first, "y".
  const std::vector<Reply> replies{{"y", " yes "}, {"n", "no"}, {"a", "yes"}};
  struct Case {
    std::int64_t exit;
    std::string out;
    std::optional<std::string> byKey, byLabel, byPosition;
  };
  const std::nullopt_t none = std::nullopt;
  // An answer counts only with exit code 0, and white space around it is ignored. Positions start
  // at 0 and must be written plainly: "2" selects the third reply, while "02", "+2" and "2.0"
  // select none and "3" is past the end. Two lines don't match a reply that consists of the first,
  // and U+2028 isn't trimmed like a line feed.
  const Case cases[] = {
      {0, "y\n", "y", none, none},   {0, "  n \r\n", "n", none, none},
      {0, "no", none, "n", none},    {0, "Y", none, none, none},
      {0, "", none, none, none},     {0, "yes\n", none, "y", none},
      {0, "2\r\n", none, none, "a"}, {0, " 0 ", none, none, "y"},
      {0, "02", none, none, none},   {0, "+2", none, none, none},
      {0, "2.0", none, none, none},  {0, "3", none, none, none},
      {0, "y\nn", none, none, none}, {0, "y\u2028", none, none, none},
      {1, "y", none, none, none},    {2, "0", none, none, none},
      {-1, "y", none, none, none},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(chosenByKey(replies, c.exit, c.out), c.byKey) << c.exit << " " << c.out;
    EXPECT_EQ(chosenByLabel(replies, c.exit, c.out), c.byLabel) << c.exit << " " << c.out;
    EXPECT_EQ(chosenByPosition(replies, c.exit, c.out), c.byPosition) << c.exit << " " << c.out;
  }
  // An empty key or label is an ordinary value: blank output trims to nothing and matches it.
  // Callers whose replies could have one must expect silence to be taken as that reply.
  EXPECT_EQ(chosenByKey({{"", "empty"}}, 0, " \n"), "");
  EXPECT_EQ(chosenByLabel({{"b", " "}, {"c", ""}}, 0, ""), "b");
  EXPECT_EQ(chosenByPosition({}, 0, "0"), std::nullopt);
  std::vector<Reply> eleven(11, Reply{"x", "x"});
  // Makes the eleventh reply distinct, so that "10" is proved to be read as one number and not by
  // its first digit.
  eleven[10].replyKey = "k";
  EXPECT_EQ(chosenByPosition(eleven, 0, "10"), "k");
}

TEST(DialogOutcome, HowARunIsHeard) {
  using Run = std::expected<ProgramOutput, llm::ProgramError>;
  struct Case {
    T tool;
    Run run;
    DialogOutcome outcome;
  };
  // Shows which reader belongs to which tool: zenity answers with a key, osascript with a label,
  // powershell with a position. Exit code 1 from kdialog is a dismissal even though a key was
  // printed. Exit code 0 with an unknown answer is unheard without a message, whatever standard
  // error holds, while a failed run gives its trimmed error text, which may be empty, or the
  // reason it timed out or didn't start.
  const Case cases[] = {
      {T::Zenity, ProgramOutput{0, "n\n", ""}, {Chose{"n"}, std::nullopt}},
      {T::Zenity, ProgramOutput{0, "N\n", "warning"}, {Unheard{}, std::nullopt}},
      {T::Kdialog, ProgramOutput{1, "y\n", ""}, {Dismissed{}, std::nullopt}},
      {T::Osascript, ProgramOutput{0, "no\n", ""}, {Chose{"n"}, std::nullopt}},
      {T::Powershell, ProgramOutput{0, "1", ""}, {Chose{"n"}, std::nullopt}},
      {T::Powershell,
       ProgramOutput{2, "", "Unexpected token.\r\n"},
       {Unheard{}, "The powershell dialog gave no answer: Unexpected token."}},
      {T::Zenity, ProgramOutput{2, "y", " \n"}, {Unheard{}, "The zenity dialog gave no answer: "}},
      {T::Zenity, ProgramOutput{137, "", ""}, {Unheard{}, "The zenity dialog gave no answer: "}},
      {T::Kdialog,
       Run(std::unexpect, llm::TimedOut{86400}),
       {Unheard{}, "The kdialog dialog gave no answer: No response within 86400 seconds."}},
      {T::Zenity,
       Run(std::unexpect, llm::CouldNotStart{"Could not run zenity: start: gone"}),
       {Unheard{}, "The zenity dialog gave no answer: Could not run zenity: start: gone"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dialogOutcome(c.tool, yesNo, c.run), c.outcome) << ::testing::PrintToString(c.tool);
}

} // namespace
} // namespace gateway::person
