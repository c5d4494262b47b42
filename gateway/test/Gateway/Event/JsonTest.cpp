/*
 * Pins the JSON forms of sources, attempts, single-word enums and conversation turns, in both
 * directions. Values are written to exact bytes and read back, then looser inputs that must still
 * read are tried, and last come inputs that must be refused. Refusals are compared by their full
 * text, including the path to the failing place, so rewording a message or changing the order in
 * which keys are checked breaks these tests. Every read goes through readText, and failure turns
 * its result into a plain string for the refusal tables.
 */
#include "Gateway/Event/Json.hpp"

#include "Samples.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

// Reads a JSON text with a reader; the value, or the failure's text.
template <class F> auto readText(F reader, std::string_view text) {
  auto json = llm::parseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  // The cursor starts at the root of the document, which is why each expected path begins with $.
  auto value = reader(llm::JsonCursor(*json));
  using T = std::decay_t<decltype(*value)>;
  // The error is flattened to its text, so a result compares directly with an expected value: the
  // two are equal only if the read succeeded and gave that value.
  return value ? std::expected<T, std::string>(std::move(*value))
               : std::expected<T, std::string>(std::unexpected(value.error().text()));
}

// An input that was wrongly accepted yields "(read)", which matches none of the expected messages
// and so fails the comparison.
std::string failure(auto result) { return result ? "(read)" : result.error(); }

// The built-in source is a bare string and a file is an object, so a file that happens to be named
// "built-in" is not confused with it.
TEST(SourceJson, WritesBothFormsAndReadsThemBack) {
  EXPECT_EQ(llm::writeJson(sourceToJson(BuiltIn{})), "\"built-in\"");
  EXPECT_EQ(llm::writeJson(sourceToJson(FromFile{"built-in"})), "{\"file\":\"built-in\"}");
  // The backslash and the quote are escaped, while the two UTF-8 bytes of the accented letter go
  // out unchanged.
  EXPECT_EQ(llm::writeJson(sourceToJson(FromFile{"C:\\a\"\xc3\xa9"})),
            "{\"file\":\"C:\\\\a\\\"\xc3\xa9\"}");
  for (const Source &s : {Source(BuiltIn{}), Source(FromFile{""}), Source(FromFile{"built-in"}),
                          Source(FromFile{"C:\\a\"\xc3\xa9"})})
    EXPECT_EQ(readText(parseSource, llm::writeJson(sourceToJson(s))), s);

  EXPECT_EQ(readText(parseSource, "\"built\\u002din\""), Source(BuiltIn{}));
  EXPECT_EQ(readText(parseSource, R"({"file":"config.json","x":[1],"y":null})"),
            Source(FromFile{"config.json"}));
  // The word must match exactly, with no trimming or change of case. Any other string is treated
  // as a failed object, so the message says Object was expected even for "Built-in". A missing key
  // is reported at $, but a null one at $.file, since there the key was found and its value has
  // the wrong type.
  const std::pair<std::string, std::string> refused[] = {
      {"\"Built-in\"",
       "Error in $: parsing source failed, expected Object, but encountered String"},
      {"\" built-in\"",
       "Error in $: parsing source failed, expected Object, but encountered String"},
      {"\"\"", "Error in $: parsing source failed, expected Object, but encountered String"},
      {"[\"built-in\"]",
       "Error in $: parsing source failed, expected Object, but encountered Array"},
      {"3", "Error in $: parsing source failed, expected Object, but encountered Number"},
      {"{}", "Error in $: key \"file\" not found"},
      {R"({"file":null})",
       "Error in $.file: parsing Text failed, expected String, but encountered Null"},
  };
  for (const auto &[text, message] : refused)
    EXPECT_EQ(failure(readText(parseSource, text)), message) << text;
}

TEST(AttemptJson, TheFiveFormsAndWhatReadsAsThem) {
  const Origin o = samples::origin("http://localhost:3000");
  // An origin alone needs no kind; the other four name theirs, and asked-for-nothing carries both
  // keys.
  const std::pair<Attempt, std::string> written[] = {
      {FromOrigin{o}, R"({"origin":"http://localhost:3000"})"},
      {NoOrigin{}, R"({"kind":"no-origin"})"},
      {BadHost{}, R"({"kind":"bad-host"})"},
      {MalformedOrigin{}, R"({"kind":"malformed-origin"})"},
      {AskedForNothing{o}, R"({"kind":"asked-for-nothing","origin":"http://localhost:3000"})"},
  };
  for (const auto &[attempt, bytes] : written) {
    EXPECT_EQ(llm::writeJson(attemptToJson(attempt)), bytes);
    EXPECT_EQ(readText(parseAttempt, bytes), attempt);
  }
  // A null key counts as absent, unknown keys are ignored, and an origin is normalised on reading:
  // outer spaces go and the scheme and host are lowercased.
  const std::pair<std::string, Attempt> read[] = {
      {R"({"origin":"http://localhost:3000","kind":null})", FromOrigin{o}},
      {R"({"origin":null,"kind":"bad-host","extra":{}})", BadHost{}},
      {R"({"origin":" HTTP://LocalHost:3000 "})", FromOrigin{o}},
  };
  for (const auto &[text, attempt] : read)
    EXPECT_EQ(readText(parseAttempt, text), attempt) << text;
  // Keys that are well typed but fit none of the five forms give "not an attempt", such as an
  // origin beside no-origin, or asked-for-nothing without one. A wrongly typed key is reported at
  // its own path instead, even when the kind alone would have made a valid attempt.
  const std::pair<std::string, std::string> refused[] = {
      {"{}", "Error in $: not an attempt"},
      {R"({"kind":"asked-for-nothing"})", "Error in $: not an attempt"},
      {R"({"origin":"http://a","kind":"no-origin"})", "Error in $: not an attempt"},
      {R"({"kind":"No-origin"})", "Error in $: not an attempt"},
      {R"({"kind":" bad-host"})", "Error in $: not an attempt"},
      {R"({"origin":5,"kind":"bad-host"})",
       "Error in $.origin: parsing origin failed, expected String, but encountered Number"},
      {R"({"kind":true})",
       "Error in $.kind: parsing Text failed, expected String, but encountered Boolean"},
      {R"("no-origin")",
       "Error in $: parsing attempt failed, expected Object, but encountered String"},
      {"null", "Error in $: parsing attempt failed, expected Object, but encountered Null"},
  };
  for (const auto &[text, message] : refused)
    EXPECT_EQ(failure(readText(parseAttempt, text)), message) << text;
  // Both keys are bad here, and the origin's failure must win, so origin has to be read before
  // kind. Only the start is compared, which leaves the rest of that message free to change.
  EXPECT_TRUE(failure(readText(parseAttempt, R"({"origin":"ftp://x","kind":5})"))
                  .starts_with("Error in $.origin: Not an origin: "));
}

TEST(WordJson, LastingsAnswersSpeakers) {
  // Looping over allValues brings every value it lists into the round trip without a change here.
  for (Lasting v : allValues<Lasting>())
    EXPECT_EQ(readText(parseLasting, llm::writeJson(lastingToJson(v))), v);
  for (AskAnswer v : allValues<AskAnswer>())
    EXPECT_EQ(readText(parseAnswer, llm::writeJson(answerToJson(v))), v);
  for (Speaker v : allValues<Speaker>())
    EXPECT_EQ(readText(parseSpeaker, llm::writeJson(speakerToJson(v))), v);
  // A round trip would still pass if writer and reader shared the same misspelling, so one word of
  // each enum is pinned literally.
  EXPECT_EQ(llm::writeJson(lastingToJson(Lasting::ThisRun)), "\"this-run\"");
  EXPECT_EQ(llm::writeJson(answerToJson(AskAnswer::AskLapsed)), "\"lapsed\"");
  EXPECT_EQ(llm::writeJson(speakerToJson(Speaker::AssistantSpeaker)), "\"assistant\"");
  EXPECT_EQ(readText(parseLasting, "\"this\\u002drun\""), Lasting::ThisRun);

  const std::string lasting = "Error in $: a lasting is this-run or persisted, not ";
  // The refused word is quoted back with escapes: the accented letter becomes its decimal code
  // point, \233, and \& parts it from the digit 1 that follows, which would otherwise read as
  // \2331. The input literal is split in two for a like reason, because a C++ hex escape would
  // take in that 1 as well.
  const std::pair<std::string, std::string> refused[] = {
      {"\"Persisted\"", lasting + "\"Persisted\""},
      {"\"this run\"", lasting + "\"this run\""},
      {"\" persisted\"", lasting + "\" persisted\""},
      {"\"\"", lasting + "\"\""},
      {"\"9\xc3\xa9"
       "1\"",
       lasting + "\"9\\233\\&1\""},
      {"\"a\\\"b\\nc\"", lasting + "\"a\\\"b\\nc\""},
      {"null", "Error in $: parsing a lasting failed, expected String, but encountered Null"},
      {"true", "Error in $: parsing a lasting failed, expected String, but encountered Boolean"},
      {"[\"this-run\"]",
       "Error in $: parsing a lasting failed, expected String, but encountered Array"},
  };
  for (const auto &[text, message] : refused)
    EXPECT_EQ(failure(readText(parseLasting, text)), message) << text;
  // The other two enums keep the same strictness about case but word their messages with their own
  // names and lists.
  EXPECT_EQ(failure(readText(parseAnswer, "\"Allowed\"")),
            "Error in $: an answer is allowed, denied or lapsed, not \"Allowed\"");
  EXPECT_EQ(failure(readText(parseAnswer, "null")),
            "Error in $: parsing an answer failed, expected String, but encountered Null");
  EXPECT_EQ(failure(readText(parseSpeaker, "\"User\"")),
            "Error in $: a speaker is system, user or assistant, not \"User\"");
  EXPECT_EQ(failure(readText(parseSpeaker, "1")),
            "Error in $: parsing a speaker failed, expected String, but encountered Number");
}

TEST(ConversationJson, TurnsBothWays) {
  // An empty user turn is {"content":"","role":"user"}, 28 bytes; system and assistant are 2 and 5
  // letters longer, and each plain ASCII character of content adds one.
  const std::pair<Turn, std::size_t> sizes[] = {{{Speaker::SystemSpeaker, ""}, 30},
                                                {{Speaker::UserSpeaker, ""}, 28},
                                                {{Speaker::AssistantSpeaker, ""}, 33},
                                                {{Speaker::UserSpeaker, "Hi"}, 30}};
  for (const auto &[turn, size] : sizes)
    EXPECT_EQ(llm::writeJson(turnToJson(turn)).size(), size);
  EXPECT_EQ(llm::writeJson(turnToJson({Speaker::UserSpeaker, "Hi"})),
            R"({"content":"Hi","role":"user"})");
  EXPECT_EQ(llm::writeJson(conversationToJson({})), "[]");
  // 28 + 33 bytes for the turns, plus two brackets and a comma, make 64.
  EXPECT_EQ(llm::writeJson(
                conversationToJson({{Speaker::UserSpeaker, ""}, {Speaker::AssistantSpeaker, ""}}))
                .size(),
            64u);

  const std::vector<Turn> conversation = *samples::screening().screeningConversation;
  EXPECT_EQ(readText(parseConversation, llm::writeJson(conversationToJson(conversation))),
            conversation);
  // Key order does not matter when reading, and the extra name key is ignored.
  EXPECT_EQ(readText(parseConversation, R"([{"role":"user","content":"Hi","name":1}])"),
            (std::vector<Turn>{{Speaker::UserSpeaker, "Hi"}}));

  // Role is checked before content, so a turn lacking both, or with both wrong, is reported for
  // its role. The index in the path is that of the failing element: the 7 after a good turn gives
  // $[1]. Null is refused and not taken as an empty conversation.
  const std::pair<std::string, std::string> refused[] = {
      {R"([{"content":"Hi"}])", "Error in $[0]: key \"role\" not found"},
      {R"([{}])", "Error in $[0]: key \"role\" not found"},
      {R"([{"role":"user"}])", "Error in $[0]: key \"content\" not found"},
      {R"([{"role":"User","content":"Hi"}])",
       "Error in $[0].role: a speaker is system, user or assistant, not \"User\""},
      {R"([{"role":"User","content":5}])",
       "Error in $[0].role: a speaker is system, user or assistant, not \"User\""},
      {R"([{"role":1,"content":"x"}])",
       "Error in $[0].role: parsing a speaker failed, expected String, but encountered Number"},
      {R"([{"role":"user","content":null}])",
       "Error in $[0].content: parsing Text failed, expected String, but encountered Null"},
      {R"([{"role":"user","content":""},7])",
       "Error in $[1]: parsing turn failed, expected Object, but encountered Number"},
      {R"({})", "Error in $: parsing [] failed, expected Array, but encountered Object"},
      {R"(null)", "Error in $: parsing [] failed, expected Array, but encountered Null"},
  };
  for (const auto &[text, message] : refused)
    EXPECT_EQ(failure(readText(parseConversation, text)), message) << text;
}

} // namespace
} // namespace gateway
