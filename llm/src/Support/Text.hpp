#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace llm {

// White space for trimming and blank tests: U+0009 to U+000D and the space separators
// (U+0020, U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000). Nothing else:
// U+0085, U+2028, U+2029, U+200B and U+FEFF are content.
bool isWhiteSpace(char32_t cp);

// Empty, or white space only.
bool isBlank(std::string_view text);

// The text without white space at either end, at the start, or at the end.
std::string_view trim(std::string_view text);
std::string_view trimStart(std::string_view text);
std::string_view trimEnd(std::string_view text);

// The number of code points (an ill-formed byte counts as one).
std::size_t codePointCount(std::string_view text);

// The first `n` code points of the text (all of it when it has fewer).
std::string_view takeCodePoints(std::string_view text, std::size_t n);

// Whether the text has more than `n` code points; stops counting as soon as it knows.
bool longerThan(std::string_view text, std::size_t n);

// Outside text as a message quotes it: at most 200 code points, "..." after a cut, and each
// line feed of the kept part written as backslash and n.
std::string excerpt(std::string_view text);

// The same rule with another length.
std::string excerptOf(std::string_view text, std::size_t limit);

// Whether an escaped text keeps its line breaks (line feed, tab, and a carriage return right
// before a line feed) or writes them as escapes too.
enum class LineBreaks { Escaped, Kept };

// A text as a person is shown it: every character that could drive a terminal or hide,
// move or reorder what stands around it written as "\n", "\r", "\t", "\u" and four
// lower-case hexadecimal digits, or "\U" and eight above U+FFFF. Those are the controls (C0,
// DEL, C1), the format characters (the bidirectional marks, embeddings, overrides and
// isolates, zero widths, the soft hyphen, tags), the line and paragraph separators, private
// use, surrogate and unassigned code points, every default-ignorable code point (fillers
// included) and every variation selector, after the newest Unicode data the tables were made
// from; and every mark of a run of more non-spacing or enclosing marks than
// `maxMarksOnOneCharacter`, which piles them past the line. Ill-formed bytes become U+FFFD;
// every other character stays, so accented text reads as it is written.
inline constexpr std::size_t maxMarksOnOneCharacter = 4;
std::string shownEscaped(std::string_view text, LineBreaks breaks);

// One character as `shownEscaped` writes an escaped one: "\u" and four lower-case hexadecimal
// digits, or "\U" and eight above U+FFFF.
void appendEscape(std::string &out, char32_t cp);

// On one line: line breaks escaped as well.
std::string shownOnOneLine(std::string_view text);

// Lower-casing for host names and origins: ASCII letters, and U+212A KELVIN SIGN into "k".
// Every other character outside ASCII stays outside it whatever its case mapping, so a host
// check refuses it either way and it may be kept as it is.
std::string lowerHostText(std::string_view text);

} // namespace llm
