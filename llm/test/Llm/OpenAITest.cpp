/*
 * Checks the chat and model listing code for the OpenAI API on literal texts, with no server
 * running. Requests are compared as written text and replies as whole outcomes. A chat reply can
 * be read in two ways, as parsed JSON or straight from its bytes, and the second way may decline a
 * reply. The literal tables fix the outcomes of the public reader; readsAsTheWhole then holds both
 * the byte reading and the public reader to the reading of the parsed reply, over a table of
 * bodies and over systematic damage to three sample replies.
 */
#include "Llm/OpenAI.hpp"

#include "JsonText.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using test::failureOf;
using test::parsed;

// The members stand out of name order so that the sorted text in the expected bodies shows that
// the writer orders them. With no description, the body must have no description member at all.
const Schema answerSchema{"answer", std::nullopt,
                          parsed(R"({"type":"object","required":["a"],"properties":{"a":{}}})")};

TEST(OpenAIChatConfig, ShowsNoKey) {
  const OpenAIChatConfig keyed{"http://h/v1/", Secret("sk-123"), "gpt"};
  // The shown text tells that a key is set but not what it is, so a config can be shown without
  // giving its key away.
  EXPECT_EQ(
      show(keyed),
      R"(OpenAIChatConfig {oaiUrl = "http://h/v1/", oaiKey = Just <secret>, oaiModel = "gpt"})");
  // Quotes and backslashes in a text are escaped when shown, and a missing key shows as Nothing.
  EXPECT_EQ(show(OpenAIChatConfig{"a\"b\\", std::nullopt, ""}),
            R"(OpenAIChatConfig {oaiUrl = "a\"b\\", oaiKey = Nothing, oaiModel = ""})");
  EXPECT_EQ(showArg(keyed), "(" + show(keyed) + ")");
  // Two configs that differ only in their key must show alike; any difference here would mean that
  // something of the key gets through.
  EXPECT_EQ(show(keyed), show(OpenAIChatConfig{"http://h/v1/", Secret("other"), "gpt"}));
  EXPECT_EQ(show(std::vector<OpenAIChatConfig>{}), "[]");
}

TEST(OpenAIChat, TheBodyIsWrittenByteForByte) {
  // System turns keep their place among the others, even when empty. The assistant's raw message
  // with its session member must not reach the body. A quote and a line break are escaped, while é
  // is written as its own UTF-8 bytes.
  const std::vector<Message> conversation{System{"Be brief."}, User{"Hi \"there\"\n"},
                                          Assistant{"{}", parsed(R"({"session":"s"})")}, System{""},
                                          User{"é"}};
  EXPECT_EQ(
      openAIChatBody("qwen3:8b", answerSchema, conversation),
      R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi \"there\"\n","role":"user"},)"
      R"({"content":"{}","role":"assistant"},{"content":"","role":"system"},{"content":"é","role":"user"}],)"
      R"("model":"qwen3:8b","response_format":{"json_schema":{"name":"answer","schema":)"
      R"({"properties":{"a":{}},"required":["a"],"type":"object"},"strict":true},"type":"json_schema"}})");

  // A description, even an empty one, comes first among the schema's members.
  Schema described = answerSchema;
  // An empty description counts as present, unlike nullopt, so a check for emptiness in place of
  // presence would drop it.
  described.schemaDescription = "";
  EXPECT_EQ(openAIChatBody("", described, {}),
            R"({"messages":[],"model":"","response_format":{"json_schema":{"description":"",)"
            R"("name":"answer","schema":{"properties":{"a":{}},"required":["a"],"type":"object"},)"
            R"("strict":true},"type":"json_schema"}})");
}

TEST(OpenAIChat, TheRequestCarriesTheKeyOnlyWhenThereIsOne) {
  const std::vector<Message> conversation{User{"q"}};
  // All slashes at the end of the base URL are dropped before the path is added, so two of them
  // still give a single one.
  const HttpRequest plain =
      openAIChatRequest({"http://h:1/v1//", std::nullopt, "m"}, answerSchema, conversation);
  EXPECT_EQ(plain.reqUrl, "http://h:1/v1/chat/completions");
  EXPECT_TRUE(plain.reqHeaders.empty());
  // An optional without a value is unequal to every string, so this also checks that there is a
  // body.
  EXPECT_EQ(plain.reqBody, openAIChatBody("m", answerSchema, conversation));

  // The path is added whatever the base URL ends in. A base that already names the chat path gets
  // it a second time, so the setting must hold only the part before it.
  const HttpProvider provider = openAIChatProvider({"http://h/chat/completions", Secret("k"), "m"});
  EXPECT_EQ(provider.providerName, "openai-chat");
  const HttpRequest keyed = provider.providerRequest(answerSchema, conversation);
  EXPECT_EQ(keyed.reqUrl, "http://h/chat/completions/chat/completions");
  EXPECT_EQ(keyed.reqHeaders, bearerHeader(Secret("k")));
  // An empty base URL is not refused; it leaves the bare path.
  EXPECT_EQ(openAIChatRequest({"", std::nullopt, "m"}, answerSchema, {}).reqUrl,
            "/chat/completions");
}

TEST(OaiReaders, ReadEveryChoiceAndTheMembersTheyName) {
  // The first choice has both reasoning members, and reasoning wins although it is empty; the
  // second has only reasoning_content, which then takes its place. Null and absent members both
  // read as nullopt. Unknown members such as id and index are passed over.
  const Json json = parsed(R"({"id":"x","choices":[
      {"message":{"role":"assistant","content":"{}","reasoning":"","reasoning_content":"rc"},
       "finish_reason":"stop","index":0},
      {"message":{"refusal":"no","content":null,"reasoning_content":"only"}},
      {"message":{},"finish_reason":null}]})");
  const auto got = readOaiEnvelope(JsonCursor(json));
  // Stops the test before the result is dereferenced, and prints the reader's failure text.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (OaiEnvelope{{
                      {{"{}", std::nullopt, ""}, "stop"},
                      {{std::nullopt, "no", "only"}, std::nullopt},
                      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
                  }}));
  // Choices that are missing, null or empty are no failure at this level; the reply reader later
  // turns the empty envelope into noContentError.
  for (const char *empty : {R"({})", R"({"choices":null})", R"({"choices":[]})"})
    EXPECT_EQ(readOaiEnvelope(JsonCursor(parsed(empty))), OaiEnvelope{}) << empty;
}

// Reads a reply without a key, for the cases where nothing has to be hidden.
AskOutcome reply(int status, std::string_view body) {
  return readOpenAIChatReply(HttpResponse{status, std::string(body)});
}

LlmError malformed(std::string message) { return {Malformed{}, std::move(message)}; }

TEST(OaiReaders, FailAtTheFirstBadValue) {
  // The cases fix the reading order. A choice needs its message before its finish_reason is looked
  // at, and a bad content is reported before a bad reasoning. The type of reasoning_content is
  // checked even when reasoning already gives the text. Every choice is read, so a good first
  // choice does not save a reply whose second one is bad.
  const struct {
    const char *answer, *failure;
  } cases[] = {
      {R"([])",
       "Error in $: parsing chat completion failed, expected Object, but encountered Array"},
      {R"("x")",
       "Error in $: parsing chat completion failed, expected Object, but encountered String"},
      {R"({"choices":{}})",
       "Error in $.choices: parsing [] failed, expected Array, but encountered Object"},
      {R"({"choices":[3]})",
       "Error in $.choices[0]: parsing choice failed, expected Object, but encountered Number"},
      {R"({"choices":[{"finish_reason":1}]})", R"(Error in $.choices[0]: key "message" not found)"},
      {R"({"choices":[{"message":null}]})", "Error in $.choices[0].message: parsing message "
                                            "failed, expected Object, but encountered Null"},
      {R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
       "Error in $.choices[0].message.content: parsing Text failed, expected String, but "
       "encountered Array"},
      {R"({"choices":[{"message":{"content":1,"reasoning":2}}]})",
       "Error in $.choices[0].message.content: parsing Text failed, expected String, but "
       "encountered Number"},
      {R"({"choices":[{"message":{"reasoning":"r","reasoning_content":3}}]})",
       "Error in $.choices[0].message['reasoning_content']: parsing Text failed, expected String, "
       "but encountered Number"},
      {R"({"choices":[{"message":{"refusal":true}}]})",
       "Error in $.choices[0].message.refusal: parsing Text failed, expected String, but "
       "encountered Boolean"},
      {R"({"choices":[{"message":{},"finish_reason":5}]})",
       "Error in $.choices[0]['finish_reason']: parsing Text failed, expected String, but "
       "encountered Number"},
      {R"({"choices":[{"message":{"content":"ok"}},{"message":"x"}]})",
       "Error in $.choices[1].message: parsing message failed, expected Object, but encountered "
       "String"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(failureOf(readOaiEnvelope, c.answer), c.failure) << c.answer;
    // The reply reader must give the same failure text behind its prefix, so that a user sees
    // which member was wrong.
    EXPECT_EQ(reply(200, c.answer),
              AskOutcome(std::unexpected(malformed("Provider response has an unexpected shape: " +
                                                   std::string(c.failure)))))
        << c.answer;
  }
}

TEST(OpenAIChat, ReadsTheFirstChoiceOfAReply) {
  const std::string emptyContent = "Provider returned empty content.";
  const std::string emptyThinking = "Provider returned empty content (reasoning was present; the "
                                    "output may have been cut off while thinking).";
  // The partial content is added directly after this text; with empty content the message ends
  // here.
  const std::string cut = "Response was cut off by a length limit (raise the max tokens or the "
                          "context size). Partial content: ";
  // The cases fix which finding wins. An error member beats good choices. A refusal beats content,
  // even when the refusal is empty. Exactly "length" makes a reply truncated, even if its content
  // is complete JSON or empty, while "LENGTH" is ignored. Only then does blank content count as
  // malformed, and its message mentions reasoning when a reasoning member is present, even an
  // empty one. A null reasoning gives way to reasoning_content, an empty one does not. Accepted
  // content keeps its outer spaces.
  const struct {
    std::string body;
    AskOutcome want;
  } cases[] = {
      {R"({"choices":[{"message":{"content":" {\"a\":1} ","reasoning_content":"r"},"finish_reason":"stop"}]})",
       Decoded{" {\"a\":1} ", "r", std::nullopt}},
      {R"({"choices":[{"message":{"content":"{}"},"finish_reason":"LENGTH"}]})",
       Decoded{"{}", std::nullopt, std::nullopt}},
      {R"({"choices":[{"message":{"content":"{}","reasoning":"","reasoning_content":"rc"}}]})",
       Decoded{"{}", "", std::nullopt}},
      {R"({"choices":[{"message":{"content":"{}","reasoning":null,"reasoning_content":"rc"}}]})",
       Decoded{"{}", "rc", std::nullopt}},
      {R"({"choices":[]})", std::unexpected(noContentError)},
      {R"({"object":"chat.completion"})", std::unexpected(noContentError)},
      {R"({"choices":[{"message":{"content":null}}]})", std::unexpected(noContentError)},
      {R"({"choices":[{"message":{"refusal":"","content":"{}"}},{"message":{"content":"{}"}}]})",
       std::unexpected(LlmError{Refusal{}, ""})},
      {R"({"choices":[{"message":{"refusal":"I won't.","content":null}}]})",
       std::unexpected(LlmError{Refusal{}, "I won't."})},
      {R"({"choices":[{"message":{"content":"{\"a\":1}"},"finish_reason":"length"}]})",
       std::unexpected(LlmError{Truncated{}, cut + "{\"a\":1}"})},
      {R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
       std::unexpected(LlmError{Truncated{}, cut})},
      {R"({"choices":[{"message":{"content":" \n "}}]})", std::unexpected(malformed(emptyContent))},
      {R"({"choices":[{"message":{"content":"","reasoning":""}}]})",
       std::unexpected(malformed(emptyThinking))},
      {R"({"error":"quota","choices":[{"message":{"content":"{}"}}]})",
       std::unexpected(LlmError{ApiError{}, "quota"})},
      {R"({"error":{"message":"bad model"}})", std::unexpected(LlmError{ApiError{}, "bad model"})},
      {R"({"choices":[{}]})",
       std::unexpected(malformed(
           R"(Provider response has an unexpected shape: Error in $.choices[0]: key "message" not found)"))},
  };
  for (const auto &c : cases)
    EXPECT_EQ(reply(200, c.body), c.want) << c.body;
  // The status decides the kind of the error, while the text still comes from the body.
  EXPECT_EQ(reply(500, R"({"error":{"message":"overloaded"}})"),
            AskOutcome(std::unexpected(LlmError{HttpStatus{500}, "overloaded"})));
  // Only the start of the message is compared, because the rest is the parser's own wording.
  const auto broken = reply(200, "{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().errorMessage.starts_with("Provider returned malformed JSON: "));
}

TEST(OpenAIChat, AKeyInACutOffContentIsHiddenBeforeTheCut) {
  const std::string key = "sk-0123456789abcdef";
  // The key straddles the 200th character, where the excerpt cuts.
  const std::string content = std::string(195, 'x') + key;
  // The content goes into the JSON without escaping, which works because it holds only letters,
  // digits and a hyphen.
  const std::string body =
      R"({"choices":[{"message":{"content":")" + content + R"("},"finish_reason":"length"}]})";
  const auto got = readOpenAIChatReply(HttpResponse{200, body}, Secret(key));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().errorKind, LlmErrorKind{Truncated{}});
  // If the cut came first, the excerpt would end in 195 x and the key's first five characters,
  // "sk-01". That piece no longer matches the whole key, so hiding afterwards would miss it.
  // Searching for "sk-0" finds such a leftover.
  EXPECT_EQ(got.error().errorMessage.find("sk-0"), std::string::npos) << got.error().errorMessage;
  // The replacement text begins right after the last x, so the key was replaced in its place and
  // the content before it was kept.
  EXPECT_NE(got.error().errorMessage.find(std::string(195, 'x') + "[the"), std::string::npos);
}

// Whether the reading from the bytes, where it takes the reply, and the reply's reading as a
// whole give the same outcome, with and without a key; `taken` when the bytes' reader took it.
testing::AssertionResult readsAsTheWhole(std::int64_t status, const std::string &body,
                                         bool *taken = nullptr) {
  // The second round uses a key that occurs in one of the table's contents, so the hiding of keys
  // is compared between the readings too.
  for (const std::optional<Secret> &key :
       {std::optional<Secret>(), std::optional(Secret("sk-k"))}) {
    const HttpResponse response{status, body};
    // This reading is the reference: the other two are judged against it, and it is not judged
    // here itself.
    const AskOutcome whole = detail::readOpenAIChatReplyWhole(response, key);
    // An empty result means that the bytes' reader declined the reply, which is allowed and not a
    // failure. A result it does give must equal the reference, errors included.
    const auto fast = detail::readOpenAIChatReplyBytes(response, key);
    // Written in each round, so the caller gets the value of the last one, the round with a key.
    if (taken)
      *taken = fast.has_value();
    if (fast && *fast != whole)
      return testing::AssertionFailure()
             << quotedBytes(body) << ": from the bytes " << testing::PrintToString(*fast)
             << ", as a whole " << testing::PrintToString(whole);
    // This runs also when the bytes' reader declined, so it checks that the public reader then
    // falls back to the same outcome.
    if (const AskOutcome got = readOpenAIChatReply(response, key); got != whole)
      return testing::AssertionFailure() << quotedBytes(body) << ": " << testing::PrintToString(got)
                                         << ", as a whole " << testing::PrintToString(whole);
  }
  return testing::AssertionSuccess();
}

// Gives arrays nested as deep as asked: 3 gives [[[]]]. The callers subtract the containers around
// it from the bound. Inside a message these are the body, the choices array, the choice and the
// message, four in all, so jsonMaxDepth - 4 levels just fit and one more is too deep.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The plain case, with only the members that a short answer needs; the table also appends bytes to
// it to test what may follow the body.
const std::string typicalReply =
    R"({"choices":[{"message":{"role":"assistant","content":"{\"a\":2}"},"finish_reason":"stop"}]})";
// Surrounds the answer with members that no reader uses, at each level and of several types, so
// that skipping numbers, nulls, arrays and objects is tested as well.
const std::string serverReply =
    R"({"id":"chatcmpl-9","object":"chat.completion","created":1766800000,"model":"m1",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"a\":2}","tool_calls":[]},)"
    R"("logprobs":null,"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17},"system_fingerprint":"fp_1"})";
// This is an ordinary literal, not a raw one, because \xc3\xa9 must become the two real bytes of
// é. The JSON itself then holds escapes next to raw UTF-8, among them a surrogate pair, along with
// null members and a second choice.
const std::string choicesReply =
    "{\"choices\":[{\"finish_reason\":null,\"message\":{\"reasoning\":null,\"reasoning_content\":"
    "\"r\\u00e9\",\"content\":\"caf\\u00e9 \\ud83d\\ude00 \\\"\\\\\\/ \xc3\xa9\"}},"
    "{\"message\":{\"refusal\":null,\"content\":\"x\"},\"finish_reason\":\"length\"}]}";

TEST(OpenAIChat, TheBytesAreReadAsTheWholeReplyIs) {
  // The expected value of taken is needed beside the comparison: a bytes' reader that declined
  // everything would agree with the whole reading in every case, and only this column would show
  // it.
  const struct {
    std::int64_t status;
    std::string body;
    bool taken;
  } cases[] = {
      {200, typicalReply, true},
      {200, serverReply, true},
      {201, choicesReply, true},
      // The same members in other orders, with white space about every token.
      {200,
       R"({"usage":{"total_tokens":17},"choices":[{"finish_reason":"stop","logprobs":null,)"
       R"("message":{"content":"{}","role":"assistant","refusal":null}}],"id":"x","created":1})",
       true},
      {299,
       " \r\n{ \"model\" : \"m\" ,\n\t\"choices\" : [ { \"message\" : { \"content\" : \"{}\" } "
       ", \"index\" : 0 } ] , \"object\" : [ ] } \n",
       true},
      // Several choices: only the first answers, every one must read.
      {200, R"({"choices":[{"message":{"refusal":"I won't.","content":null}},{"message":{}}]})",
       true},
      {200, R"({"choices":[{"message":{"content":"{}"}},{"message":{"content":1}}]})", false},
      {200, R"({"choices":[{"message":{"content":"{}"}},{"message":{},"finish_reason":2}]})",
       false},
      {200, R"({"choices":[{"message":{"content":"{}"}},{"index":1}]})", false},
      {200, R"({"choices":[{"message":{"content":"{}"}},3]})", false},
      // No answer.
      {200, R"({"choices":[]})", true},
      {200, R"({"choices":null,"id":"x"})", true},
      {200, R"({"object":"chat.completion"})", true},
      {200, R"({})", true},
      {200, R"({"choices":[{"message":{"content":null}}]})", true},
      {200, R"({"choices":[{"message":{"content":" \n "}}]})", true},
      {200, R"({"choices":[{"message":{"content":"","reasoning":""}}]})", true},
      {200, R"({"choices":[{"message":{"content":"{}","reasoning":"","reasoning_content":"rc"}}]})",
       true},
      {200, R"({"choices":[{"message":{"content":"a sk-k b"},"finish_reason":"length"}]})", true},
      {200, R"({"choices":[{"message":{"cont\u0065nt":"{}"},"finish_r\u0065ason":"length"}]})",
       true},
      // Duplicates: the parser keeps the first; one that nothing reads changes nothing.
      {200, R"({"choices":[{"message":{"content":"{}"}}],"choices":[]})", false},
      {200, R"({"choices":[{"message":{"content":"{}","content":"[]"}}]})", false},
      {200, R"({"choices":[{"message":{"content":"{}"},"message":{}}]})", false},
      {200,
       R"({"choices":[{"message":{"content":"{}"},"finish_reason":"length","finish_reason":null}]})",
       false},
      {200, R"({"id":"a","choices":[{"message":{"content":"{}"}}],"id":"b"})", true},
      // An error member, whatever it holds.
      {200, R"({"error":"quota","choices":[{"message":{"content":"{}"}}]})", false},
      {200, R"({"choices":[{"message":{"content":"{}"}}],"error":{"message":"bad model"}})", false},
      {200, R"({"choices":[{"message":{"content":"{}"}}],"error":null})", false},
      {200, R"({"\u0065rror":{"code":3},"choices":[{"message":{"content":"{}"}}]})", false},
      // Types that the readers refuse.
      {200, R"([])", false},
      {200, R"("x")", false},
      {200, R"({"choices":{}})", false},
      {200, R"({"choices":[{"message":null}]})", false},
      {200, R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})", false},
      {200, R"({"choices":[{"message":{"reasoning":"r","reasoning_content":3}}]})", false},
      {200, R"({"choices":[{"message":{"content":"{}"},"finish_reason":true}]})", false},
      {200, R"({"choices":[{"message":{"content":nul}}]})", false},
      {200, R"({"choices":nulll})", false},
      // Bytes that the parser refuses, in a text that is read or in one that is not.
      {200, "{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}", false},
      {200, "{\"id\":\"\xc3\",\"choices\":[]}", false},
      {200, "{\"choices\":[{\"message\":{\"\xed\xa0\x80\":1,\"content\":\"{}\"}}]}", false},
      {200, R"({"choices":[{"message":{"content":"\ud800"}}]})", false},
      {200, "{\"choices\":[{\"message\":{\"content\":\"a\tb\"}}]}", false},
      {200, R"({"created":01,"choices":[]})", false},
      {200, R"({"created":1.,"choices":[]})", false},
      {200, R"({"choices":[],})", false},
      {200, R"({"choices":[{"message":{"content":"{}"}},]})", false},
      // Truncated bodies and trailing bytes.
      {200, "", false},
      {200, R"({"choices":[{"message":{"content":"{}"}})", false},
      {200, R"({"choices":[{"message":{"content":"{})", false},
      {200, typicalReply + "x", false},
      {200, typicalReply + "{}", false},
      {200, typicalReply + " \t\r\n", true},
      // Other statuses, whatever the body.
      {500, R"({"error":{"message":"overloaded"}})", false},
      {404, "<html><title>Not Found</title></html>", false},
      {199, typicalReply, false},
      {300, typicalReply, false},
      // Nesting in a member that nothing reads, up to the parser's bound and one past it.
      {200, R"({"x":)" + nested(jsonMaxDepth - 1) + R"(,"choices":[]})", true},
      {200, R"({"x":)" + nested(jsonMaxDepth) + R"(,"choices":[]})", false},
      {200, R"({"choices":[{"x":)" + nested(jsonMaxDepth - 3) + R"(,"message":{}}]})", true},
      {200, R"({"choices":[{"x":)" + nested(jsonMaxDepth - 2) + R"(,"message":{}}]})", false},
      {200, R"({"choices":[{"message":{"x":)" + nested(jsonMaxDepth - 4) + R"(}}]})", true},
      {200, R"({"choices":[{"message":{"x":)" + nested(jsonMaxDepth - 3) + R"(}}]})", false},
      {200, R"({"choices":[{"message":{"x":{"y":)" + nested(jsonMaxDepth - 5) + R"(}}}]})", true},
      {200, R"({"choices":[{"message":{"x":{"y":)" + nested(jsonMaxDepth - 4) + R"(}}}]})", false},
  };
  for (const auto &c : cases) {
    bool taken = false;
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the returned
    // result carries the body and both outcomes into the report.
    EXPECT_TRUE(readsAsTheWhole(c.status, c.body, &taken));
    EXPECT_EQ(taken, c.taken) << quotedBytes(c.body);
  }
}

TEST(OpenAIChat, EveryCutAndChangedByteOfAReplyIsReadAsTheWholeIs) {
  // Mixes JSON punctuation, characters that can turn up in numbers, literals and escapes, bytes
  // that are invalid alone in UTF-8, and control characters. The NUL is appended as a character
  // because one inside the literal would end the string there.
  const std::string replacements = std::string("\"\\{}[]:, 0-enx\x7f\x80\xff") + '\0' + '\x1f';
  for (const std::string &body : {typicalReply, serverReply, choicesReply}) {
    // Takes every proper beginning of the body, from the empty text up to one byte short of the
    // whole.
    for (std::size_t n = 0; n < body.size(); ++n)
      EXPECT_TRUE(readsAsTheWhole(200, body.substr(0, n)));
    // Nothing is said here about which replies are taken, since a changed byte may leave a reply
    // readable or not; only agreement is demanded. This finds disagreements that nobody thought to
    // put in the table.
    for (std::size_t i = 0; i < body.size(); ++i)
      for (const char byte : replacements) {
        // A fresh copy for each change keeps every body at most one byte away from the sample;
        // changes made in place would pile up.
        std::string changed = body;
        changed[i] = byte;
        EXPECT_TRUE(readsAsTheWhole(200, changed));
      }
  }
}

TEST(OpenAIModels, ReadListingsAndTheirFailures) {
  // An owner that is null or absent reads as nullopt, while an empty one stays an empty string.
  // Empty and repeated ids are kept, in the server's order; sorting is left to the lister.
  const Json json = parsed(R"({"object":"list","data":[{"id":"b","owned_by":"me","x":1},
      {"id":"a","owned_by":null},{"id":"","owned_by":""},{"id":"b"}]})");
  EXPECT_EQ(readListed(JsonCursor(json)),
            (Listed{{{"b", "me"}, {"a", std::nullopt}, {"", ""}, {"b", std::nullopt}}}));
  // This reader ignores an error member. Turning one into an ApiError is the work of the lister's
  // reader, which is checked in the next test.
  EXPECT_EQ(readListed(JsonCursor(parsed(R"({"data":[],"error":3})"))), Listed{});

  // The id is read before the owner, so an entry with a bad owner and no id fails on the id.
  // Entries are read in order: in the last case the bad owner at index 0 is reported and the bad
  // id at index 1 is not.
  const struct {
    const char *answer, *failure;
  } cases[] = {
      {R"([])", "Error in $: parsing model list failed, expected Object, but encountered Array"},
      {R"({"Data":[]})", R"(Error in $: key "data" not found)"},
      {R"({"data":null})",
       "Error in $.data: parsing [] failed, expected Array, but encountered Null"},
      {R"({"data":{}})",
       "Error in $.data: parsing [] failed, expected Array, but encountered Object"},
      {R"({"data":[{"id":"a"},"x"]})",
       "Error in $.data[1]: parsing model failed, expected Object, but encountered String"},
      {R"({"data":[{"owned_by":3}]})", R"(Error in $.data[0]: key "id" not found)"},
      {R"({"data":[{"id":null}]})",
       "Error in $.data[0].id: parsing Text failed, expected String, but encountered Null"},
      {R"({"data":[{"id":"a","owned_by":3},{"id":4}]})",
       "Error in $.data[0]['owned_by']: parsing Text failed, expected String, but encountered "
       "Number"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(failureOf(readListed, c.answer), c.failure) << c.answer;
}

TEST(OpenAIModels, TheListerSortsByNameAndKeepsDuplicates) {
  // Listing uses the URL and the key but not the model, which appears nowhere in the request. All
  // three slashes at the end of the URL are dropped.
  const ModelLister keyed = openAIModelLister({"http://h/v1///", Secret("k"), "ignored"});
  EXPECT_EQ(keyed.listerName, "openai-models");
  EXPECT_EQ(keyed.listerRequest,
            (HttpRequest{"http://h/v1/models", bearerHeader(Secret("k")), std::nullopt}));
  // A base URL of one slash is reduced to nothing, so only the path is left. Without a key there
  // are no headers.
  const ModelLister plain = openAIModelLister({"/", std::nullopt, ""});
  EXPECT_EQ(plain.listerRequest, (HttpRequest{"/models", {}, std::nullopt}));

  // Sorting goes by name with case counted, which puts "Alpha" before "alpha". The two entries
  // named alpha keep the server's order, owner 2 before owner 1, so the sort must be stable and
  // must not look at the owner.
  const auto got = plain.listerRead(HttpResponse{
      200, R"({"data":[{"id":"beta"},{"id":"alpha","owned_by":"2"},{"id":"Alpha","owned_by":""},)"
           R"({"id":"alpha","owned_by":"1"}]})"});
  // An empty owner still gives an Owner pair, while an absent one gives no pair.
  EXPECT_EQ(got, ModelsOutcome(std::vector<ModelInfo>{{"Alpha", {{"Owner", ""}}},
                                                      {"alpha", {{"Owner", "2"}}},
                                                      {"alpha", {{"Owner", "1"}}},
                                                      {"beta", {}}}));
  EXPECT_EQ(plain.listerRead(HttpResponse{200, R"({"data":[]})"}),
            ModelsOutcome(std::vector<ModelInfo>{}));
  // An error text wins even though the data beside it is a valid empty list, so a failed request
  // is not mistaken for a server without models.
  EXPECT_EQ(plain.listerRead(HttpResponse{200, R"({"error":"nope","data":[]})"}),
            ModelsOutcome(std::unexpected(LlmError{ApiError{}, "nope"})));
  // One bad owner fails the whole listing instead of dropping that entry, and the reader's failure
  // text arrives behind the usual prefix.
  EXPECT_EQ(plain.listerRead(HttpResponse{200, R"({"data":[{"id":"a","owned_by":3}]})"}),
            ModelsOutcome(std::unexpected(malformed(
                "Provider response has an unexpected shape: Error in $.data[0]['owned_by']: "
                "parsing Text failed, expected String, but encountered Number"))));
}

} // namespace
} // namespace llm
