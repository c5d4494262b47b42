#include "Llm/Wire.hpp"

#include "Llm/Cli.hpp"

#include <algorithm>
#include <variant>

namespace llm {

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
  if (system.empty())
    return transcript;
  if (transcript.empty())
    return system;
  return system + std::string(blankLine) + transcript;
}

Json sessionReplay(std::string_view sessionId) {
  JsonObject replay;
  replay.emplace(std::string(sessionKey), Json(sessionId));
  return Json(std::move(replay));
}

namespace {

bool usableSessionId(std::string_view id) {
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

std::optional<EarlierSession> latestSession(std::vector<Message> passed,
                                            const std::vector<Message> &remainingNewestFirst) {
  for (const Message &turn : remainingNewestFirst) {
    if (const auto *assistant = std::get_if<Assistant>(&turn); assistant && assistant->replay)
      if (auto id = replaySession(*assistant->replay))
        return EarlierSession{std::move(*id), std::move(passed)};
    passed.insert(passed.begin(), turn);
  }
  return std::nullopt;
}

std::optional<EarlierSession> earlierSession(const std::vector<Message> &conversation) {
  return latestSession({}, std::vector<Message>(conversation.rbegin(), conversation.rend()));
}

bool isSessionLost(const LlmError &error) {
  return std::holds_alternative<SessionLost>(error.errorKind);
}

LlmError noEarlierSession() {
  return LlmError{SessionLost{}, "The conversation has no earlier session."};
}

} // namespace llm
