/*
 * Checks the way from a grant of powers to a run of agy, and from the output of that run to an
 * answer or an error. agyProfile widens the grant to what agy can keep to, agyFolder picks the
 * folder to run in, and agyInvocation builds the arguments and the one line of input.
 * readAgyResult then reads the printed events, and readAgyModels the printed model list. The
 * backend test joins these steps through backendProvider, with carriers that record calls instead
 * of starting programs.
 */
#include "Llm/Agy.hpp"
#include "Llm/Backend.hpp"

#include "PowerNotation.hpp"

#include "PrintExpected.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using testing::powersOf;
using testing::powersText;

TEST(AgyProfile, ReadingAndWritingShareOnePlaceOrAnywhere) {
  // Reading and writing get the deepest folder that holds all places granted for either: ~/a/b and
  // ~/a/c give ~/a, and ~/a with ~/ab gives ~. A home folder and /data share no such place, so
  // both powers lose their limit, as they do when one of them had none. With no place granted, the
  // working folder is used. Run and Web lose their places, but an empty list of places, as in "Run
  // in", grants nothing.
  const struct {
    const char *grant;
    const char *powers;
  } cases[] = {
      {"", "Read in workdir; Write in workdir"},
      {"Read in ~/projects/a; Write in ~/projects/a/out",
       "Read in ~/projects/a; Write in ~/projects/a"},
      {"Read in ~/a/b, ~/a/c", "Read in ~/a; Write in ~/a"},
      // Segments are compared whole.
      {"Read in ~/a, ~/ab", "Read in ~; Write in ~"},
      {"Read in ~/docs; Read in /data", "Read; Write"},
      {"Read in ~/docs; Write", "Read; Write"},
      {"Read in ~/docs", "Read in ~/docs; Write in ~/docs"},
      {"Write in workdir/out", "Read in workdir/out; Write in workdir/out"},
      {"Read in /", "Read in /; Write in /"},
      {"Read in", "Read in workdir; Write in workdir"},
      {"Run in ~/x", "Read in workdir; Write in workdir; Run"},
      {"Web; Run; Read in ~/a", "Read in ~/a; Write in ~/a; Run; Web"},
      {"Web in ~/x", "Read in workdir; Write in workdir; Web"},
      {"Run in; Web in", "Read in workdir; Write in workdir"},
  };
  for (const auto &c : cases) {
    const Profile profile = agyProfile(powersOf(c.grant));
    EXPECT_EQ(profile.profileId, "agy-headless");
    EXPECT_EQ(profile.profileVersion, 2);
    EXPECT_EQ(powersText(profile.profilePower), c.powers) << c.grant;
  }
}

TEST(AgyProfile, TheOrderOfTheGrantDoesNotMatter) {
  // Both grants hold the same four powers, with ~/a/x and ~/a/y as places. The whole profiles are
  // compared, so the order in which the resulting powers are listed must not depend on the grant
  // either.
  EXPECT_EQ(agyProfile(powersOf("Web; Write in ~/a/x; Run; Read in ~/a/y")),
            agyProfile(powersOf("Read in ~/a/y; Run; Write in ~/a/x; Web")));
}

// ---- Configuration ----------------------------------------------------------------------

using Carried = std::expected<ProgramOutput, LlmError>;
using Texts = std::vector<std::string>;

TEST(AgyConfig, OnlyTheExactDefaultWordLeavesTheModelToAgy) {
  EXPECT_EQ(defaultAgyConfig("/w"), (AgyConfig{"agy", std::nullopt, "/w"}));
  // Starts from a config that already names a model, to show that "default" clears it and does not
  // just leave it alone.
  const AgyConfig named{"agy", "x", "/w"};
  EXPECT_EQ(withAgyModel("default", named).acModel, std::nullopt);
  for (const char *word : {"Default", "default ", "", "m-one"})
    EXPECT_EQ(withAgyModel(word, defaultAgyConfig("/w")).acModel, std::string(word));
}

TEST(AgyFolder, TheFirstReadPlaceOrTheRoot) {
  // The powers are written by hand here, not made by agyProfile, so reading and writing may
  // differ. Only Read counts: a Write place listed first is passed over. A Read without a place
  // wins over one with a place and gives the root. In the expected folders, workdir stands for /w
  // and ~ for /h.
  const struct {
    const char *powers;
    const char *folder;
  } cases[] = {
      {"Read in workdir; Write in workdir", "/w"},
      {"Read in workdir/out", "/w/out"},
      {"Read in ~/projects/a", "/h/projects/a"},
      {"Read in /srv/data", "/srv/data"},
      {"Read in /", "/"},
      {"Read in ~/a; Read", "/"},
      {"Write in ~/out; Read in workdir", "/w"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(agyFolder("/h", "/w", Profile{"p", 2, powersOf(c.powers)}), c.folder) << c.powers;
}

// ---- Input and command line -------------------------------------------------------------

TEST(AgyInputMessage, OneCompactLineWithTheSystemTextsFirst) {
  const std::string french = agyInputMessage({System{"Reply in French."}, User{"Say hello."}});
  // The texts are joined by a blank line, and the closing newline ends the event. The line breaks
  // inside the text must be escaped, or the one event would be split over several lines.
  EXPECT_EQ(french, "{\"event\":\"user\",\"message\":{\"content\":\"Reply in French.\\n\\nSay "
                    "hello.\"}}\n");
  // The empty message below takes 42 bytes with its newline. The content adds 16 for the first
  // text, 4 for the two escaped line breaks and 10 for the second text, which makes 72.
  EXPECT_EQ(french.size(), 72u);
  EXPECT_EQ(agyInputMessage({}), "{\"event\":\"user\",\"message\":{\"content\":\"\"}}\n");
  EXPECT_EQ(agyInputMessage({}).size(), 42u);
  EXPECT_EQ(agyInputMessage({User{"\"\\\t\r\n\x1b/\xc3\xa9\x0c"}}),
            "{\"event\":\"user\",\"message\":{\"content\":\"\\\"\\\\\\t\\r\\n\\u001b/\xc3\xa9"
            "\\u000c\"}}\n");
  // A system text moves to the front even when it comes last in the conversation. Once an
  // assistant turn is present, the other texts get a heading with their role; the single user text
  // above has none.
  EXPECT_EQ(agyPromptText({User{"u"}, Assistant{"a", std::nullopt}, System{"late"}}),
            "late\n\n[User]\nu\n\n[Assistant]\na");
}

TEST(AgyInvocation, SixFixedArgumentsAndTheModelLast) {
  // "type" is given before "properties", but the expected argument has them sorted by key. The
  // schema's name and description do not reach the command line.
  const Schema schema{"n", "d", jsonObject({{"type", "object"}, {"properties", JsonObject{}}})};
  const std::vector<Message> conversation{User{"q"}};
  const Invocation plain = agyInvocation(defaultAgyConfig("/w"), schema, conversation);
  EXPECT_EQ(plain, (Invocation{"agy",
                               textArguments({"--input-format", "stream-json", "--output-format",
                                              "stream-json", "--json-schema",
                                              R"({"properties":{},"type":"object"})"}),
                               agyInputMessage(conversation), "/w"}));
  // An empty model name is still a name, so the argument is written with nothing after the equals
  // sign. It is left out only when acModel is nullopt, as in the default config above.
  EXPECT_EQ(invocationArgumentTexts(agyInvocation(AgyConfig{"agy", "", "/w"}, schema, conversation))
                .back(),
            "--model=");
}

// ---- Result event -----------------------------------------------------------------------

TEST(ParseResultLine, ReadsOnlyTheResultEventAndIgnoresOtherMembers) {
  // Text that is not JSON and JSON that is not a result event both come back as nullopt. A case
  // that expects nullopt therefore has to be valid JSON to reach parseResultLine at all.
  const auto read = [](std::string_view line) -> std::optional<AgyResult> {
    auto value = parseJson(line);
    if (!value)
      return std::nullopt;
    auto result = parseResultLine(JsonCursor(*value));
    if (!result)
      return std::nullopt;
    return result->resultLine;
  };
  // For error, structured_output and denied_actions, null means the same as a missing member,
  // while an empty error text is kept as a value. The status must be a string, though it may be
  // empty. A member of the wrong type refuses the whole event, and so does a denied action without
  // its "action". A missing or null display_name becomes an empty text.
  const struct {
    const char *line;
    std::optional<AgyResult> result;
  } cases[] = {
      {R"({"event":"result","x":1,"result":{"status":"SUCCESS","y":[],"structured_output":{}}})",
       AgyResult{"SUCCESS", std::nullopt, Json(JsonObject{}), {}}},
      {R"({"event":"result","result":{"status":"","error":null,"structured_output":null,
           "denied_actions":null}})",
       AgyResult{"", std::nullopt, std::nullopt, {}}},
      {R"({"event":"result","result":{"status":"ERROR","error":"","structured_output":"s",
           "denied_actions":[{"action":"a","display_name":null,"z":1},
                             {"action":"b","display_name":"B"}]}})",
       AgyResult{"ERROR", "", Json("s"), {Denied{"a", ""}, Denied{"b", "B"}}}},
      {R"({"event":"result"})", std::nullopt},
      {R"({"event":"result","result":null})", std::nullopt},
      {R"({"event":"result","result":[]})", std::nullopt},
      {R"({"event":"Result","result":{"status":"SUCCESS"}})", std::nullopt},
      {R"({"event":"result ","result":{"status":"SUCCESS"}})", std::nullopt},
      {R"({"event":7,"result":{"status":"SUCCESS"}})", std::nullopt},
      {R"({"result":{"status":"SUCCESS"}})", std::nullopt},
      {R"([{"event":"result","result":{"status":"SUCCESS"}}])", std::nullopt},
      {R"({"event":"result","result":{"status":1}})", std::nullopt},
      {R"({"event":"result","result":{"status":null}})", std::nullopt},
      {R"({"event":"result","result":{"status":"SUCCESS","error":{}}})", std::nullopt},
      {R"({"event":"result","result":{"status":"SUCCESS","denied_actions":{}}})", std::nullopt},
      {R"({"event":"result","result":{"status":"SUCCESS","denied_actions":[{"x":1}]}})",
       std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read(c.line), c.result) << c.line;

  // The lambda above drops the reason for a refusal, so its wording is checked here.
  auto other = parseResultLine(JsonCursor(*parseJson(R"({"event":"message"})")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().reason, "not a result");
}

TEST(ReadAgyResult, TheLastResultEventAndTheExitStatusDecide) {
  const auto result = [](std::string inner) {
    return R"({"event":"result","result":)" + inner + "}";
  };
  // The keys are given as b, a and expected back as a, b: the answer is written anew from the
  // parsed value, not cut out of the line.
  const std::string success =
      result(R"({"status":"SUCCESS","structured_output":{"b":1,"a":[true,null]}})");
  // Excerpts stop after 200 characters, counted before line breaks are escaped. Two of these lines
  // give 120 characters, 1 line break and 79 more, and the break is then shown as two characters.
  const std::string progress(120, 'p');
  const std::string longError(250, 'e');
  const auto failed = [](LlmErrorKind kind, std::string message) {
    return AskOutcome(std::unexpect, LlmError{std::move(kind), std::move(message)});
  };
  // Lines that are not result events are passed over, and of several results the last one counts,
  // so an ERROR after a SUCCESS is an error. An exit code other than 0 overrides a SUCCESS status;
  // its message takes the event's error if there is one, even an empty one, then the trimmed error
  // output, then the standard output. Denied actions matter only when there is no structured
  // output: with an answer present, the answer is returned.
  const struct {
    Carried outcome;
    AskOutcome read;
  } cases[] = {
      {Carried(std::unexpect, LlmError{Transport{}, "Could not run agy: gone"}),
       failed(Transport{}, "Could not run agy: gone")},
      {ProgramOutput{0, "", ""}, failed(Malformed{}, "agy printed no result: ")},
      {ProgramOutput{0, progress + "\n" + progress + "\n", ""},
       failed(Malformed{},
              "agy printed no result: " + progress + "\\n" + progress.substr(0, 79) + "...")},
      {ProgramOutput{0, "{\"event\":\"init\"}\n" + success + "\r\nlog line\n\n", ""},
       Decoded{R"({"a":[true,null],"b":1})", std::nullopt, std::nullopt}},
      {ProgramOutput{0, " \t" + success, ""},
       Decoded{R"({"a":[true,null],"b":1})", std::nullopt, std::nullopt}},
      {ProgramOutput{0, success + " x", ""},
       failed(Malformed{}, "agy printed no result: " + excerpt(success + " x"))},
      {ProgramOutput{0, success + "\n" + result(R"({"status":"ERROR"})"), ""},
       failed(ApiError{}, "agy reported an error.")},
      {ProgramOutput{0, result(R"({"status":"ERROR","error":")" + longError + "\"}"), ""},
       failed(ApiError{}, longError.substr(0, 200) + "...")},
      {ProgramOutput{0, result(R"({"status":"ERROR","error":""})"), ""}, failed(ApiError{}, "")},
      {ProgramOutput{3, result(R"({"status":"SUCCESS"})"), " \n boom \n"},
       failed(ApiError{}, "agy exited with code 3: boom")},
      {ProgramOutput{3, "  out \n", " \n"}, failed(ApiError{}, "agy exited with code 3: out")},
      {ProgramOutput{3, result(R"({"status":"SUCCESS","error":""})"), "err"},
       failed(ApiError{}, "agy exited with code 3: ")},
      {ProgramOutput{3, success, ""},
       failed(ApiError{}, "agy exited with code 3: " + excerpt(success))},
      {ProgramOutput{-1, "", ""}, failed(ApiError{}, "agy exited with code -1: ")},
      {ProgramOutput{0, result(R"({"status":"success"})"), ""},
       failed(ApiError{}, "agy ended with status success.")},
      {ProgramOutput{0, result(R"({"status":""})"), ""},
       failed(ApiError{}, "agy ended with status .")},
      {ProgramOutput{0, result(R"({"status":"SUCCESS","structured_output":null})"), ""},
       failed(Undecodable{}, "agy answered without structured output.")},
      {ProgramOutput{0,
                     result(R"({"status":"SUCCESS","denied_actions":[)"
                            R"({"action":"run_command","display_name":"Run ls"},)"
                            R"({"action":"write_file"}]})"),
                     ""},
       failed(ApiError{}, "agy was denied a tool it needed, which headless mode cannot ask for: "
                          "run_command (Run ls), write_file")},
      {ProgramOutput{0,
                     result(R"({"status":"SUCCESS","structured_output":"s",)"
                            R"("denied_actions":[{"action":"x"}]})"),
                     ""},
       Decoded{"\"s\"", std::nullopt, std::nullopt}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readAgyResult(c.outcome), c.read);
  EXPECT_EQ(agyNoStructuredOutput(),
            (LlmError{Undecodable{}, "agy answered without structured output."}));
  // The brackets are left out only for an empty display name, as for write_file above; a single
  // space still counts as a name.
  EXPECT_EQ(describeDenied(Denied{"a", " "}), "a ( )");
}

TEST(AgyBackend, AFolderOtherThanItsOwnMustExistBeforeEachAsk) {
  // The carriers below hold these three by reference, so what a model asks for can be read here
  // afterwards, and a change to existing reaches models that were built before it.
  std::vector<Invocation> runs;
  std::vector<Texts> checked;
  Texts existing;
  // The members are filled by position: the second runs a program and the fourth tells which
  // folders exist. The other two stay empty because asking agy needs neither.
  LlmCarriers carriers{
      {},
      [&](const Invocation &i) -> Carried {
        runs.push_back(i);
        return ProgramOutput{
            0, R"({"event":"result","result":{"status":"SUCCESS","structured_output":1}})", ""};
      },
      {},
      [&](const Texts &folders) {
        checked.push_back(folders);
        return existing;
      }};
  const Schema schema{"n", std::nullopt, Json(JsonObject{})};
  // An empty grant is narrowed to the working folder, so agy runs in /w and no folder is looked
  // up.
  const Model own = backendProvider(carriers, Dirs{"/w", "/h"}, CliBackend{LlmCli::AgyCli},
                                    agyProfile({}), "default");
  EXPECT_TRUE(own.modelAsk(schema, {}));
  EXPECT_EQ(checked, std::vector<Texts>{});
  EXPECT_EQ(runs.at(0).invCwd, "/w");

  // ~/p becomes /h/p, which differs from the working folder and is not in existing yet.
  const Model granted = backendProvider(carriers, Dirs{"/w", "/h"}, CliBackend{LlmCli::AgyCli},
                                        agyProfile(powersOf("Read in ~/p")), "m");
  EXPECT_EQ(granted.modelAsk(schema, {}),
            AskOutcome(std::unexpect,
                       LlmError{Transport{}, "the folder agy is to run in, /h/p, does not exist"}));
  // Still the one run of the first model: the missing folder was found out before the program was
  // started.
  EXPECT_EQ(runs.size(), 1u);
  // The same model is asked again, so the earlier failure must not be remembered. The two equal
  // entries in checked show one lookup for each ask.
  existing = {"/h/p"};
  EXPECT_TRUE(granted.modelAsk(schema, {}));
  EXPECT_EQ(checked, (std::vector<Texts>{{"/h/p"}, {"/h/p"}}));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].invCwd, "/h/p");
  EXPECT_EQ(invocationArgumentTexts(runs[1]).back(), "--model=m");
}

// ---- Models -----------------------------------------------------------------------------

TEST(ReadAgyModels, DefaultFirstThenEveryListedLine) {
  using Listed = std::expected<std::vector<ModelInfo>, LlmError>;
  // The entry that leaves the choice to agy. It comes first in each list that could be read, and
  // is not offered alone: output without a usable line is an error.
  const ModelInfo byDefault{"default", {{"About", "what your agy settings choose"}}};
  const auto model = [](const char *name, const char *about) {
    return ModelInfo{name, {{"About", about}}};
  };
  const std::string longError(250, 'e');
  // A line counts when it has exactly one tab and a name that is not blank, so "plain" and
  // "x\ty\tz" are skipped, while a heading line passes as a model. Names and descriptions are
  // trimmed, and a model that agy itself calls "default" is kept beside the fixed entry. An exit
  // code other than 0 discards even a good listing. Error output is trimmed before it is cut at
  // 200 characters, so the leading space does not use up one of them.
  const struct {
    Carried outcome;
    Listed listed;
  } cases[] = {
      {ProgramOutput{0, "a\tThe A\nb\tThe B\n", ""},
       std::vector<ModelInfo>{byDefault, model("a", "The A"), model("b", "The B")}},
      {ProgramOutput{0, " a \t The A \r\nb\t\r\n", "noise"},
       std::vector<ModelInfo>{byDefault, model("a", "The A"), model("b", "")}},
      {ProgramOutput{0, "NAME\tDESCRIPTION\nplain\nx\ty\tz\n \tblank\n\tnone\ndefault\tmine", ""},
       std::vector<ModelInfo>{byDefault, model("NAME", "DESCRIPTION"), model("default", "mine")}},
      {ProgramOutput{0, "", ""}, std::unexpected(LlmError{Malformed{}, "agy listed no models: "})},
      {ProgramOutput{0, "no\ntabs\n", ""},
       std::unexpected(LlmError{Malformed{}, "agy listed no models: no\\ntabs\\n"})},
      {ProgramOutput{2, "a\tThe A\n", "  word\n"},
       std::unexpected(LlmError{ApiError{}, "agy models exited with code 2: word"})},
      {ProgramOutput{1, "", " " + longError},
       std::unexpected(LlmError{
           ApiError{}, "agy models exited with code 1: " + longError.substr(0, 200) + "..."})},
      {ProgramOutput{INT64_MIN, "", ""},
       std::unexpected(LlmError{ApiError{}, "agy models exited with code -9223372036854775808: "})},
      {Carried(std::unexpect, LlmError{Transport{}, "No response within 600 seconds."}),
       std::unexpected(LlmError{Transport{}, "No response within 600 seconds."})},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readAgyModels(c.outcome), c.listed);
}

} // namespace
} // namespace llm
