/*
 * Builds the command that puts a question to a person through a desktop dialog program, and turns
 * what that program printed back into a reply key. dialogAsk is the way in: for Zenity and Kdialog
 * it measures the question against the screen, wraps it and, where it is too tall, cuts it and
 * offers only refusing replies, while Osascript and Powershell get the whole text and every reply.
 * dialogOutcome reads the finished run, matching by key, label or position as the tool's arguments
 * were built. It therefore has to be given the replies the DialogAsk really offered, in the same
 * order. The functions keep no state between calls.
 */
#include "Gateway/Person/DialogTool.hpp"

#include "Gateway/Prompt.hpp"
#include "Gateway/Server.hpp"
#include "Json.hpp"
#include "Support/Fatal.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <algorithm>
#include <limits>

namespace gateway::person {

namespace {

std::vector<llm::ProgramArgument> texts(const std::vector<std::string> &arguments) {
  return llm::textArguments(arguments);
}

} // namespace

namespace en = llm::enumeration;

std::int64_t dialogToolPosition(DialogTool tool) { return en::position(tool); }

std::expected<DialogTool, std::string> dialogToolAt(std::int64_t position) {
  return en::tryAt<DialogTool>(position);
}

std::expected<DialogTool, std::string> nextDialogTool(DialogTool tool) { return en::tryNext(tool); }

std::expected<DialogTool, std::string> previousDialogTool(DialogTool tool) {
  return en::tryPrevious(tool);
}

std::vector<DialogTool> dialogToolsFrom(DialogTool first) { return en::listFrom(first).toVector(); }

std::vector<DialogTool> dialogToolsFromTo(DialogTool first, DialogTool last) {
  return en::listFromTo(first, last).toVector();
}

std::string_view dialogToolName(DialogTool tool) {
  switch (tool) {
  case DialogTool::Zenity:
    return "Zenity";
  case DialogTool::Kdialog:
    return "Kdialog";
  case DialogTool::Osascript:
    return "Osascript";
  case DialogTool::Powershell:
    return "Powershell";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast. The switch has no
  // default case, so a compiler can warn when a new tool is left out.
  llm::fatal("dialogToolName", "no such tool");
}

// Names are joined by commas without spaces: Zenity and Kdialog give [Zenity,Kdialog], and no
// tools give [].
std::string dialogToolsText(const std::vector<DialogTool> &tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0)
      out += ',';
    out += dialogToolName(tools[i]);
  }
  out += ']';
  return out;
}

void PrintTo(DialogTool tool, std::ostream *os) {
  llm::printShown(os, std::string(dialogToolName(tool)));
}

std::string_view dialogProgram(DialogTool tool) {
  switch (tool) {
  case DialogTool::Zenity:
    return zenityProgramName;
  case DialogTool::Kdialog:
    return kdialogProgramName;
  case DialogTool::Osascript:
    return osascriptProgramName;
  case DialogTool::Powershell:
    return powershellProgramName;
  }
  llm::fatal("dialogProgram", "no such tool");
}

// The inverse of dialogProgram, found by asking it for each tool in turn. The whole word has to be
// equal, so other letter case or surrounding blanks give nothing.
std::optional<DialogTool> dialogToolForProgram(std::string_view word) {
  for (const DialogTool tool : allDialogTools)
    if (dialogProgram(tool) == word)
      return tool;
  return std::nullopt;
}

// Osascript alone is turned away here, although naming it, building its arguments and reading its
// answer are all handled in the functions around this one.
bool toolSupported(DialogTool tool) { return tool != DialogTool::Osascript; }

// Appended in a step of its own: g++ 12 misreads the sum of a literal and a string at -O3.
std::string titleArgument() {
  std::string argument = "--title=";
  argument += gatewayTitle;
  return argument;
}

// Key and label alternate, so three replies make six arguments in the order of the replies.
std::vector<llm::ProgramArgument> replyArguments(const std::vector<Reply> &replies) {
  std::vector<llm::ProgramArgument> arguments;
  arguments.reserve(2 * replies.size());
  for (const Reply &reply : replies) {
    arguments.push_back(llm::ArgumentText{reply.replyKey});
    arguments.push_back(llm::ArgumentText{reply.replyLabel});
  }
  return arguments;
}

// Each reply fills one row of two columns, key and then label. The key column is hidden but is the
// one printed, so the person sees labels while the output holds a key, as chosenByKey expects. The
// markup is escaped only here, after the layout, so the escapes are not counted as columns.
std::vector<std::string> zenityArguments(const std::string &question,
                                         const std::vector<Reply> &replies) {
  // No "--" before the rows: zenity would show it as a row. The keys are the gateway's own
  // letters and the labels its own words, so none begins with a hyphen.
  std::vector<std::string> arguments{
      "--list",           titleArgument(),   "--text=" + escapeMarkup(question),
      "--column=Key",     "--column=Answer", "--hide-column=1",
      "--print-column=1", "--width=640",     "--height=520"};
  for (const Reply &reply : replies) {
    arguments.push_back(reply.replyKey);
    arguments.push_back(reply.replyLabel);
  }
  return arguments;
}

// The label has to be the decline label itself or go on with a comma directly after it. A label
// that merely begins with the same letters and goes on with a space or another letter does not
// count, because dialogLayout keeps what passes here even when the question was cut.
bool grantsNothing(const Reply &reply) {
  const std::string_view label = reply.replyLabel;
  return label.starts_with(declineLabel) &&
         (label.size() == declineLabel.size() || label[declineLabel.size()] == ',');
}

namespace {

// Pixels: the width of a column and the height of a line of ASCII.
struct DrawnUnits {
  int unitColumn;
  int unitLine;
};

// Characters drawn at most two columns wide, with the height of the line each makes in
// zenity's window and in kdialog's.
struct DrawnRange {
  char32_t first;
  char32_t last;
  int zenityLine;
  int kdialogLine;
};

#include "Gateway/Person/DrawnTable.inc"

// Measured around the text of each window (the list or menu, its buttons and margins), with
// the fonts measured, and room for a window manager's title bar and borders.
inline constexpr int zenityFrameWidth = 24;
inline constexpr int zenityFrameHeight = 137;
inline constexpr int kdialogFrameWidth = 24;
inline constexpr int kdialogFrameHeight = 150;
inline constexpr int managerFrameWidth = 16;
inline constexpr int managerFrameHeight = 48;

// The first range starting after the character is found, so only the range before it can hold the
// character. This needs the table sorted by first character and free of overlaps. A character in a
// gap, or before the first range, gives null.
const DrawnRange *drawnRange(char32_t cp) {
  const auto it = std::upper_bound(drawnCharacters.begin(), drawnCharacters.end(), cp,
                                   [](char32_t c, const DrawnRange &r) { return c < r.first; });
  return it != drawnCharacters.begin() && cp <= std::prev(it)->last ? &*std::prev(it) : nullptr;
}

bool isAsciiDrawn(char32_t cp) { return (cp >= 0x20 && cp < 0x7F) || cp == '\n' || cp == '\t'; }

const DrawnUnits &unitsOf(DialogTool tool) {
  return tool == DialogTool::Kdialog ? kdialogUnits : zenityUnits;
}

// An upper bound, not the exact width: a tab counts 8 wherever it stands, printable ASCII 1 and
// everything else 2. Guessing high breaks a line early, while guessing low would let the dialog
// wrap it again and grow past the height computed for it.
std::size_t columnsOf(char32_t cp) {
  if (cp == '\t')
    return 8;
  return cp >= 0x20 && cp < 0x7F ? 1 : 2;
}

std::size_t columnsOf(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < text.size();)
    columns += columnsOf(llm::utf8::next(text, pos));
  return columns;
}

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

bool isBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Only what a page said may be cut: the site, the backends, every power and every place
// stand whole, and so does everything the gateway itself says of them.
bool isPageWords(std::string_view line) { return line.starts_with(prompt::itSaysCaption); }

// The lines one line of the question takes, at most `width` columns each.
void wrapLine(std::string_view line, std::size_t width, std::vector<std::string> &out) {
  // A line of nothing but spaces counts as indent in full. The cap at half the width leaves room
  // for words: at width 40, an indent of 30 becomes 20.
  const std::size_t indent =
      std::min(line.find_first_not_of(' ') == std::string_view::npos ? line.size()
                                                                     : line.find_first_not_of(' '),
               width / 2);
  // Continuation lines stand two columns deeper than the line's own indent, which tells them apart
  // from new lines of the question.
  const std::string hanging(indent + 2, ' ');
  std::string current;
  std::size_t used = 0;
  bool content = false; // anything but the indent on the current line
  const auto newLine = [&] {
    out.push_back(std::move(current));
    current = hanging;
    used = hanging.size();
    content = false;
  };
  std::string_view pending; // spaces before the next word, drawn only when it follows them
  std::size_t pendingColumns = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    const bool blank = isBlankByte(line[pos]);
    std::size_t end = pos;
    while (end < line.size() && isBlankByte(line[end]) == blank)
      ++end;
    const std::string_view token = line.substr(pos, end - pos);
    const bool leading = pos == 0;
    pos = end;
    if (blank && leading) {
      // The line's own indent, at most half a line of it.
      current.append(indent, ' ');
      used = indent;
      continue;
    }
    if (blank) {
      pending = token;
      pendingColumns = columnsOf(token);
      continue;
    }
    const std::size_t columns = columnsOf(token);
    // At width 10 with 6 columns used, one blank and a word of 4 make 11, so the word starts a new
    // line and the blank before it is not drawn on either line.
    if (content && used + pendingColumns + columns > width) {
      newLine();
    } else if (content) {
      current += pending;
      used += pendingColumns;
    }
    pending = {};
    pendingColumns = 0;
    if (used + columns <= width) {
      current += token;
      used += columns;
      content = true;
      continue;
    }
    // Longer than a line: in pieces on lines of their own, each broken after a dot, a
    // hyphen or a slash, or before a backslash, where one comes late enough, so that a host's
    // names and the escapes of what a page sent stand whole.
    for (std::string_view rest = token; !rest.empty();) {
      // A word gets here only when the current line holds nothing but its indent: after other
      // words, a word that did not fit has already started a new line. With width 12 and no
      // indent, login.example.com becomes "login.", then "example." and "com", each of the last
      // two indented by 2.
      const std::size_t room = width - used;
      std::size_t fit = 0, fitColumns = 0, mark = 0;
      for (std::size_t next = 0; next < rest.size();) {
        const std::size_t drawn = columnsOf(llm::utf8::next(rest, next));
        // The first character is taken even if it is wider than the room. Without that, nothing
        // would be removed from `rest` and the loop would not end.
        if (fit > 0 && fitColumns + drawn > room)
          break;
        fit = next;
        fitColumns += drawn;
        // Looking at single bytes is enough, since no byte of a longer UTF-8 sequence equals an
        // ASCII character.
        const bool after = std::string_view(".-/").find(rest[fit - 1]) != std::string_view::npos;
        const bool before = fit < rest.size() && rest[fit] == '\\';
        // A break counts only when it fills at least half the room, so an early dot does not leave
        // a nearly empty line. In a room of 12, "login." takes 6 columns and just qualifies. Later
        // marks replace earlier ones, so the last one that fits wins.
        if ((after || before) && 2 * fitColumns >= room)
          mark = fit;
      }
      // The mark matters only when the word goes on past this line; a rest that fits is taken
      // whole.
      if (fit < rest.size() && mark > 0)
        fit = mark;
      current.append(rest.substr(0, fit));
      used += columnsOf(rest.substr(0, fit));
      content = true;
      rest.remove_prefix(fit);
      if (!rest.empty())
        newLine();
    }
  }
  out.push_back(std::move(current));
}

// A line of its own in the indent given, as far as the line's bound leaves room for it.
std::string indented(std::size_t indent, std::size_t width, const std::string &text) {
  const std::size_t columns = columnsOf(text);
  // The comparison comes first because the sizes are unsigned: subtracting a longer text from the
  // width would wrap round to a huge indent.
  const std::size_t room = columns < width ? width - columns : 0;
  std::string line(std::min(indent, room), ' ');
  line += text;
  return line;
}

// What a page said, after its caption: every line of it marked as the page's, the
// continuations under the first; cut to `most` lines, the last of them the gateway's own saying
// how many more it had.
void wrapPageWords(std::string_view line, std::size_t width, std::size_t most,
                   std::vector<std::string> &out) {
  const std::string_view caption = prompt::itSaysCaption;
  const std::string under(caption.size(), ' ');
  const std::size_t prefix = caption.size() + pageWordsMark.size();
  std::vector<std::string> pieces;
  // The page's words are wrapped in what the caption and mark leave, but never in fewer than 8
  // columns. With a prefix of 10, a width of 60 leaves 50, while a width of 15 still gives 8.
  wrapLine(llm::trimStart(line.substr(caption.size())), width > prefix + 8 ? width - prefix : 8,
           pieces);
  const bool cut = pieces.size() > most;
  // `most` has to be at least 1, since one line is given up for the count. With 9 pieces and a
  // `most` of 5, four pieces are kept and the fifth line says that 5 more are not shown.
  const std::size_t kept = cut ? most - 1 : pieces.size();
  for (std::size_t i = 0; i < kept; ++i) {
    std::string marked(i == 0 ? caption : std::string_view(under));
    marked += pageWordsMark;
    // A continuation's hanging indent is the mark's to give.
    marked += i == 0 ? std::string_view(pieces[i]) : llm::trimStart(pieces[i]);
    out.push_back(std::move(marked));
  }
  if (cut)
    out.push_back(indented(caption.size(), width, cutLine(pieces.size() - kept)));
}

// The question's lines, each as the lines it takes.
std::vector<std::vector<std::string>> laidOutLines(std::string_view question, std::size_t width) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    // At the last line `end` is npos, and substr stops at the end of the text. A text without any
    // line feed, even an empty one, still gives one line.
    const std::size_t end = question.find('\n', start);
    std::string_view line = question.substr(start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  // Blank lines at the end would take height and could push the question over the limit for
  // nothing. The first line stays even if blank, so the result has at least one entry and
  // dialogLayout may use its front.
  while (lines.size() > 1 && isBlankLine(lines.back()))
    lines.pop_back();
  std::vector<std::vector<std::string>> laid;
  laid.reserve(lines.size());
  for (const std::string_view line : lines) {
    std::vector<std::string> &taken = laid.emplace_back();
    if (isPageWords(line))
      wrapPageWords(line, width, dialogLinesOfOne, taken);
    else
      wrapLine(line, width, taken);
  }
  return laid;
}

int heightOf(DialogTool tool, const std::vector<std::string> &lines) {
  int height = 0;
  for (const std::string &line : lines)
    height += drawnLineHeight(tool, line);
  return height;
}

// A break goes in only before a line that follows other text, so a second call carries on below
// the first and no break is left at the end.
void appendLines(std::string &text, const std::vector<std::string> &lines) {
  for (const std::string &line : lines) {
    if (!text.empty())
      text += '\n';
    text += line;
  }
}

} // namespace

// Works out what is left for the text after the window's own frame and the window manager's. On a
// screen 768 pixels high, zenity has 768 - 48 - 137 = 583 for text and kdialog 768 - 48 - 150 =
// 570. A screen smaller than the frames gives 0, not a negative size, and the division rounds the
// columns down.
DialogRoom dialogRoom(DialogTool tool, DialogScreen screen) {
  const bool kdialog = tool == DialogTool::Kdialog;
  const DrawnUnits &units = unitsOf(tool);
  const int width =
      screen.screenWidth - managerFrameWidth - (kdialog ? kdialogFrameWidth : zenityFrameWidth);
  const int height =
      screen.screenHeight - managerFrameHeight - (kdialog ? kdialogFrameHeight : zenityFrameHeight);
  const std::size_t columns = width > 0 ? static_cast<std::size_t>(width / units.unitColumn) : 0;
  return DialogRoom{kdialog ? DialogTool::Kdialog : DialogTool::Zenity,
                    std::min(columns, dialogColumns), std::max(height, 0)};
}

bool drawnAsItIs(char32_t cp) { return isAsciiDrawn(cp) || drawnRange(cp) != nullptr; }

// Whatever has no known size is written as an escape, so the widths and heights computed
// afterwards hold for what is drawn. It has to run before the wrapping, because an escape takes
// more columns than the character it replaces.
std::string drawnText(std::string_view shown) {
  std::string out;
  out.reserve(shown.size());
  for (std::size_t pos = 0; pos < shown.size();) {
    const std::size_t start = pos;
    const char32_t cp = llm::utf8::next(shown, pos);
    // A carriage return stays only where it ends a line, as `shownToPerson` leaves it.
    if (drawnAsItIs(cp) || (cp == '\r' && pos < shown.size() && shown[pos] == '\n'))
      out.append(shown.substr(start, pos - start));
    else
      llm::appendEscape(out, cp);
  }
  return out;
}

// The tallest character sets the height of the whole line, which is never below the tool's ASCII
// line. Characters missing from the table add nothing, so the text should have gone through
// drawnText first.
int drawnLineHeight(DialogTool tool, std::string_view line) {
  const bool kdialog = tool == DialogTool::Kdialog;
  int height = unitsOf(tool).unitLine;
  for (std::size_t pos = 0; pos < line.size();) {
    const char32_t cp = llm::utf8::next(line, pos);
    if (const DrawnRange *range = isAsciiDrawn(cp) ? nullptr : drawnRange(cp))
      height = std::max(height, kdialog ? range->kdialogLine : range->zenityLine);
  }
  return height;
}

std::string cutLine(std::size_t lines) {
  if (lines == 1)
    return "(1 more line is not shown here.)";
  std::string text = "(";
  text += std::to_string(lines);
  text += " more lines are not shown here.)";
  return text;
}

std::string notWholeNote(std::size_t lines) {
  std::string text = "This question is too long for this window: ";
  text += std::to_string(lines);
  text += lines == 1 ? " more line of it is" : " more lines of it are";
  text += " not shown, so here it can only be refused. It is written whole in the terminal "
          "where the gateway runs; to allow it, use \"";
  text += server::gatewayName;
  text += " allow\" in a terminal.";
  return text;
}

// Line breaks of the question stay where they are, and only lines that need it are broken further.
// A page's words are always laid out with their marks but not cut here. Another line wider than
// `width` is wrapped if breaks are allowed anywhere or one of its words is itself too wide;
// otherwise it stays as one line.
std::string linesOfWidth(std::string_view question, std::size_t width, Breaks breaks) {
  width = std::max<std::size_t>(width, 1);
  // The widest run of a line between blanks.
  const auto widestWord = [](std::string_view line) {
    std::size_t widest = 0;
    for (std::size_t pos = 0; pos < line.size();) {
      const std::size_t start = line.find_first_not_of(" \t", pos);
      if (start == std::string_view::npos)
        break;
      // For a word that reaches the end of the line the search gives npos, which the minimum turns
      // into the line's length.
      const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
      widest = std::max(widest, columnsOf(line.substr(start, end - start)));
      pos = end;
    }
    return widest;
  };
  std::string text;
  std::vector<std::string> taken;
  for (std::size_t start = 0;;) {
    const std::size_t end = question.find('\n', start);
    const std::string_view line = question.substr(start, end - start);
    taken.clear();
    if (isPageWords(line))
      wrapPageWords(line, width, std::numeric_limits<std::size_t>::max(), taken);
    else if (columnsOf(line) > width && (breaks == Breaks::Anywhere || widestWord(line) > width))
      wrapLine(line, width, taken);
    else
      text += line;
    // `taken` is empty for a line that was copied as it stood, so nothing is added twice.
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (i > 0)
        text += '\n';
      text += taken[i];
    }
    if (end == std::string_view::npos)
      return text;
    text += '\n';
    start = end + 1;
  }
}

// Gives the whole question with all replies when it fits the room's height. Otherwise it gives the
// first lines, a note with the number left out, and only the replies that grant nothing, so a
// person cannot allow what the window did not show. Page words shortened to their own limit do not
// make the layout count as cut: layoutWhole turns false only when the height is exceeded.
DialogLayout dialogLayout(std::string_view question, const std::vector<Reply> &replies,
                          const DialogRoom &room) {
  // One line feed at the end is set aside and put back if the question fits; it does not count as
  // a line to draw.
  const bool ended = question.ends_with('\n');
  if (ended)
    question.remove_suffix(1);
  const DialogTool tool = room.roomTool;
  const std::size_t width = std::max<std::size_t>(room.roomColumns, 1);
  const std::vector<std::vector<std::string>> laid = laidOutLines(drawnText(question), width);
  // Counts lines as drawn, after wrapping, since that is also what the note reports as missing.
  std::size_t total = 0;
  int height = 0;
  for (const auto &lines : laid) {
    total += lines.size();
    height += heightOf(tool, lines);
  }
  DialogLayout layout{{}, replies, true};
  if (height <= room.roomHeight) {
    for (const auto &lines : laid)
      appendLines(layout.layoutText, lines);
    if (ended)
      layout.layoutText += '\n';
    return layout;
  }
  // As many whole lines of the question as leave room for the note. Its length hardly
  // depends on the count it gives, so it is laid out for the most that could be left out.
  std::vector<std::string> note;
  wrapLine(notWholeNote(total), width, note);
  // This can be negative when the note alone is taller than the room. No line of the question is
  // kept then, and the note stands alone.
  const int space = room.roomHeight - heightOf(tool, note);
  std::vector<std::string> kept;
  int keptHeight = 0;
  for (const auto &lines : laid) {
    const int linesHeight = heightOf(tool, lines);
    // Stops at the first line that does not fit, even if a shorter one comes later, so what is
    // shown is an unbroken beginning of the question. A wrapped line is kept with all its parts or
    // not at all.
    if (keptHeight + linesHeight > space)
      break;
    kept.insert(kept.end(), lines.begin(), lines.end());
    keptHeight += linesHeight;
  }
  if (kept.empty()) // a first line taller than the window: as much of it as fits
    for (const std::string &line : laid.front()) {
      keptHeight += drawnLineHeight(tool, line);
      if (keptHeight > space)
        break;
      kept.push_back(line);
    }
  // A heading whose items are all left out ("read files in:") goes with them.
  while (kept.size() > 1 && kept.back().ends_with(':'))
    kept.pop_back();
  // The note is written again now that the final number is known, after headings were dropped: of
  // 30 drawn lines with 12 kept, it says 18.
  note.clear();
  wrapLine(notWholeNote(total - kept.size()), width, note);
  appendLines(layout.layoutText, kept);
  appendLines(layout.layoutText, note);
  layout.layoutText += '\n';
  layout.layoutWhole = false;
  std::erase_if(layout.layoutReplies, [](const Reply &reply) { return !grantsNothing(reply); });
  return layout;
}

std::string dialogText(std::string_view question, const DialogRoom &room) {
  return dialogLayout(question, {}, room).layoutText;
}

// Only the exact decline label qualifies, which is stricter than grantsNothing. The pointer leads
// into the caller's vector and holds only as long as that is unchanged; null means no default is
// offered.
const Reply *safeDefault(const std::vector<Reply> &replies) {
  for (const Reply &reply : replies)
    if (reply.replyLabel == declineLabel)
      return &reply;
  return nullptr;
}

// Rich text would otherwise fold runs of spaces into one and lose the indents made by the layout,
// hence pre-wrap. Each line is escaped on its own, so the br tags added between lines remain
// markup: a and b on two lines become a<br>b.
std::string kdialogMenuText(std::string_view question) {
  std::string out = "<qt><p style=\"white-space:pre-wrap\">";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = question.find('\n', start);
    std::string_view line = question.substr(start, end - start);
    if (end == std::string_view::npos) {
      out += escapeMarkup(line);
      break;
    }
    // A carriage return before the line feed is part of the one line break.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    out += escapeMarkup(line);
    out += "<br>";
    start = end + 1;
  }
  out += "</p></qt>";
  return out;
}

std::vector<std::string> kdialogArguments(const std::string &question,
                                          const std::vector<Reply> &replies) {
  std::vector<std::string> arguments{titleArgument(), "--menu=" + kdialogMenuText(question)};
  // kdialog is told the default by its label, although the answer it prints is the key.
  if (const Reply *safe = safeDefault(replies)) {
    arguments.emplace_back("--default");
    arguments.push_back(safe->replyLabel);
  }
  // Ends the options, so the rows after it are read as plain keys and labels.
  arguments.emplace_back("--");
  for (const Reply &reply : replies) {
    arguments.push_back(reply.replyKey);
    arguments.push_back(reply.replyLabel);
  }
  return arguments;
}

// osascriptArguments sends every argument through here, an empty one too, so each reaches the
// script with the mark in front.
std::string scriptArgument(std::string_view text) {
  std::string out(argumentMark);
  out += text;
  return out;
}

// osascript joins the -e lines into one script and hands the remaining words to it as arguments.
// Three script lines and four arguments make 2 * 3 + 4 = 10 words.
std::vector<std::string> osascriptArguments(std::span<const std::string_view> lines,
                                            const std::vector<std::string> &arguments) {
  std::vector<std::string> out;
  out.reserve(2 * lines.size() + arguments.size());
  for (const std::string_view line : lines) {
    out.emplace_back("-e");
    out.emplace_back(line);
  }
  for (const std::string &argument : arguments)
    out.push_back(scriptArgument(argument));
  return out;
}

std::string scriptText(std::span<const std::string_view> lines) {
  std::string text;
  for (const std::string_view line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

llm::StagedFile stagedScript(std::span<const std::string_view> lines) {
  auto file = llm::stagedFile("dialog.ps1", scriptText(lines));
  // The name is a constant, so failing here means a mistake in the program and not bad input.
  if (!file)
    llm::fatal("Gateway.Person.Dialog", "the script's name is not one segment");
  return *std::move(file);
}

std::string jsonInput(const std::vector<std::string> &texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      out += ',';
    // JSON text has to be valid UTF-8, so a text with bad bytes goes through sanitize before it is
    // written.
    if (llm::utf8::valid(texts[i]))
      llm::writeJsonString(out, texts[i]);
    else
      llm::writeJsonString(out, llm::utf8::sanitize(texts[i]));
  }
  out += ']';
  return out;
}

// The script's path has to come right after -File, and PowerShell reads whatever follows it as
// arguments of the script. The texts travel as a JSON array on standard input, so no command line
// quoting applies to them.
Asked powershellAsked(std::span<const std::string_view> lines,
                      const std::vector<std::string> &payload) {
  std::vector<llm::ProgramArgument> arguments =
      texts({"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-ExecutionPolicy",
             "Bypass", "-File"});
  arguments.push_back(llm::ArgumentStagedPath{"", stagedScript(lines)});
  return Asked{std::move(arguments), jsonInput(payload)};
}

// The result carries the replies actually offered along with the command, because the layout may
// have removed some. An answer has to be matched against those and not against the list passed in.
// The screen matters only for Zenity and Kdialog; for the other two askWhole stays true.
DialogAsk dialogAsk(DialogTool tool, const std::string &question, const std::vector<Reply> &replies,
                    DialogScreen screen) {
  const std::string shown = shownToPerson(question);
  DialogAsk ask{llm::Invocation{std::string(dialogProgram(tool)), {}, "", "."}, replies, true};
  llm::Invocation &invocation = ask.askInvocation;
  switch (tool) {
  case DialogTool::Zenity:
  case DialogTool::Kdialog: {
    DialogLayout layout = dialogLayout(shown, replies, dialogRoom(tool, screen));
    invocation.invArguments = texts(
        tool == DialogTool::Zenity ? zenityArguments(layout.layoutText, layout.layoutReplies)
                                   : kdialogArguments(layout.layoutText, layout.layoutReplies));
    // Moved only after the arguments are built, since both builders read the same list.
    ask.askReplies = std::move(layout.layoutReplies);
    ask.askWhole = layout.layoutWhole;
    break;
  }
  case DialogTool::Osascript: {
    std::vector<std::string> arguments{std::string(gatewayTitle), shown};
    for (const Reply &reply : replies)
      arguments.push_back(reply.replyLabel);
    invocation.invArguments = texts(osascriptArguments(appleScriptLines, arguments));
    break;
  }
  case DialogTool::Powershell: {
    // The script receives the title, the question and then the labels, but the position it answers
    // with counts from the first label as 0, as chosenByPosition reads it.
    std::vector<std::string> payload{std::string(gatewayTitle), shown};
    for (const Reply &reply : replies)
      payload.push_back(reply.replyLabel);
    Asked asked = powershellAsked(powershellScriptLines, payload);
    invocation.invArguments = std::move(asked.askedArguments);
    invocation.invStdin = std::move(asked.askedInput);
    break;
  }
  }
  return ask;
}

// Drops the offered replies and whether the question was whole, so a caller that goes on to read
// the answer needs dialogAsk instead.
llm::Invocation dialogInvocation(DialogTool tool, const std::string &question,
                                 const std::vector<Reply> &replies, DialogScreen screen) {
  return dialogAsk(tool, question, replies, screen).askInvocation;
}

// An exit of 0 is not enough: the output must equal an offered key, so a window closed with
// nothing selected gives no choice unless some key is empty.
std::optional<std::string> chosenByKey(const std::vector<Reply> &replies, std::int64_t exit,
                                       std::string_view output) {
  if (exit != 0)
    return std::nullopt;
  const std::string_view chosen = llm::trim(output);
  for (const Reply &reply : replies)
    if (reply.replyKey == chosen)
      return reply.replyKey;
  return std::nullopt;
}

// The label is trimmed on both sides of the comparison because the output is trimmed too. Of two
// replies with equal labels the first one is chosen.
std::optional<std::string> chosenByLabel(const std::vector<Reply> &replies, std::int64_t exit,
                                         std::string_view output) {
  if (exit != 0)
    return std::nullopt;
  const std::string_view chosen = llm::trim(output);
  for (const Reply &reply : replies)
    if (llm::trim(reply.replyLabel) == chosen)
      return reply.replyKey;
  return std::nullopt;
}

// Positions are compared as text, so there is no number to parse or overflow. With three replies,
// 2 gives the last one, while 02, 3 and -1 give nothing.
std::optional<std::string> chosenByPosition(const std::vector<Reply> &replies, std::int64_t exit,
                                            std::string_view output) {
  if (exit != 0)
    return std::nullopt;
  const std::string_view chosen = llm::trim(output);
  for (std::size_t i = 0; i < replies.size(); ++i)
    if (std::to_string(i) == chosen)
      return replies[i].replyKey;
  return std::nullopt;
}

// The way of reading has to match what dialogAsk sent: keys to Zenity and Kdialog, labels alone to
// the other two.
std::optional<std::string> readAnswer(DialogTool tool, const std::vector<Reply> &replies,
                                      const llm::ProgramOutput &output) {
  switch (tool) {
  case DialogTool::Zenity:
  case DialogTool::Kdialog:
    return chosenByKey(replies, output.outExit, output.outStdout);
  case DialogTool::Osascript:
    return chosenByLabel(replies, output.outExit, output.outStdout);
  case DialogTool::Powershell:
    return chosenByPosition(replies, output.outExit, output.outStdout);
  }
  llm::fatal("readAnswer", "no such tool");
}

std::string noAnswerLine(DialogTool tool, std::string_view detail) {
  std::string line = "The ";
  line += dialogProgram(tool);
  line += " dialog gave no answer: ";
  line += llm::trim(detail);
  return line;
}

// Keeps a refusal apart from a failure. Exit 1 is Dismissed for every tool; a program that did not
// run, or ended with any other nonzero exit, is Unheard with a line saying why. An exit of 0 whose
// output matches no reply is also Unheard, but without a line.
DialogOutcome dialogOutcome(DialogTool tool, const std::vector<Reply> &replies,
                            const std::expected<llm::ProgramOutput, llm::ProgramError> &run) {
  if (!run)
    return {Unheard{}, noAnswerLine(tool, llm::describeProgramError(run.error()))};
  if (run->outExit == 1)
    return {Dismissed{}, std::nullopt};
  if (run->outExit == 0) {
    if (auto key = readAnswer(tool, replies, *run))
      return {Chose{*std::move(key)}, std::nullopt};
    return {Unheard{}, std::nullopt};
  }
  return {Unheard{}, noAnswerLine(tool, run->outStderr)};
}

} // namespace gateway::person
