/*
 * Checks the common vocabulary of messages, errors, models and replies: their equality and text
 * forms, falling back from one model to another, and decoding a model's content into a typed
 * reply. Fake models return fixed outcomes and, in the fallback test, count how often they are
 * asked. In the decoding tests content goes through readN, and a failure becomes an Undecodable
 * error that quotes an excerpt of the content. Errors from the model itself are passed on
 * unchanged.
 */
#include "Llm.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

// Role follows from the alternative held, and an assistant's replay value affects neither its role
// nor its text.
TEST(Message, TextAndRole) {
  const Json replay = Json(JsonObject{{"session", Json("s1")}});
  const std::pair<Message, std::string_view> cases[] = {
      {System{"be brief"}, "system"},
      {User{"be brief"}, "user"},
      {Assistant{"be brief", std::nullopt}, "assistant"},
      {Assistant{"be brief", replay}, "assistant"},
  };
  for (const auto &[m, role] : cases) {
    EXPECT_EQ(messageText(m), "be brief");
    EXPECT_EQ(messageRole(m), role);
  }
  // The alternative and the replay value both take part in equality, and a missing schema
  // description differs from an empty one.
  EXPECT_NE(Message(System{"x"}), Message(User{"x"}));
  EXPECT_NE(Message(Assistant{"x", std::nullopt}), Message(Assistant{"x", replay}));
  EXPECT_NE((Schema{"s", std::nullopt, Json()}), (Schema{"s", "", Json()}));
}

// An optional that is a constructor's argument gets parentheses, as in Assistant "a" (Just ...),
// but one in a record field does not. In the same way a negative number stands bare in a field, as
// replyValue = -3 shows. JSON values appear in compact form, without quotes around the whole.
TEST(Message, TextForms) {
  EXPECT_EQ(show(Message(User{"hi"})), R"(User "hi")");
  EXPECT_EQ(show(Message(Assistant{"a", Json(JsonObject{{"k", Json("v")}})})),
            R"(Assistant "a" (Just {"k":"v"}))");
  EXPECT_EQ(show(Message(Assistant{"a", std::nullopt})), R"(Assistant "a" Nothing)");
  EXPECT_EQ(show(Schema{"Scores", "the scores", Json(JsonObject{{"type", Json("object")}})}),
            R"(Schema {schemaName = "Scores", schemaDescription = Just "the scores", )"
            R"(schemaBody = {"type":"object"}})");
  EXPECT_EQ(show(Decoded{"{}", std::nullopt, Json(JsonArray{Json(true), Json()})}),
            R"(Decoded {dContent = "{}", dReasoning = Nothing, dReplay = Just [true,null]})");
  EXPECT_EQ(show(ModelInfo{"m", {{"Owner", "me"}}}),
            R"(ModelInfo {modelName = "m", modelDetails = [("Owner","me")]})");
  EXPECT_EQ(show(Reply<std::int64_t>{-3, "-3", "r", std::nullopt}),
            R"(Reply {replyValue = -3, replyContent = "-3", replyReasoning = Just "r", )"
            R"(replyReplay = Nothing})");
}

// A negative status is an argument of HttpStatus and so needs parentheses. The smallest 64-bit
// value is included because its magnitude does not fit the signed type.
TEST(LlmError, KindTextForms) {
  const std::pair<LlmErrorKind, std::string> cases[] = {
      {HttpStatus{404}, "HttpStatus 404"},
      {HttpStatus{-1}, "HttpStatus (-1)"},
      {HttpStatus{INT64_MIN}, "HttpStatus (-9223372036854775808)"},
      {InvalidUrl{}, "InvalidUrl"},
      {Transport{}, "Transport"},
      {ApiError{}, "ApiError"},
      {Malformed{}, "Malformed"},
      {Refusal{}, "Refusal"},
      {Undecodable{}, "Undecodable"},
      {Truncated{}, "Truncated"},
      {SessionLost{}, "SessionLost"},
      {NoCredential{}, "NoCredential"},
  };
  for (const auto &[kind, text] : cases)
    EXPECT_EQ(showsPrecLlmErrorKind(kind), text);
}

// Characters outside ASCII are shown by decimal code point, and \& is added only where the next
// character would change the meaning: \233 before the digit 1 needs it, before a space it does
// not. \SO before H needs it too, since \SOH names a different control character, while \SO before
// x does not.
TEST(LlmError, TextForm) {
  const std::pair<LlmError, std::string> cases[] = {
      {{Transport{}, ""}, R"(LlmError {errorKind = Transport, errorMessage = ""})"},
      {{Transport{}, "No response within 30 seconds."},
       R"(LlmError {errorKind = Transport, errorMessage = "No response within 30 seconds."})"},
      {{HttpStatus{-1}, "a\"b\\c\nd"},
       R"(LlmError {errorKind = HttpStatus (-1), errorMessage = "a\"b\\c\nd"})"},
      {{ApiError{}, "\u00e91 \u00e9"},
       R"(LlmError {errorKind = ApiError, errorMessage = "\233\&1 \233"})"},
      {{ApiError{}, "\u00e9"}, R"(LlmError {errorKind = ApiError, errorMessage = "\233"})"},
      {{ApiError{}, "\x0eH\x0ex"},
       R"(LlmError {errorKind = ApiError, errorMessage = "\SO\&H\SOx"})"},
  };
  for (const auto &[error, text] : cases)
    EXPECT_EQ(showsPrecLlmError(error), text);
  // Equality covers the status number inside the kind and the exact message, trailing space
  // included.
  EXPECT_NE((LlmError{HttpStatus{404}, "x"}), (LlmError{HttpStatus{500}, "x"}));
  EXPECT_NE((LlmError{Transport{}, "x"}), (LlmError{Transport{}, "x "}));
}

struct FakeModel {
  // Must hold a value before the model is asked, since the answer is dereferenced without a check.
  std::optional<AskOutcome> answer;
  // Points at a counter owned by the test, so copies of the fake all add to the same count; the
  // counter must outlive them.
  int *asked;
  Model model() const {
    // Captures a copy of the whole fake, not its address. The fallback test calls model() on
    // temporaries that are gone by the time the model is asked, so capturing this alone would
    // leave a dangling pointer.
    return {[*this](const Schema &, const std::vector<Message> &) {
      ++*asked;
      return *answer;
    }};
  }
};

// The second model is asked only when the first fails with an error the predicate accepts. Success
// and other errors are returned as they are.
TEST(Model, Fallback) {
  const Schema schema{"s", std::nullopt, Json()};
  const LlmError lost{SessionLost{}, "gone"};
  const LlmError down{Transport{}, "down"};
  const Decoded ok{"{}", std::nullopt, std::nullopt};
  const auto isLost = [](const LlmError &e) {
    return std::holds_alternative<SessionLost>(e.errorKind);
  };
  int firstAsked = 0, secondAsked = 0;
  // Builds a new pair of fakes for each call but keeps the same two counters, so the counts add up
  // over the whole test.
  auto combined = [&](AskOutcome first, AskOutcome second) {
    return fallbackModel(isLost, FakeModel{first, &firstAsked}.model(),
                         FakeModel{second, &secondAsked}.model());
  };

  EXPECT_EQ(combined(ok, std::unexpected(down)).modelAsk(schema, {}), AskOutcome(ok));
  EXPECT_EQ(secondAsked, 0);
  EXPECT_EQ(combined(std::unexpected(down), ok).modelAsk(schema, {}),
            AskOutcome(std::unexpected(down)));
  EXPECT_EQ(secondAsked, 0);
  EXPECT_EQ(combined(std::unexpected(lost), ok).modelAsk(schema, {}), AskOutcome(ok));
  // Once the fallback has been asked its outcome stands, even as a failure: the result is down,
  // not the lost error that led there.
  EXPECT_EQ(combined(std::unexpected(lost), std::unexpected(down)).modelAsk(schema, {}),
            AskOutcome(std::unexpected(down)));
  EXPECT_EQ(firstAsked, 4);
  // Four asks reached the first model, and just the two that ended in a lost session went on to
  // the second.
  EXPECT_EQ(secondAsked, 2);
}

// Reads {"n": whole number}, ignoring other members.
JsonResult<std::int64_t> readN(const JsonCursor &c) {
  // A missing member and a value that is not a whole number both come back as errors, which gives
  // the decoding test two ways to fail after the JSON itself has parsed.
  auto n = requiredKey(c, "n");
  if (!n)
    return std::unexpected(n.error());
  return readInt64(*n);
}

// The content must be one JSON value with nothing but whitespace around it. Prose before the
// value, a code fence or a second value is refused instead of being searched for something usable.
TEST(Reply, Decode) {
  const std::string head = "Structured response did not decode to the requested type: ";
  const auto decode = [](std::string content) {
    return decodeReply(readN, Decoded{std::move(content), std::nullopt, std::nullopt});
  };
  for (const std::string content : {"{\"n\":5}", " \n\t{\"n\":5,\"extra\":[]}\r\n"}) {
    const auto reply = decode(content);
    ASSERT_TRUE(reply) << content;
    EXPECT_EQ(reply->replyValue, 5);
    // The reply keeps the content exactly as received, surrounding whitespace included, although
    // decoding skips over it.
    EXPECT_EQ(reply->replyContent, content);
  }
  // The last entry is valid JSON that lacks the member readN requires; it gets the same error kind
  // and the same opening words as content that does not parse.
  const std::string refused[] = {"",
                                 " \n ",
                                 "{\"n\":5} {\"n\":6}",
                                 "{\"n\":5}x",
                                 "Here it is: {\"n\":5}",
                                 "```json\n{\"n\":5}\n```",
                                 "{\"m\":5}"};
  for (const auto &content : refused) {
    const auto reply = decode(content);
    ASSERT_FALSE(reply) << content;
    EXPECT_TRUE(std::holds_alternative<Undecodable>(reply.error().errorKind));
    EXPECT_TRUE(reply.error().errorMessage.starts_with(head)) << reply.error().errorMessage;
    EXPECT_TRUE(reply.error().errorMessage.ends_with(" (content: " + excerpt(content) + ")"));
  }
  // The line feed in the content appears as a backslash and an n in the message, so the excerpt
  // stays on one line.
  EXPECT_EQ(decode("{\"n\":5}\n{").error().errorMessage,
            head + "Trailing garbage (content: {\"n\":5}\\n{)");
  EXPECT_EQ(decode("").error().errorMessage,
            head + "Unexpected end-of-input, expecting JSON value (content: )");
  // The value is read before the rest is looked at.
  EXPECT_EQ(decode("{\"n\":\"x\"} trailing").error().errorMessage,
            head + readN(JsonCursor(*parseJson("{\"n\":\"x\"}"))).error().text() +
                " (content: {\"n\":\"x\"} trailing)");

  // The value takes 7 characters, so with 300 spaces and the x the content is 308 long. The
  // message keeps the first 200 and adds "...", which means the x that causes the failure lies
  // beyond the part quoted.
  const std::string longContent = "{\"n\":1}" + std::string(300, ' ') + "x";
  EXPECT_TRUE(decode(longContent)
                  .error()
                  .errorMessage.ends_with("(content: " + longContent.substr(0, 200) + "...)"));

  const Json replay = Json(JsonObject{{"session", Json("s")}});
  // Reasoning and replay pass from the decoded answer to the reply untouched; decoding adds just
  // the typed value.
  EXPECT_EQ(decodeReply(readN, Decoded{"{\"n\":1}", "why", replay}),
            (Reply<std::int64_t>{1, "{\"n\":1}", "why", replay}));
}

TEST(Model, AskPassesErrorsOn) {
  const LlmError lost{SessionLost{}, "no session"};
  const Model failing{[&](const Schema &, const std::vector<Message> &) -> AskOutcome {
    return std::unexpected(lost);
  }};
  const Model answering{[](const Schema &, const std::vector<Message> &) -> AskOutcome {
    return Decoded{"{\"n\":2}", std::nullopt, std::nullopt};
  }};
  const Schema schema{"s", std::nullopt, Json()};
  // A failed ask returns the model's own error, without the decoding text or an excerpt added to
  // it.
  EXPECT_EQ(askModel(readN, failing, schema, {}).error(), lost);
  // A successful ask goes on through readN, which turns the content {"n":2} into the value 2.
  EXPECT_EQ(askModel(readN, answering, schema, {})->replyValue, 2);
}

// Both operations change the value, and may change its type, while the content still holds the
// model's original text: doubling 2 gives the value "4" beside the content "2".
TEST(Reply, MapAndReplace) {
  const Reply<int> r{2, "2", "why", Json(JsonObject{{"s", Json(false)}})};
  const auto mapped = mapReplyValue([](int v) { return std::to_string(v * 2); }, r);
  EXPECT_EQ(mapped, (Reply<std::string>{"4", "2", "why", r.replyReplay}));
  EXPECT_EQ(replaceReplyValue(true, r), (Reply<bool>{true, "2", "why", r.replyReplay}));
}

} // namespace
} // namespace llm
