/*
 * Drives lineChannel through scripted callbacks instead of a terminal, so the tests can check what
 * was shown, which reply was heard and how often input was discarded. Script supplies the write,
 * read and discard callbacks, and ask builds a fresh channel over it for a single question. State
 * lives in the Script, not in the channel, so a test fills `typed` before asking and reads `shown`
 * and `discards` afterwards. The last test uses callbacks of its own that fail.
 */
#include "Gateway/Person/Lines.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace gateway::person {
namespace {

// A console made of scripted lines: `pending` are lines typed before the question shows,
// `typed` the answers; what the channel shows is kept.
struct Script {
  std::deque<std::string> pending;
  std::deque<std::string> typed;
  std::string shown;
  // Counts calls of the discard callback, which the tests read as the number of times the question
  // was put.
  int discards = 0;

  // The callbacks capture `this`, so the Script must stay in place and outlive the channel made
  // from it.
  PersonChannel channel() {
    return lineChannel(
        [this](const std::string &text) -> std::expected<void, llm::IoFailure> {
          shown += text + "\n";
          return {};
        },
        [this]() -> std::expected<std::optional<std::string>, llm::IoFailure> {
          // An empty optional means end of input, not a failure. Once `typed` runs out, each
          // further read reports the end again.
          if (typed.empty())
            return std::nullopt;
          std::string line = typed.front();
          typed.pop_front();
          return line;
        },
        [this]() -> std::expected<void, llm::IoFailure> {
          ++discards;
          pending.clear();
          return {};
        });
  }
};

const std::vector<Reply> yesNo{{"y", "yes"}, {"n", "no"}};
// The channel adds the "s" row itself; yesNo does not contain it.
const std::string yesNoQuestion = "Allow it?\n  y  yes\n  n  no\n  s  not now\n\n";
const std::string hint = "Type one of the letters above, then Enter.\n";

std::expected<Heard, llm::IoFailure> ask(Script &script, const std::vector<Reply> &replies,
                                         std::string question = "Allow it?") {
  return script.channel().channelAsk(question, replies);
}

TEST(LineChannel, AnswersByTypedKey) {
  struct Case {
    std::vector<std::string> typed;
    std::vector<Reply> replies;
    Heard heard;
    int passes;
  };
  // White space around an answer is trimmed, including U+00A0 and U+3000, but case counts. Each
  // refused line costs one more pass: "", "yes", "y" takes three. An "s" means not now even where
  // a reply offers that key, and with two replies under "y" one typed line is enough.
  const Case cases[] = {
      {{"  y  "}, yesNo, Chose{"y"}, 1},
      {{"\ty \r"}, yesNo, Chose{"y"}, 1},
      {{"\u00a0n\u3000"}, yesNo, Chose{"n"}, 1},
      {{"Y", "n"}, yesNo, Chose{"n"}, 2},
      {{"", "yes", "y"}, yesNo, Chose{"y"}, 3},
      {{" s "}, yesNo, Unheard{}, 1},
      {{"s"}, {{"s", "send"}}, Unheard{}, 1},
      {{"y\u2028"}, yesNo, Unheard{}, 2}, // not white space: a wrong answer, then the end
      {{}, yesNo, Unheard{}, 1},
      {{"y", "y"}, {{"y", "one"}, {"y", "two"}}, Chose{"y"}, 1},
  };
  for (const Case &c : cases) {
    Script script;
    script.typed = {c.typed.begin(), c.typed.end()};
    EXPECT_EQ(ask(script, c.replies), c.heard) << ::testing::PrintToString(c.typed);
    EXPECT_EQ(script.discards, c.passes) << ::testing::PrintToString(c.typed);
  }
}

TEST(LineChannel, ShowsTheQuestionAgainAfterTheHint) {
  Script script;
  script.typed = {"Y", ""};
  // Two refused lines and then the end of input: the question shows three times but the hint only
  // twice, since the end is not answered with a hint.
  EXPECT_EQ(ask(script, yesNo), Heard(Unheard{}));
  EXPECT_EQ(script.shown, yesNoQuestion + hint + yesNoQuestion + hint + yesNoQuestion);
}

TEST(LineChannel, NoRepliesOffersOnlyNotNow) {
  Script script;
  script.typed = {"y", "s"};
  EXPECT_EQ(ask(script, {}, "Just so you know"), Heard(Unheard{}));
  const std::string question = "Just so you know\n  s  not now\n\n";
  EXPECT_EQ(script.shown, question + hint + question);
}

TEST(LineChannel, LinesTypedBeforeTheQuestionAreDropped) {
  Script script;
  // The read callback takes lines only from `typed`, so an emptied `pending` is the proof that the
  // discard ran.
  script.pending = {"n"};
  script.typed = {"y"};
  EXPECT_EQ(ask(script, yesNo), Heard(Chose{"y"}));
  EXPECT_TRUE(script.pending.empty());
}

TEST(LineChannel, EndOfInputGivesUnheardForEveryLaterQuestion) {
  Script script;
  // One channel serves both questions, to show that reaching the end of input does not stop it
  // from putting the next question.
  PersonChannel channel = script.channel();
  EXPECT_EQ(channel.channelAsk("One?", yesNo), Heard(Unheard{}));
  EXPECT_EQ(channel.channelAsk("Two?", yesNo), Heard(Unheard{}));
  EXPECT_NE(script.shown.find("Two?\n"), std::string::npos);
}

TEST(LineChannel, TellShowsALineAndControlCharactersOfTheQuestionAreEscaped) {
  Script script;
  ASSERT_TRUE(script.channel().channelTell("Granted."));
  EXPECT_EQ(script.shown, "Granted.\n");
  script.shown.clear();
  script.typed = {"n"};
  EXPECT_EQ(ask(script, yesNo, "From a page:\n\x1b]0;title\x07"), Heard(Chose{"n"}));
  EXPECT_TRUE(script.shown.starts_with("From a page:\n\\u001b]0;title\\u0007\n  y  yes\n"))
      << script.shown;
}

TEST(LineChannel, InputAndOutputFailuresReachTheCaller) {
  const llm::IoFailure broken = llm::userError("broken");
  PersonChannel readFails =
      lineChannel([](const std::string &) -> std::expected<void, llm::IoFailure> { return {}; },
                  [&]() -> std::expected<std::optional<std::string>, llm::IoFailure> {
                    return std::unexpected(broken);
                  },
                  []() -> std::expected<void, llm::IoFailure> { return {}; });
  const auto failed = readFails.channelAsk("Q?", yesNo);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), broken);
  // Reading would succeed here with "y", so a failed ask can only come from the write.
  PersonChannel writeFails = lineChannel(
      [&](const std::string &) -> std::expected<void, llm::IoFailure> {
        return std::unexpected(broken);
      },
      []() -> std::expected<std::optional<std::string>, llm::IoFailure> { return "y"; },
      []() -> std::expected<void, llm::IoFailure> { return {}; });
  EXPECT_FALSE(writeFails.channelAsk("Q?", yesNo).has_value());
  EXPECT_FALSE(writeFails.channelTell("x").has_value());
}

} // namespace
} // namespace gateway::person
