/*
 * Checks the Ollama chat and model listing code on literal texts, with no server running. Settings
 * are compared and shown, request bodies are compared as written text, and replies go in as
 * HttpResponse values whose whole outcome is compared. The tables of bad chat envelopes and bad
 * tag listings run each answer twice: through the bare JSON reader for its failure text, then
 * through the reply reader, which must give that same text behind a fixed prefix. The settings
 * built by config carry the same URL and model throughout, so the expected URLs and bodies in the
 * tests depend on them.
 */
#include "Llm/Ollama.hpp"

#include "JsonText.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using test::failureOf;
using test::parsed;

// The properties are written b before a and type before properties, while the expected bodies have
// them sorted, so a writer that kept the source order would fail. The description "ignored"
// appears in no expected body.
const Schema schema{"answer", "ignored",
                    parsed(R"({"type":"object","properties":{"b":{},"a":{}}})")};

// The URL ends in two slashes: show must print both, while the request URLs must have a single
// slash before their path. Think and options are taken by value and moved on, so a caller that
// passes a const table member hands over a copy.
OllamaConfig config(OllamaThink think, std::optional<Json> options) {
  return {"http://127.0.0.1:11434//", "qwen3:8b", std::move(think), std::move(options)};
}

TEST(OllamaSettings, CompareAndShow) {
  // Numbers compare by value and objects without regard to member order: 10e-1 equals 1, 2e0
  // equals 2, and b may stand before a.
  EXPECT_EQ(config(ThinkDefault{}, parsed(R"({"a":1,"b":[1,2]})")),
            config(ThinkDefault{}, parsed(R"({"b":[1.0,2e0],"a":10e-1})")));
  // Json() is a JSON null, which is a setting of its own. The request body leaves out absent
  // options but writes a null as "options":null, so the two must not compare equal.
  EXPECT_NE(config(ThinkDefault{}, std::nullopt), config(ThinkDefault{}, Json()));
  // ThinkOn and a level spelled "on" are different alternatives, sent as true and as a string. The
  // text of a level is compared with its case.
  EXPECT_NE(OllamaThink{ThinkOn{}}, OllamaThink{ThinkLevel{"on"}});
  EXPECT_NE(OllamaThink{ThinkLevel{"High"}}, OllamaThink{ThinkLevel{"high"}});
  // The replay fields compare as a sequence, so both their order and a repeated name count.
  EXPECT_NE((ReplayQuirks{{"a", "b"}}), (ReplayQuirks{{"b", "a"}}));
  EXPECT_NE((ReplayQuirks{{"a", "b"}}), (ReplayQuirks{{"a", "b", "b"}}));

  // showArg adds parentheses only where the shown value has fields or an argument: a level gets
  // them, a bare ThinkOff does not.
  EXPECT_EQ(show(ReplayQuirks{}), "ReplayQuirks {qReplayFields = []}");
  EXPECT_EQ(showArg(ReplayQuirks{{"thinking", "x"}}),
            R"((ReplayQuirks {qReplayFields = ["thinking","x"]}))");
  EXPECT_EQ(show(OllamaThink{ThinkLevel{"hi"}}), R"(ThinkLevel "hi")");
  EXPECT_EQ(showArg(OllamaThink{ThinkLevel{"hi"}}), R"((ThinkLevel "hi"))");
  EXPECT_EQ(showArg(OllamaThink{ThinkOff{}}), "ThinkOff");
  // A character outside ASCII is shown as its decimal code point: é is 0xE9, hence \233.
  EXPECT_EQ(show(config(ThinkLevel{"é"}, std::nullopt)),
            R"(OllamaConfig {ollamaUrl = "http://127.0.0.1:11434//", ollamaModel = "qwen3:8b", )"
            R"(ollamaThink = ThinkLevel "\233", ollamaOptions = Nothing})");
  // Options are shown as their plain JSON text after Just, without quotes or escapes around it.
  EXPECT_TRUE(show(config(ThinkOn{}, parsed(R"({"num_ctx":16384})")))
                  .ends_with(R"(ollamaThink = ThinkOn, ollamaOptions = Just {"num_ctx":16384}})"));
}

TEST(OllamaChat, TheRequestIsWrittenByteForByte) {
  // The second value of an assistant turn is the raw message it came from. The first one holds a
  // role and a content that contradict the turn, the second is a string and so has no members to
  // replay. The system turn stands after a user turn and must stay there.
  const std::vector<Message> conversation{
      User{"q1"}, System{"be brief"},
      Assistant{"{}", parsed(R"({"thinking":"t","role":"user","content":"x","other":1})")},
      Assistant{"[]", Json("a string")}, User{"q2"}};
  // With no replay fields listed, nothing of the raw messages may reach the body, not even
  // thinking.
  const HttpRequest request =
      ollamaChatRequest(ReplayQuirks{}, config(ThinkDefault{}, std::nullopt), schema, conversation);
  EXPECT_EQ(request.reqUrl, "http://127.0.0.1:11434/api/chat");
  EXPECT_TRUE(request.reqHeaders.empty());
  // This must be an ASSERT: it leaves the test before the next check dereferences an empty
  // optional.
  ASSERT_TRUE(request.reqBody);
  EXPECT_EQ(*request.reqBody,
            R"({"format":{"properties":{"a":{},"b":{}},"type":"object"},"messages":[)"
            R"({"content":"q1","role":"user"},{"content":"be brief","role":"system"},)"
            R"({"content":"{}","role":"assistant"},{"content":"[]","role":"assistant"},)"
            R"({"content":"q2","role":"user"}],"model":"qwen3:8b","stream":false})");

  // Replayed members are the listed ones only; the turn keeps its own role and content.
  const ReplayQuirks quirks{{"thinking", "role", "content", "absent"}};
  // The name "absent" is in neither raw message and must add nothing, not a null. An empty think
  // level is still a level and is written as "think":"", unlike ThinkDefault, which writes no
  // member.
  EXPECT_EQ(
      writeJson(ollamaChatBody(quirks, config(ThinkLevel{""}, parsed(R"({"num_ctx":4096})")),
                               schema, {conversation[2], conversation[3]})),
      R"({"format":{"properties":{"a":{},"b":{}},"type":"object"},"messages":[)"
      R"({"content":"{}","role":"assistant","thinking":"t"},{"content":"[]","role":"assistant"}],)"
      R"("model":"qwen3:8b","options":{"num_ctx":4096},"stream":false,"think":""})");
}

TEST(OllamaChat, ThinkAndOptionsFollowTheSettings) {
  // The default leaves think out, off and on write booleans, and a level writes a string. Options
  // are passed through whatever their type, here a null and an array, and are left out only when
  // the optional is empty.
  const struct {
    OllamaThink think;
    std::optional<Json> options;
    const char *tail; // the body after "model"
  } cases[] = {
      {ThinkDefault{}, std::nullopt, R"("stream":false})"},
      {ThinkOff{}, std::nullopt, R"("stream":false,"think":false})"},
      {ThinkOn{}, Json(), R"("options":null,"stream":false,"think":true})"},
      {ThinkLevel{"high"}, Json(JsonArray{Json(1)}),
       R"("options":[1],"stream":false,"think":"high"})"},
  };
  // Members are written in name order, so format, messages and model come before options, stream
  // and think. That is why one head serves every case and only the tail varies.
  const std::string head = R"({"format":{"properties":{"a":{},"b":{}},"type":"object"},)"
                           R"("messages":[],"model":"qwen3:8b",)";
  for (const auto &c : cases)
    EXPECT_EQ(writeJson(ollamaChatBody(ReplayQuirks{}, config(c.think, c.options), schema, {})),
              head + c.tail)
        << show(c.think);
}

// The status defaults to 200 so that a case states only its body; a failing status is passed
// explicitly.
AskOutcome chat(const ReplayQuirks &quirks, std::string_view body, int status = 200) {
  return readOllamaChat(quirks, HttpResponse{status, std::string(body)});
}

LlmError malformed(std::string message) { return {Malformed{}, std::move(message)}; }
// The reply readers put this before the failure text of a JSON reader, so shape plus a table's
// failure is the complete message.
const std::string shape = "Provider response has an unexpected shape: ";

TEST(OllamaChat, ReadsTheReply) {
  const ReplayQuirks none{};
  // The third value of Decoded holds the listed members copied from the reply's message, whatever
  // their type: a thinking of 7 is kept for replay although it gives no reasoning text. When none
  // of the listed names is present, it is nullopt rather than an empty object.
  const ReplayQuirks thinking{{"thinking", "images"}};
  // The partial content follows this text directly, so for a reply cut off with empty content it
  // is the whole message.
  const std::string cut = "Response was cut off by a length limit (raise the max tokens or the "
                          "context size). Partial content: ";
  // The cases fix which finding wins. A usable error member beats a good message, but an error of
  // 5 is passed over. Content that is absent or not a string gives noContentError even when
  // done_reason is "length". Next, exactly "length" means truncated, even for empty content, while
  // "Length" does not. Last, blank content is malformed, and its message mentions reasoning if
  // thinking is present, even as an empty string. Accepted content keeps its outer spaces.
  const struct {
    // This is a reference, so the quirks must be named objects that outlive the table, as none and
    // thinking are.
    const ReplayQuirks &quirks;
    std::string body;
    AskOutcome want;
  } cases[] = {
      {none,
       R"({"message":{"role":"assistant","content":" {} ","thinking":"hm"},"done_reason":"stop"})",
       Decoded{" {} ", "hm", std::nullopt}},
      {thinking,
       R"({"message":{"content":"{}","thinking":"hm","role":"assistant"},"done_reason":null})",
       Decoded{"{}", "hm", parsed(R"({"thinking":"hm"})")}},
      {thinking, R"({"message":{"content":"{}","thinking":7}})",
       Decoded{"{}", std::nullopt, parsed(R"({"thinking":7})")}},
      {thinking, R"({"message":{"content":"{}"}})", Decoded{"{}", std::nullopt, std::nullopt}},
      {none, R"({"message":{"content":""},"done_reason":"length"})",
       std::unexpected(LlmError{Truncated{}, cut})},
      {none, R"({"message":{"content":"{}"},"done_reason":"Length"})",
       Decoded{"{}", std::nullopt, std::nullopt}},
      {none, R"({"message":{"content":" ","thinking":""}})",
       std::unexpected(malformed("Provider returned empty content (reasoning was present; the "
                                 "output may have been cut off while thinking)."))},
      {none, R"({"message":{"content":"\n"}})",
       std::unexpected(malformed("Provider returned empty content."))},
      {none, R"({"message":{"content":5},"done_reason":"length"})",
       std::unexpected(noContentError)},
      {none, R"({"message":{}})", std::unexpected(noContentError)},
      {none, R"({"error":{"message":"model not found"},"message":{"content":"{}"}})",
       std::unexpected(LlmError{ApiError{}, "model not found"})},
      {none, R"({"error":5,"message":{"content":"{}"}})",
       Decoded{"{}", std::nullopt, std::nullopt}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(chat(c.quirks, c.body), c.want) << c.body;
  // A failing status decides the kind of the error and keeps its number, while the text still
  // comes from the body's error member.
  EXPECT_EQ(chat(none, R"({"error":"no such model"})", 404),
            AskOutcome(std::unexpected(LlmError{HttpStatus{404}, "no such model"})));
}

TEST(OllamaChat, TheEnvelopeReaderFailsAtTheFirstBadMember) {
  // An empty done_reason is read as an empty string, not as absent. The message is kept whole,
  // nested values included, because replay later picks members from it.
  const Json whole =
      parsed(R"({"message":{"content":"x","n":[1,{"a":null}]},"done_reason":"","x":1})");
  EXPECT_EQ(parseOllamaEnvelope(JsonCursor(whole)),
            (OllamaEnvelope{*parsed(R"({"content":"x","n":[1,{"a":null}]})").asObject(), ""}));
  // The message is read before done_reason, so the case where both are bad names the message.
  // Member names match by case. In the failure path, a name with an underscore stands in brackets
  // and quotes, a plain one after a dot.
  const struct {
    const char *answer, *failure;
  } cases[] = {
      {R"([])", "Error in $: parsing chat response failed, expected Object, but encountered Array"},
      {R"({"Message":{},"done_reason":"stop"})", R"(Error in $: key "message" not found)"},
      {R"({"message":null,"done_reason":5})",
       "Error in $.message: parsing KeyMap failed, expected Object, but encountered Null"},
      {R"({"message":"hi"})",
       "Error in $.message: parsing KeyMap failed, expected Object, but encountered String"},
      {R"({"message":{},"done_reason":5})",
       "Error in $['done_reason']: parsing Text failed, expected String, but encountered Number"},
      {R"({"message":{},"done_reason":{}})",
       "Error in $['done_reason']: parsing Text failed, expected String, but encountered Object"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(failureOf(parseOllamaEnvelope, c.answer), c.failure) << c.answer;
    EXPECT_EQ(chat(ReplayQuirks{}, c.answer),
              AskOutcome(std::unexpected(malformed(shape + c.failure))));
  }
}

TEST(OllamaChat, TheProviderIsNamedAndPostsToTheChatPath) {
  // The provider's two functions carry the settings given here, so a call passes only the schema
  // and conversation, or the response.
  const HttpProvider provider =
      ollamaProvider(ReplayQuirks{}, config(ThinkDefault{}, std::nullopt));
  EXPECT_EQ(provider.providerName, "ollama-chat");
  EXPECT_EQ(provider.providerRequest(schema, {}).reqUrl, "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(provider.providerRead(HttpResponse{200, R"({"message":{"content":"{}"}})"}),
            AskOutcome(Decoded{"{}", std::nullopt, std::nullopt}));
}

// Takes the number as decimal text, since the sizes used here do not fit a 64-bit integer literal.
ByteCount big(std::string_view digits) { return ByteCount(std::string(digits)); }

TEST(OllamaTags, SizesAreWholeNumbersOfAnyWidth) {
  // The value decides, not the spelling: 1.5e3 is the whole number 1500, and null counts as
  // absent. The last case passes although 1e1025 is refused in the next test: with its fraction
  // digit moved into the coefficient, 1.0e1025 is 10 times ten to the 1024th, just within the
  // bound on exponents.
  const struct {
    const char *size;
    std::optional<ByteCount> want;
  } cases[] = {
      {"null", std::nullopt},
      {"2.0", ByteCount(2)},
      {"1e3", ByteCount(1000)},
      {"-5", ByteCount(-5)},
      {"0", ByteCount(0)},
      {"1.5e3", ByteCount(1500)},
      {"18446744073709551617", big("18446744073709551617")},
      {"1e24", big("1000000000000000000000000")},
      {"1e1024", boost::multiprecision::pow(ByteCount(10), 1024)},
      {"1.0e1025", boost::multiprecision::pow(ByteCount(10), 1025)},
  };
  for (const auto &c : cases) {
    // The size is pasted in as raw text so that the parser sees the number exactly as spelled.
    const Json json = parsed(std::string(R"({"name":"m","size":)") + c.size + "}");
    EXPECT_EQ(parseTag(JsonCursor(json)), (Tag{"m", c.want, std::nullopt})) << c.size;
  }
}

TEST(OllamaTags, TheTagReaderFailsAtTheFirstBadMember) {
  // Members are read in the order name, size, details. A missing name is therefore reported before
  // a bad size, and a bad size before bad details. Exponents beyond 1024 either way are refused,
  // which keeps a short text from asking for a huge number.
  const struct {
    const char *tag, *failure;
  } cases[] = {
      {R"("m")", "Error in $: parsing tag failed, expected Object, but encountered String"},
      {R"(null)", "Error in $: parsing tag failed, expected Object, but encountered Null"},
      {R"({"Name":"m"})", R"(Error in $: key "name" not found)"},
      {R"({"size":"2"})", R"(Error in $: key "name" not found)"},
      {R"({"name":null})",
       "Error in $.name: parsing Text failed, expected String, but encountered Null"},
      {R"({"name":"m","size":"2","details":[]})",
       "Error in $.size: parsing Integer failed, expected Number, but encountered String"},
      {R"({"name":"m","size":2.5})",
       "Error in $.size: parsing Integer failed, unexpected floating number 2.5"},
      {R"({"name":"m","size":1e1025})", "Error in $.size: parsing Integer failed, found a number "
                                        "with exponent 1025, but it must not be "
                                        "greater than 1024"},
      {R"({"name":"m","size":1e-1025})", "Error in $.size: parsing Integer failed, found a number "
                                         "with exponent -1025, but it must not be "
                                         "less than -1024"},
      {R"({"name":"m","details":[]})",
       "Error in $.details: parsing KeyMap failed, expected Object, but encountered Array"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(failureOf(parseTag, c.tag), c.failure) << c.tag;

  // An empty name is accepted, details keep values of every type, and the unknown member x is
  // ignored.
  const Json detailed = parsed(R"({"name":"","details":{"n":1,"a":[],"o":{},"z":null},"x":true})");
  EXPECT_EQ(parseTag(JsonCursor(detailed)),
            (Tag{"", std::nullopt, *parsed(R"({"n":1,"a":[],"o":{},"z":null})").asObject()}));
  EXPECT_EQ(parseTag(JsonCursor(parsed(R"({"name":"m","details":null,"size":null})"))),
            (Tag{"m", std::nullopt, std::nullopt}));
}

TEST(OllamaTags, SizeTexts) {
  // Below 1000000, negative sizes of any width included, the plain byte count is shown; then MB,
  // and from 1000000000 on GB, with no larger unit. The decimal is cut, not rounded: 999999999
  // holds 9999 whole tenths of a MB and gives 999.9 MB, so a size never shows as 1000.0 MB.
  const struct {
    ByteCount size;
    const char *text;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {999, "999 B"},
      {1000, "1000 B"},
      {999999, "999999 B"},
      {1000000, "1.0 MB"},
      {1099999, "1.0 MB"},
      {1100000, "1.1 MB"},
      {274350000, "274.3 MB"},
      {999999999, "999.9 MB"},
      {1000000000, "1.0 GB"},
      {1950000000, "1.9 GB"},
      {4690000000, "4.6 GB"},
      {ByteCount(1000000000000), "1000.0 GB"},
      {-2000000000, "-2000000000 B"},
      {big("123456789012345678901234567890"), "123456789012345678901.2 GB"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(modelSizeText(c.size), c.text) << c.size.str();
  // The argument counts tenths. The division rounds down and leaves a remainder from 0 to 9: -1 is
  // -1 times 10 plus 9, hence "-1.9".
  EXPECT_EQ(tenthsText(10), "1.0");
  EXPECT_EQ(tenthsText(-1), "-1.9");
}

TEST(OllamaTags, DetailsComeInTheirOrderFromStringsOnly) {
  // A null pointer makes a tag without details, which differs from the empty object "{}". Other
  // texts must be JSON objects, because the result of asObject is dereferenced unchecked.
  const auto tag = [](std::optional<ByteCount> size, const char *details) {
    std::optional<JsonObject> members;
    if (details)
      members = *parsed(details).asObject();
    return Tag{"llama3:8b", std::move(size), std::move(members)};
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(tagDetails(tag(std::nullopt, nullptr)), Pairs{});
  EXPECT_EQ(tagDetails(tag(4661224676, nullptr)), (Pairs{{"Size", "4.6 GB"}}));
  // The pairs follow a fixed order of their own, with the size between quantization and family,
  // not the order of the JSON. The format member gives no pair.
  EXPECT_EQ(tagDetails(tag(4661224676, R"({"family":"llama","quantization_level":"Q4_0",)"
                                       R"("parameter_size":"8.0B","format":"gguf"})")),
            (Pairs{{"Parameters", "8.0B"},
                   {"Quantization", "Q4_0"},
                   {"Size", "4.6 GB"},
                   {"Family", "llama"}}));
  // A parameter_size that is a number is skipped, not converted, and "Family" is not taken for
  // family. An empty string still gives its pair.
  EXPECT_EQ(tagDetails(tag(std::nullopt, R"({"parameter_size":8,"Family":"x","family":""})")),
            (Pairs{{"Family", ""}}));
  EXPECT_EQ(tagDetails(tag(12, R"({})")), (Pairs{{"Size", "12 B"}}));
  EXPECT_EQ(tagModelInfo(tag(std::nullopt, nullptr)), (ModelInfo{"llama3:8b", {}}));
}

TEST(OllamaTags, TheListerKeepsTheServersOrder) {
  // Think and options are set here to show that they leave the listing request alone: it has no
  // body.
  const ModelLister lister = ollamaModelLister(config(ThinkOn{}, Json(1)));
  EXPECT_EQ(lister.listerName, "ollama-tags");
  EXPECT_EQ(lister.listerRequest,
            (HttpRequest{"http://127.0.0.1:11434/api/tags", {}, std::nullopt}));
  // Names are neither sorted nor merged, so b appears twice. The size of 1e24 bytes, too wide for
  // 64 bits, must come through the whole reader exactly.
  EXPECT_EQ(lister.listerRead(HttpResponse{
                200, R"({"models":[{"name":"b","size":1e24},{"name":"a"},{"name":"b"}],"x":1})"}),
            ModelsOutcome(std::vector<ModelInfo>{
                {"b", {{"Size", "1000000000000000.0 GB"}}}, {"a", {}}, {"b", {}}}));
  EXPECT_EQ(lister.listerRead(HttpResponse{200, R"({"models":[]})"}),
            ModelsOutcome(std::vector<ModelInfo>{}));

  // An error of 3 holds no usable message, so the answer fails on its missing models instead. One
  // bad element fails the whole listing, and the first is the one reported: 7 at index 1, before
  // "x" at index 2.
  const struct {
    const char *answer, *failure;
  } cases[] = {
      {R"([])", "Error in $: parsing tags failed, expected Object, but encountered Array"},
      {R"({"Models":[]})", R"(Error in $: key "models" not found)"},
      {R"({"error":3})", R"(Error in $: key "models" not found)"},
      {R"({"models":null})",
       "Error in $.models: parsing [] failed, expected Array, but encountered Null"},
      {R"({"models":[{"name":"a"},7,"x"]})",
       "Error in $.models[1]: parsing tag failed, expected Object, but encountered Number"},
      {R"({"models":[{"name":"a"},{"name":1}]})",
       "Error in $.models[1].name: parsing Text failed, expected String, but encountered Number"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(failureOf(parseTags, c.answer), c.failure) << c.answer;
    EXPECT_EQ(readOllamaTags(HttpResponse{200, c.answer}),
              ModelsOutcome(std::unexpected(malformed(shape + c.failure))));
  }
}

} // namespace
} // namespace llm
