#pragma once

// The dialog channel: a question put through a desktop dialog program, one run per question,
// its outcome heard as the chosen key, a dismissal or nothing usable.

#include "Gateway/Person.hpp"
#include "Gateway/Person/DialogTool.hpp"
#include "Program.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gateway::person {

// Performs one run to its end.
using DialogRunner = std::function<std::expected<llm::ProgramOutput, llm::ProgramError>(
    const llm::Invocation &invocation)>;

// Shows one line to the person who runs the gateway.
using Report = std::function<void(const std::string &line)>;

// A person may take a day to answer.
inline constexpr std::int64_t dialogSeconds = 86400;

// `runInvocation` with the day's limit: staged files in a fresh private folder, removed
// afterwards; a child killed by a signal reports 128 + the signal, so a crash never reads as
// a dismissal.
DialogRunner dialogRunner();

// DISPLAY or WAYLAND_DISPLAY set to a non-empty value (untrimmed), read on every call.
bool displayAvailable();

// The size of the X display's screen that DISPLAY names, asked of the display through the X
// library when it is installed; nothing where there is no X display to ask (a Wayland-only
// session among them).
std::optional<DialogScreen> displayScreen();

// Where a program of that name would be found on the executable search path, by the rules
// the runner starts it with: a name holding "/" stands for itself; otherwise each entry of
// PATH in turn (the system's default path when PATH is unset, an empty entry being the
// working folder), the first regular file there that this user may execute.
std::optional<std::string> programOnSearchPath(std::string_view name);

// What is reported when the tool cannot show a question whole: a line that says so, then the
// question as the terminal shows it.
std::string wholeQuestionReport(DialogTool tool, std::string_view question);

// Writes the line and a line feed to standard error.
void reportOnStderr(const std::string &line);

// The channel of the tool without any test: ask runs the tool's program once, its question
// laid out for the display's screen as it is at that moment (`smallestScreen` where it cannot
// be told), and reports a run that gave no answer for a reason other than the person's
// choice, and, before the run, a question that the dialog cannot show whole; tell does
// nothing.
PersonChannel dialogPersonChannel(DialogRunner runner, Report report, DialogTool tool);

// The tool's channel when it can be used here: its program is found on the search path,
// it is not osascript, and zenity and kdialog have a display. Both tests are made every
// time, the search first.
std::optional<PersonChannel> dialogChannel(DialogRunner runner, DialogTool tool);

} // namespace gateway::person
