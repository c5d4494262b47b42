/*
 * Pins the JSON wire format between a gateway and its client, and the HTTP requests and answers
 * that carry it, by comparing written text, values read back and failure sentences exactly. Most
 * tests build a value, write it, read it again through a JsonCursor, and then run a table of
 * refused documents whose expected text also fixes the order in which members are read. Two ways
 * of reading a question are run side by side and must agree, failures included. The serving path
 * is driven with a recording lookup, so the order of lookup, check, model choice and ask can be
 * asserted. The client's request builders and answer readers are tested last, with status codes,
 * protocol number and malformed bodies.
 */
#include "Llm/Bridge.hpp"

#include "JsonText.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace llm::bridge {
namespace {

using test::parsed;

// The reading of a document's text, or the failure's whole text.
template <class F> auto readText(const F &read, std::string_view text) {
  // The parsed value is held in a local so that it outlives the cursor and the reading. The plain
  // auto return type drops references, so the caller gets a result object of its own.
  const Json json = parsed(text);
  return read(JsonCursor(json));
}

// Takes the same readers as readText but expects a failure. If the reading succeeds, the test is
// marked failed and "(read)" is returned, because calling error() on a result that holds a value
// is undefined; the caller's comparison then fails too, with a readable text.
template <class F> std::string failureOf(const F &read, std::string_view text) {
  auto result = readText(read, text);
  EXPECT_FALSE(result) << text;
  return result ? std::string("(read)") : result.error().text();
}

// The power without a limit on places. It is written as {"tool":"Read"}, with no "in" member, and
// the access tests below use it as their standard item.
const Power readAnywhere{CliTool::ReadFiles, Anywhere{}};

// ---- Error object -------------------------------------------------------------------------

TEST(BridgeErrorObject, EveryKindRoundTripsWithItsWord) {
  // The words follow no single rule: Refusal is written "refusalResponse" while the others are
  // lower case with hyphens. HttpStatus carries a negative number here to show that the status is
  // an ordinary signed integer on the wire and is not checked against the HTTP range.
  const std::vector<std::pair<LlmErrorKind, std::string_view>> kinds{
      {InvalidUrl{}, "invalid-url"},    {Transport{}, "transport"}, {HttpStatus{-7}, "http-status"},
      {ApiError{}, "api-error"},        {Malformed{}, "malformed"}, {Refusal{}, "refusalResponse"},
      {Undecodable{}, "undecodable"},   {Truncated{}, "truncated"}, {SessionLost{}, "session-lost"},
      {NoCredential{}, "no-credential"}};
  for (const auto &[kind, word] : kinds) {
    EXPECT_EQ(errorKindWord(kind), word);
    // An empty message, one that needs JSON escapes, and one with raw UTF-8 bytes must come back
    // byte for byte with every kind.
    for (const std::string message : {"", "a \"quoted\" \\ line\nbreak", "caf\xc3\xa9"}) {
      const LlmError error{kind, message};
      const Json json = llmErrorToJson(error);
      auto back = parseLlmError(JsonCursor(json));
      // ASSERT and not EXPECT, since the next line dereferences the result and that is undefined
      // when the reading failed.
      ASSERT_TRUE(back) << word;
      EXPECT_EQ(*back, error);
    }
  }
  // The "status" member is written for http-status and left out for transport. Keys come out
  // sorted, so whole strings can be compared.
  EXPECT_EQ(writeJson(llmErrorToJson({Transport{}, "m"})), R"({"kind":"transport","message":"m"})");
  EXPECT_EQ(writeJson(llmErrorToJson({HttpStatus{1234}, "m"})),
            R"({"kind":"http-status","message":"m","status":1234})");
}

TEST(BridgeErrorObject, ReadingTakesTheStatusFirstAndTheWordExactly) {
  const auto read = [](std::string_view text) { return readText(parseLlmError, text); };
  // A status counts as an integer by its value and not by its spelling: 404.0 and 4.04e2 both read
  // as 404, while 404.5 is refused in the table below.
  EXPECT_EQ(*read(R"({"kind":"http-status","message":"m","status":404.0})"),
            (LlmError{HttpStatus{404}, "m"}));
  EXPECT_EQ(*read(R"({"kind":"http-status","message":"m","status":4.04e2})"),
            (LlmError{HttpStatus{404}, "m"}));
  // The lowest 64-bit value is the edge case for a reader that parses the digits first and negates
  // afterwards: 9223372036854775808 is one more than the highest positive value and would
  // overflow.
  EXPECT_EQ(*read(R"({"kind":"http-status","message":"m","status":-9223372036854775808})"),
            (LlmError{HttpStatus{std::numeric_limits<std::int64_t>::min()}, "m"}));
  // A status with a kind that takes none is read and dropped; extra keys are ignored.
  EXPECT_EQ(*read(R"({"kind":"transport","message":"m","status":5,"x":[1]})"),
            (LlmError{Transport{}, "m"}));

  // The rows fix what is reported when several things could be. A status of the wrong type fails
  // the reading even for transport, which would drop a good one. An http-status with a missing or
  // null status is reported as an unknown kind, not as a missing key. Words are matched exactly,
  // with no trimming or case folding. In the failure text the word is quoted with decimal escapes,
  // so U+00E9 appears as \233.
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
  // The empty description is deliberate: it must be written as "description":"" and read back as
  // an empty text, distinct from having no description.
  const Schema described{"s", std::string(""), parsed(R"({"type":"object"})")};
  // The messages cover the three roles, and the two assistant turns carry a replay of JSON null
  // and a replay object, so both forms go through the writer.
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

  // A schema without a description leaves that key out, while a body of JSON null is still
  // written, because the reader refuses a schema that has no "body" key.
  EXPECT_EQ(writeJson(schemaToJson(schemaX)), R"({"body":null,"name":"answer"})");
  // Members may come in another order, a null description counts as none, and unknown keys are
  // ignored both in the schema and at the top. Empty backend and model names and an empty message
  // list are accepted here; refusing an unknown name is left to the lookup.
  EXPECT_EQ(*readText(parseQuestion,
                      R"({"backend":"","model":"","schema":{"name":"answer","body":null,)"
                      R"("description":null,"x":1},"messages":[],"extra":true})"),
            (Question{"", "", schemaX, {}}));
  // Replay on other roles is read and dropped.
  EXPECT_EQ(*readText(parseMessage, R"({"role":"user","content":"t","replay":[1]})"),
            Message(User{"t"}));
}

// The paths in these failures are short on purpose: a wrong member inside a message is reported as
// $.content, not $.messages[0].content, and a schema of the wrong type as plain $. Clients see
// these sentences in the gateway's 400 answer, so a change of path or wording is a change of
// output.
TEST(BridgeQuestion, FailuresStandWhereTheQuestionIsRead) {
  // Ends after the schema with a comma, so a row adds its "messages" member and the closing brace
  // to get a full document.
  const std::string head = R"({"backend":"b","model":"m","schema":{"name":"s","body":1},)";
  // The rows also fix the reading order backend, model, schema, messages: a document with an empty
  // schema and no model is refused for the missing model. Within a message, "content" is looked
  // for before the role's word is judged, as the robot row shows, and the first bad message in the
  // list is the one reported.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"([])", "Error in $: parsing question failed, expected Object, but encountered Array"},
      {R"({"backend":"b","schema":{},"messages":[]})", R"(Error in $: key "model" not found)"},
      {R"({"backend":1})",
       "Error in $.backend: parsing Text failed, expected String, but encountered Number"},
      {R"({"backend":null,"model":"m"})",
       "Error in $.backend: parsing Text failed, expected String, but encountered Null"},
      {R"({"backend":"b","model":"m","messages":[]})", R"(Error in $: key "schema" not found)"},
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
      {head + R"("messages":[{"content":"a","replay":1}]})", R"(Error in $: key "role" not found)"},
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

// The reading of a question's document straight from its bytes against the whole way's.
std::string shownReading(const std::expected<Question, std::string> &read) {
  // Turns either outcome into text for the message of a failed comparison. The prefix keeps a
  // refusal from being taken for a question, and PrintTo is the hook by which gtest prints a
  // value.
  if (!read)
    return "failure: " + read.error();
  std::ostringstream os;
  PrintTo(*read, &os);
  return os.str();
}

// Reads the same bytes both ways and compares the two results as wholes, so a document that both
// refuse must also be refused in the same words. It says nothing about which outcome is right: if
// both readings go wrong in the same way this passes, so the expected values have to be pinned by
// other tests.
void expectSameReading(std::string_view document) {
  const auto fast = readQuestionDocument(document);
  const auto full = readDocument(&parseQuestion, document);
  EXPECT_TRUE(fast == full) << "document: " << document << "\nfast: " << shownReading(fast)
                            << "\nfull: " << shownReading(full);
}

// Valid questions, kept short because the cut and changed-byte test below runs over each position
// of each one. The second has its members in another order, with mixed whitespace, escapes and raw
// UTF-8, so that changes there land in the middle of those forms.
const std::vector<std::string> plainQuestions{
    R"({"backend":"local","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
    R"("messages":[{"role":"user","content":"Say a."}]})",
    " {\"messages\" :[ {\"content\":\"b\\n\\u00e9\",\t\"role\":\"system\"} "
    ",{\"role\":\"assistant\","
    "\"content\":\"\xc3\xa9\"}],\r\n\"schema\":{\"body\":[1,{\"a\":null}],\"description\":\"d\","
    "\"name\":\"\"},\"model\":\"\",\"backend\":\"b\"}\n",
    R"({"backend":"b","model":"m","schema":{"name":"s","body":"x"},"messages":[]})",
};

// Goes through documents that read and documents that are refused, and asks in both cases for the
// same result from readQuestionDocument as from readDocument with parseQuestion. A new rule in
// parseQuestion, such as another member or a changed sentence, has to show up in the direct
// reading as well or this test fails.
TEST(BridgeQuestion, ReadingFromTheBytesGivesWhatTheWholeWayGives) {
  const std::string head = R"({"backend":"b","model":"m","schema":{"name":"s","body":1},)";
  // Splices its argument in without escaping or checking it, so a case can put broken JSON inside
  // an otherwise good question.
  const auto withMessages = [&](std::string_view messages) {
    return head + R"("messages":[)" + std::string(messages) + "]}";
  };
  const auto withContent = [&](std::string_view content) {
    return withMessages(R"({"role":"user","content":")" + std::string(content) + "\"}");
  };
  // The body sits two objects deep, inside the document and the schema. The two bracket cases at
  // the end of the list, with 510 and 511 arrays, therefore reach 512 and 513 levels of nesting
  // and fall on either side of the parser's limit.
  const auto withBody = [](std::string_view body) {
    return R"({"backend":"b","model":"m","schema":{"name":"s","body":)" + std::string(body) +
           R"(},"messages":[]})";
  };
  std::vector<std::string> documents = plainQuestions;
  documents.insert(
      documents.end(),
      {
          // Orders, spacing, descriptions and roles.
          R"({"schema":{"body":{},"name":"s","description":""},"messages":[],"model":"m",)"
          R"("backend":"b"})",
          " \t\r\n{ \"backend\" : \"b\" , \"model\" : \"m\" , \"schema\" : { \"name\" : \"s\" ,"
          " \"body\" : { \"a\" : [ 1 , 2 ] } } , \"messages\" : [ { \"role\" : \"user\" ,"
          " \"content\" : \"c\" } ] } \t\r\n",
          withMessages(R"({"role":"system","content":"a"},{"role":"user","content":"b"},)"
                       R"({"role":"assistant","content":"c"},{"role":"system","content":"d"},)"
                       R"({"role":"user","content":"e"},{"role":"assistant","content":"f"})"),
          R"({"backend":"b","model":"m","schema":{"name":"s","body":1,"description":null},)"
          R"("messages":[]})",
          // Escapes, in texts and in names, and texts beyond ASCII.
          withContent(R"(q\"b\\s\/b\bf\fn\nr\rt\t\u0041\u00e9\u20ac\ud834\udd1e\u0000)"),
          R"({"b\u0061ckend":"b","model":"m","schema":{"name":"s","body":1},"messages":[]})",
          // A text long enough that the parser would let its buffer go.
          withContent("\\n" + std::string(1100000, 'a')),
          withContent("h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e \x7f"),
          withMessages(R"({"role":"\u0075ser","content":"a"})"),
          // Members the reader does not take, and duplicates.
          head + R"("messages":[],"extra":true})",
          R"({"backend":"b","model":"m","schema":{"name":"s","body":1,"x":1},"messages":[]})",
          withMessages(R"({"role":"assistant","content":"a","replay":{"session":"x"}})"),
          withMessages(R"({"role":"assistant","content":"a","replay":null})"),
          withMessages(R"({"role":"user","content":"a","replay":[1]})"),
          head + R"("messages":[],"backend":"c"})",
          R"({"backend":"b","b\u0061ckend":"c","model":"m","schema":{"name":"s","body":1},)"
          R"("messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":"s","name":"t","body":1},"messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":"s","body":1,"body":2},"messages":[]})",
          withMessages(R"({"role":"user","content":"a","content":"b"})"),
          withMessages(R"({"role":"user","role":"system","content":"a"})"),
          head + R"("messages":[],"messages":[{"role":"user","content":"a"}]})",
          // Wrong types, missing members and unknown roles.
          R"({"backend":1,"model":"m","schema":{"name":"s","body":1},"messages":[]})",
          R"({"backend":"b","model":null,"schema":{"name":"s","body":1},"messages":[]})",
          R"({"backend":"b","model":"m","schema":"s","messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":true,"body":1},"messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":"s","body":1,"description":2},)"
          R"("messages":[]})",
          head + R"("messages":{}})",
          withMessages(R"("hi")"),
          withMessages(R"({"role":1,"content":"a"})"),
          withMessages(R"({"role":"user","content":7})"),
          withMessages(R"({"role":"Robot","content":"a"})"),
          withMessages(R"({"role":"user "})"),
          withMessages(R"({"content":"a"})"),
          R"({"backend":"b","schema":{"name":"s","body":1},"messages":[]})",
          R"({"backend":"b","model":"m","schema":{"body":1},"messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":"s"},"messages":[]})",
          R"({"backend":"b","model":"m","messages":[]})",
          head + "}",
          "{}",
          "[]",
          R"("question")",
          "",
          "  ",
          // Bytes the parser refuses.
          withContent("\xff"),
          withContent("\xc0\x80"),
          withContent("\xed\xa0\x80"),
          withContent("\xe2\x82"),
          withContent("\xf4\x90\x80\x80"),
          withContent("a\x01z"),
          withContent("a\nz"),
          withContent(R"(\ud800)"),
          withContent(R"(\udc00x)"),
          withContent(R"(\u12g4)"),
          withContent(R"(\x)"),
          withContent("\\"),
          R"({"backend":"b","model":"m","schema":{"name":"s","body":01},"messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":"s","body":tru},"messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":"s","body":{"a":1}}},"messages":[]})",
          R"({"backend":"b","model":"m","schema":{"name":"s","body":1,},"messages":[]})",
          withMessages(R"({"role":"user","content":"a"},)"),
          R"({"backend":"b",,"model":"m"})",
          R"({'backend':"b"})",
          // Truncated documents and bytes after the question.
          R"({"backend":"b","model":"m","schema":{"name":"s","body":1},"messages":[)",
          head + R"("messages":[]}x)",
          head + R"("messages":[]}{})",
          head + R"("messages":[]} ,)",
          // Schema bodies: nested, and nested as deep as the parser allows and one deeper.
          withBody(R"({"type":"object","properties":{"a":{"type":"array","items":)"
                   R"([1,-2.5e3,true,false,null,"x\u00e9",{}]}},"required":["a"]})"),
          withBody(std::string(510, '[') + std::string(510, ']')),
          withBody(std::string(511, '[') + std::string(511, ']')),
      });
  // The comparison uses EXPECT, so one mismatch does not hide the ones after it.
  for (const auto &document : documents)
    expectSameReading(document);
}

// Looks for differences at positions nobody thought to list, first by ending the document early
// and then by changing one byte at a time.
TEST(BridgeQuestion, ReadingFromTheBytesAgreesOnEveryCutAndChangedByte) {
  // Picks bytes that change the parser's state: quotes, backslash, brackets, separators and
  // whitespace, letters and signs used in escapes and numbers, control bytes, and bytes that are
  // invalid or incomplete as UTF-8 on their own.
  constexpr std::string_view replacements = "\"\\{}[],: \t\nxu0-e\x01\x1f\x7f\x80\xbf\xc3\xff";
  for (const auto &document : plainQuestions) {
    // Without this check, a base document that both ways refused would still pass the comparisons
    // below while testing very little.
    ASSERT_TRUE(readDocument(&parseQuestion, document)) << document;
    // Runs over the proper prefixes, from the empty document up to the one that lacks its last
    // byte. The whole document is left to the listed cases.
    for (std::size_t n = 0; n < document.size(); ++n)
      expectSameReading(std::string_view(document).substr(0, n));
    // The work grows with the length times the number of replacements. The third question has 74
    // bytes and there are 23 replacements, which makes 1702 changed documents besides its 74
    // prefixes; keep this in mind before adding a long question to the list.
    for (std::size_t at = 0; at < document.size(); ++at)
      for (const char byte : replacements) {
        // A fresh copy for each change keeps the document one byte away from the original. Where
        // the replacement equals the byte already there, the unchanged document is compared, which
        // does no harm.
        std::string changed = document;
        changed[at] = byte;
        expectSameReading(changed);
      }
  }
}

// ---- Ask answer ---------------------------------------------------------------------------

TEST(BridgeAskAnswer, BothFormsWriteAndRead) {
  // Reasoning and replay that are absent leave their keys out, rather than being written as null.
  EXPECT_EQ(writeJson(askedToJson(Decoded{"c", std::nullopt, std::nullopt})), R"({"content":"c"})");
  // An empty reasoning and a replay of false are both real values. Code that tested them for truth
  // or emptiness would drop them, and the written text and the round trip below would show it.
  const Decoded full{"{\"a\":1}", std::string(""), parsed("false")};
  EXPECT_EQ(writeJson(askedToJson(full)),
            R"({"content":"{\"a\":1}","reasoning":"","replay":false})");
  EXPECT_EQ(*parseAsked(JsonCursor(askedToJson(full))), Asked(full));
  // A replay of JSON null is present, so it is written, unlike a missing one. The reader takes
  // null as none, so this value does not survive a round trip and is checked in the writing
  // direction.
  EXPECT_EQ(writeJson(askedToJson(Decoded{"c", std::nullopt, Json(nullptr)})),
            R"({"content":"c","replay":null})");
  // A failure takes the place of the whole answer: the object then has "error" as its single
  // member, with the same error object that the first tests pin.
  const Asked failed = std::unexpected(LlmError{Truncated{}, "cut"});
  EXPECT_EQ(writeJson(askedToJson(failed)), R"({"error":{"kind":"truncated","message":"cut"}})");
  EXPECT_EQ(*parseAsked(JsonCursor(askedToJson(failed))), failed);

  const Asked plain = Decoded{"x", std::nullopt, std::nullopt};
  // Null counts as absent for both optional members, and the unknown key is ignored.
  EXPECT_EQ(*readText(parseAsked, R"({"content":"x","reasoning":null,"replay":null,"k":1})"),
            plain);
  // A null error does not make the answer a failure, so the content beside it is read.
  EXPECT_EQ(*readText(parseAsked, R"({"error":null,"content":"x"})"), plain);
  // Zero, an empty text, an empty list and an empty object are kept as replays; null is the value
  // that reads as none.
  for (const std::string_view replay : {"0", R"("")", "[]", "{}"})
    EXPECT_EQ(*readText(parseAsked,
                        std::string(R"({"content":"x","replay":)") + std::string(replay) + "}"),
              Asked(Decoded{"x", std::nullopt, parsed(replay)}));
  // The answer's body is the compact form of the same value.
  for (const Asked &asked :
       {plain, Asked(full), failed, Asked(Decoded{"c", std::nullopt, Json(nullptr)}),
        Asked(
            Decoded{"line\n\"q\" \x01 \xc3\xa9", "why\t", parsed(R"({"b":[1,2.50],"a":"x"})")})}) {
    // Compares askedAnswer with the answer built from the Json value. The last case mixes a
    // control byte, quotes, raw UTF-8, a number with a trailing zero and keys out of order, which
    // are the places where two ways of writing the same value could differ.
    const HttpResponse answer = askedAnswer(200, asked);
    EXPECT_EQ(answer, jsonAnswer(200, askedToJson(asked)));
  }
  // A non-null error wins, and what stands beside it is not read.
  EXPECT_EQ(*readText(parseAsked, R"({"error":{"kind":"transport","message":"m"},"content":5})"),
            Asked(std::unexpected(LlmError{Transport{}, "m"})));
}

TEST(BridgeAskAnswer, Refusals) {
  // The rows fix the order error, content, reasoning: a wrong reasoning is not reported while the
  // content is missing. A non-null error that is not an object fails the reading even with good
  // content beside it, so a damaged failure is not taken for a success.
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
  // The label "About" appears twice, and both entries must survive in their order. That is why
  // details are written as a list of pairs, since an object could not hold the same key twice. A
  // model with an empty name and no details is also accepted.
  const std::vector<ModelInfo> models{{"a", {{"About", "x"}, {"Owner", "y"}, {"About", "z"}}},
                                      {"", {}}};
  const Json json = listedToJson(models);
  EXPECT_EQ(writeJson(json), R"({"models":[{"details":[["About","x"],["Owner","y"],["About","z"]],)"
                             R"("name":"a"},{"details":[],"name":""}]})");
  EXPECT_EQ(*parseListed(JsonCursor(json)), Listed(models));
  // An empty listing is a success with an empty list, kept apart from a failure by the "models"
  // key.
  EXPECT_EQ(writeJson(listedToJson(std::vector<ModelInfo>{})), R"({"models":[]})");
  const Listed failed = std::unexpected(LlmError{HttpStatus{503}, "m"});
  EXPECT_EQ(writeJson(listedToJson(failed)),
            R"({"error":{"kind":"http-status","message":"m","status":503}})");
  // The number under "models" would be refused if it were read, so this shows that a non-null
  // error ends the reading first.
  EXPECT_EQ(*readText(parseListed, R"({"error":{"kind":"api-error","message":"m"},"models":7})"),
            Listed(std::unexpected(LlmError{ApiError{}, "m"})));
  EXPECT_EQ(*readText(parseListed, R"({"error":null,"models":[],"x":1})"),
            Listed(std::vector<ModelInfo>{}));
}

TEST(BridgeModelListing, Refusals) {
  // Paths are more detailed inside a model than around it. A bad entry in the details is placed by
  // index, as in $.details[0][1] for the second half of the first pair, but the index of the model
  // in the list is not given. A pair must have exactly two items, and the first bad model stops
  // the reading, so the empty object after {"name":1} is not reported.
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
  // The words stand in the same order as allConditions, since the loop pairs them by index. A
  // condition added there needs its word added here at the same place.
  const std::vector<std::string_view> conditions{"serving", "unconfigured", "busy"};
  for (std::size_t i = 0; i < allConditions.size(); ++i) {
    EXPECT_EQ(conditionWord(allConditions[i]), conditions[i]);
    // The temporary Json lives until the end of the full expression, so the cursor can still use
    // it while the result is compared.
    EXPECT_EQ(*parseCondition(JsonCursor(Json(conditions[i]))), allConditions[i]);
  }
  // Also matched by position, here with allStandings; the order is part of the test data.
  const std::vector<std::string_view> standings{"allowed", "needs-more", "waiting",
                                                "unasked", "denied",     "locked"};
  for (std::size_t i = 0; i < allStandings.size(); ++i) {
    EXPECT_EQ(standingWord(allStandings[i]), standings[i]);
    EXPECT_EQ(*parseStanding(JsonCursor(Json(standings[i]))), allStandings[i]);
  }
  EXPECT_EQ(*readText(parseStanding, R"("needs\u002dmore")"), BackendStanding::BackendNeedsMore);

  // The refusal lists the accepted words before quoting the one it got, so adding a standing
  // changes this sentence as well as the table above.
  const std::string standingList = "where a site stands with a backend is allowed, needs-more, "
                                   "waiting, unasked, denied or locked, not ";
  const std::string conditionList =
      "whether a gateway can take a request is serving, unconfigured or busy, not ";
  EXPECT_EQ(failureOf(parseStanding, R"("Allowed")"),
            "Error in $: " + standingList + R"("Allowed")");
  EXPECT_EQ(failureOf(parseStanding, R"("needs_more")"),
            "Error in $: " + standingList + R"("needs_more")");
  // "busy" is a good word for a condition but not for a standing: the two sets are judged apart,
  // and so are their sentences.
  EXPECT_EQ(failureOf(parseStanding, R"("busy")"), "Error in $: " + standingList + R"("busy")");
  EXPECT_EQ(failureOf(parseCondition, R"("allowed")"),
            "Error in $: " + conditionList + R"("allowed")");
  EXPECT_EQ(failureOf(parseCondition, R"("Serving")"),
            "Error in $: " + conditionList + R"("Serving")");
  EXPECT_EQ(failureOf(parseCondition, R"("")"), "Error in $: " + conditionList + R"("")");
  // The rejected word is shown quoted and escaped, with the newline as \n and U+00E9 as decimal
  // \233, so the sentence stays on one line and in ASCII.
  EXPECT_EQ(failureOf(parseCondition, R"("a\"\n\u00e9")"),
            "Error in $: " + conditionList + R"("a\"\n\233")");
  // A value that is not a string gets the general type failure, with the description of the set in
  // place of a type name, and not the list of words.
  EXPECT_EQ(failureOf(parseCondition, "true"),
            "Error in $: parsing whether a gateway can take a request failed, expected String, "
            "but encountered Boolean");
  EXPECT_EQ(failureOf(parseStanding, "null"),
            "Error in $: parsing where a site stands with a backend failed, expected String, but "
            "encountered Null");
}

// ---- Access request -----------------------------------------------------------------------

TEST(BridgeAccessRequest, WritesAndReads) {
  // Both lists are written even when empty. The reader needs "backends", though it can do without
  // "powers".
  EXPECT_EQ(writeJson(askingToJson(Asking{})), R"({"backends":[],"powers":[]})");
  // Repeated and empty labels and repeated powers are kept in the order given: the request is a
  // pair of lists, not of sets, and it is not tidied on the way.
  const Asking asking{
      {"b", "a", "a", ""},
      {readAnywhere, readAnywhere, Power{CliTool::WriteFiles, Within{{*parsePlace("~/notes")}}}}};
  const Json json = askingToJson(asking);
  // A power limited to places has an "in" list, and one that holds anywhere leaves the key out, so
  // absence is what means unlimited.
  EXPECT_EQ(writeJson(json), R"({"backends":["b","a","a",""],"powers":[{"tool":"Read"},)"
                             R"({"tool":"Read"},{"in":["~/notes"],"tool":"Write"}]})");
  EXPECT_EQ(*parseAsking(JsonCursor(json)), asking);
  const Asking one{{"local"}, {}};
  // A missing, a null and an empty "powers" all mean that no powers are asked for.
  for (const std::string_view text :
       {R"({"backends":["local"]})", R"({"backends":["local"],"powers":null,"x":1})",
        R"({"backends":["local"],"powers":[]})"})
    EXPECT_EQ(*readText(parseAsking, text), one) << text;
  EXPECT_EQ(*readText(parseAsking, R"({"backends":[],"powers":[{"tool":"Read"}]})"),
            (Asking{{}, {readAnywhere}}));
}

TEST(BridgeAccessRequest, Refusals) {
  // Unlike the question's failures, these give the index of the bad entry, as in $.backends[1].
  // Backends are read before powers, so a request wrong in both is reported for its backends. An
  // unknown key in the request itself is ignored, but inside a right it is refused: a misspelt
  // limit would otherwise turn a narrow power into an unlimited one.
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
  // The label "x" is offered twice with different standings, and both entries must survive in
  // order. Protocol -3 goes through because writing and parsing do not judge the number; that is
  // done by readStatusAnswer, tested further down.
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
  // StatusJson wraps the same value, so its reader must agree with parseGatewayStatus on the same
  // document.
  EXPECT_EQ(*parseStatusJson(JsonCursor(json)), StatusJson{status});
  // Goes through allConditions, so a condition added there is tested here without further change.
  // The empty texts and the empty offer show that a status needs its keys but may have nothing in
  // them.
  for (const Condition c : allConditions) {
    const GatewayStatus empty{"", "", 1, c, {}};
    EXPECT_EQ(*parseGatewayStatus(JsonCursor(gatewayStatusToJson(empty))), empty);
  }
  // 2.0 reads as the integer 2, and unknown keys are ignored both inside the gateway object and
  // beside it.
  EXPECT_EQ(
      *readText(parseGatewayStatus,
                R"({"gateway":{"name":"n","version":"v","protocol":2.0,"condition":"serving",)"
                R"("x":1},"offered":[],"y":2})"),
      (GatewayStatus{"n", "v", 2, Condition::Serving, {}}));
}

TEST(BridgeStatusAnswer, FailuresAddOnlyTheKeyOfAMemberThatFails) {
  // A good "gateway" member without the outer braces, so the rows about "offered" can add their
  // own part and fail for that reason alone.
  const std::string gw = R"("gateway":{"name":"n","version":"v","protocol":1,"condition":"busy"})";
  // The rows fix the order name, version, protocol, condition, then offered, by leaving out what
  // comes later. The protocol 9223372036854775808 is one above the highest 64-bit value; it is
  // refused rather than wrapped, and its failure shows the number in exponent form. Bad words for
  // a condition or a standing are reported at plain $, with no key.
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

// ---- The ask exchange ---------------------------------------------------------------------

// A lookup that records what the exchange called, in order.
struct Exchange {
  // Grows over the life of the Exchange: nothing clears it between calls of serve, so a test that
  // serves several bodies compares the whole list so far.
  std::vector<std::string> calls;
  // Chooses what the lookup answers. A refusal is returned as it stands, while a BackendFound
  // serves as a mark: serve builds a fresh one with recording functions, so the empty
  // BackendFound{} that the tests assign is not called.
  BackendLookup found = NoSuchBackend{};
  // With none the check lets the question through to the model; a response here is what the check
  // answers instead.
  std::optional<HttpResponse> checkAnswer;
  Asked outcome = Decoded{"c", std::nullopt, std::nullopt};

  // Runs one body through serveQuestion with functions that note their call before they answer.
  // They capture this, so the Exchange has to live as long as they can be called, which holds
  // while serve itself is running. The members are read at the time of the call, so a test can
  // change the outcome and serve again on the same object.
  HttpResponse serve(std::string_view body) {
    return serveQuestion(
        [this](const std::string &name) -> BackendLookup {
          calls.push_back("lookup " + name);
          // Passes refusals through unchanged, so NoSuchBackend and NotAllowed reach serveQuestion
          // just as a real lookup would give them.
          if (!std::holds_alternative<BackendFound>(found))
            return found;
          return BackendFound{[this](const std::vector<Message> &messages) {
                                // Notes the number of messages, which shows that the check sees
                                // the conversation of the question and not an empty list.
                                calls.push_back("check " + std::to_string(messages.size()));
                                return checkAnswer;
                              },
                              [this](const std::string &model) {
                                calls.push_back("model " + model);
                                return Model{
                                    [this](const Schema &schema, const std::vector<Message> &) {
                                      // Notes the schema's name, which shows that the schema from
                                      // the body arrives at the model.
                                      calls.push_back("ask " + schema.schemaName);
                                      return outcome;
                                    }};
                              }};
        },
        body);
  }
};

// The padding before and after the object and the unknown "extra" key are there on purpose. They
// show that whitespace around the question is not taken for trailing garbage and that unknown
// members do not stop it.
const std::string question =
    R"( {"backend":"local","model":"m","schema":{"name":"s","body":{}},"extra":1,)"
    R"("messages":[{"role":"user","content":"hi"}]} )"
    "\t\r\n";

TEST(BridgeServeQuestion, AsksAfterTheCheckAndAnswersTheOutcome) {
  Exchange ex;
  ex.found = BackendFound{};
  EXPECT_EQ(ex.serve(question), (HttpResponse{200, R"({"content":"c"})"}));
  // The check has to come after the lookup that supplies it and before the model is chosen and
  // asked. This is compared before the next serve, because later calls add to the same list.
  EXPECT_EQ(ex.calls, (std::vector<std::string>{"lookup local", "check 1", "model m", "ask s"}));

  ex.outcome = Decoded{R"({"a":1})", std::string(""), Json(nullptr)};
  EXPECT_EQ(ex.serve(question),
            (HttpResponse{200, R"({"content":"{\"a\":1}","reasoning":"","replay":null})"}));
  // A failed ask is still answered with status 200, and the provider's 502 goes into the error
  // object. The client can so tell a failure behind the gateway from one of the gateway itself,
  // which has its own status code.
  ex.outcome = std::unexpected(LlmError{HttpStatus{502}, "M"});
  EXPECT_EQ(ex.serve(question),
            (HttpResponse{200, R"({"error":{"kind":"http-status","message":"M","status":502}})"}));
  ex.outcome = std::unexpected(LlmError{Refusal{}, "no"});
  EXPECT_EQ(ex.serve(question),
            (HttpResponse{200, R"({"error":{"kind":"refusalResponse","message":"no"}})"}));
}

TEST(BridgeServeQuestion, TheCheckCanAnswerInsteadOfTheModel) {
  Exchange ex;
  ex.found = BackendFound{};
  ex.checkAnswer = HttpResponse{403, "policy says no"};
  // The check's response goes out as it is, with its own status and a body that is not even JSON.
  EXPECT_EQ(ex.serve(question), (HttpResponse{403, "policy says no"}));
  // Neither the model's name nor the ask is recorded, so a question stopped by the check costs no
  // call to the model.
  EXPECT_EQ(ex.calls, (std::vector<std::string>{"lookup local", "check 1"}));
}

TEST(BridgeServeQuestion, Refusals) {
  Exchange ex;
  // A body that cannot be parsed is answered with 400, and the parser's or reader's own sentence
  // follows "Not a question: ". The next cases do the same for a wrong type, a missing member and
  // extra input.
  EXPECT_EQ(
      ex.serve(""),
      (HttpResponse{
          400,
          R"({"error":{"message":"Not a question: Unexpected end-of-input, expecting JSON value"}})"}));
  EXPECT_EQ(ex.serve("[]"),
            (HttpResponse{400, R"({"error":{"message":"Not a question: Error in $: )"
                               R"(parsing question failed, expected Object, but )"
                               R"(encountered Array"}})"}));
  EXPECT_EQ(ex.serve(R"({"backend":"b"})"),
            (HttpResponse{400, R"({"error":{"message":"Not a question: Error in $: key )"
                               R"(\"model\" not found"}})"}));
  // The first question would read well by itself; the second value after it makes the whole body
  // refused.
  EXPECT_EQ(ex.serve(question + "{}"),
            (HttpResponse{400, R"({"error":{"message":"Not a question: Trailing garbage"}})"}));
  // None of the unreadable bodies reached the lookup. The reading has to be finished before
  // anything is decided about a backend.
  EXPECT_TRUE(ex.calls.empty());

  // The backend's name is used exactly as sent: the trailing space goes to the lookup and appears
  // again in the sentence, before its full stop.
  EXPECT_EQ(
      ex.serve(R"({"backend":"a ","model":"m","schema":{"name":"s","body":1},"messages":[]})"),
      (HttpResponse{404, R"({"error":{"message":"No backend called a ."}})"}));
  EXPECT_EQ(ex.serve(R"({"backend":"","model":"m","schema":{"name":"s","body":1},"messages":[]})"),
            (HttpResponse{404, R"({"error":{"message":"No backend called ."}})"}));
  // A backend that exists but is not allowed gives 403 with the lookup's own sentence, where an
  // unknown one gives 404 with a sentence built from the name.
  ex.found = NotAllowed{"Ask first."};
  EXPECT_EQ(ex.serve(question), (HttpResponse{403, R"({"error":{"message":"Ask first."}})"}));
  // The lookups of the two unknown names and the refused one are recorded, with no check or model
  // after them, so a refusal ends the exchange at once.
  EXPECT_EQ(ex.calls, (std::vector<std::string>{"lookup a ", "lookup ", "lookup local"}));
}

TEST(BridgeServeQuestion, DeepOrHugeBodiesGetTheirSentence) {
  Exchange ex;
  // One hundred thousand open brackets must give an ordinary 400 and not use up the stack, as a
  // recursive reading without a depth limit could.
  const auto answer = ex.serve(std::string(100000, '['));
  EXPECT_EQ(answer.resStatus, 400);
  // Compares the start of the body and leaves the rest of the sentence open, so the parser's
  // wording for too much depth is not pinned here.
  EXPECT_TRUE(answer.resBody.starts_with(R"({"error":{"message":"Not a question: )"))
      << answer.resBody;
  // The brackets are balanced and the document is otherwise a good question. The replay lies
  // inside the document, the message list and the message, so its 600 arrays reach 603 levels, and
  // the depth is the reason for the refusal.
  std::string deepReplay = R"({"backend":"b","model":"m","schema":{"name":"s","body":1},)"
                           R"("messages":[{"role":"assistant","content":"a","replay":)";
  deepReplay += std::string(600, '[') + std::string(600, ']') + "}]}";
  EXPECT_EQ(ex.serve(deepReplay).resStatus, 400);
  EXPECT_TRUE(ex.calls.empty());
}

// ---- The gateway's other answers ----------------------------------------------------------

TEST(BridgeAnswers, ExactBodies) {
  // The message is passed on without judging it, so an empty one still gives a well-formed error
  // object.
  EXPECT_EQ(errorAnswer(503, ""), (HttpResponse{503, R"({"error":{"message":""}})"}));
  EXPECT_EQ(errorAnswer(400, "a \"b\" \\ \n"),
            (HttpResponse{400, R"({"error":{"message":"a \"b\" \\ \n"}})"}));
  // The list of backends carries the protocol number, which the client's readBackendsAnswer
  // compares with its own.
  EXPECT_EQ(backendsAnswer({}), (HttpResponse{200, R"({"backends":[],"protocol":1})"}));
  // A missing default model leaves its key out, but a false keepsConversation is written, so a
  // reader can see that it was stated.
  EXPECT_EQ(backendsAnswer({{"N", std::string("D"), true}, {"o", std::nullopt, false}}),
            (HttpResponse{200, R"({"backends":[{"defaultModel":"D","keepsConversation":true,)"
                               R"("label":"N"},{"keepsConversation":false,"label":"o"}],)"
                               R"("protocol":1})"}));
  EXPECT_EQ(
      statusAnswer({"n", "v", 1, Condition::Serving, {{"x", BackendStanding::BackendAllowed}}}),
      (HttpResponse{200, R"({"gateway":{"condition":"serving","name":"n","protocol":1,)"
                         R"("version":"v"},"offered":[{"label":"x","standing":"allowed"}]})"}));
  EXPECT_EQ(statusAnswer({"n", "v", 1, Condition::Busy, {}}),
            (HttpResponse{200, R"({"gateway":{"condition":"busy","name":"n","protocol":1,)"
                               R"("version":"v"},"offered":[]})"}));
  EXPECT_EQ(modelsAnswer(std::vector<ModelInfo>{{"N", {}}}),
            (HttpResponse{200, R"({"models":[{"details":[],"name":"N"}]})"}));
  // As with a failed ask, a failed listing is sent with status 200 and the original status inside
  // the error.
  EXPECT_EQ(modelsAnswer(std::unexpected(LlmError{HttpStatus{503}, "M"})),
            (HttpResponse{200, R"({"error":{"kind":"http-status","message":"M","status":503}})"}));
  EXPECT_EQ(writeJson(messageToJson(User{"T"})), R"({"content":"T","role":"user"})");
}

// ---- Access request on the wire -----------------------------------------------------------

TEST(BridgeAccessWire, RequestsAndQueries) {
  const HttpHeaders headers{{"Authorization", Concealed{"Bearer ", Secret("k")}},
                            {"X", Plain{"y"}}};
  // The place has a space and a character beyond ASCII, so it exercises both the JSON text of the
  // body and the percent-encoding of the query.
  const Power placed{CliTool::ReadFiles, Within{{*parsePlace("~/my notes/\xc3\xa9")}}};
  EXPECT_EQ(accessRequest("http://h:1///", headers, {}, {}),
            (HttpRequest{"http://h:1/v1/access", headers, R"({"backends":[],"powers":[]})"}));
  EXPECT_EQ(*accessRequest("h", {}, {"b", "a"}, {readAnywhere, readAnywhere, placed}).reqBody,
            R"({"backends":["b","a"],"powers":[{"tool":"Read"},{"tool":"Read"},)"
            R"({"in":["~/my notes/é"],"tool":"Read"}]})");

  // In a query a power travels as its compact JSON text, still unencoded at this stage; the
  // encoding happens when the query is rendered.
  EXPECT_EQ(powerQueryItem(readAnywhere), (QueryItem{"power", R"({"tool":"Read"})"}));
  // Without powers there is no question mark after the path, and the request has no body, unlike
  // accessRequest.
  EXPECT_EQ(accessQueryRequest("http://h/", headers, {}),
            (HttpRequest{"http://h/v1/access", headers, std::nullopt}));
  // "wait" is a name without a value, so it is written with no equals sign, and it stands before
  // the powers.
  EXPECT_EQ(accessQueryRequestWaiting("http://h", {}, {}).reqUrl, "http://h/v1/access?wait");
  EXPECT_EQ(accessQueryRequestWaiting("http://h", {}, {readAnywhere}).reqUrl,
            "http://h/v1/access?wait&power=%7B%22tool%22%3A%22Read%22%7D");
  // A repeated name carries several powers, in the order given. Encoding works on bytes: U+00E9 is
  // C3 A9 in UTF-8 and becomes %C3%A9. The slash inside the value becomes %2F, while the tilde
  // stays as it is.
  EXPECT_EQ(accessQueryRequest("http://h", {}, {readAnywhere, placed}).reqUrl,
            "http://h/v1/access?power=%7B%22tool%22%3A%22Read%22%7D&power=%7B%22in%22%3A%5B%22~"
            "%2Fmy%20notes%2F%C3%A9%22%5D%2C%22tool%22%3A%22Read%22%7D");
  // Letters, digits and the four marks - _ . ~ stay as they are. A space becomes %20 and not a
  // plus sign, and a real plus becomes %2B, so the two cannot be confused on the other side.
  EXPECT_EQ(percentEncode("Az09-_.~ +%"), "Az09-_.~%20%2B%25");
  // An empty value keeps its equals sign and a missing one has none, which is the difference that
  // "wait" relies on.
  EXPECT_EQ(renderQuery({{"a b", ""}, {"c", std::nullopt}}), "?a%20b=&c");
}

TEST(BridgeAccessWire, PowerItemsOfAQuery) {
  const Power write{CliTool::WriteFiles, Anywhere{}};
  // Taking the vector as a parameter gives it a name, so the calls below can write their items in
  // braces.
  const auto read = [](std::vector<QueryItem> items) { return parsePowerText(items); };
  EXPECT_EQ(*read({}), std::vector<Power>{});
  // Of the seven items three are read as powers. A name must be exactly "power" and have a value:
  // the bare "power", "Power" and "powers" are passed over without a failure. Whitespace around
  // the JSON is accepted, and order and repeats are kept.
  EXPECT_EQ(*read({{"wait", std::nullopt},
                   {"power", std::nullopt},
                   {"Power", R"({"tool":"Write"})"},
                   {"powers", R"({"tool":"Write"})"},
                   {"power", " {\"tool\":\"Read\"}\n"},
                   {"power", R"({"tool":"Write"})"},
                   {"power", R"({"tool":"Read"})"}}),
            (std::vector<Power>{readAnywhere, write, readAnywhere}));

  // The sentence repeats the value as it was sent, whatever the reason for refusing it. The last
  // row holds a byte that is not UTF-8, which comes back as the replacement character, so the
  // sentence is valid text even when the input was not.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"", "That is not a power: "},
      {"5", "That is not a power: 5"},
      {R"("Read")", R"(That is not a power: "Read")"},
      {R"({"tool":"Fly"})", R"(That is not a power: {"tool":"Fly"})"},
      {R"({"tool":"Read","x":1})", R"(That is not a power: {"tool":"Read","x":1})"},
      {R"({"tool":"Read"}{})", R"(That is not a power: {"tool":"Read"}{})"},
      {R"({"tool":"Read"}x)", R"(That is not a power: {"tool":"Read"}x)"},
      {"a\xff"
       "b",
       "That is not a power: a\xef\xbf\xbd"
       "b"},
  };
  // The tested value stands between a good power and another bad one. One bad item fails the whole
  // query, and the sentence must name the first bad item and not the last.
  for (const auto &[value, sentence] : refused)
    EXPECT_EQ(read({{"power", R"({"tool":"Read"})"}, {"power", value}, {"power", "bad"}}).error(),
              sentence)
        << value;
  EXPECT_EQ(notAPowerMessage("abc"), "That is not a power: abc");
}

// ---- The client's readers -----------------------------------------------------------------

TEST(BridgeClientReaders, AskAnswers) {
  const auto ask = [](std::int64_t status, std::string body) {
    return readAskAnswer({status, std::move(body)});
  };
  // The expected value for an answer with just a content. Explicit nulls for the optional members
  // must give the same.
  const Asked plain = Decoded{"x", std::nullopt, std::nullopt};
  EXPECT_EQ(ask(200, R"({"content":"x"})"), plain);
  // 299 is the last status still read as an answer; 199 and 300 below are the nearest ones
  // outside.
  EXPECT_EQ(ask(299, R"( {"content":"x","reasoning":null,"replay":null} )"), plain);
  EXPECT_EQ(ask(200, R"({"content":"x","replay":false})"),
            Asked(Decoded{"x", std::nullopt, Json(false)}));
  // The error wins over the content beside it, also when the answer arrives as a full HTTP
  // response.
  EXPECT_EQ(ask(200, R"({"error":{"kind":"truncated","message":"m"},"content":"x"})"),
            Asked(std::unexpected(LlmError{Truncated{}, "m"})));
  EXPECT_EQ(ask(200, R"({"error":{"kind":"http-status","message":"m","status":502}})"),
            Asked(std::unexpected(LlmError{HttpStatus{502}, "m"})));

  // Expects a failure of the kind Malformed and hands back its message. If the answer is read
  // after all, it returns an empty text instead of calling error() on a value, and the caller's
  // comparison fails as well.
  const auto malformed = [&](std::string body) {
    auto answer = ask(200, std::move(body));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(!answer && std::holds_alternative<Malformed>(answer.error().errorKind));
    return answer ? std::string() : answer.error().errorMessage;
  };
  const std::string prefix = "The gateway's answer is malformed: ";
  EXPECT_EQ(malformed(R"({"error":"oops","content":"x"})"),
            prefix + "Error in $: parsing error failed, expected Object, but encountered String");
  EXPECT_EQ(malformed(R"({"error":{"kind":"http-status","message":"m"}})"),
            prefix + R"(Error in $: unknown error kind "http-status")");
  EXPECT_EQ(malformed(R"({"error":{"kind":"malformed","message":"m","status":"x"}})"),
            prefix +
                "Error in $.status: parsing Int failed, expected Number, but encountered String");
  EXPECT_EQ(malformed(R"({"content":5})"),
            prefix +
                "Error in $.content: parsing Text failed, expected String, but encountered Number");
  EXPECT_EQ(malformed("[]"),
            prefix + "Error in $: parsing answer failed, expected Object, but encountered Array");
  EXPECT_EQ(malformed("{}"), prefix + R"(Error in $: key "content" not found)");
  // Text that is not JSON gets the same prefix as JSON of the wrong shape, followed by the
  // parser's sentence and without "Error in $".
  EXPECT_EQ(malformed(""), prefix + "Unexpected end-of-input, expecting JSON value");
  EXPECT_EQ(malformed(R"({"content":"x"}{})"), prefix + "Trailing garbage");
  // A value that does not read is reported as such, whatever follows it.
  EXPECT_EQ(malformed("{} x"), prefix + R"(Error in $: key "content" not found)");

  // The body is a good answer, but the status decides first: outside 200 to 299 it is taken as an
  // error body and its message is whatever errorBodyMessage makes of it.
  EXPECT_EQ(
      ask(199, R"({"content":"x"})"),
      Asked(std::unexpected(LlmError{HttpStatus{199}, errorBodyMessage(R"({"content":"x"})")})));
  EXPECT_TRUE(std::holds_alternative<HttpStatus>(ask(300, R"({"content":"x"})").error().errorKind));
  EXPECT_EQ(ask(404, R"({"error":{"message":"No backend called x."}})"),
            Asked(std::unexpected(LlmError{HttpStatus{404}, "No backend called x."})));
  // The error object names a kind of its own, but the HTTP status of the response determines the
  // kind, and just the message is taken from the body.
  EXPECT_EQ(ask(500, R"({"error":{"kind":"api-error","message":"m"}})"),
            Asked(std::unexpected(LlmError{HttpStatus{500}, "m"})));
}

TEST(BridgeClientReaders, ModelAnswers) {
  const auto models = [](std::int64_t status, std::string body) {
    return readModelsAnswer({status, std::move(body)});
  };
  EXPECT_EQ(models(200, R"({"models":[]})"), Listed(std::vector<ModelInfo>{}));
  EXPECT_EQ(models(200, R"({"models":[{"name":"a","details":[["About","b"]]}]})"),
            Listed(std::vector<ModelInfo>{{"a", {{"About", "b"}}}}));
  EXPECT_EQ(models(200, R"({"error":{"kind":"transport","message":"m"}})"),
            Listed(std::unexpected(LlmError{Transport{}, "m"})));
  // Covers failures at different depths as well as text after a good value. They are told apart by
  // the rest of the sentence, so the loop compares the kind and the common start.
  for (const std::string body :
       {R"({"models":[{"name":"a"}]})", R"({"models":[{"name":"a","details":[["About"]]}]})",
        R"({"models":{}})", R"({"models":[]} x)"}) {
    auto listed = models(200, body);
    // ASSERT, because the lines below call error(), which is undefined on a listing that was read.
    ASSERT_FALSE(listed) << body;
    EXPECT_TRUE(std::holds_alternative<Malformed>(listed.error().errorKind));
    EXPECT_TRUE(
        listed.error().errorMessage.starts_with("The gateway's list of models is malformed: "))
        << listed.error().errorMessage;
  }
  EXPECT_EQ(
      models(503, R"({"models":[]})"),
      Listed(std::unexpected(LlmError{HttpStatus{503}, errorBodyMessage(R"({"models":[]})")})))
      << "a status outside 200 to 299 is never read as a listing";
}

TEST(BridgeClientReaders, StatusAnswers) {
  // Protocol 1 is the number this client accepts, so this status serves as the good case and as
  // the base for the changed copies below.
  const GatewayStatus status{"n", "v", 1, Condition::Unconfigured, {}};
  const std::string body = writeJson(gatewayStatusToJson(status));
  const auto read = [](std::int64_t code, std::string text) {
    return readStatusAnswer({code, std::move(text)});
  };
  EXPECT_EQ(*read(200, body), status);
  // readGatewayStatus is held to the same result as readStatusAnswer, here at the upper end of the
  // accepted range.
  EXPECT_EQ(*readGatewayStatus({299, body}), status);
  EXPECT_EQ(read(199, body).error(), (LlmError{HttpStatus{199}, errorBodyMessage(body)}));
  EXPECT_EQ(read(300, body).error().errorKind, LlmErrorKind(HttpStatus{300}));
  EXPECT_EQ(read(403, R"({"error":{"message":"go away"}})").error(),
            (LlmError{HttpStatus{403}, "go away"}));
  // Checks numbers on both sides of 1, so neither a newer nor an older protocol is let through.
  // The lowest 64-bit value shows that the sentence can print it without negating it.
  for (const std::int64_t protocol : {std::int64_t{2}, std::int64_t{0}, std::int64_t{-1},
                                      std::numeric_limits<std::int64_t>::min()}) {
    GatewayStatus other = status;
    other.gsProtocol = protocol;
    EXPECT_EQ(read(200, writeJson(gatewayStatusToJson(other))).error(),
              (LlmError{Malformed{}, "The gateway speaks protocol " + std::to_string(protocol) +
                                         ", this page speaks 1."}));
  }
  EXPECT_EQ(protocolMismatch(std::numeric_limits<std::int64_t>::min()),
            "The gateway speaks protocol -9223372036854775808, this page speaks 1.");
  const std::string prefix = "The gateway's answer is malformed: ";
  EXPECT_EQ(read(200, "[]").error(),
            (LlmError{Malformed{}, prefix + "Error in $: parsing status failed, expected Object, "
                                            "but encountered Array"}));
  // An error body with a good status is read as a status, not as an API error.
  EXPECT_EQ(read(200, R"({"error":"busy"})").error(),
            (LlmError{Malformed{}, prefix + R"(Error in $: key "gateway" not found)"}));
  // The protocol is wrong too, but the missing "offered" is what is reported. The shape is read in
  // full before the protocol is compared, so a mismatch is told for a document that otherwise
  // reads.
  EXPECT_EQ(read(200, R"({"gateway":{"name":"n","version":"v","protocol":2,"condition":"busy"}})")
                .error(),
            (LlmError{Malformed{}, prefix + R"(Error in $: key "offered" not found)"}));
}

// ---- Text forms and comparisons -----------------------------------------------------------

TEST(BridgeTextForms, ExactForms) {
  // The version is split into two literals because a hex escape in C++ takes as many hex digits as
  // follow, and "\xa91" would be read as a single escape.
  const GatewayStatus status{
      "g\"\\\n",
      "\xc3\xa9"
      "1",
      -5,
      Condition::Serving,
      {{"a", BackendStanding::BackendAllowed}, {"b", BackendStanding::BackendNeedsMore}}};
  // The text form follows Haskell's derived Show. The \& after \233 separates the escape from the
  // digit 1, as \2331 would name another character. The entries of the list are joined by commas
  // without spaces.
  const std::string shown =
      R"(GatewayStatus {gsName = "g\"\\\n", gsVersion = "\233\&1", gsProtocol = -5, )"
      R"(gsCondition = Serving, gsOffered = [Offering {offeringLabel = "a", offeringStanding = )"
      R"(BackendAllowed},Offering {offeringLabel = "b", offeringStanding = BackendNeedsMore}]})";
  EXPECT_EQ(show(status), shown);
  // As an argument, a record gets parentheses around it; a bare name such as BackendLocked below
  // does not need them.
  EXPECT_EQ(showArg(status), "(" + shown + ")");
  EXPECT_EQ(show(GatewayStatus{"", "", 1, Condition::Busy, {}}),
            R"(GatewayStatus {gsName = "", gsVersion = "", gsProtocol = 1, gsCondition = Busy, )"
            R"(gsOffered = []})");
  EXPECT_EQ(showArg(BackendStanding::BackendLocked), "BackendLocked");
  EXPECT_EQ(show(std::vector<Condition>{Condition::Unconfigured, Condition::Busy}),
            "[Unconfigured,Busy]");
  EXPECT_EQ(
      showArg(BackendInfo{"l", std::string("m"), true}),
      R"((BackendInfo {biLabel = "l", biDefaultModel = Just "m", biKeepsConversation = True}))");
  EXPECT_EQ(
      show(BackendInfo{"l", std::nullopt, false}),
      R"(BackendInfo {biLabel = "l", biDefaultModel = Nothing, biKeepsConversation = False})");
  // The prefix and the plain header are shown, but the secret is replaced by <secret>, so a
  // printed config or a failed test does not reveal the key.
  EXPECT_EQ(show(BridgeConfig{
                "http://h",
                {{"Authorization", Concealed{"Bearer ", Secret("sk-1")}}, {"X", Plain{"y"}}},
                "b",
                "m"}),
            R"(BridgeConfig {bridgeUrl = "http://h", bridgeHeaders = [("Authorization",Concealed )"
            R"("Bearer " <secret>),("X",Plain "y")], bridgeBackend = "b", bridgeModel = "m"})");

  GatewayStatus swapped = status;
  // Swapping two offerings makes the status unequal: their order is part of the value.
  std::swap(swapped.gsOffered[0], swapped.gsOffered[1]);
  EXPECT_NE(swapped, status);
  // No default model and an empty one are different values, although both might look blank to a
  // user.
  EXPECT_NE((BackendInfo{"l", std::nullopt, false}), (BackendInfo{"l", std::string(), false}));
  // The two configs differ just in their secrets. Equality looks at the secret itself, though the
  // text form hides it, so two values can print alike and still be unequal.
  EXPECT_NE((BridgeConfig{"u", {{"A", Concealed{"B ", Secret("1")}}}, "b", "m"}),
            (BridgeConfig{"u", {{"A", Concealed{"B ", Secret("2")}}}, "b", "m"}));
}

// ---- The client's requests ----------------------------------------------------------------

TEST(BridgeClientRequests, EveryRequestJoinsTheBaseAndCarriesTheHeaders) {
  const HttpHeaders headers{{"Authorization", Concealed{"Bearer ", Secret("k")}},
                            {"X", Plain{"y"}}};
  // A base with no slash, one slash or three slashes at the end must give the same addresses.
  for (const std::string base : {"http://h:8", "http://h:8/", "http://h:8///"}) {
    const BridgeConfig config{base, headers, "a b/?c", "m"};
    const ModelLister lister = bridgeModelLister(config);
    EXPECT_EQ(lister.listerName, "bridge");
    EXPECT_EQ(lister.listerRequest, (HttpRequest{"http://h:8/v1/models/a b/?c", headers, {}}));
    EXPECT_EQ(bridgeBackendsRequest(base, headers),
              (HttpRequest{"http://h:8/v1/backends", headers, {}}));
    const HttpProvider provider = bridgeProvider(config);
    EXPECT_EQ(provider.providerName, "bridge");
    // The expected body goes through parsed and writeJson because the literal has its members in
    // reading order, while the request is written with sorted keys. A replay of 1 on the
    // assistant's turn must travel with the question, so the gateway gets back what it handed out.
    EXPECT_EQ(provider.providerRequest(schemaX, {User{"u"}, Assistant{"a", Json(1)}}),
              (HttpRequest{
                  "http://h:8/v1/ask", headers,
                  writeJson(parsed(R"({"backend":"a b/?c","model":"m","schema":{"name":"answer",)"
                                   R"("body":null},"messages":[{"role":"user","content":"u"},)"
                                   R"({"role":"assistant","content":"a","replay":1}]})"))}));
  }
  // Two slashes are trimmed to nothing, which leaves a path without a host. An empty backend name
  // leaves the path ending in a slash.
  const BridgeConfig bare{"//", {}, "", "m"};
  EXPECT_EQ(bridgeModelLister(bare).listerRequest.reqUrl, "/v1/models/");
  EXPECT_EQ(bridgeProvider(bare).providerRequest(schemaX, {}),
            (HttpRequest{"/v1/ask",
                         {},
                         writeJson(parsed(R"({"backend":"","model":"m","schema":{"name":"answer",)"
                                          R"("body":null},"messages":[]})"))}));
  EXPECT_EQ(bridgeBackendsRequest("", {}).reqUrl, "/v1/backends");

  // The records read with the bridge's readers.
  const BridgeConfig config{"http://h", {}, "b", "m"};
  // These calls go through the functions stored in the records, to show that they hold the
  // bridge's own readers: a 500 is a status error despite a good body, and an error inside a 200
  // keeps its own kind.
  EXPECT_EQ(bridgeProvider(config).providerRead({500, R"({"content":"x"})"}).error().errorKind,
            LlmErrorKind(HttpStatus{500}));
  EXPECT_EQ(bridgeProvider(config).providerRead({200, R"({"error":{"kind":"transport",)"
                                                      R"("message":"t"}})"}),
            Asked(std::unexpected(LlmError{Transport{}, "t"})));
  EXPECT_EQ(bridgeModelLister(config).listerRead({200, R"({"models":[]})"}),
            Listed(std::vector<ModelInfo>{}));
}

// ---- Backend list and protocol check ------------------------------------------------------

TEST(BridgeBackendList, ReadsEntriesAndThenChecksTheProtocol) {
  const auto read = [](std::int64_t status, std::string body) {
    return readBackendsAnswer({status, std::move(body)});
  };
  EXPECT_EQ(*read(200, R"({"protocol":1,"backends":[]})"), std::vector<BackendInfo>{});
  // An optional member may be missing or null: the default model then becomes none and
  // keepsConversation false. Protocol 1.0 counts as 1, unknown keys are ignored, and entries with
  // the same label are kept apart in their order.
  EXPECT_EQ(*read(200, R"({"protocol":1.0,"x":2,"backends":[{"label":"a","defaultModel":null,)"
                       R"("keepsConversation":null,"description":"d"},{"label":"a",)"
                       R"("defaultModel":"m","keepsConversation":true},{"label":""}]})"),
            (std::vector<BackendInfo>{{"a", std::nullopt, false},
                                      {"a", std::string("m"), true},
                                      {"", std::nullopt, false}}));
  // The list itself is good, so the failure comes from the comparison of protocols, with the same
  // sentence as for a status answer.
  EXPECT_EQ(read(200, R"({"protocol":2,"backends":[]})").error(),
            (LlmError{Malformed{}, "The gateway speaks protocol 2, this page speaks 1."}));
  EXPECT_EQ(read(200, R"({"protocol":-3,"backends":[]})").error().errorMessage,
            "The gateway speaks protocol -3, this page speaks 1.");
  // The classification of the provider framework comes first.
  EXPECT_EQ(read(200, R"({"protocol":1,"backends":[],"error":"busy"})").error(),
            (LlmError{ApiError{}, "busy"}));
  EXPECT_EQ(read(404, R"({"protocol":1,"backends":[]})").error().errorKind,
            LlmErrorKind(HttpStatus{404}));
  // Text that is not JSON is refused by the provider framework with its own prefix, before the
  // reader of the list sees it.
  EXPECT_TRUE(read(200, "").error().errorMessage.starts_with("Provider returned malformed JSON: "));

  const std::string prefix = "The gateway's list of backends is malformed: ";
  // The whole list is read before the protocol is compared: protocol 2 without "backends" is
  // refused for the missing key, and protocol 2 with a bad entry for that entry. A bad
  // keepsConversation has a sentence of its own shape, without "parsing ... failed".
  const std::vector<std::pair<std::string_view, std::string>> refused{
      {"[]", "Error in $: parsing backends failed, expected Object, but encountered Array"},
      {"{}", R"(Error in $: key "protocol" not found)"},
      {R"({"protocol":2})", R"(Error in $: key "backends" not found)"},
      {R"({"protocol":"1","backends":[]})",
       "Error in $.protocol: parsing Int failed, expected Number, but encountered String"},
      {R"({"protocol":1.5,"backends":[]})",
       "Error in $.protocol: parsing Int failed, value is either floating or will cause over or "
       "underflow 1.5"},
      {R"({"protocol":1,"backends":{}})",
       "Error in $.backends: parsing [] failed, expected Array, but encountered Object"},
      {R"({"protocol":2,"backends":[{"label":"a"},7]})",
       "Error in $: parsing backend failed, expected Object, but encountered Number"},
      {R"({"protocol":1,"backends":[{}]})", R"(Error in $: key "label" not found)"},
      {R"({"protocol":1,"backends":[{"label":null}]})",
       "Error in $.label: parsing Text failed, expected String, but encountered Null"},
      {R"({"protocol":1,"backends":[{"label":"a","defaultModel":3}]})",
       "Error in $.defaultModel: parsing Text failed, expected String, but encountered Number"},
      {R"({"protocol":1,"backends":[{"label":"a","keepsConversation":"yes"}]})",
       "Error in $.keepsConversation: expected Bool, but encountered String"},
  };
  // Calls decodeBackendList on the parsed value, so the rows test the shape of the list without
  // the status and error checks that readBackendsAnswer adds.
  for (const auto &[body, failure] : refused)
    EXPECT_EQ(decodeBackendList(parsed(body)).error(), (LlmError{Malformed{}, prefix + failure}))
        << body;
}

// This reader gives no reason for a refusal. Bad syntax, a missing or wrong member, a wrong outer
// type and text after the value all end in nullopt, so a caller that needs a sentence has to use
// parseAsking.
TEST(BridgeAccessBody, DecodesOrGivesNothing) {
  EXPECT_EQ(decodeAccessRequest(R"({"backends":["a"]})"), (Asking{{"a"}, {}}));
  // Whitespace around the object is accepted and null powers read as none, so both bodies give the
  // same request.
  EXPECT_EQ(decodeAccessRequest(R"( {"backends":["a"],"powers":null} )"), (Asking{{"a"}, {}}));
  for (const std::string_view body :
       {"", "{", R"({"powers":[]})", R"({"backends":["a"]} 1)", R"({"backends":[1]})", "[]"})
    EXPECT_EQ(decodeAccessRequest(body), std::nullopt) << body;
}

} // namespace
} // namespace llm::bridge
