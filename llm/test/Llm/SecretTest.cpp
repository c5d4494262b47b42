/*
 * Checks how a credential reference, which names an environment variable, a command or a file, is
 * shown, compared, read from JSON and written back, and that a secret's text stays out of its
 * shown form. The JSON tests go through readRef, which parses the text and hands a cursor at its
 * root to parseCredentialRef, so failure messages carry paths counted from $. The reading cases
 * also fix the order in which faults are reported when one input has several.
 */
#include "Llm/Secret.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

// The first argument is the precedence of the surrounding context: 10 leaves the text bare and 11
// wraps it in parentheses. Quotes and backslashes inside the payload come out escaped.
TEST(CredentialRefDisplay, QuotesThePayloadAndParenthesisesAtEleven) {
  EXPECT_EQ(showsPrecCredentialRef(0, FromEnv{"A_B"}), "FromEnv \"A_B\"");
  EXPECT_EQ(showsPrecCredentialRef(10, FromCommand{"pass \"x\""}),
            "FromCommand \"pass \\\"x\\\"\"");
  EXPECT_EQ(showsPrecCredentialRef(11, FromEnv{"A_B"}), "(FromEnv \"A_B\")");
  EXPECT_EQ(showsPrecCredentialRef(0, FromFile{"C:\\k"}), "FromFile \"C:\\\\k\"");
  // The literal is split because a hex escape takes in as many hex digits as follow, so the 1
  // would join \xA9. The two bytes are é in UTF-8, code point 233, shown in decimal; the \& then
  // keeps the digit 1 from being read as part of that number.
  EXPECT_EQ(showsPrecCredentialRef(0, FromEnv{"\xC3\xA9"
                                              "1"}),
            "FromEnv \"\\233\\&1\"");
}

// Equal text under different alternatives is unequal, and one trailing space is enough to tell two
// paths apart.
TEST(CredentialRefEquality, ComparesAlternativeAndExactText) {
  EXPECT_TRUE(eqCredentialRef(FromEnv{"K"}, FromEnv{"K"}));
  EXPECT_FALSE(eqCredentialRef(FromEnv{"K"}, FromCommand{"K"}));
  EXPECT_FALSE(eqCredentialRef(FromFile{"/k"}, FromFile{"/k "}));
}

TEST(SecretTest, HandsTheTextBackAndNeverShowsIt) {
  Secret s("sk-123");
  EXPECT_EQ(revealSecret(s), "sk-123");
  EXPECT_EQ(showsPrecSecret(0, s), "<secret>");
  // Neither precedence 11 nor an empty text changes the placeholder, so the output does not tell
  // whether a secret is empty.
  EXPECT_EQ(showsPrecSecret(11, Secret("")), "<secret>");
}

} // namespace
} // namespace llm

namespace llm {
namespace {

// Expects the text to be well-formed JSON, so that an error in the result comes from reading the
// reference and not from parsing the text.
JsonResult<CredentialRef> readRef(std::string_view text) {
  auto json = parseJson(text);
  EXPECT_TRUE(json) << text;
  return parseCredentialRef(JsonCursor(*json));
}

// Names and commands lose surrounding spaces, tabs, U+00A0 and U+3000, but keep U+200B, U+FEFF and
// U+0085 as well as inner runs of spaces. A command of blanks alone is accepted as empty text.
// Null members count as absent, a null key included, and unknown members such as apiKey are
// ignored whatever their type.
TEST(ParseCredentialRef, ReadsOneSourceTrimmingNamesButNotPaths) {
  const std::pair<std::string, CredentialRef> cases[] = {
      {R"({"env": " \tA_B\u00a0\u3000", "command": null, "file": null})", FromEnv{"A_B"}},
      {R"({"key": null, "command": " pass  show x "})", FromCommand{"pass  show x"}},
      {R"({"command": "   "})", FromCommand{""}},
      {R"({"file": " /k "})", FromFile{" /k "}},
      {R"({"env": "\u200bK\ufeff\u0085"})", FromEnv{"\u200bK\ufeff\u0085"}},
      {R"({"env": "K", "apiKey": 5, "ENV": "x"})", FromEnv{"K"}},
  };
  for (const auto &[text, want] : cases) {
    auto got = readRef(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, want) << text;
  }
}

// Member types are checked first, then the presence of key, then the count of sources. So a text
// key beside a numeric env reports $.env, while a text key with no source at all reports the key
// message and not the exactly-one message. An empty key is still refused, and ENV is not taken for
// env.
TEST(ParseCredentialRef, FailuresInStepOrderAndNeverQuoteTheKey) {
  const std::string exactlyOne = "a credential names exactly one of env, command and file";
  const std::string noKey =
      "a credential is a reference (env, command or file), never the key itself";
  const std::pair<std::string, std::string> cases[] = {
      {R"("sk-1")",
       "Error in $: parsing credential failed, expected Object, but encountered String"},
      {R"([])", "Error in $: parsing credential failed, expected Object, but encountered Array"},
      {R"(null)", "Error in $: parsing credential failed, expected Object, but encountered Null"},
      {R"({})", "Error in $: " + exactlyOne},
      {R"({"env": null, "command": null, "file": null, "key": null})", "Error in $: " + exactlyOne},
      {R"({"ENV": "K"})", "Error in $: " + exactlyOne},
      {R"({"env": "A", "file": "B"})", "Error in $: " + exactlyOne},
      {R"({"env": "A", "command": "B", "file": "C"})", "Error in $: " + exactlyOne},
      {R"({"key": "sk-secret"})", "Error in $: " + noKey},
      {R"({"key": "", "env": "K"})", "Error in $: " + noKey},
      {R"({"key": 1, "env": "K"})",
       "Error in $.key: parsing Text failed, expected String, but encountered Number"},
      {R"({"key": "sk-secret", "env": 1})",
       "Error in $.env: parsing Text failed, expected String, but encountered Number"},
      {R"({"key": "sk-secret", "command": true})",
       "Error in $.command: parsing Text failed, expected String, but encountered Boolean"},
      {R"({"file": 2})", "Error in $.file: expected String, but encountered Number"},
  };
  for (const auto &[text, want] : cases) {
    auto got = readRef(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want) << text;
    // Holds independently of the expected texts above, so editing one of those to include the key
    // would still fail here.
    EXPECT_EQ(got.error().text().find("sk-secret"), std::string::npos);
  }
}

// The payloads in the table survive reading unchanged. An env value with outer spaces would not,
// since reading trims it, which is why that case is checked for writing alone.
TEST(CredentialRefJson, WritesOneMemberAndReadsBackEqual) {
  const std::pair<CredentialRef, std::string> cases[] = {
      {FromEnv{"A_B"}, R"({"env":"A_B"})"},
      {FromCommand{"pass show k"}, R"({"command":"pass show k"})"},
      {FromFile{"/k "}, R"({"file":"/k "})"},
  };
  for (const auto &[ref, text] : cases) {
    EXPECT_EQ(writeJson(credentialRefToJson(ref)), text);
    EXPECT_EQ(readRef(text), ref);
  }
  // Writing keeps the payload as held, untrimmed.
  EXPECT_EQ(writeJson(credentialRefToJson(FromEnv{" K "})), R"({"env":" K "})");
}

} // namespace
} // namespace llm
