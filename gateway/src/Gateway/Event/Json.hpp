#pragma once

// The JSON forms of the small values that events carry: a configuration's source, a
// turned-away attempt, the word-valued lastings, answers and speakers, a refusal's word, and
// a recorded conversation. These readers read only their own keys and ignore any other, so
// history lines stay readable when a newer gateway adds keys.

#include "Gateway/Event.hpp"
#include "Json.hpp"
#include "Json/Read.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace gateway {

// ---- Words ------------------------------------------------------------------------------

// The history's own constants: not the LLM library's role words, nor a ruling's or a
// standing's "allowed".
inline constexpr std::string_view thisRunText = "this-run";
inline constexpr std::string_view persistedText = "persisted";
inline constexpr std::string_view allowedAnswerText = "allowed";
inline constexpr std::string_view deniedAnswerText = "denied";
inline constexpr std::string_view lapsedAnswerText = "lapsed";
inline constexpr std::string_view systemSpeakerText = "system";
inline constexpr std::string_view userSpeakerText = "user";
inline constexpr std::string_view assistantSpeakerText = "assistant";

std::string_view lastingText(Lasting lasting);
std::string_view answerText(AskAnswer answer);
std::string_view speakerText(Speaker speaker);
inline std::string_view speakerWord(Speaker speaker) { return speakerText(speaker); }

// The JSON string of the word.
llm::Json lastingToJson(Lasting lasting);
llm::Json answerToJson(AskAnswer answer);
llm::Json speakerToJson(Speaker speaker);

// Exactly one of the words, tried in declared order (labels "a lasting", "an answer",
// "a speaker"): `a lasting is this-run or persisted, not "Persisted"`.
llm::JsonResult<Lasting> parseLasting(const llm::JsonCursor &value);
llm::JsonResult<AskAnswer> parseAnswer(const llm::JsonCursor &value);
llm::JsonResult<Speaker> parseSpeaker(const llm::JsonCursor &value);
inline llm::JsonResult<AskAnswer> parseAskAnswer(const llm::JsonCursor &value) {
  return parseAnswer(value);
}

// "not-configured", "unknown-site", "blocked", "not-granted", "needs-acceptance".
std::string_view refusalWord(Refusal refusal);
std::optional<Refusal> refusalFromWord(std::string_view word);

// ---- Keys shared by the value forms and the line ----------------------------------------

inline constexpr std::string_view lineOriginKey = "origin";
inline constexpr std::string_view lineKindKey = "kind";
inline constexpr std::string_view fileKey = "file";
inline constexpr std::string_view roleKey = "role";
inline constexpr std::string_view contentKey = "content";

// ---- Origins ----------------------------------------------------------------------------

// `parseOrigin` of a text, remembering the last few texts read on this thread: the origins of
// a history are few and stand on most of its lines.
std::expected<Origin, std::string> originOfText(const std::string &text);

// ---- A configuration's source -----------------------------------------------------------

inline constexpr std::string_view builtInWord = "built-in";

// {"file": path} or the string "built-in".
llm::Json sourceToJson(const Source &source);
// The string "built-in" exactly, or an object with a string "file"; otherwise "parsing
// source failed, expected Object, but encountered ...".
llm::JsonResult<Source> parseSource(const llm::JsonCursor &value);

// ---- A turned-away attempt --------------------------------------------------------------

inline constexpr std::string_view noOriginWord = "no-origin";
inline constexpr std::string_view badHostWord = "bad-host";
inline constexpr std::string_view malformedOriginWord = "malformed-origin";
inline constexpr std::string_view askedForNothingWord = "asked-for-nothing";
inline constexpr std::string_view notAnAttempt = "not an attempt";

// {"origin": o}, {"kind": "no-origin"}, ..., {"kind": "asked-for-nothing", "origin": o}.
llm::Json attemptToJson(const Attempt &attempt);
// "origin" is read first (null is absence; a string through the origin rules), then "kind";
// a pair the writer never makes is "not an attempt" at the attempt's place.
llm::JsonResult<Attempt> parseAttempt(const llm::JsonCursor &value);

// ---- A recorded conversation ------------------------------------------------------------

// {"content": text, "role": word}, and an array of them in order.
llm::Json turnToJson(const Turn &turn);
llm::Json conversationToJson(const std::vector<Turn> &conversation);
// "role" before "content"; members besides the two are ignored; the first bad element ends
// the read with its index in the place.
llm::JsonResult<Turn> parseTurn(const llm::JsonCursor &value);
llm::JsonResult<std::vector<Turn>> parseConversation(const llm::JsonCursor &value);

} // namespace gateway
