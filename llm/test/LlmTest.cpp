#include "Llm.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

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
  EXPECT_NE(Message(System{"x"}), Message(User{"x"}));
  EXPECT_NE(Message(Assistant{"x", std::nullopt}), Message(Assistant{"x", replay}));
  EXPECT_NE((Schema{"s", std::nullopt, Json()}), (Schema{"s", "", Json()}));
}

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
  EXPECT_NE((LlmError{HttpStatus{404}, "x"}), (LlmError{HttpStatus{500}, "x"}));
  EXPECT_NE((LlmError{Transport{}, "x"}), (LlmError{Transport{}, "x "}));
}

struct FakeModel {
  std::optional<AskOutcome> answer;
  int *asked;
  Model model() const {
    return {[*this](const Schema &, const std::vector<Message> &) {
      ++*asked;
      return *answer;
    }};
  }
};

TEST(Model, Fallback) {
  const Schema schema{"s", std::nullopt, Json()};
  const LlmError lost{SessionLost{}, "gone"};
  const LlmError down{Transport{}, "down"};
  const Decoded ok{"{}", std::nullopt, std::nullopt};
  const auto isLost = [](const LlmError &e) {
    return std::holds_alternative<SessionLost>(e.errorKind);
  };
  int firstAsked = 0, secondAsked = 0;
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
  EXPECT_EQ(combined(std::unexpected(lost), std::unexpected(down)).modelAsk(schema, {}),
            AskOutcome(std::unexpected(down)));
  EXPECT_EQ(firstAsked, 4);
  EXPECT_EQ(secondAsked, 2);
}

TEST(Reply, MapAndReplace) {
  const Reply<int> r{2, "2", "why", Json(JsonObject{{"s", Json(false)}})};
  const auto mapped = mapReplyValue([](int v) { return std::to_string(v * 2); }, r);
  EXPECT_EQ(mapped, (Reply<std::string>{"4", "2", "why", r.replyReplay}));
  EXPECT_EQ(replaceReplyValue(true, r), (Reply<bool>{true, "2", "why", r.replyReplay}));
}

} // namespace
} // namespace llm
