/*
 * Covers the helpers shared by the ways of asking a person: choosing the first available
 * candidate, matching reply keys, filtering answers that were not offered, and escaping text for
 * markup or display. Fakes record what was run or told, so the tests check side effects as well as
 * results. Control characters and markup are escaped by separate functions with different rules,
 * hence the two tables at the end.
 */
#include "Gateway/Person.hpp"

#include <gtest/gtest.h>

namespace gateway::person {
namespace {

using Maker = std::function<std::optional<int>()>;

TEST(FirstAvailable, RunsCandidatesUpToTheFirstThatYields) {
  std::vector<int> ran;
  // Each candidate records its number when run, so `ran` shows both the order and where the choice
  // stopped. It holds `ran` by reference.
  const auto candidate = [&](int n, bool yields) -> Maker {
    return [&ran, n, yields]() -> std::optional<int> {
      ran.push_back(n);
      return yields ? std::optional(n) : std::nullopt;
    };
  };
  EXPECT_EQ(firstAvailable(std::vector<Maker>{}), std::nullopt);
  EXPECT_EQ(
      firstAvailable(std::vector{candidate(1, false), candidate(2, true), candidate(3, true)}), 2);
  // Candidate 3 would also yield, but must not run once 2 has.
  EXPECT_EQ(ran, (std::vector{1, 2}));
  ran.clear();
  EXPECT_EQ(firstAvailable(std::vector{candidate(1, false), candidate(2, false)}), std::nullopt);
  EXPECT_EQ(ran, (std::vector{1, 2}));
}

TEST(FirstAvailable, AFailingCandidateEndsTheChoiceWithItsFailure) {
  using Result = std::expected<std::optional<int>, std::string>;
  int after = 0;
  // Nothing, then a failure, then a value. The empty result moves the choice on, while the failure
  // ends it, so the third is never reached and `after` stays 0.
  const std::vector<std::function<Result()>> candidates{
      [] { return Result(std::nullopt); }, [] { return Result(std::unexpect, "no listener"); },
      [&] {
        ++after;
        return Result(3);
      }};
  const Result r = firstAvailable(candidates);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no listener");
  EXPECT_EQ(after, 0);
  // Starting at the third candidate shows that it does yield 3 when reached. This call raises
  // `after`, so it has to follow the check above.
  EXPECT_EQ(firstAvailable(std::vector(candidates.begin() + 2, candidates.end())), Result(3));
  // Running out of candidates is a success holding nothing, not a failure.
  EXPECT_EQ(firstAvailable(std::vector(candidates.begin(), candidates.begin() + 1)),
            Result(std::nullopt));
}

TEST(ReplyByKey, ComparesBytesExactly) {
  // The key "y" is offered twice. The result is the key alone, so the duplicate makes no
  // difference to it.
  const std::vector<Reply> replies{{"y", "yes"}, {"n", "no"}, {"y", "yes, again"}};
  EXPECT_EQ(replyByKey(replies, "y"), "y");
  EXPECT_EQ(replyByKey(replies, "n"), "n");
  // No trimming or case folding happens at this level; a caller that wants it must do so before
  // the lookup.
  for (const char *miss : {"Y", " y", "y\n", "", "yes"})
    EXPECT_EQ(replyByKey(replies, miss), std::nullopt) << miss;
  EXPECT_EQ(replyByKey({}, ""), std::nullopt);
}

TEST(OnlyOfferedReplies, AChosenKeyThatWasNotOfferedIsUnheard) {
  const std::vector<Reply> offered{{"y", "yes"}, {"c", "settings"}};
  // The inner channel returns whatever `next` holds at the time of the call, so the loop can
  // change the answer without building a new wrapper.
  std::expected<Heard, llm::IoFailure> next = Heard(Unheard{});
  std::vector<std::string> told;
  const PersonChannel wrapped = onlyOfferedReplies(
      PersonChannel{[&](const std::string &, const std::vector<Reply> &) { return next; },
                    [&](const std::string &text) -> std::expected<void, llm::IoFailure> {
                      told.push_back(text);
                      return {};
                    }});
  const llm::IoFailure broken{std::nullopt, std::nullopt, "read", llm::IoKind::OtherError, "gone"};
  const std::vector<
      std::pair<std::expected<Heard, llm::IoFailure>, std::expected<Heard, llm::IoFailure>>>
      cases{{Heard(Chose{"y"}), Heard(Chose{"y"})},
            {Heard(Chose{"c"}), Heard(Chose{"c"})},
            {Heard(Chose{"Y"}), Heard(Unheard{})},
            {Heard(Chose{"n"}), Heard(Unheard{})},
            {Heard(Chose{""}), Heard(Unheard{})},
            {Heard(Dismissed{}), Heard(Dismissed{})},
            {Heard(Unheard{}), Heard(Unheard{})},
            {std::unexpected(broken), std::unexpected(broken)}};
  for (const auto &[given, seen] : cases) {
    next = given;
    EXPECT_EQ(wrapped.channelAsk("Allow?", offered), seen);
  }
  // The same key is unheard when the question at hand did not offer it.
  next = Heard(Chose{"c"});
  EXPECT_EQ(wrapped.channelAsk("Allow?", {{"y", "yes"}}), Heard(Unheard{}));
  // Telling is not filtered; the text reaches the inner channel as it is.
  EXPECT_TRUE(wrapped.channelTell("notice"));
  EXPECT_EQ(told, std::vector<std::string>{"notice"});
}

TEST(Heard, EqualityAndTextForms) {
  EXPECT_EQ(Heard(Chose{"y"}), Heard(Chose{"y"}));
  EXPECT_NE(Heard(Chose{"y"}), Heard(Chose{"Y"}));
  EXPECT_NE(Heard(Dismissed{}), Heard(Unheard{}));
  EXPECT_EQ(llm::show(Heard(Chose{"y"})), "Chose \"y\"");
  EXPECT_EQ(llm::show(Heard(Dismissed{})), "Dismissed");
  EXPECT_EQ(llm::show(Heard(Unheard{})), "Unheard");
  EXPECT_EQ(llm::show(Reply{"y", "yes"}), "Reply {replyKey = \"y\", replyLabel = \"yes\"}");
  // Replies compare by label as well as by key.
  EXPECT_NE((Reply{"y", "yes"}), (Reply{"y", "Yes"}));
}

TEST(EscapeMarkup, OnePassOverTheText) {
  // Ampersands that the escaping itself adds are not escaped again, so "<" gives "&lt;".
  // Backslashes are doubled, while quotes, line feeds and tabs stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<&&>", "&lt;&amp;&amp;&gt;"},
      {"&lt;", "&amp;lt;"},
      {R"(\074b\076 C:\x\)", R"(\\074b\\076 C:\\x\\)"},
      {"\"quoted\" 'it' \n\t é →", "\"quoted\" 'it' \n\t é →"},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(escapeMarkup(in), out) << in;
  // Escaping twice is not the same as once: "<" becomes "&lt;" and then "&amp;lt;", so a text must
  // be escaped exactly once.
  EXPECT_EQ(escapeMarkup(escapeMarkup("<")), "&amp;lt;");
  EXPECT_EQ(std::string(settingsPageTitle), std::string(gatewayTitle) + " settings");
}

TEST(ShownToPerson, EscapesControlCharactersButLineFeedAndTab) {
  // A carriage return is kept only before a line feed; alone it could overwrite the line, so it is
  // escaped. So are DEL, the C1 control U+009B and the direction controls, which can make a file
  // name read backwards. A byte that is not valid UTF-8 becomes U+FFFD. The explicit length 8
  // keeps the NUL inside the string, which would otherwise end there.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"line one\nline\ttwo", "line one\nline\ttwo"},
      {"windows\r\nline", "windows\r\nline"},
      {"over\rwrite", "over\\rwrite"},
      {"\x1b[2Jclear", "\\u001b[2Jclear"},
      {std::string("nul\0here", 8), "nul\\u0000here"},
      {"del\x7f", "del\\u007f"},
      {"csi\xc2\x9b", "csi\\u009b"},
      {"file\u202egnp.exe", "file\\u202egnp.exe"},
      {"isolate\u2066x\u2069", "isolate\\u2066x\\u2069"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"é → ok", "é → ok"},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(shownToPerson(in), out) << in;
}

} // namespace
} // namespace gateway::person
