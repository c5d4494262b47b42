#pragma once

// The provider-neutral model of a question to a language model and of its answer: messages,
// the response schema, the one failure `LlmError`, decoded answers, replies and the `Model`
// interface that every backend becomes.

#include "Json.hpp"
#include "Support/Show.hpp"
#include "Support/Text.hpp"
#include "Json/Read.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// Messages

struct System {
  std::string text;
  bool operator==(const System &) const = default;
};
MV_SHOW_CONSTRUCTOR(System, (text))

struct User {
  std::string text;
  bool operator==(const User &) const = default;
};
MV_SHOW_CONSTRUCTOR(User, (text))

// An earlier answer, with what its backend needs to continue the conversation.
struct Assistant {
  std::string text;
  std::optional<Json> replay;
  bool operator==(const Assistant &) const = default;
};
MV_SHOW_CONSTRUCTOR(Assistant, (text, replay))

using Message = std::variant<System, User, Assistant>;

inline constexpr std::string_view roleSystem = "system";
inline constexpr std::string_view roleUser = "user";
inline constexpr std::string_view roleAssistant = "assistant";

const std::string &messageText(const Message &message);
std::string_view messageRole(const Message &message);

// The JSON schema that a structured answer must match.
struct Schema {
  std::string schemaName;
  std::optional<std::string> schemaDescription;
  Json schemaBody;
  bool operator==(const Schema &) const = default;
};
MV_SHOW_RECORD(Schema, (schemaName, schemaDescription, schemaBody))

// Errors

struct InvalidUrl {
  bool operator==(const InvalidUrl &) const = default;
};
MV_SHOW_CONSTRUCTOR(InvalidUrl, ())
struct Transport {
  bool operator==(const Transport &) const = default;
};
MV_SHOW_CONSTRUCTOR(Transport, ())
struct HttpStatus {
  std::int64_t status;
  bool operator==(const HttpStatus &) const = default;
};
MV_SHOW_CONSTRUCTOR(HttpStatus, (status))
struct ApiError {
  bool operator==(const ApiError &) const = default;
};
MV_SHOW_CONSTRUCTOR(ApiError, ())
struct Malformed {
  bool operator==(const Malformed &) const = default;
};
MV_SHOW_CONSTRUCTOR(Malformed, ())
struct Refusal {
  bool operator==(const Refusal &) const = default;
};
MV_SHOW_CONSTRUCTOR(Refusal, ())
struct Undecodable {
  bool operator==(const Undecodable &) const = default;
};
MV_SHOW_CONSTRUCTOR(Undecodable, ())
struct Truncated {
  bool operator==(const Truncated &) const = default;
};
MV_SHOW_CONSTRUCTOR(Truncated, ())
struct SessionLost {
  bool operator==(const SessionLost &) const = default;
};
MV_SHOW_CONSTRUCTOR(SessionLost, ())
struct NoCredential {
  bool operator==(const NoCredential &) const = default;
};
MV_SHOW_CONSTRUCTOR(NoCredential, ())

using LlmErrorKind = std::variant<InvalidUrl, Transport, HttpStatus, ApiError, Malformed, Refusal,
                                  Undecodable, Truncated, SessionLost, NoCredential>;

// The one failure of everything LLM-related: a kind for programs, a sentence for people.
struct LlmError {
  LlmErrorKind errorKind;
  std::string errorMessage;
  bool operator==(const LlmError &) const = default;
};
MV_SHOW_RECORD(LlmError, (errorKind, errorMessage))

// "Transport", "HttpStatus 404", "HttpStatus (-1)".
std::string showsPrecLlmErrorKind(const LlmErrorKind &kind);
// "LlmError {errorKind = Transport, errorMessage = \"...\"}", the message in its quoted form.
std::string showsPrecLlmError(const LlmError &error);

void PrintTo(const LlmErrorKind &kind, std::ostream *os);
void PrintTo(const Message &message, std::ostream *os);

// Answers

// A backend's answer as it arrived, before its content is read into the asked type.
struct Decoded {
  std::string dContent;
  std::optional<std::string> dReasoning;
  std::optional<Json> dReplay;
  bool operator==(const Decoded &) const = default;
};
MV_SHOW_RECORD(Decoded, (dContent, dReasoning, dReplay))

// The answer with its content read into T.
template <class T> struct Reply {
  T replyValue;
  std::string replyContent;
  std::optional<std::string> replyReasoning;
  std::optional<Json> replyReplay;
  bool operator==(const Reply &) const requires std::equality_comparable<T>
  = default;
};

template <class T> void showsPrec(std::string &out, int d, const Reply<T> &r) {
  showRecord(out, d, "Reply", ShowField{"replyValue", r.replyValue},
             ShowField{"replyContent", r.replyContent},
             ShowField{"replyReasoning", r.replyReasoning},
             ShowField{"replyReplay", r.replyReplay});
}
template <class T> void PrintTo(const Reply<T> &r, std::ostream *os) { printShown(os, show(r)); }

// One model that a backend offers, with (label, value) facts for people.
struct ModelInfo {
  std::string modelName;
  std::vector<std::pair<std::string, std::string>> modelDetails;
  bool operator==(const ModelInfo &) const = default;
};
MV_SHOW_RECORD(ModelInfo, (modelName, modelDetails))

using AskOutcome = std::expected<Decoded, LlmError>;

// The one ask operation that every backend becomes. It holds whatever the backend needs.
struct Model {
  std::function<AskOutcome(const Schema &, const std::vector<Message> &)> modelAsk;
};

// The value type that a reader of JSON gives.
template <class F>
using ReadValue = typename std::invoke_result_t<const F &, const JsonCursor &>::value_type;

// The `Undecodable` error for content that did not read; the reason stands as the reader
// wrote it.
LlmError undecodableContent(std::string_view reason, std::string_view content);

// Reads the content as exactly one JSON value (JSON white space around it) into the type of
// the reader. The value is read before the bytes after it are looked at.
template <class F>
[[nodiscard]] std::expected<Reply<ReadValue<F>>, LlmError> decodeReply(const F &read,
                                                                       const Decoded &decoded) {
  std::string_view rest;
  auto parsed = parseJsonPrefix(decoded.dContent, &rest);
  if (!parsed)
    return std::unexpected(undecodableContent(parsed.error().message, decoded.dContent));
  auto value = read(JsonCursor(*parsed));
  if (!value)
    return std::unexpected(undecodableContent(value.error().text(), decoded.dContent));
  if (!isJsonWhiteSpaceOnly(rest))
    return std::unexpected(undecodableContent("Trailing garbage", decoded.dContent));
  return Reply<ReadValue<F>>{std::move(*value), decoded.dContent, decoded.dReasoning,
                             decoded.dReplay};
}

template <class F>
[[nodiscard]] std::expected<Reply<ReadValue<F>>, LlmError>
askModel(const F &read, const Model &model, const Schema &schema,
         const std::vector<Message> &messages) {
  auto answer = model.modelAsk(schema, messages);
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  return decodeReply(read, *answer);
}

// Asks `first`; when it fails with an error that `test` accepts, asks `second` instead.
Model fallbackModel(std::function<bool(const LlmError &)> test, Model first, Model second);

template <class F, class T>
Reply<std::invoke_result_t<const F &, const T &>> mapReplyValue(const F &f, const Reply<T> &r) {
  return {f(r.replyValue), r.replyContent, r.replyReasoning, r.replyReplay};
}

template <class U, class T> Reply<U> replaceReplyValue(U value, const Reply<T> &r) {
  return {std::move(value), r.replyContent, r.replyReasoning, r.replyReplay};
}

} // namespace llm
