#pragma once

// What the history line's writer (Event/Line.cpp) and its reader (Event/Line/Read.cpp) share,
// and no one else includes: the keys of the line's objects and its words, and the writing of a
// judged line from the texts of a line read.

#include "Gateway/Event.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace gateway {

// A turn's text as it stands in a line read: its body between the quotes, and whether it holds
// escapes.
struct ReadTurnText {
  std::string_view body;
  bool escaped = false;
};

// The judged event's line at the end of `out`, as appendEncodedEvent writes it, the i-th turn's
// text taken from `text(i)`: a body without escapes holds nothing the writer escapes and is
// written as the writer writes the text; one with escapes is decoded first.
void appendJudgedFromRead(std::string &out, const RequestJudged &e,
                          const std::function<ReadTurnText(std::size_t)> &text);

} // namespace gateway

namespace gateway::linekeys {

// The envelope's keys and the events' own keys, made once.
inline constexpr std::string_view vKey = "v";
inline constexpr std::string_view eventKey = "event";
inline constexpr std::string_view atKey = "at";
inline constexpr std::string_view sourceKey = "source";
inline constexpr std::string_view configKey = "config";
inline constexpr std::string_view whyKey = "why";
inline constexpr std::string_view originKey_ = "origin";
inline constexpr std::string_view backendKey_ = "backend";
inline constexpr std::string_view scopeKey_ = "scope";
inline constexpr std::string_view runsKey = "runs";
inline constexpr std::string_view reasonKey = "reason";
inline constexpr std::string_view outcomeKey = "outcome";
inline constexpr std::string_view kindKey_ = "kind";
inline constexpr std::string_view askedKey = "asked";
inline constexpr std::string_view answeredKey = "answered";
inline constexpr std::string_view millisKey = "millis";
inline constexpr std::string_view grantKey = "grant";
inline constexpr std::string_view lastingKey = "lasting";
inline constexpr std::string_view backendsKey_ = "backends";
inline constexpr std::string_view powersKey = "powers";
inline constexpr std::string_view nameKey = "name";
inline constexpr std::string_view pathKey = "path";
inline constexpr std::string_view writableKey = "writable";
inline constexpr std::string_view refKey = "ref";
inline constexpr std::string_view conversationKey = "conversation";
inline constexpr std::string_view findingsKey = "findings";
inline constexpr std::string_view policyKey_ = "policy";
inline constexpr std::string_view answerKey = "answer";
inline constexpr std::string_view attemptKey = "attempt";
inline constexpr std::string_view toKey = "to";
inline constexpr std::string_view classKey = "class";
inline constexpr std::string_view countKey = "count";
inline constexpr std::string_view programKey = "program";
inline constexpr std::string_view defaultsKey = "defaults";

inline constexpr std::string_view answeredWord = "answered";
inline constexpr std::string_view failedWord = "failed";

} // namespace gateway::linekeys
