#pragma once

// The console's own small exchanges: the yes-or-no question that `allow` and `discover --add`
// put before they change the configuration, and the line that a failed command leaves on
// standard error.

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace gateway::cli {

// Writes the question and "[y/N] ", flushes, and reads one line: yes only for "y" or "yes".
// At the end of input it is no at once, with nothing more written.
bool askYesNo(const std::string &question);

// The same on the given streams.
bool askYesNoOn(std::istream &in, std::ostream &out, const std::string &question);

// The line means yes: with white space trimmed at both ends and lower-cased, it is "y" or
// "yes". No character outside ASCII lower-cases to y, e or s, so comparing ASCII letters
// case-insensitively is the full lower-case mapping's result.
bool answerMeansYes(std::string_view line);

// A command's problem text without its trailing white space.
std::string problemLine(std::string_view problem);

// Writes the text and flushes the stream. A stream that takes it not whole (a closed pipe, a
// full disk) gives the sentence that says so, so that lost output never passes for done.
[[nodiscard]] std::expected<void, std::string> writeWhole(std::ostream &out, std::string_view text);

} // namespace gateway::cli
