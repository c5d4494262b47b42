/*
 * Checks the path from a grant of powers to a Codex command line, and the way back from the
 * program's printed lines to an answer or an error. A grant is folded into a profile, the profile
 * fixes the working folder and sandbox words, and these end up in an Invocation. The output is
 * read line by line into events, from which the run's outcome is chosen. The provider tests join
 * both halves through a Recorder that plays the program, so they start no process. They build
 * their expected runs with codexInvocation, so the literal words are pinned only in that
 * function's own test. The last tests read the model catalogue.
 */
#include "Llm/Codex.hpp"

#include "PowerNotation.hpp"

#include "PrintExpected.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using testing::powersOf;
using testing::powersText;

// Reading and running stand in each result, even when the grant is empty or narrows them to
// places. Write places are folded into the one deepest folder that holds them all: ~/projects/web
// and ~/projects/app give ~/projects, while ~/notes and /srv/data have no common root and widen to
// writing anywhere.
TEST(CodexProfile, AGrantDecidesOnlyWritingAndTheWeb) {
  const struct {
    // Both columns use the notation that powersOf reads and powersText prints. A power without
    // places, such as Write, reaches anywhere, and it stays distinct from "Write in /", which
    // names the root as a place.
    const char *grant;
    const char *powers;
  } cases[] = {
      {"", "Read; Run"},
      {"Read in ~/a; Run in", "Read; Run"},
      {"Write", "Read; Write; Run"},
      {"Web", "Read; Write in workdir; Run; Web"},
      {"Write in ~/projects/web, ~/projects/app", "Read; Write in ~/projects; Run"},
      {"Write in ~/notes, ~/docs", "Read; Write in ~; Run"},
      {"Write in ~/notes, /srv/data", "Read; Write; Run"},
      // The web adds writing in its own folder, and ~ and workdir share no root.
      {"Write in ~/notes; Web", "Read; Write; Run; Web"},
      {"Write in workdir/out; Web", "Read; Write in workdir; Run; Web"},
      {"Write in /", "Read; Write in /; Run"},
      // No places grant nothing; a web power with places is the web anywhere.
      {"Write in; Web in", "Read; Run"},
      {"Web in ~/x", "Read; Write in workdir; Run; Web"},
      {"Write in ~/a/b; Write in ~/a/c; Write in ~/a/b", "Read; Write in ~/a; Run"},
  };
  for (const auto &c : cases) {
    const Profile profile = codexProfile(powersOf(c.grant));
    // The id and version are the same whatever was granted, so two profiles made here can differ
    // only in their powers.
    EXPECT_EQ(profile.profileId, "codex-headless");
    EXPECT_EQ(profile.profileVersion, 1);
    EXPECT_EQ(powersText(profile.profilePower), c.powers) << c.grant;
  }
}

// Whole profiles are compared, so the folding has to end in the same places and the same list
// order. Both grants reduce to writing in workdir, since the web adds workdir itself to workdir/a
// and workdir/b.
TEST(CodexProfile, TheOrderOfTheGrantDoesNotMatter) {
  EXPECT_EQ(codexProfile(powersOf("Web; Write in workdir/a; Write in workdir/b")),
            codexProfile(powersOf("Write in workdir/b; Write in workdir/a; Web")));
}

// ---- Settings ---------------------------------------------------------------------------

using Carried = std::expected<ProgramOutput, LlmError>;
using Texts = std::vector<std::string>;
using Listed = std::expected<std::vector<ModelInfo>, LlmError>;

// The first argument replaces ~ and the second replaces workdir. The row for ~/projects/web and
// ~/projects/app is first folded to ~/projects and then becomes /h/projects. Without any write
// power the folder stays /w, and writing anywhere gives the root.
TEST(CodexFolder, TheFolderOfTheWriteReach) {
  const struct {
    const char *grant;
    const char *folder;
  } cases[] = {
      {"", "/w"},
      {"Write", "/"},
      {"Web", "/w"},
      {"Write in ~/projects/web, ~/projects/app", "/h/projects"},
      {"Write in ~/notes, ~/docs", "/h"},
      {"Write in ~/notes, /srv/data", "/"},
      {"Write in ~/notes; Web", "/"},
      {"Write in workdir/out; Web", "/w"},
      {"Write in /", "/"},
  };
  // The folder is taken from the finished profile and not from the grant, so a change to the
  // folding in codexProfile moves these results too. That is why the web next to ~/notes ends at
  // the root: the two write places share no folder.
  for (const auto &c : cases)
    EXPECT_EQ(codexFolder("/h", "/w", codexProfile(powersOf(c.grant))), c.folder) << c.grant;
}

TEST(CodexConfig, ModelWordPrintedFormAndReadyMadeConfigurations) {
  const CodexConfig base = codexConfigFor("/w");
  // A fresh configuration names no model and carries only reading and running, the powers that an
  // empty grant also yields.
  EXPECT_EQ(base, (CodexConfig{"codex", std::nullopt, "/w", powersOf("Read; Run")}));
  // The exact word "default" clears a model name set earlier, so going from x back to default
  // restores a value equal to the base.
  EXPECT_EQ(withCodexModel("default", withCodexModel("x", base)), base);
  // Only the exact word is special. A capital letter, a trailing space or an empty string is kept
  // as the model name.
  for (const char *word : {"Default", "default ", ""})
    EXPECT_EQ(withCodexModel(word, base).codexModelName, std::string(word));
  // The powers are copied from the profile as they stand. This one was not made by codexProfile,
  // so Web stays alone and neither Read nor Run is added.
  EXPECT_EQ(codexConfigWithProfile("/w", Profile{"p", 1, powersOf("Web")}).codexPower,
            powersOf("Web"));
  // The printed form is that of an argument, hence the outer parentheses, and the quote inside the
  // model name has to come out escaped.
  EXPECT_EQ(showArg(withCodexModel("o\"3", base)),
            "(CodexConfig {codexProgram = \"codex\", codexModelName = Just \"o\\\"3\", codexCwd "
            "= \"/w\", codexPower = [Power ReadFiles Anywhere,Power RunCommands Anywhere]})");
}

// ---- Command line -----------------------------------------------------------------------

TEST(CodexSandboxArguments, ReadOnlyUnlessWritingOrTheWebIsGranted) {
  // Places never reach these words: writing in workdir and writing anywhere give the same sandbox,
  // and the difference shows only in the folder that codexFolder picks. A write power with an
  // empty list of places counts as none and stays read-only.
  const Texts readOnly{"-s", "read-only"};
  const Texts write{"-s", "workspace-write",
                    "-c", "sandbox_workspace_write.exclude_slash_tmp=true",
                    "-c", "sandbox_workspace_write.exclude_tmpdir_env_var=true"};
  // The web needs the write sandbox even when no writing was granted, because the network switch
  // is a setting of workspace-write. Its words follow the write words, and the vectors are
  // compared in order.
  Texts web = write;
  web.insert(web.end(), {"-c", "sandbox_workspace_write.network_access=true"});
  // The powers go in directly, without the folding of codexProfile, so repeated or overlapping
  // entries such as "Write; Web in ~/x; Write" must still give each option once.
  const struct {
    const char *powers;
    Texts words;
  } cases[] = {
      {"", readOnly},
      {"Read; Run", readOnly},
      {"Write in", readOnly},
      {"Write in workdir", write},
      {"Write in ~/a; Write", write},
      {"Web", web},
      {"Web; Write in ~/a", web},
      {"Write; Web in ~/x; Write", web},
  };
  for (const auto &c : cases)
    EXPECT_EQ(codexSandboxArguments(powersOf(c.powers)), c.words) << c.powers;
}

// The extra arguments have to close the list, after the model option, because they hold the
// subcommand with its own words. The prompt is not among the arguments but travels on standard
// input.
TEST(CodexInvocation, TheSchemaIsStagedAndTheExtraArgumentsComeLast) {
  // The members are given with type first, yet the staged text below starts with properties: the
  // JSON is written in key order, which keeps the file's content independent of how the schema was
  // built.
  const Schema schema{"n", "d", jsonObject({{"type", "object"}, {"properties", JsonObject{}}})};
  const CodexConfig config = withCodexModel("gpt-x", codexConfigFor("/w"));
  const Invocation invocation = codexInvocation(config, schema, {"fork", "t1", "-"}, "prompt");
  EXPECT_EQ(invocation.invProgram, "codex");
  EXPECT_EQ(invocation.invCwd, "/w");
  EXPECT_EQ(invocation.invStdin, "prompt");
  EXPECT_EQ(invocationArgumentTexts(invocation),
            (Texts{"exec", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules",
                   "--json", "-s", "read-only", "--output-schema", "schema.json", "--model=gpt-x",
                   "fork", "t1", "-"}));
  // Index 8 is the word after --output-schema, counting exec as 0. The text list shows it only as
  // schema.json, so this check is the one that proves it is a staged file and that its content is
  // the schema.
  EXPECT_EQ(invocation.invArguments[8],
            ProgramArgument(ArgumentStagedPath{
                "", *stagedFile("schema.json", R"({"properties":{},"type":"object"})")}));
  // With no model and no extra arguments the schema path is the last word, so neither an empty
  // --model option nor an empty argument may be appended.
  EXPECT_EQ(invocationArgumentTexts(codexInvocation(codexConfigFor("/w"), schema, {}, "")).back(),
            "schema.json");
}

// ---- Event stream -----------------------------------------------------------------------

TEST(ParseCodexEvent, TheTypeDecidesWhichKeysAreRead) {
  // A key is checked only when the type uses it: thread.started passes with a numeric item, and an
  // item of another type passes with a numeric text. Required keys refuse both absence and null. A
  // failure's message is laxer, since absent or null reads as empty text, but a value of the wrong
  // kind, such as 7, still makes the line unreadable.
  const struct {
    const char *line;
    // Two results must not be confused. Progress is a well-formed event of a type that is not
    // used, and types are compared by exact case, so Thread.Started lands there. No value means
    // the line is not an event at all, such as plain text, an array or two objects in a row.
    std::optional<CodexEvent> event;
  } cases[] = {
      {R"({"type":"thread.started","thread_id":"t1","item":5,"text":true})", ThreadStarted{"t1"}},
      {R"({"type":"thread.started","thread_id":""})", ThreadStarted{""}},
      {R"({"type":"thread.started","thread_id":null})", std::nullopt},
      {R"({"type":"thread.started"})", std::nullopt},
      {R"({"type":"Thread.Started","thread_id":"t1"})", Progress{}},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"hello"}})",
       AnswerGiven{"hello"}},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":""}})", AnswerGiven{""}},
      {R"({"type":"item.completed","item":{"type":"agent_message"}})", std::nullopt},
      {R"({"type":"item.completed","item":{"type":"other","text":7}})", Progress{}},
      {R"({"type":"item.completed"})", std::nullopt},
      {R"({"type":"item.completed","item":"x"})", std::nullopt},
      {R"({"type":"item.completed","item":{"text":"hello"}})", std::nullopt},
      {R"({"type":"turn.failed","error":{"message":"quota"}})", TurnFailed{"quota"}},
      {R"({"type":"turn.failed"})", TurnFailed{""}},
      {R"({"type":"turn.failed","error":null})", TurnFailed{""}},
      {R"({"type":"turn.failed","error":{}})", TurnFailed{""}},
      {R"({"type":"turn.failed","error":{"message":null}})", TurnFailed{""}},
      {R"({"type":"turn.failed","message":"quota"})", TurnFailed{""}},
      {R"({"type":"turn.failed","error":"quota"})", std::nullopt},
      {R"({"type":"turn.failed","error":{"message":7}})", std::nullopt},
      {R"({"type":"error","message":"quota"})", TurnFailed{"quota"}},
      {R"({"type":"error"})", TurnFailed{""}},
      {R"({"type":"error","message":null})", TurnFailed{""}},
      {R"({"type":"error","error":{"message":"quota"}})", TurnFailed{""}},
      {R"({"type":"error","message":[]})", std::nullopt},
      {R"({"type":"other"})", Progress{}},
      {R"({"thread_id":"t1"})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"("thread.started")", std::nullopt},
      {R"([{"type":"other"}])", std::nullopt},
      {"null", std::nullopt},
      {" {\"type\":\"other\"}\r", Progress{}},
      {R"({"type":"other"} x)", std::nullopt},
      {R"({"type":"other"}{"type":"other"})", std::nullopt},
      {"", std::nullopt},
      {"warning: plain text", std::nullopt},
  };
  // White space around the object is accepted, including the carriage return left over when a CRLF
  // stream is split at its newlines.
  for (const auto &c : cases)
    EXPECT_EQ(codexLineEvent(c.line), c.event) << c.line;
}

TEST(CodexEvents, EveryReadableLineInOrder) {
  EXPECT_EQ(codexEvents(""), std::vector<CodexEvent>{});
  EXPECT_EQ(codexEvents("\n\n"), std::vector<CodexEvent>{});
  // Five of the six lines bear on the splitting. The first ends in CRLF, "note" is dropped, and
  // the object broken over two lines is lost because neither half is JSON by itself. The error
  // line is read, and so is the last line, although it starts with a tab and has no newline at its
  // end.
  EXPECT_EQ(codexEvents("{\"type\":\"thread.started\",\"thread_id\":\"t\"}\r\nnote\n"
                        "{\n\"type\":\"x\"}\n"
                        "{\"type\":\"error\",\"message\":\"a\"}\n\t{\"type\":\"x\"}"),
            (std::vector<CodexEvent>{ThreadStarted{"t"}, TurnFailed{"a"}, Progress{}}));

  // The last failure with a non-empty message supplies the text, so "one" followed by an empty
  // failure gives "one", and "one" followed by "two" gives "two". A single space counts as
  // non-empty. Without any message there is no value, which lets a caller turn to another source.
  // Long text is cut to 200 characters plus dots, and a newline is printed as a backslash and n.
  const std::string long250(250, 'f');
  const struct {
    std::vector<CodexEvent> events;
    std::optional<std::string> text;
  } cases[] = {
      {{Progress{}}, std::nullopt},
      {{TurnFailed{""}}, std::nullopt},
      {{TurnFailed{"one"}, TurnFailed{""}}, "one"},
      {{TurnFailed{"one"}, TurnFailed{"two"}}, "two"},
      {{TurnFailed{" "}}, " "},
      {{TurnFailed{long250}}, long250.substr(0, 200) + "..."},
      {{TurnFailed{"a\nb"}}, "a\\nb"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(codexFailureText(c.events), c.text);

  // Trimming goes beyond ASCII: the no-break space and the ideographic space are removed, while
  // the line separator U+2028 stays.
  EXPECT_EQ(codexTrimmedExcerpt(" \t\n"), "");
  EXPECT_EQ(codexTrimmedExcerpt("\u00a0x y\u3000"), "x y");
  EXPECT_EQ(codexTrimmedExcerpt("x\u2028"), "x\u2028");
  // Trimming comes before cutting. The input has 210 characters, and cutting first would leave 190
  // letters followed by dots instead of all 200 letters.
  EXPECT_EQ(codexTrimmedExcerpt(std::string(10, ' ') + std::string(200, 'a')),
            std::string(200, 'a'));
}

// ---- Run outcome ------------------------------------------------------------------------

std::string started(const char *id) {
  // The id goes in unescaped, so it must already be valid inside a JSON string. The closing
  // newline lets the results of these three helpers be joined into one stream.
  return std::string(R"({"type":"thread.started","thread_id":")") + id + "\"}\n";
}
// The text must come escaped for JSON: the argument {\"a\":1} with its backslashes is decoded to
// {"a":1} in the outcome.
std::string answered(const char *text) {
  return std::string(R"({"type":"item.completed","item":{"type":"agent_message","text":")") + text +
         "\"}}\n";
}
// An empty message still makes a failure event, but one without text, and the outcome then treats
// the turn as ended without an answer.
std::string turnFailed(const char *message) {
  return std::string(R"({"type":"turn.failed","error":{"message":")") + message + "\"}}\n";
}

// The exit code comes first: a nonzero code is an error even if the stream holds a thread and an
// answer. With code 0 the last answer counts, joined to the first thread id. If that last answer
// is blank, an earlier one does not replace it. A failed turn matters only when no answer was
// given, so x, ok, y still yields ok.
TEST(ReadCodexRun, TheLastAnswerWithTheFirstThreadOrTheFailure) {
  const auto failed = [](LlmErrorKind kind, std::string message) {
    return AskOutcome(std::unexpect, LlmError{std::move(kind), std::move(message)});
  };
  // This message is expected whenever code 0 comes with neither a usable answer nor a failure
  // text, which includes a completely empty stream.
  const std::string noAnswer = "codex ended the turn without an answer; a prompt longer than the "
                               "model's context is cut without an error.";
  // These spaces test the cut at 200. The object takes 7 characters and its newline 1, so 192
  // spaces fit; the newline is counted once although it is printed as two characters. The x placed
  // behind the spaces keeps them from being trimmed off the end.
  const std::string jsonLines(300, ' ');
  const struct {
    // The fields are the exit code, standard output and standard error. After a nonzero exit the
    // message comes from the stream's failure text, else from standard error, else from standard
    // output, and a source holding only white space is passed over. If all are blank, the message
    // ends after the colon.
    ProgramOutput output;
    // SessionLost takes a nonzero exit and the phrase "no rollout found" in lower case on standard
    // error; "No Rollout Found" stays an ApiError. Its message also lacks the prefix with the exit
    // code. On code 0 the phrase is ignored.
    AskOutcome outcome;
  } cases[] = {
      {{0, started("t1") + "{\"type\":\"turn.started\"}\n" + answered("{\\\"a\\\":1}"), ""},
       Decoded{R"({"a":1})", std::nullopt, jsonObject({{"session", "t1"}})}},
      {{0, started("t1") + started("t2") + answered("one") + answered(" two\\n"),
        "no rollout found"},
       Decoded{" two\n", std::nullopt, jsonObject({{"session", "t1"}})}},
      {{0, started("t1") + answered("one") + answered(" \\n "), ""}, failed(Malformed{}, noAnswer)},
      {{0, answered("one"), ""}, failed(Malformed{}, "codex's stream has no session id.")},
      {{0, "", ""}, failed(Malformed{}, noAnswer)},
      {{0, turnFailed("quota"), ""}, failed(ApiError{}, "quota")},
      {{0, turnFailed("first") + turnFailed(""), ""}, failed(ApiError{}, "first")},
      {{0, turnFailed("") + started("t"), ""}, failed(Malformed{}, noAnswer)},
      {{0, turnFailed("x") + started("t") + answered("ok") + turnFailed("y"), ""},
       Decoded{"ok", std::nullopt, jsonObject({{"session", "t"}})}},
      {{1, started("t") + answered("ok"),
        "\n\n  Error: No rollout found? no rollout found for x\nmore\n\n"},
       failed(SessionLost{}, "Error: No rollout found? no rollout found for x\\nmore")},
      {{1, "", "No Rollout Found"},
       failed(ApiError{}, "codex exited with code 1: No Rollout Found")},
      {{1, turnFailed("bad"), "stderr text"}, failed(ApiError{}, "codex exited with code 1: bad")},
      {{1, "", "  word \n"}, failed(ApiError{}, "codex exited with code 1: word")},
      {{1, "{\"a\":1}\n" + jsonLines + "x", " "},
       failed(ApiError{},
              "codex exited with code 1: {\"a\":1}\\n" + jsonLines.substr(0, 192) + "...")},
      {{1, " ", "\n"}, failed(ApiError{}, "codex exited with code 1: ")},
      {{-1, "", ""}, failed(ApiError{}, "codex exited with code -1: ")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readCodexRun(c.output), c.outcome) << c.output.outStdout;
}

// ---- Prompt and asks --------------------------------------------------------------------

struct Recorder {
  // Each invocation is kept in the order of the runs, so comparing the whole vector proves both
  // what was run and that nothing else was.
  std::vector<Invocation> runs;
  // Consumed from the front, one for each run.
  std::vector<Carried> answers;
  // The returned function holds a pointer to this Recorder, which must therefore stay in place and
  // outlive the carrier and the providers built on it.
  ProgramCarrier carrier() {
    return [this](const Invocation &invocation) {
      runs.push_back(invocation);
      // A run beyond the prepared answers gets exit code 9 instead of stopping the test. It then
      // shows up as an unexpected outcome and as an extra entry in runs.
      Carried answer =
          answers.empty() ? Carried(ProgramOutput{9, "", "unexpected run"}) : answers.front();
      // The answer was copied out above, so erasing the front element does not touch what is
      // returned.
      if (!answers.empty())
        answers.erase(answers.begin());
      return answer;
    };
  }
};

// The session is sought from the newest message backwards. The id "bad id" of a2 is not usable and
// is passed over, so t1 of a1 is forked and the messages after a1 are sent. A lost session leads
// to one fresh run with the whole conversation.
TEST(CodexProvider, ForksTheNewestSessionAndAsksAfreshOnceWhenItIsLost) {
  const Schema schema{"n", std::nullopt, Json(JsonObject{})};
  const CodexConfig config = codexConfigFor("/w");
  const Carried answer = ProgramOutput{0, started("t9") + answered("ok"), ""};
  const Carried lost = ProgramOutput{1, "", "no rollout found for thread t1"};
  const std::vector<Message> conversation{
      System{"S"},    User{"u1"}, Assistant{"a1", jsonObject({{"session", "t1"}})},
      System{"late"}, User{"u2"}, Assistant{"a2", jsonObject({{"session", "bad id"}})},
      User{"u3"}};
  // System texts are gathered at the top without a heading, so "late" moves ahead of u1 although
  // it was said after a1.
  EXPECT_EQ(codexPrompt(conversation),
            "S\n\nlate\n\n[User]\nu1\n\n[Assistant]\na1\n\n[User]\nu2\n\n[Assistant]\na2\n\n"
            "[User]\nu3");
  // A forked session already knows everything up to a1, so the prompt starts at u2. The system
  // text "late" is left out, although it stands after a1.
  const Invocation forked = codexInvocation(config, schema, {"fork", "t1", "-"},
                                            "[User]\nu2\n\n[Assistant]\na2\n\n[User]\nu3");
  const Invocation fresh = codexInvocation(config, schema, {"-"}, codexPrompt(conversation));
  {
    // The outcome carries t9, the id printed by this run, and not the forked t1. The next ask can
    // thus continue from the new session.
    Recorder recorder{{}, {answer}};
    EXPECT_EQ(codexProvider(recorder.carrier(), config).modelAsk(schema, conversation),
              AskOutcome(Decoded{"ok", std::nullopt, jsonObject({{"session", "t9"}})}));
    EXPECT_EQ(recorder.runs, std::vector<Invocation>{forked});
  }
  {
    // The fork and the fresh run both report a lost session. The second loss is returned as it is,
    // and the two recorded runs show that there is no third attempt.
    Recorder recorder{{}, {lost, lost}};
    EXPECT_EQ(codexProvider(recorder.carrier(), config).modelAsk(schema, conversation),
              AskOutcome(std::unexpect, LlmError{SessionLost{}, "no rollout found for thread t1"}));
    EXPECT_EQ(recorder.runs, (std::vector<Invocation>{forked, fresh}));
  }
  {
    // A carrier's own error is passed through unchanged and is not retried, for only a lost
    // session brings on a fresh run.
    Recorder recorder{{}, {Carried(std::unexpect, LlmError{Transport{}, "gone"})}};
    EXPECT_EQ(codexProvider(recorder.carrier(), config).modelAsk(schema, conversation),
              AskOutcome(std::unexpect, LlmError{Transport{}, "gone"}));
    EXPECT_EQ(recorder.runs.size(), 1u);
  }
  {
    // No usable session: one fresh run; a session that ends the conversation is still forked.
    Recorder recorder{{}, {answer, answer}};
    // One model serves both asks, and nothing carries over: the second ask forks t because its own
    // conversation names it, not because of the t9 that the first run printed.
    const Model model = codexProvider(recorder.carrier(), config);
    EXPECT_TRUE(model.modelAsk(schema, {}));
    EXPECT_TRUE(
        model.modelAsk(schema, {User{"u"}, Assistant{"a", jsonObject({{"session", "t"}})}}));
    // Both prompts are empty, the first because there are no messages and the second because
    // nothing follows the message that holds the session.
    EXPECT_EQ(recorder.runs,
              (std::vector<Invocation>{codexInvocation(config, schema, {"-"}, ""),
                                       codexInvocation(config, schema, {"fork", "t", "-"}, "")}));
  }
}

TEST(CodexBackend, RunsInTheFolderOfItsProfileWithItsPowersAndModel) {
  // One answer is enough, since a conversation without a session needs a single fresh run.
  Recorder recorder{{}, {ProgramOutput{0, started("t") + answered("ok"), ""}}};
  // Only the second slot is filled, so the backend has to reach the program through it.
  const LlmCarriers carriers{{}, recorder.carrier(), {}, {}};
  // The two places fold to ~/p, which with /h as home becomes the folder /h/p in the expected
  // configuration, in place of the /w that was passed.
  const Profile profile = codexProfile(powersOf("Write in ~/p/a, ~/p/b"));
  const Schema schema{"n", std::nullopt, Json(JsonObject{})};
  // A conversation of one user message is sent as its bare text, without the [User] heading that
  // longer ones get.
  EXPECT_TRUE(codexBackend(carriers, "/h", "/w", profile, "m").modelAsk(schema, {User{"q"}}));
  EXPECT_EQ(recorder.runs,
            std::vector<Invocation>{codexInvocation(
                CodexConfig{"codex", "m", "/h/p", profile.profilePower}, schema, {"-"}, "q")});
}

// ---- Model catalogue --------------------------------------------------------------------

TEST(ParseCatalog, EntriesWithLocatedFailures) {
  using Read = std::expected<Catalog, std::string>;
  // Joins the two ways of failing, broken JSON and JSON of the wrong shape, into one string, so
  // that a row can hold either a catalogue or a message.
  const auto read = [](std::string_view document) -> Read {
    auto value = parseJson(document);
    if (!value)
      return std::unexpected(value.error().message);
    auto catalog = parseCatalog(JsonCursor(*value));
    if (!catalog)
      return std::unexpected(catalog.error().text());
    return *catalog;
  };
  // Reading stops at the first fault and names its place, counting from 0: in a, 7, "x" the 7 is
  // reported as models[1] and "x" is never reached. A missing key is placed at the object that
  // lacks it, a wrong value at the key itself. Names come before descriptions, so a row with both
  // wrong reports display_name. Repeated slugs are kept, and null equals absent while an empty
  // string stays.
  const struct {
    const char *document;
    Read read;
  } cases[] = {
      {R"({"models":[{"slug":"m-one","display_name":"Model One","description":"A first model.",
          "other":1},{"slug":"m-two","description":null},{"slug":"m-one","display_name":""}],
          "extra":{"x":[]}})",
       Catalog{{CatalogEntry{"m-one", "Model One", "A first model."},
                CatalogEntry{"m-two", std::nullopt, std::nullopt},
                CatalogEntry{"m-one", "", std::nullopt}}}},
      {R"({"models":[]})", Catalog{}},
      {"[]", std::unexpected("Error in $: parsing codex catalog failed, expected Object, but "
                             "encountered Array")},
      {"{}", std::unexpected("Error in $: key \"models\" not found")},
      {R"({"models":null})", std::unexpected("Error in $.models: parsing [] failed, expected "
                                             "Array, but encountered Null")},
      {R"({"models":{}})", std::unexpected("Error in $.models: parsing [] failed, expected "
                                           "Array, but encountered Object")},
      {R"({"models":[{"slug":"a"},7,"x"]})",
       std::unexpected("Error in $.models[1]: parsing codex model failed, expected Object, but "
                       "encountered Number")},
      {R"({"models":[{"slug":"a"},{"slug":"b"},{"display_name":1}]})",
       std::unexpected("Error in $.models[2]: key \"slug\" not found")},
      {R"({"models":[{"slug":null}]})",
       std::unexpected("Error in $.models[0].slug: parsing Text failed, expected String, but "
                       "encountered Null")},
      {R"({"models":[{"slug":true}]})",
       std::unexpected("Error in $.models[0].slug: parsing Text failed, expected String, but "
                       "encountered Boolean")},
      {R"({"models":[{"slug":"a","display_name":7,"description":7}]})",
       std::unexpected("Error in $.models[0]['display_name']: parsing Text failed, expected "
                       "String, but encountered Number")},
      {R"({"models":[{"slug":"a","description":{}}]})",
       std::unexpected("Error in $.models[0].description: parsing Text failed, expected "
                       "String, but encountered Object")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read(c.document), c.read) << c.document;
}

// A failed listing must not look like an empty one, so an empty catalogue is an error here
// although parseCatalog accepts it.
TEST(ReadCodexModels, DefaultFirstThenTheCatalogue) {
  // This entry stands in front of whatever was listed, even when the catalogue has a model called
  // default of its own, which then follows as a second entry.
  const ModelInfo byDefault{"default", {{"About", "what Codex chooses when no model is named"}}};
  const std::string longError(250, 'e');
  const auto malformed = [](std::string message) {
    return Listed(std::unexpect, LlmError{Malformed{}, std::move(message)});
  };
  // Exit code 0 leads to the JSON on standard output, with blank lines around it allowed and
  // standard error ignored. Any other code gives an error with standard error trimmed and cut to
  // 200 characters, and standard output is not consulted, so "out" does not appear. An empty
  // description yields no About detail, whereas an empty display name still yields a Name.
  const struct {
    Carried outcome;
    Listed listed;
  } cases[] = {
      {ProgramOutput{0,
                     "\n"
                     R"({"models":[{"slug":"a","display_name":"A","description":"About a"},
        {"slug":"default","description":""},{"slug":"c","display_name":"","description":null},
        {"display_name":null,"slug":"d","description":"only"}]})"
                     "\n\n",
                     "ignored"},
       std::vector<ModelInfo>{byDefault, ModelInfo{"a", {{"Name", "A"}, {"About", "About a"}}},
                              ModelInfo{"default", {}}, ModelInfo{"c", {{"Name", ""}}},
                              ModelInfo{"d", {{"About", "only"}}}}},
      {ProgramOutput{0, R"({"models":[]})", ""}, malformed("codex listed no models.")},
      {ProgramOutput{0, "", ""},
       malformed("codex printed no model catalog: " + parseJson("").error().message)},
      {ProgramOutput{0, "[]", ""},
       malformed("codex printed no model catalog: Error in $: parsing codex catalog failed, "
                 "expected Object, but encountered Array")},
      {ProgramOutput{0, "{\"models\":[]}\nmore", ""},
       malformed("codex printed no model catalog: Trailing garbage")},
      {ProgramOutput{1, R"({"models":[{"slug":"a"}]})", "\n  one sentence. \n"},
       Listed(std::unexpect,
              LlmError{ApiError{}, "codex debug models exited with code 1: one sentence."})},
      {ProgramOutput{2, "out", " "},
       Listed(std::unexpect, LlmError{ApiError{}, "codex debug models exited with code 2: "})},
      {ProgramOutput{-1, "", longError},
       Listed(std::unexpect, LlmError{ApiError{}, "codex debug models exited with code -1: " +
                                                      longError.substr(0, 200) + "..."})},
      {Carried(std::unexpect, LlmError{Transport{}, "gone"}),
       Listed(std::unexpect, LlmError{Transport{}, "gone"})},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readCodexModels(c.outcome), c.listed);
}

} // namespace
} // namespace llm
