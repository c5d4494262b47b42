#include "Llm/Carriers.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using Outcome = std::expected<int, LlmError>;

// A record whose credential carrier answers with `key` (or fails) and counts its calls.
struct Fake {
  std::expected<Secret, LlmError> answer;
  int resolved = 0;
  LlmCarriers carriers() {
    LlmCarriers c;
    c.carryCredential = [this](const CredentialRef &) {
      ++resolved;
      return answer;
    };
    return c;
  }
};

TEST(WithCredential, WithoutAReferenceRunsTheActionWithoutAKey) {
  Fake fake{Secret("k")};
  int runs = 0;
  const auto action = [&](std::optional<Secret> key) -> Outcome {
    ++runs;
    if (key)
      return 0;
    return std::unexpected(LlmError{Transport{}, "no key"});
  };
  EXPECT_EQ(withCredential(fake.carriers(), std::nullopt, action),
            Outcome(std::unexpect, LlmError{Transport{}, "no key"}));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fake.resolved, 0);
}

TEST(WithCredential, AResolverFailureIsTheResultAndTheActionNeverRuns) {
  const LlmError missing{NoCredential{}, "OPENAI_KEY is not set"};
  Fake fake{std::unexpected(missing)};
  bool ran = false;
  auto got = withCredential(fake.carriers(), CredentialRef{FromEnv{"OPENAI_KEY"}},
                            [&](std::optional<Secret>) -> Outcome {
                              ran = true;
                              return 1;
                            });
  EXPECT_EQ(got, Outcome(std::unexpect, missing));
  EXPECT_FALSE(ran);
}

TEST(WithCredential, ResolvesAfreshAndHidesTheKeyInFailures) {
  Fake fake{Secret("sk-live-123")};
  const CredentialRef ref = FromFile{"~/.key"};
  // The server quotes the key back, as servers do, and the error carries it on.
  const auto quoting = [](std::optional<Secret> key) -> Outcome {
    const std::string k = revealSecret(*key);
    return std::unexpected(LlmError{HttpStatus{401}, k + " is not valid: \"" + k + k + "\" " + k});
  };
  EXPECT_EQ(
      withCredential(fake.carriers(), ref, quoting),
      Outcome(std::unexpect, LlmError{HttpStatus{401},
                                      "[the key] is not valid: \"[the key][the key]\" [the key]"}));
  const auto fine = [](std::optional<Secret> key) -> Outcome {
    return static_cast<int>(revealSecret(*key).size());
  };
  EXPECT_EQ(withCredential(fake.carriers(), ref, fine), Outcome(11));
  EXPECT_EQ(fake.resolved, 2);

  const auto other = [](std::optional<Secret>) -> Outcome {
    return std::unexpected(LlmError{Malformed{}, "nothing secret"});
  };
  EXPECT_EQ(withCredential(fake.carriers(), ref, other).error().errorMessage, "nothing secret");

  // An empty key is never searched for.
  Fake empty{Secret("")};
  EXPECT_EQ(withCredential(empty.carriers(), ref, other).error().errorMessage, "nothing secret");
}

TEST(HideKey, ExactNonOverlappingAndQuotedForms) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"aaa", "aa", "[the key]a"},
      {"xkeyy", "key", "x[the key]y"},
      {"no match", "key", "no match"},
      // The key as the display form and the JSON writer escape it.
      {R"(LlmError {errorMessage = "bad k\"1\\"})", "k\"1\\",
       R"(LlmError {errorMessage = "bad [the key]"})"},
      {"sent \"k\\u0001\"", "k\x01", "sent \"[the key]\""},
      {"sent \"k\\SOH\"", "k\x01", "sent \"[the key]\""},
      {"x", "", "x"},
      // Cut by an excerpt: the start of the key before "..." goes too, but not a common
      // three-character start.
      {"content: sk-live-1...", "sk-live-123", "content: [the key]..."},
      {"keys begin sk-...", "sk-live-123", "keys begin sk-..."},
  };
  for (const auto &[text, key, want] : cases)
    EXPECT_EQ(hideKey(text, key), want) << text;
}

} // namespace
} // namespace llm
