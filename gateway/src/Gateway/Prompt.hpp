#pragma once

// The words of the two questions the gateway puts to the person at the machine: the site
// question (a site asks to use the gateway) and the policy question (a screening policy asks
// about one request). Replies with their keys and labels, which replies a site question
// offers, the reading of a chosen key, and the fixed texts and lines of the policy question.
// Pure: the loop that asks and acts on the answers is built on these.
//
// Other names for the same things: policyQuestionText's found line is `foundLine`
// (= findingLine), its excerpt line `excerptLine` (= itSaysLine), `userTexts`
// (= userTurnTexts), `sentenceLines` (= eventLines), `newlineText` (= lineEnd).

#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Person.hpp"
#include "Gateway/Policy.hpp"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::prompt {

// ---- The site question's answers --------------------------------------------------------

// The person's decision on a site that asks; not the decider's command of the same name.
enum class Answer : int { AllowRun, AllowSave, Decline, BlockSave, AddScope };

inline constexpr std::array<Answer, 5> allAnswers{
    Answer::AllowRun, Answer::AllowSave, Answer::Decline, Answer::BlockSave, Answer::AddScope};

int answerOrdinal(Answer answer);
// 0 to 4; any other ordinal is a bug (fatal).
Answer answerFromOrdinal(int ordinal);
// "AllowRun", "AllowSave", ...
std::string_view answerName(Answer answer);
void PrintTo(Answer answer, std::ostream *os);

// ---- The policy question's replies --------------------------------------------------------

inline constexpr std::string_view yesKey = "y";
inline constexpr std::string_view yesLabel = "yes";
inline constexpr std::string_view noKey = "n";
inline constexpr std::string_view noLabel = "no";

const person::Reply &yesReply();
const person::Reply &noReply();
// yes, then no; every policy question is asked with exactly these.
const std::vector<person::Reply> &policyReplies();

// "y" gives AskAllowed, "n" AskDenied, anything else (exactly compared) nothing.
std::optional<AskAnswer> askAnswerForKey(std::string_view key);

// ---- The site question's replies ----------------------------------------------------------

inline constexpr std::string_view allowRunKey = "r";
inline constexpr std::string_view allowSaveKey = "a";
inline constexpr std::string_view declineKey = "d";
inline constexpr std::string_view blockSaveKey = "b";
inline constexpr std::string_view addScopeKey = "c";
inline constexpr std::string_view allowRunLabel = "yes, for this run";
inline constexpr std::string_view allowSaveLabel = "yes, and save it";
inline constexpr std::string_view blockSaveLabel = "no, and block it, saved";
inline constexpr std::string_view addScopeLabel =
    "no, but open the settings page, to add a scope that gives it";

// The reply of an answer: r, a, d ("no", the policy question's own label), b, c.
const person::Reply &siteReply(Answer answer);

// The replies a site question offers, in answer order: r when a scope gives what it asks;
// a and b when a scope gives it and saving is possible; d always; c when no scope gives it
// and saving is possible.
std::vector<person::Reply> siteReplies(bool scopeGives, bool canSave);

// The answer whose site reply has exactly this key, whichever replies were offered.
std::optional<Answer> answerForKey(std::string_view key);

// ---- Texts both questions share -----------------------------------------------------------

inline constexpr std::string_view policyHeading = "A policy asks about a request.";
inline constexpr std::string_view siteCaption = "  site:     ";
inline constexpr std::string_view lineEnd = "\n";

// ---- The policy question's fixed texts ----------------------------------------------------

inline constexpr std::string_view backendCaption = "  backend:  ";
inline constexpr std::string_view refCaption = "  ref:      ";
inline constexpr std::string_view foundCaption = "  found:    ";
inline constexpr std::string_view itSaysCaption = "  it says:  ";
inline constexpr std::string_view scoreSeparator = " ";
inline constexpr std::string_view bySeparator = " by ";
inline constexpr std::string_view turnSeparator = " / ";
inline constexpr std::string_view wordSeparator = " ";
inline constexpr std::string_view excerptCutMark = "...";
inline constexpr std::string_view letThroughText = "Let it through, this once?";
inline constexpr std::string_view lapseOpening = "(With no answer it lapses after ";
inline constexpr std::string_view secondUnit = " second";
inline constexpr std::string_view secondsUnit = " seconds";
inline constexpr std::string_view minutesUnit = " minutes";
inline constexpr std::string_view lapseClosing = ", and is refused.)";
inline constexpr std::size_t excerptLimit = 400;

// ---- Lines --------------------------------------------------------------------------------

// "  found:    " category " " score (two decimals, from the shortest digits, halves to even)
// " by " screener, then the line end.
std::string findingLine(std::string_view screener, const Category &category, Score score);
Score findingScore(const ScoreTriple &triple);

// Each event's sentence, control characters escaped, followed by the line end; nothing for
// no events.
std::string eventLines(std::span<const Event> events);
// The same over several commands' events, in order.
std::string eventLines(std::span<const std::vector<Event>> events);

// "(With no answer it lapses after " N " second(s)" | M " minutes" ", and is refused.)":
// whole minutes (rounded down) from 120 seconds on, " second" for exactly 1.
std::string lapseLine(std::int64_t seconds);

// "  it says:  " and the text's words joined by single spaces, cut after 400 characters
// with "...". White space is the shared set; nothing else is changed.
std::string itSaysLine(std::string_view text);

// The contents of the user's turns, in order.
std::vector<std::string> userTurnTexts(std::span<const Turn> conversation);

// The number of seconds the lapse line tells: askTtl of the limits in force, to the nearest
// second (halves to even), at least 1.
std::int64_t lapseSeconds(const Limits &defaults, const std::optional<Config> &config);

// The whole policy question, seven or eight lines, each ended by the line end: heading, site,
// backend, ref, the highest score's line when there is one (the first in key order among
// equals), the excerpt of the user turns joined with " / ", the question, the lapse line.
std::string policyQuestionText(const Limits &defaults, const std::optional<Config> &config,
                               std::span<const Turn> conversation, const Findings &findings,
                               const Origin &origin, std::string_view backend, const Ref &ref);
std::string policyQuestionText(const Limits &defaults, const std::optional<Config> &config,
                               const Origin &origin, std::string_view backend,
                               const Screening &screening);

} // namespace gateway::prompt
