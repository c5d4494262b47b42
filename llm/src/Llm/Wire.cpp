/*
 * Turns an agent program's output into lines, builds the prompt for a fresh run, and finds the
 * session a later run can continue. A session id is stored in an answer's replay object and read
 * back through a check of its characters. The searches walk a conversation from its newest turn
 * and return the id together with the turns said since. When there is none, a session-lost error
 * stands for that case.
 */
#include "Llm/Wire.hpp"

#include "Llm/Cli.hpp"

#include <algorithm>
#include <variant>

namespace llm {

// The lines are views into the output, which must outlive them. For "a\n\nb\n" the result is "a",
// "" and "b": after the last line feed, start equals the size and the loop ends.
std::vector<std::string_view> outputLines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t lf = output.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::string exitStatusText(std::int64_t status) { return std::to_string(status); }

std::string wholeConversationPrompt(const std::vector<Message> &conversation) {
  const std::string system = systemText(conversation).value_or("");
  const std::string transcript = renderTranscript(conversation);
  // Each text is tested by itself so that the blank line appears only between two non-empty parts.
  if (system.empty())
    return transcript;
  if (transcript.empty())
    return system;
  return system + std::string(blankLine) + transcript;
}

// The id is stored unchecked; replaySession checks it on the way back.
Json sessionReplay(std::string_view sessionId) {
  JsonObject replay;
  replay.emplace(std::string(sessionKey), Json(sessionId));
  return Json(std::move(replay));
}

namespace {

bool usableSessionId(std::string_view id) {
  // A leading "-" could be taken for an option on a command line.
  if (id.empty() || id.front() == '-')
    return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

} // namespace

std::optional<std::string> replaySession(const Json &replay) {
  const Json *session = replay.find(sessionKey);
  if (!session)
    return std::nullopt;
  const std::string *id = session->asString();
  if (!id || !usableSessionId(*id))
    return std::nullopt;
  return *id;
}

namespace {

// The usable session that an assistant turn names, if any.
std::optional<std::string> sessionOfTurn(const Message &turn) {
  if (const auto *assistant = std::get_if<Assistant>(&turn); assistant && assistant->replay)
    return replaySession(*assistant->replay);
  return std::nullopt;
}

} // namespace

// A turn whose id is unusable does not end the search; it counts as passed over and older turns
// are tried.
std::optional<EarlierSession> latestSession(std::vector<Message> passed,
                                            const std::vector<Message> &remainingNewestFirst) {
  for (auto turn = remainingNewestFirst.begin(); turn != remainingNewestFirst.end(); ++turn)
    if (auto id = sessionOfTurn(*turn)) {
      // The turns walked over, oldest first, then those passed before: one copy, never an
      // insertion at the front, which would cost the square of a long conversation.
      std::vector<Message> later;
      later.reserve(static_cast<std::size_t>(turn - remainingNewestFirst.begin()) + passed.size());
      // A reverse iterator made from turn starts at the element before it, so the turn naming the
      // session is left out. With remaining turns u3, a2 (which names the session) and passed u4,
      // the later turns are u3, u4.
      later.insert(later.end(), std::make_reverse_iterator(turn), remainingNewestFirst.rend());
      later.insert(later.end(), std::make_move_iterator(passed.begin()),
                   std::make_move_iterator(passed.end()));
      return EarlierSession{std::move(*id), std::move(later)};
    }
  return std::nullopt;
}

// The base of a reverse iterator is the position just after its turn, so the copy starts behind
// the answer that named the session and is empty when that answer is the last turn.
std::optional<EarlierSession> earlierSession(const std::vector<Message> &conversation) {
  // From the newest turn back; the turns after the session are copied once.
  for (auto turn = conversation.rbegin(); turn != conversation.rend(); ++turn)
    if (auto id = sessionOfTurn(*turn))
      return EarlierSession{std::move(*id), std::vector<Message>(turn.base(), conversation.end())};
  return std::nullopt;
}

bool isSessionLost(const LlmError &error) {
  return std::holds_alternative<SessionLost>(error.errorKind);
}

// Carries the SessionLost kind, so isSessionLost accepts it and continuingModel goes on to the
// fresh ask.
LlmError noEarlierSession() {
  return LlmError{SessionLost{}, "The conversation has no earlier session."};
}

} // namespace llm
