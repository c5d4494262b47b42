#pragma once

// The desktop dialog programs as data: the four tools in their fixed order, what one question
// becomes for each (program, arguments, staged script, standard input) and how each
// program's printed answer is read back as the chosen reply's key. Running them is the
// dialog channel's (service).

#include "Gateway/Person.hpp"
#include "Program.hpp"
#include "Support/Enumeration.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::person {

// In this order the automatic choice tries them, and `--ask-in` compares its word with their
// program names.
enum class DialogTool : int { Zenity, Kdialog, Osascript, Powershell };
BOOST_DESCRIBE_ENUM(DialogTool, Zenity, Kdialog, Osascript, Powershell)

// Equality only: every notion of order goes through positions.
bool operator<(DialogTool, DialogTool) = delete;
bool operator>(DialogTool, DialogTool) = delete;
bool operator<=(DialogTool, DialogTool) = delete;
bool operator>=(DialogTool, DialogTool) = delete;
std::strong_ordering operator<=>(DialogTool, DialogTool) = delete;

inline constexpr std::array<DialogTool, 4> allDialogTools{
    DialogTool::Zenity, DialogTool::Kdialog, DialogTool::Osascript, DialogTool::Powershell};

} // namespace gateway::person

template <> struct llm::Enumeration<gateway::person::DialogTool> {
  static constexpr std::string_view name = "DialogTool";
  static constexpr std::int64_t last = gateway::person::allDialogTools.size() - 1;
};

namespace gateway::person {

// 0 to 3, as listed.
std::int64_t dialogToolPosition(DialogTool tool);

// The tool at a position, or "Enum.toEnum{DialogTool}: tag (n) is outside of enumeration's
// range (0,3)".
std::expected<DialogTool, std::string> dialogToolAt(std::int64_t position);

// The next and the previous tool, or the standard successor and predecessor errors.
std::expected<DialogTool, std::string> nextDialogTool(DialogTool tool);
std::expected<DialogTool, std::string> previousDialogTool(DialogTool tool);

// From a tool to the last, and from one tool to another (nothing when the second comes
// first), in position order.
std::vector<DialogTool> dialogToolsFrom(DialogTool first);
std::vector<DialogTool> dialogToolsFromTo(DialogTool first, DialogTool last);

// "Zenity", "Kdialog", ...; a list as "[Zenity,Powershell]".
std::string_view dialogToolName(DialogTool tool);
std::string dialogToolsText(const std::vector<DialogTool> &tools);
void PrintTo(DialogTool tool, std::ostream *os);

inline constexpr std::string_view zenityProgramName = "zenity";
inline constexpr std::string_view kdialogProgramName = "kdialog";
inline constexpr std::string_view osascriptProgramName = "osascript";
inline constexpr std::string_view powershellProgramName = "powershell";

// The program run for the tool, by its bare name: "zenity", "kdialog", ...
std::string_view dialogProgram(DialogTool tool);

// The first tool whose program name is exactly the word ("powershell", never "Powershell").
std::optional<DialogTool> dialogToolForProgram(std::string_view word);

// Whether the dialog channel ever offers the tool: osascript's command line is complete,
// but no condition here offers it.
bool toolSupported(DialogTool tool);

// What one run of a dialog program is given: its arguments and its standard input.
struct Asked {
  std::vector<llm::ProgramArgument> askedArguments;
  std::string askedInput;
  bool operator==(const Asked &) const = default;
};
MV_SHOW_RECORD(Asked, (askedArguments, askedInput))

// "--title=Marrowvane gateway", one argument.
std::string titleArgument();

// Key then label for each reply, unchanged.
std::vector<llm::ProgramArgument> replyArguments(const std::vector<Reply> &replies);

// zenity and kdialog draw their text on one label that neither wraps nor scrolls: the window
// grows to hold it, past the screen if need be. The question is laid out for them in lines
// that fit the screen with the fonts measured (scripts/gen-glyph-widths): a printable ASCII
// character counts one column (a column being the widest of them), a tab eight, and every
// other character two; a character outside ASCII that some font draws wider than two columns
// is shown escaped. A line is as tall as the tallest line any of its characters makes.
// At most this many columns on a line, whatever the screen.
inline constexpr std::size_t dialogColumns = 54;

// The screen a dialog is drawn on, in pixels. Where it cannot be told, the smallest screen the
// layout is made for stands in.
struct DialogScreen {
  int screenWidth;
  int screenHeight;
  bool operator==(const DialogScreen &) const = default;
};
MV_SHOW_RECORD(DialogScreen, (screenWidth, screenHeight))
inline constexpr DialogScreen smallestScreen{800, 600};

// The room one tool's window leaves its text on a screen: what is left of the screen once
// the window's list or menu, buttons and margins and a window manager's frame are taken.
struct DialogRoom {
  DialogTool roomTool; // zenity's measures, or kdialog's
  std::size_t roomColumns;
  int roomHeight; // pixels
  bool operator==(const DialogRoom &) const = default;
};
MV_SHOW_RECORD(DialogRoom, (roomTool, roomColumns, roomHeight))

DialogRoom dialogRoom(DialogTool tool, DialogScreen screen);

// Whether the character is drawn as it is in a dialog: printable ASCII, a line feed, a tab, or
// a character that every font measured draws at most two columns wide.
bool drawnAsItIs(char32_t cp);

// The text (already as shown to a person) with every other character shown escaped.
std::string drawnText(std::string_view shown);

// How tall one line of drawn text is in the tool's window, in pixels.
int drawnLineHeight(DialogTool tool, std::string_view line);

// At most this many lines for what a page said (the policy question's "it says" line), the
// only text of a question that may be cut.
inline constexpr std::size_t dialogLinesOfOne = 6;

// Whether a reply grants nothing: its words are the declining "no", alone or followed by a
// comma and more ("no, and block it, saved").
bool grantsNothing(const Reply &reply);

// What zenity and kdialog are given for one question.
struct DialogLayout {
  std::string layoutText;
  // The replies offered: all of them when the question is drawn whole, else only those that
  // grant nothing.
  std::vector<Reply> layoutReplies;
  bool layoutWhole;
  bool operator==(const DialogLayout &) const = default;
};
MV_SHOW_RECORD(DialogLayout, (layoutText, layoutReplies, layoutWhole))

// The question's characters drawn (`drawnText`), its lines broken at spaces to fit the room's
// columns (the run of spaces at a break is not drawn; a line's continuations are indented two
// more than it, its own indent counting up to half a line); a word too long for a line (a long
// host) starts a line and goes on in pieces on lines of their own, never cut. Blank lines at
// the end are dropped. What a page said is set apart: each of its lines begins with
// `pageWordsMark` after the caption's width, and it is cut to `dialogLinesOfOne` lines, its last
// saying how many more it had; nothing else is ever cut. When the lines are still taller than
// the room, the question cannot be shown whole: its first lines are kept, as many whole lines
// of the question as leave room for a note that says so and where to read and answer it whole,
// and only the replies that grant nothing are offered.
DialogLayout dialogLayout(std::string_view question, const std::vector<Reply> &replies,
                          const DialogRoom &room);

// The text of `dialogLayout`.
std::string dialogText(std::string_view question, const DialogRoom &room);

// Begins every line of what a page said, so that none of them reads as the gateway's own.
inline constexpr std::string_view pageWordsMark = "| ";

// How a channel breaks a line too long for it: anywhere (a terminal), or only at its spaces (a
// browser), so that a word too long for a line runs past its edge.
enum class Breaks { Anywhere, AtSpaces };

// The question (already as shown to a person) for a channel that draws it in lines of `width`
// columns and breaks longer ones itself (a terminal, the question page): what a page said is
// set apart and broken as `dialogLayout` does it, whole; a longer line of the gateway's that
// the channel would break badly is broken as there (a long host in pieces on lines of its
// own); every other line stands as it is.
std::string linesOfWidth(std::string_view question, std::size_t width,
                         Breaks breaks = Breaks::Anywhere);

// The line that stands for the cut lines of what a page said.
std::string cutLine(std::size_t lines);

// The note that ends a question too long to show whole, for the number of its lines left out.
std::string notWholeNote(std::size_t lines);

// The reply a lone Return or Enter takes where a tool must preselect one (kdialog's menu): the
// one that grants nothing (`declineLabel`), else none.
const Reply *safeDefault(const std::vector<Reply> &replies);

// The question as kdialog's menu text. Its label reads a text as rich text only when the first
// line looks like markup, and otherwise shows "&amp;" as it is written: "<qt>" makes it rich
// whatever the question holds; each line break is a "<br>" (a rich text's line feeds are white
// space, and one at the start is dropped) and white-space:pre-wrap keeps runs of spaces.
std::string kdialogMenuText(std::string_view question);

// The list of zenity and the menu of kdialog; zenity's text is the question through
// `escapeMarkup`, kdialog's `kdialogMenuText`. kdialog preselects a row, its first unless told
// otherwise, and a lone Return takes it: `--default` names the label of `safeDefault`.
std::vector<std::string> zenityArguments(const std::string &question,
                                         const std::vector<Reply> &replies);
std::vector<std::string> kdialogArguments(const std::string &question,
                                          const std::vector<Reply> &replies);

// Put before every script argument of osascript; the script drops the first character, so an
// argument is never empty and never begins with a hyphen.
inline constexpr std::string_view argumentMark = "=";
std::string scriptArgument(std::string_view text);

// "-e" and the line for each script line, then each argument marked.
std::vector<std::string> osascriptArguments(std::span<const std::string_view> lines,
                                            const std::vector<std::string> &arguments);

// The list dialog of AppleScript: title, prompt and labels come as marked arguments; it
// prints the chosen label and ends in error -128 (exit status 1) when cancelled.
inline constexpr std::array<std::string_view, 13> appleScriptLines{
    R"as(on bare(s))as",
    R"as(if (count of s) > 1 then return text 2 thru -1 of s)as",
    R"as(return "")as",
    R"as(end bare)as",
    R"as(on run argv)as",
    R"as(set labels to {})as",
    R"as(repeat with i from 3 to count of argv)as",
    R"as(set end of labels to bare(item i of argv))as",
    R"as(end repeat)as",
    R"as(set picked to choose from list labels with title (bare(item 1 of argv)) with prompt (bare(item 2 of argv)))as",
    R"as(if picked is false then error number -128)as",
    R"as(return item 1 of picked)as",
    R"as(end run)as",
};

// The Windows Forms dialog, staged as "dialog.ps1". Everything variable (title, question,
// labels) comes as a JSON array on standard input, never in the script's text. It prints the
// chosen label's zero-based position with no line break (exit 0), exits 1 without a choice
// and 2 with the message on standard error on a failure.
inline constexpr std::array<std::string_view, 46> powershellScriptLines{
    R"ps(try {)ps",
    R"ps($ErrorActionPreference = 'Stop')ps",
    R"ps($reader = New-Object System.IO.StreamReader([Console]::OpenStandardInput(), [System.Text.Encoding]::UTF8))ps",
    R"ps($texts = [string[]](ConvertFrom-Json -InputObject $reader.ReadToEnd()))ps",
    R"ps(Add-Type -AssemblyName System.Windows.Forms)ps",
    R"ps(Add-Type -AssemblyName System.Drawing)ps",
    R"ps([System.Windows.Forms.Application]::EnableVisualStyles())ps",
    R"ps($form = New-Object System.Windows.Forms.Form)ps",
    R"ps($form.Text = $texts[0])ps",
    R"ps($form.ClientSize = New-Object System.Drawing.Size(620, 480))ps",
    R"ps($form.StartPosition = 'CenterScreen')ps",
    R"ps($form.FormBorderStyle = 'FixedDialog')ps",
    R"ps($form.MinimizeBox = $false)ps",
    R"ps($form.MaximizeBox = $false)ps",
    R"ps($form.TopMost = $true)ps",
    R"ps($question = New-Object System.Windows.Forms.TextBox)ps",
    R"ps($question.Multiline = $true)ps",
    R"ps($question.ReadOnly = $true)ps",
    R"ps($question.ScrollBars = 'Vertical')ps",
    R"ps($question.Text = ($texts[1] -replace '\r?\n', [Environment]::NewLine))ps",
    R"ps($question.Location = New-Object System.Drawing.Point(10, 10))ps",
    R"ps($question.Size = New-Object System.Drawing.Size(600, 250))ps",
    R"ps($list = New-Object System.Windows.Forms.ListBox)ps",
    R"ps($list.Location = New-Object System.Drawing.Point(10, 270))ps",
    R"ps($list.Size = New-Object System.Drawing.Size(600, 150))ps",
    R"ps(for ($i = 2; $i -lt $texts.Count; $i++) { [void]$list.Items.Add($texts[$i]) })ps",
    R"ps($ok = New-Object System.Windows.Forms.Button)ps",
    R"ps($ok.Text = 'OK')ps",
    R"ps($ok.DialogResult = [System.Windows.Forms.DialogResult]::OK)ps",
    R"ps($ok.Location = New-Object System.Drawing.Point(410, 440))ps",
    R"ps($cancel = New-Object System.Windows.Forms.Button)ps",
    R"ps($cancel.Text = 'Cancel')ps",
    R"ps($cancel.DialogResult = [System.Windows.Forms.DialogResult]::Cancel)ps",
    R"ps($cancel.Location = New-Object System.Drawing.Point(520, 440))ps",
    R"ps($form.AcceptButton = $ok)ps",
    R"ps($form.CancelButton = $cancel)ps",
    R"ps($form.Controls.AddRange(@($question, $list, $ok, $cancel)))ps",
    R"ps($list.Add_DoubleClick({ $form.DialogResult = [System.Windows.Forms.DialogResult]::OK }))ps",
    R"ps($form.Add_Shown({ $form.Activate(); $question.Select(0, 0); $list.Select() }))ps",
    R"ps($result = $form.ShowDialog())ps",
    R"ps(if ($result -eq [System.Windows.Forms.DialogResult]::OK -and $list.SelectedIndex -ge 0) { [Console]::Out.Write($list.SelectedIndex); exit 0 })ps",
    R"ps(exit 1)ps",
    R"ps(} catch {)ps",
    R"ps([Console]::Error.WriteLine($_.Exception.Message))ps",
    R"ps(exit 2)ps",
    R"ps(})ps",
};

// Each line followed by one line feed, the last included.
std::string scriptText(std::span<const std::string_view> lines);

// "dialog.ps1" holding the script text.
llm::StagedFile stagedScript(std::span<const std::string_view> lines);

// A compact JSON array of strings, no white space and no line break after it. Ill-formed
// bytes become U+FFFD, so the text is always UTF-8.
std::string jsonInput(const std::vector<std::string> &texts);

// powershell -NoProfile -NonInteractive -WindowStyle Hidden -ExecutionPolicy Bypass -File
// <staged script>, with the payload as JSON on standard input.
Asked powershellAsked(std::span<const std::string_view> lines,
                      const std::vector<std::string> &payload);

// The run for one question and the replies it offers: the bare program name, working folder
// ".", the tool's arguments and standard input. The question is first shown as to a person
// (`shownToPerson`), and for zenity and kdialog laid out by `dialogLayout` in the tool's room on
// the screen; powershell scrolls
// and wraps its own, and osascript is given the whole text.
struct DialogAsk {
  llm::Invocation askInvocation;
  std::vector<Reply> askReplies;
  bool askWhole; // the question is drawn whole
};
DialogAsk dialogAsk(DialogTool tool, const std::string &question, const std::vector<Reply> &replies,
                    DialogScreen screen = smallestScreen);

// The invocation of `dialogAsk`.
llm::Invocation dialogInvocation(DialogTool tool, const std::string &question,
                                 const std::vector<Reply> &replies,
                                 DialogScreen screen = smallestScreen);

// The readers of a finished run; each gives nothing for an exit status other than 0 and
// compares the output with white space removed at both ends, byte for byte.
// zenity and kdialog print the key.
std::optional<std::string> chosenByKey(const std::vector<Reply> &replies, std::int64_t exit,
                                       std::string_view output);
// osascript prints the label, compared with each label trimmed the same way.
std::optional<std::string> chosenByLabel(const std::vector<Reply> &replies, std::int64_t exit,
                                         std::string_view output);
// powershell prints the zero-based position in plain decimal ("02", "+2" never match).
std::optional<std::string> chosenByPosition(const std::vector<Reply> &replies, std::int64_t exit,
                                            std::string_view output);

// The reader of the tool.
std::optional<std::string> readAnswer(DialogTool tool, const std::vector<Reply> &replies,
                                      const llm::ProgramOutput &output);

// "The zenity dialog gave no answer: " + the detail trimmed (the line, without its line end).
std::string noAnswerLine(DialogTool tool, std::string_view detail);

// What a run means: exit 1 `Dismissed`; exit 0 the reader's key or `Unheard`; any other exit
// status (a signal's 128 + n included) and a run that gave no output `Unheard` with the line
// to report.
struct DialogOutcome {
  Heard heard;
  std::optional<std::string> report;
  bool operator==(const DialogOutcome &) const = default;
};
MV_SHOW_RECORD(DialogOutcome, (heard, report))

DialogOutcome dialogOutcome(DialogTool tool, const std::vector<Reply> &replies,
                            const std::expected<llm::ProgramOutput, llm::ProgramError> &run);

} // namespace gateway::person
