#pragma once

// The wire codec that the HTTP providers and the command-line agent backends share: how a
// question becomes a request and how a response becomes an answer. Beside it, what the agent
// backends share in reading a run: the lines of a program's output, the prompt of a whole
// conversation and the session that an earlier answer names.
//
// `carryWire` is another name of `carryAndDecode`; `findClaudeSession` and
// `earlierCodexSession` are `earlierSession`; `claudeSessionOf` is `replaySession`.

#include "Llm.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace llm {

template <class Request, class Response> struct WireCodec {
  std::function<std::expected<Request, LlmError>(const Schema &, const std::vector<Message> &)>
      wireEncode;
  std::function<std::expected<Decoded, LlmError>(const Response &)> wireDecode;
};

// An encoding failure is the result at once, and the carrier is not called; a carrier failure
// passes unchanged, and the decoder is not called; otherwise the decoder's answer. Nothing is
// retried or wrapped.
template <class Carrier, class Request, class Decoder>
auto carryAndDecode(const Carrier &carrier, const std::expected<Request, LlmError> &encoded,
                    const Decoder &decode)
    -> std::invoke_result_t<const Decoder &, const typename std::invoke_result_t<
                                                 const Carrier &, const Request &>::value_type &> {
  using Result = std::invoke_result_t<
      const Decoder &,
      const typename std::invoke_result_t<const Carrier &, const Request &>::value_type &>;
  if (!encoded)
    return Result(std::unexpect, encoded.error());
  auto response = std::invoke(carrier, *encoded);
  if (!response)
    return Result(std::unexpect, std::move(response.error()));
  return std::invoke(decode, *response);
}

// Encodes once and carries at most once.
template <class Carrier, class Request, class Response>
AskOutcome runWire(const Carrier &carrier, const WireCodec<Request, Response> &codec,
                   const Schema &schema, const std::vector<Message> &messages) {
  return carryAndDecode(carrier, codec.wireEncode(schema, messages), codec.wireDecode);
}

// The ask of a model that asks through the codec and the carrier.
template <class Carrier, class Request, class Response>
Model wireModel(Carrier carrier, WireCodec<Request, Response> codec) {
  return Model{[carrier = std::move(carrier), codec = std::move(codec)](
                   const Schema &schema, const std::vector<Message> &messages) {
    return runWire(carrier, codec, schema, messages);
  }};
}

// ---- Reading a run ----------------------------------------------------------------------

// A program's output as lines: split at each line feed, which belongs to no line; a carriage
// return stays in its line; a final line feed opens no empty line, and an empty output has
// none.
std::vector<std::string_view> outputLines(std::string_view output);

// The last line, by the same rule, that `accept` gives a value for, trying lines from the
// last to the first and stopping at the first accepted: the lines before it are not looked at.
template <class Accept>
auto lastOutputLine(std::string_view output, const Accept &accept)
    -> std::invoke_result_t<const Accept &, std::string_view> {
  if (output.empty())
    return {};
  std::size_t end = output.size();
  if (output.back() == '\n')
    --end;
  while (true) {
    std::size_t start = 0;
    if (end > 0)
      if (const std::size_t lf = output.rfind('\n', end - 1); lf != std::string_view::npos)
        start = lf + 1;
    if (auto value = accept(output.substr(start, end - start)))
      return value;
    if (start == 0)
      return {};
    end = start - 1;
  }
}

// The exit status in decimal, "-" before a negative one.
std::string exitStatusText(std::int64_t status);

// A fresh run's prompt: the system texts joined by a blank line, then the transcript, the
// non-empty ones of the two joined by a blank line.
std::string wholeConversationPrompt(const std::vector<Message> &conversation);

// ---- The session of an earlier answer ---------------------------------------------------

// The member of an agent answer's replay object that names the session.
inline constexpr std::string_view sessionKey = "session";

// {"session": id}.
Json sessionReplay(std::string_view sessionId);

// The session id that replay data names, when it may go on a command line: a JSON object
// whose "session" is a string that is not empty, does not begin with "-", and holds only
// ASCII letters, digits, "-" and "_". Whatever a page sends back passes this check first.
std::optional<std::string> replaySession(const Json &replay);

// A usable session and the turns said after the answer that named it, in their order.
struct EarlierSession {
  std::string sessionId;
  std::vector<Message> laterTurns;
  bool operator==(const EarlierSession &) const = default;
};
MV_SHOW_RECORD(EarlierSession, (sessionId, laterTurns))

// Walks the remaining turns (newest first), passing each over to the front of `passed`
// (oldest first), until an assistant turn names a usable session.
std::optional<EarlierSession> latestSession(std::vector<Message> passed,
                                            const std::vector<Message> &remainingNewestFirst);

// The newest usable session of a conversation, with the turns after it.
std::optional<EarlierSession> earlierSession(const std::vector<Message> &conversation);

bool isSessionLost(const LlmError &error);

// What a continued ask gives, without running anything, when there is no session.
LlmError noEarlierSession();

// The model of an agent that continues a session: the continued ask, and once the fresh ask
// when the session is lost. Both asks take the carrier, the configuration, the schema and
// the conversation.
template <class Carrier, class Config, class Ask>
Model continuingModel(Carrier carrier, Config config, Ask continued, Ask fresh) {
  return Model{[carrier = std::move(carrier), config = std::move(config), continued,
                fresh](const Schema &schema, const std::vector<Message> &conversation) {
    auto outcome = continued(carrier, config, schema, conversation);
    if (!outcome && isSessionLost(outcome.error()))
      return fresh(carrier, config, schema, conversation);
    return outcome;
  }};
}

} // namespace llm
