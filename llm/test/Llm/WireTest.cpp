/*
 * Checks the pieces that carry one ask over a wire: running encode, carry and decode in order,
 * splitting output into lines, recognising session ids, finding the session an earlier turn left
 * behind, and building a prompt from a whole conversation. The wire tests use a counting codec and
 * carrier, so they see which steps ran as well as what came out. The session tests build on one
 * another: a replay value yields an id when its form is accepted, and the search through the
 * conversation skips turns whose replay does not.
 */
#include "Llm/Wire.hpp"

#include "PrintExpected.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using Request = std::string;
using Response = int;
using Texts = std::vector<std::string>;

const Schema schema{"answer", std::nullopt, Json(JsonObject{})};
// The three failures differ in kind and message, so comparing an outcome shows which step ended
// the ask.
const LlmError encodeFailed{Malformed{}, "cannot encode"};
const LlmError carrierFailed{Transport{}, "no route"};
const LlmError decodeFailed{Undecodable{}, "cannot decode"};

// A codec and carrier that count their calls; each step fails when told to.
struct Counting {
  int encodes = 0;
  int carries = 0;
  int decodes = 0;
  bool failEncode = false;
  bool failCarry = false;
  bool failDecode = false;

  // The functions returned here and by carrier hold a pointer to this object, so it must outlive
  // any model built from them and stay at the same address.
  WireCodec<Request, Response> codec() {
    return {
        [this](const Schema &, const std::vector<Message> &m) -> std::expected<Request, LlmError> {
          // Counted before the failure check, here and in the other two steps, so a step that
          // fails still shows as having run.
          ++encodes;
          if (failEncode)
            return std::unexpected(encodeFailed);
          return "ask " + std::to_string(m.size());
        },
        [this](const Response &r) -> std::expected<Decoded, LlmError> {
          ++decodes;
          if (failDecode)
            return std::unexpected(decodeFailed);
          return Decoded{std::to_string(r), std::nullopt, std::nullopt};
        }};
  }
  auto carrier() {
    return [this](const Request &request) -> std::expected<Response, LlmError> {
      ++carries;
      if (failCarry)
        return std::unexpected(carrierFailed);
      // The response is the request's length. One message gives "ask 1", five characters, so the
      // response is 5 and the decoded content is "5".
      return static_cast<int>(request.size());
    };
  }
};

// A failed encode leaves carries and decodes at 0, a failed carry leaves decodes at 0, and a
// failed decode comes after one call of each step.
TEST(RunWire, EachStepMayEndTheAskAndNoLaterStepRuns) {
  const std::vector<Message> messages{User{"hi"}};
  struct Case {
    bool encode, carry, decode;
    AskOutcome outcome;
    int carries, decodes;
  } cases[] = {
      {false, false, false, Decoded{"5", std::nullopt, std::nullopt}, 1, 1},
      {true, false, false, std::unexpected(encodeFailed), 0, 0},
      {false, true, false, std::unexpected(carrierFailed), 1, 0},
      {false, false, true, std::unexpected(decodeFailed), 1, 1},
  };
  for (const auto &c : cases) {
    // Fresh counters for each case; the initializer follows the member order, three counts and
    // then the three failure flags.
    Counting counting{0, 0, 0, c.encode, c.carry, c.decode};
    EXPECT_EQ(runWire(counting.carrier(), counting.codec(), schema, messages), c.outcome);
    EXPECT_EQ(counting.encodes, 1);
    EXPECT_EQ(counting.carries, c.carries);
    EXPECT_EQ(counting.decodes, c.decodes);
  }
  Counting counting;
  const Model model = wireModel(counting.carrier(), counting.codec());
  // No messages encode to "ask 0", again five characters, so the content is "5" here too.
  EXPECT_EQ(model.modelAsk(schema, {}), AskOutcome(Decoded{"5", std::nullopt, std::nullopt}));
}

// A line feed ends a line instead of separating two, so "a\n" is one line and "\n\n" is two empty
// ones. A carriage return stays part of its line.
TEST(OutputLines, SplitAtLineFeedsWithNoEmptyLastLine) {
  const struct {
    std::string_view output;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(outputLines(c.output), c.lines) << c.output;
    // Trying every line from the last sees the same lines in reverse.
    std::vector<std::string_view> backwards;
    // Returning an empty optional makes the search go on, so this callback sees all the lines.
    // Inserting at the front turns last-to-first back into reading order.
    const auto none = lastOutputLine(c.output, [&](std::string_view line) {
      backwards.insert(backwards.begin(), line);
      return std::optional<int>{};
    });
    EXPECT_FALSE(none);
    EXPECT_EQ(backwards, c.lines) << c.output;
  }
  int tried = 0;
  EXPECT_EQ(lastOutputLine("x\nkeep\nskip\n",
                           [&](std::string_view line) {
                             ++tried;
                             return line == "keep" ? std::optional<std::string>(line)
                                                   : std::nullopt;
                           }),
            std::optional<std::string>("keep"));
  // "skip" is tried first and refused, then "keep" ends the search before "x" is reached. An empty
  // line counted after the final line feed would make this 3.
  EXPECT_EQ(tried, 2);
}

TEST(ReplaySession, OnlyAnIdOfTheAgentsOwnFormCounts) {
  // Wraps the value as a session member beside an unrelated one, which must not affect the result.
  const auto of = [](Json session) {
    JsonObject o;
    o.emplace("session", std::move(session));
    o.emplace("other", Json(1));
    return replaySession(Json(std::move(o)));
  };
  EXPECT_EQ(of("0f8fad5b-d9cb-469f-A765-00a0c91e6bf6"), "0f8fad5b-d9cb-469f-A765-00a0c91e6bf6");
  EXPECT_EQ(of("_x"), "_x");
  EXPECT_EQ(of("9"), "9");
  // A hyphen is accepted inside an id but not at its start. The last two entries are a letter and
  // a digit outside ASCII, both refused.
  for (const char *bad :
       {"", "-x", "--help", "a b", "a.b", "../x", "a/b", "a:b", "a\nb", "\xc3\xa9", "\xd9\xa3"})
    EXPECT_EQ(of(bad), std::nullopt) << bad;
  // A session member that is not a string gives no id, and neither does a replay value that is not
  // an object.
  for (const Json &bad : {Json(7), Json(nullptr), Json(JsonObject{}), Json(JsonArray{})})
    EXPECT_EQ(of(bad), std::nullopt);
  for (const Json &notObject : {Json(JsonArray{}), Json("session"), Json(1), Json(true), Json()})
    EXPECT_EQ(replaySession(notObject), std::nullopt);
  EXPECT_EQ(replaySession(Json(JsonObject{})), std::nullopt);
  EXPECT_EQ(sessionReplay("abc"), jsonObject({{"session", "abc"}}));
}

TEST(EarlierSession, FindsTheNewestUsableSessionAndTheTurnsAfterIt) {
  const auto said = [](const char *id) { return jsonObject({{"session", id}}); };
  const User u1{"u1"}, u2{"u2"}, u3{"u3"};
  // Neither plain, which has no replay, nor unusable, whose id starts with a hyphen, can supply a
  // session; both are passed over and kept among the later turns.
  const Assistant a{"a", said("A")}, b{"b", said("B")}, plain{"p", std::nullopt},
      unusable{"x", said("-bad")};
  const System s{"s"};
  using Conversation = std::vector<Message>;
  const struct {
    Conversation conversation;
    std::optional<EarlierSession> found;
  } cases[] = {
      {{u1, a, u2, b, u3}, EarlierSession{"B", {u3}}},
      {{u1, a, u2, plain, u3}, EarlierSession{"A", {u2, plain, u3}}},
      {{u1, a, u2, unusable, u3}, EarlierSession{"A", {u2, unusable, u3}}},
      {{u1, a}, EarlierSession{"A", {}}},
      {{u1, a, s, u2}, EarlierSession{"A", {s, u2}}},
      {{u1, plain, unusable, u2}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(earlierSession(c.conversation), c.found);
    // latestSession takes the conversation newest first, hence the reversal, and its first
    // argument holds turns already passed over, in their original order. For u1, a, u2, plain, u3
    // it walks back over u3, plain and u2, stops at a, and returns "A" with u2, plain, u3.
    EXPECT_EQ(latestSession({}, Conversation(c.conversation.rbegin(), c.conversation.rend())),
              c.found);
  }
  // Turns passed over before come after those walked over now.
  EXPECT_EQ(latestSession({u3}, {u2, plain, a, u1}), (EarlierSession{"A", {plain, u2, u3}}));
  // Running out of turns gives no result, even with turns already gathered.
  EXPECT_EQ(latestSession({u3}, {u2, plain}), std::nullopt);
  EXPECT_TRUE(isSessionLost(LlmError{SessionLost{}, ""}));
  EXPECT_TRUE(isSessionLost(noEarlierSession()));
  // The error's kind decides, not its message, so an HTTP status whose text reads "SessionLost"
  // does not count.
  EXPECT_FALSE(isSessionLost(LlmError{HttpStatus{404}, "SessionLost"}));
}

// System texts move to the front wherever they stood, joined by blank lines. A lone user turn is
// written bare, while several turns get role labels. An empty system text leaves no gap before
// "U", yet two empty ones still give the blank line between them.
TEST(WholeConversationPrompt, SystemTextsFirstThenTheTranscript) {
  const struct {
    std::vector<Message> conversation;
    std::string prompt;
  } cases[] = {
      {{}, ""},
      {{System{"Reply in French."}, User{"Say hello."}}, "Reply in French.\n\nSay hello."},
      {{System{"A"}, System{"B"}}, "A\n\nB"},
      {{System{""}, User{"U"}}, "U"},
      {{System{""}, System{""}}, "\n\n"},
      {{User{"u"}, Assistant{"a", std::nullopt}, System{"S"}}, "S\n\n[User]\nu\n\n[Assistant]\na"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(wholeConversationPrompt(c.conversation), c.prompt);
  // The smallest 64-bit value has no positive counterpart in that type, so formatting by negating
  // first would overflow.
  EXPECT_EQ(exitStatusText(INT64_MIN), "-9223372036854775808");
}

} // namespace
} // namespace llm
