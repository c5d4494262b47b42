/*
 * Checks the JSON helpers that turn words into enum values and refuse unknown object keys, mostly
 * by comparing whole error sentences. The enum tests supply a list of values and a function giving
 * each value's word, from which the helper builds both the match and the message. The cursor tests
 * show that an error also carries the place in the document where it arose.
 */
#include "Llm/Json.hpp"

#include <gtest/gtest.h>

#include <array>

namespace llm {
namespace {

enum class Standing { Allowed, NeedsMore, Waiting, Unasked, Denied, Locked };
constexpr std::array standings = {Standing::Allowed, Standing::NeedsMore, Standing::Waiting,
                                  Standing::Unasked, Standing::Denied,    Standing::Locked};
std::string_view standingWord(Standing s) {
  // Indexed by the enum's numeric value, so the words must stay in the order of the enumerators,
  // with one for each.
  constexpr std::array<std::string_view, 6> words = {"allowed", "needs-more", "waiting",
                                                     "unasked", "denied",     "locked"};
  return words[static_cast<std::size_t>(s)];
}

enum class Protocol { OllamaChat, OpenAIChat };
// The order here is the order in which the error sentences name the choices.
constexpr std::array protocols = {Protocol::OllamaChat, Protocol::OpenAIChat};
std::string_view protocolWord(Protocol p) {
  return p == Protocol::OllamaChat ? "ollama" : "openai";
}

// Meant for well-formed text: value() throws on a parse failure, which makes the running test
// fail.
Json parsed(std::string_view doc) { return parseJson(doc).value(); }

TEST(EnumFromJson, ReadsAndRefuses) {
  EXPECT_EQ(enumFromJson("the protocol", protocols, protocolWord, Json("openai")),
            Protocol::OpenAIChat);
  // Escapes are decoded before the comparison.
  EXPECT_EQ(enumFromJson("the protocol", protocols, protocolWord, parsed(R"("\u006fllama")")),
            Protocol::OllamaChat);
  // The match is exact, so a capital or a leading space is refused and quoted back. In the
  // accented case the code point is written as 233, and the \& after it keeps the following digit
  // 1 from reading as part of that number. A value that is not a text gets a type error instead of
  // the list of words.
  struct Case {
    Json value;
    std::string message;
  } cases[] = {
      {Json("claude"), "the protocol is ollama or openai, not \"claude\""},
      {Json("Ollama"), "the protocol is ollama or openai, not \"Ollama\""},
      {Json(" ollama"), "the protocol is ollama or openai, not \" ollama\""},
      {Json(""), "the protocol is ollama or openai, not \"\""},
      {Json("\u00e91"), "the protocol is ollama or openai, not \"\\233\\&1\""},
      {Json(true), "parsing the protocol failed, expected String, but encountered Boolean"},
      {Json(), "parsing the protocol failed, expected String, but encountered Null"},
      {Json(JsonArray{}), "parsing the protocol failed, expected String, but encountered Array"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(enumFromJson("the protocol", protocols, protocolWord, c.value).error(), c.message);
  // With more than two choices, commas separate the words and the last is joined by or, without a
  // comma before it.
  EXPECT_EQ(
      enumFromJson("where a site stands with a backend", standings, standingWord, Json("pending"))
          .error(),
      "where a site stands with a backend is allowed, needs-more, waiting, unasked, "
      "denied or locked, not \"pending\"");
  // A word function may make its words afresh.
  const auto madeWord = [](Protocol p) { return std::string(protocolWord(p)); };
  // Each call returns a new string, so a view into it must not be kept past that string's life.
  // The refusal and the match are both tried this way.
  EXPECT_EQ(enumFromJson("the protocol", protocols, madeWord, Json("x")).error(),
            "the protocol is ollama or openai, not \"x\"");
  EXPECT_EQ(enumFromJson("the protocol", protocols, madeWord, Json("openai")),
            Protocol::OpenAIChat);
  // Looks up a bare word without JSON around it. The match is just as exact, but a miss gives
  // nullopt instead of a sentence.
  EXPECT_EQ(enumFromWord(standings, standingWord, "locked"), Standing::Locked);
  EXPECT_EQ(enumFromWord(standings, standingWord, "Locked"), std::nullopt);
}

TEST(EnumFromJson, FailsAtTheCursor) {
  const Json doc = parsed(R"({"protocol": "x"})");
  const JsonCursor c(doc);
  // Moving the cursor to the member puts .protocol in the error path; the value alone would not
  // say where it was found.
  const auto r = enumFromJson("the protocol", protocols, protocolWord,
                              c.at("protocol", *doc.find("protocol")));
  EXPECT_EQ(r.error().text(), "Error in $.protocol: the protocol is ollama or openai, not \"x\"");
}

TEST(OnlyKeys, Sentences) {
  constexpr std::array<std::string_view, 8> limitKeys = {
      "askSeconds",       "pendingSeconds", "maxPending",       "maxBodyBytes",
      "screenCharacters", "screenSeconds",  "discoverySeconds", "logLines"};
  // An empty message marks a document that must be accepted.
  struct Case {
    std::string_view label;
    std::vector<std::string_view> allowed;
    std::string doc, message;
  } cases[] = {
      {"a right",
       {"tool", "in"},
       R"({"tool": 1, "on": 2})",
       R"(a right has no "on"; it has tool in)"},
      {"the limits",
       {limitKeys.begin(), limitKeys.end()},
       R"({"maxBody": 1, "askSecond": {}, "logLines": 3})",
       R"(the limits has no "askSecond" "maxBody"; it has askSeconds pendingSeconds maxPending maxBodyBytes screenCharacters screenSeconds discoverySeconds logLines)"},
      {"discovery",
       {"checks", "probes", "disable"},
       R"({"probe": 1, "Checks": 2, "disable": 3})",
       R"(discovery has no "Checks" "probe"; it has checks probes disable)"},
      {"a thing",
       {"a"},
       R"({"": 1, "q\"\\": 2, "\u00fc": 3, "\t": 4})",
       R"(a thing has no "" "\t" "q\"\\" "\252"; it has a)"},
      {"a thing", {}, R"({"x": 1})", R"(a thing has no "x"; it has )"},
      {"a thing", {"a", "b"}, R"({})", ""},
      {"a thing", {"a", "b"}, R"({"b": null})", ""},
  };
  // Unknown keys are named in sorted order and allowed ones in the order given: maxBody comes
  // before askSecond in the document but after it in the sentence. Unknown keys are quoted with
  // escapes, so a tab or an empty key stays visible. Allowed keys may be absent or null, since
  // only names are checked.
  for (const auto &c : cases) {
    // Kept in a variable because the cursor refers to it while onlyKeys runs.
    const Json doc = parsed(c.doc);
    const auto r = onlyKeys(c.label, c.allowed, JsonCursor(doc));
    if (c.message.empty())
      EXPECT_TRUE(r) << c.doc;
    else
      EXPECT_EQ(r.error().text(), "Error in $: " + c.message);
  }
  const Json doc = parsed(R"({"tool": 1, "in": 2})");
  // The allowed keys can also be written as a braced list in the call.
  EXPECT_TRUE(onlyKeys("a right", {"tool", "in"}, JsonCursor(doc)));
}

} // namespace
} // namespace llm
