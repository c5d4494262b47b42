#pragma once

// The words of the two questions the gateway puts to the person at the machine: the site
// question (a site asks to use the gateway) and the policy question (a screening policy asks
// about one request). Replies with their keys and labels, which replies a site question
// offers, the reading of a chosen key, and the fixed texts and lines of the policy question.
// The site question's text is composed from one snapshot: the plan of each asked backend,
// what each planned one could do and what the site could learn through it, what cannot be
// granted, and the site's entry to save by hand when nothing can be saved.
// Pure: the loop that asks and acts on the answers is built on these.
//
// Other names for the same things: policyQuestionText's found line is `foundLine`
// (= findingLine), its excerpt line `excerptLine` (= itSaysLine), `userTexts`
// (= userTurnTexts), `sentenceLines` (= eventLines), `newlineText` (= lineEnd); the site
// question's `answerReply` (= siteReply), `outcomeText` (= eventLines of the commands' event
// lists), its `cannotSave` (= cannotSaveReason of the snapshot, Gateway.Permissions).

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Limits.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Person.hpp"
#include "Gateway/Policy.hpp"

#include <array>
#include <cstdint>
#include <expected>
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
inline constexpr std::string_view noLabel = person::declineLabel;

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

// ---- The site question: plans -------------------------------------------------------------

// One asked backend, named as the site asked for it, and the plan of a grant for it or the
// sentence that says why there is none.
struct PlanOutcome {
  BackendLabel asked;
  std::expected<GrantPlan, std::string> plan;
  bool operator==(const PlanOutcome &) const = default;
};

// One outcome per asked backend, in the asked order, repeats kept; the same powers for each.
std::vector<PlanOutcome> planOutcomes(const Config &config,
                                      const std::vector<BackendLabel> &backends,
                                      const std::vector<llm::Power> &powers);
// The plans among them, in order.
std::vector<GrantPlan> usablePlans(std::span<const PlanOutcome> outcomes);
// The grant each plan proposes, in order.
std::vector<Grant> grantsOfPlans(std::span<const GrantPlan> plans);

// Everything one site question is composed from, taken from one snapshot: every section of
// the text, the replies and the commands of the answer read these same values. The
// configuration and the file's writability count only for why nothing can be saved.
struct SiteQuestion {
  Origin origin;
  std::vector<PlanOutcome> outcomes;
  std::vector<GrantPlan> plans;          // usablePlans of the outcomes
  std::optional<std::string> cannotSave; // why no change can be saved, if none can
  bool operator==(const SiteQuestion &) const = default;
};

// The question for a site's request against the snapshot's configuration; none while no
// configuration is loaded.
std::optional<SiteQuestion> siteQuestion(const State &snapshot, const Origin &origin,
                                         const std::vector<BackendLabel> &backends,
                                         const std::vector<llm::Power> &powers);

// The replies that fit the question.
std::vector<person::Reply> siteReplies(const SiteQuestion &question);

// ---- The site question: texts -------------------------------------------------------------

inline constexpr std::string_view siteHeading = "A site asks to use this gateway.";
inline constexpr std::string_view backendsCaption = "  backends: ";
inline constexpr std::string_view scopeOpening = " (scope ";
inline constexpr std::string_view scopeClosing = ")";
inline constexpr std::string_view listSeparator = ", ";
inline constexpr std::string_view textOnlyTail = " would only be asked questions sent as text.";
inline constexpr std::string_view ableHeading = " would be able to:";
inline constexpr std::string_view powerIndent = "  ";
inline constexpr std::string_view disclosureOpening = "The site sees what ";
inline constexpr std::string_view disclosureMiddle = " answers, so it can learn what is in ";
inline constexpr std::string_view anyFileText = "any file you can read";
inline constexpr std::string_view filesInOpening = "the files in ";
inline constexpr std::string_view notPossibleCaption = "  not possible: ";
inline constexpr std::string_view noScopeLine =
    "No scope gives what it asks, so it cannot be allowed as it stands.";
inline constexpr std::string_view allowQuestion = "Allow it?";
inline constexpr std::string_view addScopeQuestion = "Add a scope that gives it?";
inline constexpr std::string_view reasonOpening = "(the configuration cannot be written: ";
inline constexpr std::string_view reasonClosing = ", so nothing can be saved.";
inline constexpr std::string_view keepItLine = " To keep it, put this in the file's \"sites\":)";
inline constexpr std::string_view unconfiguredOpening =
    "A site asks, but no configuration is loaded: ";

// Names and sentences in the site question may come from a page: they are shown with every
// control character escaped, so none can forge a line or drive a terminal. Printable text
// stays exactly as it is.

// B " would only be asked questions sent as text."
std::string textOnlyLine(std::string_view backend);
// "any file you can read", or "the files in " and the places joined by ", ".
std::string disclosureText(const llm::Disclosure &disclosure);
// "The site sees what " B " answers, so it can learn what is in " disclosureText ".".
std::string disclosureLine(std::string_view backend, const llm::Disclosure &disclosure);

// "  " and the power's phrase; for reading or writing within places, "  read files in:" (or
// "create and change files in:") and each place on a line of its own under it, so that no
// place a page names can hide another at the end of a long line.
inline constexpr std::string_view placeIndent = "    ";
std::string powerLines(const llm::Power &power);

// Per plan: the text-only line when its profile has no powers, else B " would be able to:",
// each power's lines, and the disclosure line when the powers disclose files. Each line ends
// with the line end.
std::string describePlans(std::span<const GrantPlan> plans);

// The site's entry as the configuration file writes it (this question's grants only),
// without the final line end.
std::string siteEntryJson(const Origin &origin, std::span<const GrantPlan> plans);

// The reason line, the line that says where to put the entry, and the entry, each ended by
// the line end.
std::string savingNote(std::string_view reason, const Origin &origin,
                       std::span<const GrantPlan> plans);

// A not-possible line per outcome without a plan, in the asked order; the no-scope line when
// there is no plan; the saving note when there are plans but nothing can be saved; then
// "Allow it?", or "Add a scope that gives it?" when there is no plan.
std::string closingLines(const SiteQuestion &question);

// The heading, the site line, the backends line (only when there are plans), the plan blocks
// and the closing lines, each line ended by the line end.
std::string siteQuestionText(const SiteQuestion &question);

// Told instead of asking while no configuration is loaded; no line end.
std::string unconfiguredNotice(const Origin &origin);

} // namespace gateway::prompt
