#pragma once

// The history told to a person: every event as one line of plain English, its UTC time, two
// spaces and a sentence of fixed lower-case phrases with the event's own values put in as
// they are. Also the phrasing that other views share: times, counts with their nouns, whole
// numbers, joined lists, the notes of how long a change lasts, and scores with two decimals.
//
// The line is exact and raw: a value that holds a line break or an escape character keeps
// it. Wherever a line reaches a terminal or a dialog, show it with `shownEventSentence`.

#include "Gateway/Config/Retention.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Policy.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// ---- Shared phrasing --------------------------------------------------------------------

// The notes of a `Lasting`, each with its leading space.
inline constexpr std::string_view thisRunOnlyText = " (this run only)";
inline constexpr std::string_view savedText = " (saved)";

// "2026-03-05 07:08:09": UTC, the fraction of the second cut off (never rounded), "60" only
// for a leap second. No zone or locale of the machine is consulted.
std::string timeText(const UtcTime &time);

// `thisRunOnlyText` or `savedText`.
std::string_view lastingNote(Lasting lasting);

// Plain decimal with a leading "-" when negative, no grouping; INT64_MIN in full.
std::string numberText(std::int64_t number);

// The count, a space, the noun, and "s" unless the count is exactly 1 (0 and negative counts
// take it too): "1 site", "0 sites", "3 turned-away requests".
std::string countedNoun(std::int64_t count, std::string_view noun);

// The items in order with the separator between them; none gives the empty text.
std::string joinedWith(std::string_view separator, std::span<const std::string> items);

// A score with exactly two decimals, as "%.2f" writes it, but rounded from the shortest
// decimal digits that read back as the same double, halves to the even neighbour: 0.155
// gives 0.16, 0.125 gives 0.12, 0.999 gives 1.00, 1 gives 1.00.
std::string scoreText(Score score);
std::string scoreText(double score);

// ---- Phrases of the small values --------------------------------------------------------

std::string_view refusalPhrase(Refusal refusal);        // "not granted"
std::string_view rulingPhrase(Ruling ruling);           // "let through with a warning"
std::string_view answerPhrase(AskAnswer answer);        // "was answered yes"
std::string_view eventClassNoun(EventClass eventClass); // "turned-away request"
// A file's path, or "the built-in default".
std::string sourcePhrase(const Source &source);

// ", highest harm 0.91 by guard": the greatest score, the first in key order among equals;
// empty without scores.
std::string highestScoreNote(const Findings &findings);
// ", no answer from guard, judge": the failed screeners in the list's order; empty without.
std::string noAnswerNote(const Findings &findings);

// ---- The narrated line ------------------------------------------------------------------

// The time of the event, two spaces and its sentence; no line break at the end, no full
// stop added. Pure: the same event always gives the same line.
std::string eventSentence(const Event &event);

// The line as a person's terminal or dialog shows it: every control character (a line
// break or an escape inside a page-chosen name, say) written as an escape, so no value can
// forge a second line or move the cursor. The caller adds the final line break.
std::string shownEventSentence(const Event &event);

} // namespace gateway
