#include "Llm/Bridge.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace llm::bridge {
namespace {

Json parsed(std::string_view text) {
  auto json = parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// The reading of a document's text, or the failure's whole text.
template <class F> auto readText(const F &read, std::string_view text) {
  const Json json = parsed(text);
  return read(JsonCursor(json));
}

template <class F> std::string failureOf(const F &read, std::string_view text) {
  auto result = readText(read, text);
  EXPECT_FALSE(result) << text;
  return result ? std::string("(read)") : result.error().text();
}

const Power readAnywhere{CliTool::ReadFiles, Anywhere{}};

// ---- Error object -------------------------------------------------------------------------

TEST(BridgeErrorObject, EveryKindRoundTripsWithItsWord) {
  const std::vector<std::pair<LlmErrorKind, std::string_view>> kinds{
      {InvalidUrl{}, "invalid-url"},    {Transport{}, "transport"}, {HttpStatus{-7}, "http-status"},
      {ApiError{}, "api-error"},        {Malformed{}, "malformed"}, {Refusal{}, "refusalResponse"},
      {Undecodable{}, "undecodable"},   {Truncated{}, "truncated"}, {SessionLost{}, "session-lost"},
      {NoCredential{}, "no-credential"}};
  for (const auto &[kind, word] : kinds) {
    EXPECT_EQ(errorKindWord(kind), word);
    for (const std::string message : {"", "a \"quoted\" \\ line\nbreak", "caf\xc3\xa9"}) {
      const LlmError error{kind, message};
      const Json json = llmErrorToJson(error);
      auto back = parseLlmError(JsonCursor(json));
      ASSERT_TRUE(back) << word;
      EXPECT_EQ(*back, error);
    }
  }
  EXPECT_EQ(writeJson(llmErrorToJson({Transport{}, "m"})), R"({"kind":"transport","message":"m"})");
  EXPECT_EQ(writeJson(llmErrorToJson({HttpStatus{1234}, "m"})),
            R"({"kind":"http-status","message":"m","status":1234})");
}

TEST(BridgeErrorObject, ReadingTakesTheStatusFirstAndTheWordExactly) {
  const auto read = [](std::string_view text) { return readText(parseLlmError, text); };
  EXPECT_EQ(*read(R"({"kind":"http-status","message":"m","status":404.0})"),
            (LlmError{HttpStatus{404}, "m"}));
  EXPECT_EQ(*read(R"({"kind":"http-status","message":"m","status":4.04e2})"),
            (LlmError{HttpStatus{404}, "m"}));
  EXPECT_EQ(*read(R"({"kind":"http-status","message":"m","status":-9223372036854775808})"),
            (LlmError{HttpStatus{std::numeric_limits<std::int64_t>::min()}, "m"}));
  // A status with a kind that takes none is read and dropped; extra keys are ignored.
  EXPECT_EQ(*read(R"({"kind":"transport","message":"m","status":5,"x":[1]})"),
            (LlmError{Transport{}, "m"}));

  const std::vector<std::pair<std::string_view, std::string>> refused{
      {R"("x")", "Error in $: parsing error failed, expected Object, but encountered String"},
      {R"([])", "Error in $: parsing error failed, expected Object, but encountered Array"},
      {R"({})", R"(Error in $: key "kind" not found)"},
      {R"({"kind":null,"message":"m"})",
       "Error in $.kind: parsing Text failed, expected String, but encountered Null"},
      {R"({"kind":"http-status","message":"m","status":404.5})",
       "Error in $.status: parsing Int failed, value is either floating or will cause over or "
       "underflow 404.5"},
      {R"({"kind":"transport","message":"m","status":"404"})",
       "Error in $.status: parsing Int failed, expected Number, but encountered String"},
      {R"({"kind":"http-status","message":"m"})",
       R"(Error in $: unknown error kind "http-status")"},
      {R"({"kind":"http-status","message":"m","status":null})",
       R"(Error in $: unknown error kind "http-status")"},
      {R"({"kind":"refusal","message":"m"})", R"(Error in $: unknown error kind "refusal")"},
      {R"({"kind":"Transport","message":"m"})", R"(Error in $: unknown error kind "Transport")"},
      {R"({"kind":"transport ","message":"m"})", R"(Error in $: unknown error kind "transport ")"},
      {R"({"kind":"http_status","message":"m"})",
       R"(Error in $: unknown error kind "http_status")"},
      // The word is judged before the message is looked for.
      {R"({"kind":"nope"})", R"(Error in $: unknown error kind "nope")"},
      {R"({"kind":"q\"\\\tcaf\u00e9"})", R"(Error in $: unknown error kind "q\"\\\tcaf\233")"},
      {R"({"kind":"transport"})", R"(Error in $: key "message" not found)"},
      {R"({"kind":"transport","message":3})",
       "Error in $.message: parsing Text failed, expected String, but encountered Number"},
  };
  for (const auto &[text, failure] : refused)
    EXPECT_EQ(failureOf(parseLlmError, text), failure) << text;
}

// ---- Question -----------------------------------------------------------------------------

const Schema schemaX{"answer", std::nullopt, Json(nullptr)};

TEST(BridgeQuestion, WritesSortedKeysAndReadsBack) {
  const Schema described{"s", std::string(""), parsed(R"({"type":"object"})")};
  const std::vector<Message> messages{System{"be brief"}, User{"hi"},
                                      Assistant{"hello", Json(nullptr)},
                                      Assistant{"again", parsed(R"({"session":"abc"})")}};
  const Json json = questionToJson("local", "m1", described, messages);
  EXPECT_EQ(
      writeJson(json),
      R"({"backend":"local","messages":[{"content":"be brief","role":"system"},)"
      R"({"content":"hi","role":"user"},{"content":"hello","replay":null,"role":"assistant"},)"
      R"({"content":"again","replay":{"session":"abc"},"role":"assistant"}],"model":"m1",)"
      R"("schema":{"body":{"type":"object"},"description":"","name":"s"}})");
  auto back = parseQuestion(JsonCursor(json));
  ASSERT_TRUE(back);
  // A replay that is JSON null reads back as none: the one loss of the round trip.
  std::vector<Message> expected = messages;
  expected[2] = Assistant{"hello", std::nullopt};
  EXPECT_EQ(*back, (Question{"local", "m1", described, expected}));

  EXPECT_EQ(writeJson(schemaToJson(schemaX)), R"({"body":null,"name":"answer"})");
  EXPECT_EQ(*readText(parseQuestion,
                      R"({"backend":"","model":"","schema":{"name":"answer","body":null,)"
                      R"("description":null,"x":1},"messages":[],"extra":true})"),
            (Question{"", "", schemaX, {}}));
  // Replay on other roles is read and dropped.
  EXPECT_EQ(*readText(parseMessage, R"({"role":"user","content":"t","replay":[1]})"),
            Message(User{"t"}));
}

TEST(BridgeQuestion, FailuresStandWhereTheQuestionIsRead) {
  const std::string head = R"({"backend":"b","model":"m","schema":{"name":"s","body":1},)";
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"([])", "Error in $: parsing question failed, expected Object, but encountered Array"},
      {R"({"backend":"b","schema":{},"messages":[]})", R"(Error in $: key "model" not found)"},
      {R"({"backend":1})",
       "Error in $.backend: parsing Text failed, expected String, but encountered Number"},
      {R"({"backend":"b","model":"m","schema":"s","messages":[]})",
       "Error in $: parsing schema failed, expected Object, but encountered String"},
      {R"({"backend":"b","model":"m","schema":{"name":"s"},"messages":[]})",
       R"(Error in $: key "body" not found)"},
      {R"({"backend":"b","model":"m","schema":{"name":"s","body":1,"description":2},)"
       R"("messages":[]})",
       "Error in $.description: parsing Text failed, expected String, but encountered Number"},
      {head + R"("messages":{}})",
       "Error in $.messages: parsing [] failed, expected Array, but encountered Object"},
      {head + R"("messages":["hi"]})",
       "Error in $: parsing message failed, expected Object, but encountered String"},
      {head + R"("messages":[{"role":"robot"}]})", R"(Error in $: key "content" not found)"},
      {head + R"("messages":[{"role":"user","content":"a"},{"role":"Robot","content":"b"},)"
              R"({"role":"x"}]})",
       R"(Error in $: unknown role "Robot")"},
      {head + R"("messages":[{"role":" user","content":"a"}]})",
       R"(Error in $: unknown role " user")"},
      {head + R"("messages":[{"role":"user","content":7}]})",
       "Error in $.content: parsing Text failed, expected String, but encountered Number"},
  };
  for (const auto &[text, failure] : refused)
    EXPECT_EQ(failureOf(parseQuestion, text), failure) << text;
}

// ---- Ask answer ---------------------------------------------------------------------------

TEST(BridgeAskAnswer, BothFormsWriteAndRead) {
  EXPECT_EQ(writeJson(askedToJson(Decoded{"c", std::nullopt, std::nullopt})), R"({"content":"c"})");
  const Decoded full{"{\"a\":1}", std::string(""), parsed("false")};
  EXPECT_EQ(writeJson(askedToJson(full)),
            R"({"content":"{\"a\":1}","reasoning":"","replay":false})");
  EXPECT_EQ(*parseAsked(JsonCursor(askedToJson(full))), Asked(full));
  EXPECT_EQ(writeJson(askedToJson(Decoded{"c", std::nullopt, Json(nullptr)})),
            R"({"content":"c","replay":null})");
  const Asked failed = std::unexpected(LlmError{Truncated{}, "cut"});
  EXPECT_EQ(writeJson(askedToJson(failed)), R"({"error":{"kind":"truncated","message":"cut"}})");
  EXPECT_EQ(*parseAsked(JsonCursor(askedToJson(failed))), failed);

  const Asked plain = Decoded{"x", std::nullopt, std::nullopt};
  EXPECT_EQ(*readText(parseAsked, R"({"content":"x","reasoning":null,"replay":null,"k":1})"),
            plain);
  EXPECT_EQ(*readText(parseAsked, R"({"error":null,"content":"x"})"), plain);
  for (const std::string_view replay : {"0", R"("")", "[]", "{}"})
    EXPECT_EQ(*readText(parseAsked,
                        std::string(R"({"content":"x","replay":)") + std::string(replay) + "}"),
              Asked(Decoded{"x", std::nullopt, parsed(replay)}));
  // A non-null error wins, and what stands beside it is not read.
  EXPECT_EQ(*readText(parseAsked, R"({"error":{"kind":"transport","message":"m"},"content":5})"),
            Asked(std::unexpected(LlmError{Transport{}, "m"})));
}

TEST(BridgeAskAnswer, Refusals) {
  const std::vector<std::pair<std::string_view, std::string>> refused{
      {"null", "Error in $: parsing answer failed, expected Object, but encountered Null"},
      {"{}", R"(Error in $: key "content" not found)"},
      {R"({"reasoning":5})", R"(Error in $: key "content" not found)"},
      {R"({"content":[]})",
       "Error in $.content: parsing Text failed, expected String, but encountered Array"},
      {R"({"content":"x","reasoning":5})",
       "Error in $.reasoning: parsing Text failed, expected String, but encountered Number"},
      {R"({"error":"oops","content":"x"})",
       "Error in $: parsing error failed, expected Object, but encountered String"},
      {R"({"error":{"kind":"malformed","message":"m","status":"x"}})",
       "Error in $.status: parsing Int failed, expected Number, but encountered String"},
  };
  for (const auto &[text, failure] : refused)
    EXPECT_EQ(failureOf(parseAsked, text), failure) << text;
}

// ---- Model listing ------------------------------------------------------------------------

TEST(BridgeModelListing, WritesAndReads) {
  const std::vector<ModelInfo> models{{"a", {{"About", "x"}, {"Owner", "y"}, {"About", "z"}}},
                                      {"", {}}};
  const Json json = listedToJson(models);
  EXPECT_EQ(writeJson(json), R"({"models":[{"details":[["About","x"],["Owner","y"],["About","z"]],)"
                             R"("name":"a"},{"details":[],"name":""}]})");
  EXPECT_EQ(*parseListed(JsonCursor(json)), Listed(models));
  EXPECT_EQ(writeJson(listedToJson(std::vector<ModelInfo>{})), R"({"models":[]})");
  const Listed failed = std::unexpected(LlmError{HttpStatus{503}, "m"});
  EXPECT_EQ(writeJson(listedToJson(failed)),
            R"({"error":{"kind":"http-status","message":"m","status":503}})");
  EXPECT_EQ(*readText(parseListed, R"({"error":{"kind":"api-error","message":"m"},"models":7})"),
            Listed(std::unexpected(LlmError{ApiError{}, "m"})));
  EXPECT_EQ(*readText(parseListed, R"({"error":null,"models":[],"x":1})"),
            Listed(std::vector<ModelInfo>{}));
}

TEST(BridgeModelListing, Refusals) {
  const std::vector<std::pair<std::string_view, std::string>> refused{
      {"[]", "Error in $: parsing models failed, expected Object, but encountered Array"},
      {"{}", R"(Error in $: key "models" not found)"},
      {R"({"error":null})", R"(Error in $: key "models" not found)"},
      {R"({"models":{}})",
       "Error in $.models: parsing [] failed, expected Array, but encountered Object"},
      {R"({"models":["a"]})",
       "Error in $: parsing model failed, expected Object, but encountered String"},
      {R"({"models":[{"name":"a"}]})", R"(Error in $: key "details" not found)"},
      {R"({"models":[{}]})", R"(Error in $: key "name" not found)"},
      {R"({"models":[{"name":"a","details":[]},{"name":1},{}]})",
       "Error in $.name: parsing Text failed, expected String, but encountered Number"},
      {R"({"models":[{"name":"a","details":{"About":"x"}}]})",
       "Error in $.details: parsing [] failed, expected Array, but encountered Object"},
      {R"({"models":[{"name":"a","details":[["About"]]}]})",
       "Error in $.details[0]: parsing (a, b) failed, cannot unpack array of length 1 into a "
       "tuple of length 2"},
      {R"({"models":[{"name":"a","details":[["a","b"],["About","x","y"]]}]})",
       "Error in $.details[1]: parsing (a, b) failed, cannot unpack array of length 3 into a "
       "tuple of length 2"},
      {R"({"models":[{"name":"a","details":[["About",2]]}]})",
       "Error in $.details[0][1]: parsing Text failed, expected String, but encountered Number"},
      {R"({"error":"x","models":[]})",
       "Error in $: parsing error failed, expected Object, but encountered String"},
  };
  for (const auto &[text, failure] : refused)
    EXPECT_EQ(failureOf(parseListed, text), failure) << text;
}

// ---- Standings and conditions -------------------------------------------------------------

TEST(BridgeWords, EveryWordRoundTripsAndOthersAreRefused) {
  const std::vector<std::string_view> conditions{"serving", "unconfigured", "busy"};
  for (std::size_t i = 0; i < allConditions.size(); ++i) {
    EXPECT_EQ(conditionWord(allConditions[i]), conditions[i]);
    EXPECT_EQ(*parseCondition(JsonCursor(Json(conditions[i]))), allConditions[i]);
  }
  const std::vector<std::string_view> standings{"allowed", "needs-more", "waiting",
                                                "unasked", "denied",     "locked"};
  for (std::size_t i = 0; i < allStandings.size(); ++i) {
    EXPECT_EQ(standingWord(allStandings[i]), standings[i]);
    EXPECT_EQ(*parseStanding(JsonCursor(Json(standings[i]))), allStandings[i]);
  }
  EXPECT_EQ(*readText(parseStanding, R"("needs\u002dmore")"), BackendStanding::BackendNeedsMore);

  const std::string standingList = "where a site stands with a backend is allowed, needs-more, "
                                   "waiting, unasked, denied or locked, not ";
  const std::string conditionList =
      "whether a gateway can take a request is serving, unconfigured or busy, not ";
  EXPECT_EQ(failureOf(parseStanding, R"("Allowed")"),
            "Error in $: " + standingList + R"("Allowed")");
  EXPECT_EQ(failureOf(parseStanding, R"("needs_more")"),
            "Error in $: " + standingList + R"("needs_more")");
  EXPECT_EQ(failureOf(parseStanding, R"("busy")"), "Error in $: " + standingList + R"("busy")");
  EXPECT_EQ(failureOf(parseCondition, R"("allowed")"),
            "Error in $: " + conditionList + R"("allowed")");
  EXPECT_EQ(failureOf(parseCondition, R"("Serving")"),
            "Error in $: " + conditionList + R"("Serving")");
  EXPECT_EQ(failureOf(parseCondition, R"("")"), "Error in $: " + conditionList + R"("")");
  EXPECT_EQ(failureOf(parseCondition, R"("a\"\n\u00e9")"),
            "Error in $: " + conditionList + R"("a\"\n\233")");
  EXPECT_EQ(failureOf(parseCondition, "true"),
            "Error in $: parsing whether a gateway can take a request failed, expected String, "
            "but encountered Boolean");
  EXPECT_EQ(failureOf(parseStanding, "null"),
            "Error in $: parsing where a site stands with a backend failed, expected String, but "
            "encountered Null");
}

// ---- Access request -----------------------------------------------------------------------

TEST(BridgeAccessRequest, WritesAndReads) {
  EXPECT_EQ(writeJson(askingToJson(Asking{})), R"({"backends":[],"powers":[]})");
  const Asking asking{
      {"b", "a", "a", ""},
      {readAnywhere, readAnywhere, Power{CliTool::WriteFiles, Within{{*parsePlace("~/notes")}}}}};
  const Json json = askingToJson(asking);
  EXPECT_EQ(writeJson(json), R"({"backends":["b","a","a",""],"powers":[{"tool":"Read"},)"
                             R"({"tool":"Read"},{"in":["~/notes"],"tool":"Write"}]})");
  EXPECT_EQ(*parseAsking(JsonCursor(json)), asking);
  const Asking one{{"local"}, {}};
  for (const std::string_view text :
       {R"({"backends":["local"]})", R"({"backends":["local"],"powers":null,"x":1})",
        R"({"backends":["local"],"powers":[]})"})
    EXPECT_EQ(*readText(parseAsking, text), one) << text;
  EXPECT_EQ(*readText(parseAsking, R"({"backends":[],"powers":[{"tool":"Read"}]})"),
            (Asking{{}, {readAnywhere}}));
}

TEST(BridgeAccessRequest, Refusals) {
  const std::vector<std::pair<std::string_view, std::string>> refused{
      {"7", "Error in $: parsing request failed, expected Object, but encountered Number"},
      {"{}", R"(Error in $: key "backends" not found)"},
      {R"({"powers":[]})", R"(Error in $: key "backends" not found)"},
      {R"({"backends":null})",
       "Error in $.backends: parsing [] failed, expected Array, but encountered Null"},
      {R"({"backends":"a","powers":"b"})",
       "Error in $.backends: parsing [] failed, expected Array, but encountered String"},
      {R"({"backends":["a",1]})",
       "Error in $.backends[1]: parsing Text failed, expected String, but encountered Number"},
      {R"({"backends":[],"powers":{}})",
       "Error in $.powers: parsing [] failed, expected Array, but encountered Object"},
      {R"({"backends":[],"powers":["Read"]})",
       "Error in $.powers[0]: parsing a right failed, expected Object, but encountered String"},
      {R"({"backends":[],"powers":[{"tool":"Read"},{"tool":"Read","x":1}]})",
       R"(Error in $.powers[1]: a right has no "x"; it has tool in)"},
  };
  for (const auto &[text, failure] : refused)
    EXPECT_EQ(failureOf(parseAsking, text), failure) << text;
}

// ---- Status answer ------------------------------------------------------------------------

TEST(BridgeStatusAnswer, WritesSortedAndReadsBack) {
  const GatewayStatus status{"n",
                             "v",
                             -3,
                             Condition::Busy,
                             {{"x", BackendStanding::BackendAllowed},
                              {"x", BackendStanding::BackendNeedsMore},
                              {"q\"", BackendStanding::BackendLocked}}};
  const Json json = gatewayStatusToJson(status);
  EXPECT_EQ(
      writeJson(json),
      R"({"gateway":{"condition":"busy","name":"n","protocol":-3,"version":"v"},)"
      R"("offered":[{"label":"x","standing":"allowed"},{"label":"x","standing":"needs-more"},)"
      R"({"label":"q\"","standing":"locked"}]})");
  EXPECT_EQ(*parseGatewayStatus(JsonCursor(json)), status);
  EXPECT_EQ(*parseStatusJson(JsonCursor(json)), StatusJson{status});
  for (const Condition c : allConditions) {
    const GatewayStatus empty{"", "", 1, c, {}};
    EXPECT_EQ(*parseGatewayStatus(JsonCursor(gatewayStatusToJson(empty))), empty);
  }
  EXPECT_EQ(
      *readText(parseGatewayStatus,
                R"({"gateway":{"name":"n","version":"v","protocol":2.0,"condition":"serving",)"
                R"("x":1},"offered":[],"y":2})"),
      (GatewayStatus{"n", "v", 2, Condition::Serving, {}}));
}

TEST(BridgeStatusAnswer, FailuresAddOnlyTheKeyOfAMemberThatFails) {
  const std::string gw = R"("gateway":{"name":"n","version":"v","protocol":1,"condition":"busy"})";
  const std::vector<std::pair<std::string, std::string>> refused{
      {"[]", "Error in $: parsing status failed, expected Object, but encountered Array"},
      {R"({"offered":[]})", R"(Error in $: key "gateway" not found)"},
      {R"({"name":"n","version":"v","protocol":1,"condition":"busy","offered":[]})",
       R"(Error in $: key "gateway" not found)"},
      {R"({"gateway":null,"offered":[]})",
       "Error in $: parsing gateway failed, expected Object, but encountered Null"},
      {R"({"gateway":{}})", R"(Error in $: key "name" not found)"},
      {R"({"gateway":{"name":"n"}})", R"(Error in $: key "version" not found)"},
      {R"({"gateway":{"name":"n","version":3}})",
       "Error in $.version: parsing Text failed, expected String, but encountered Number"},
      {R"({"gateway":{"name":"n","version":"v","protocol":1.5}})",
       "Error in $.protocol: parsing Int failed, value is either floating or will cause over or "
       "underflow 1.5"},
      {R"({"gateway":{"name":"n","version":"v","protocol":9223372036854775808}})",
       "Error in $.protocol: parsing Int failed, value is either floating or will cause over or "
       "underflow 9.223372036854775808e18"},
      {R"({"gateway":{"name":"n","version":"v","protocol":"1"}})",
       "Error in $.protocol: parsing Int failed, expected Number, but encountered String"},
      {R"({"gateway":{"name":"n","version":"v","protocol":1,"condition":"busy "}})",
       "Error in $: whether a gateway can take a request is serving, unconfigured or busy, not "
       "\"busy \""},
      {R"({"gateway":{"name":"n","version":"v","protocol":1,"condition":3}})",
       "Error in $: parsing whether a gateway can take a request failed, expected String, but "
       "encountered Number"},
      {"{" + gw + "}", R"(Error in $: key "offered" not found)"},
      {"{" + gw + R"(,"offered":{}})",
       "Error in $.offered: parsing [] failed, expected Array, but encountered Object"},
      {"{" + gw + R"(,"offered":[{"label":"a","standing":"allowed"},"b"]})",
       "Error in $: parsing offering failed, expected Object, but encountered String"},
      {"{" + gw + R"(,"offered":[{"label":1}]})",
       "Error in $.label: parsing Text failed, expected String, but encountered Number"},
      {"{" + gw +
           R"(,"offered":[{"label":"a","standing":"allowed"},{"label":"b",)"
           R"("standing":"denied"},{"label":"c"}]})",
       R"(Error in $: key "standing" not found)"},
      {"{" + gw + R"(,"offered":[{"label":"a","standing":"needs_more"}]})",
       "Error in $: where a site stands with a backend is allowed, needs-more, waiting, "
       "unasked, denied or locked, not \"needs_more\""},
  };
  for (const auto &[text, failure] : refused)
    EXPECT_EQ(failureOf(parseGatewayStatus, text), failure) << text;
}

} // namespace
} // namespace llm::bridge
