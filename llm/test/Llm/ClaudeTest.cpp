/*
 * Follows one ask to Claude from granted powers to decoded answer. claudeNarrowing reduces a grant
 * to a profile, claudePowers and grantedClaudeTools read folders and tools out of it, and
 * claudeInvocation turns a ClaudeConfig into an argument list and standard input. On the way back,
 * the exit status and standard error are judged before the result object, whose members
 * readEnvelope checks. The provider tests join these steps through Recorder, which answers from
 * memory, so no program starts. They build their expected invocations with claudeInvocation
 * itself, so the exact argument texts are pinned by the ClaudeInvocation tests alone.
 */
#include "Llm/Claude.hpp"

#include "PowerNotation.hpp"

#include "PrintExpected.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using Texts = std::vector<std::string>;
using Carried = std::expected<ProgramOutput, LlmError>;

using testing::powersOf;
using testing::powersText;

// Takes the place of ~ when claudePowers turns places into folders: ~/notes becomes /home/u/notes,
// and ~ alone becomes /home/u.
constexpr std::string_view home = "/home/u";

// One grant and what must come of it. Both grant and powers use the notation that powersOf reads,
// but powers is the text of the narrowed profile, which is often wider than the grant. Folders and
// tools are compared in order.
struct NarrowingCase {
  const char *name;
  const char *grant;
  const char *powers;
  Texts folders;
  Texts tools;
};

// The order matters, because vectors compare position by position. Shorter tool lists below keep
// this same order, whichever order the grant names its powers in.
const Texts allEight{"Read", "Glob", "Grep", "Edit", "Write", "Bash", "WebFetch", "WebSearch"};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NarrowingCase. Without it a failing case would be printed as raw bytes instead of its grant.
void PrintTo(const NarrowingCase &c, std::ostream *os) { *os << '"' << c.grant << '"'; }

class ClaudeNarrowing : public ::testing::TestWithParam<NarrowingCase> {};

// Folders and tools are taken from the narrowed profile and not from the grant, so they show what
// a run would really get. The working directory never appears among the folders: "Read in workdir,
// ~/notes" gives only /home/u/notes.
TEST_P(ClaudeNarrowing, GivesTheProfileItsFoldersAndItsTools) {
  const auto &c = GetParam();
  const Profile profile = claudeNarrowing(powersOf(c.grant));
  EXPECT_EQ(profile.profileId, "claude-restricted");
  EXPECT_EQ(profile.profileVersion, 1);
  EXPECT_EQ(powersText(profile.profilePower), c.powers);
  EXPECT_EQ(claudePowers(home, profile), c.folders);
  EXPECT_EQ(grantedClaudeTools(profile.profilePower), c.tools);
}

// A reach limited to places gains the whole working directory. In ReadInNestedPlaces, workdir/src
// widens to workdir, ~/a/b falls away because ~/a covers it, and the one folder left is /home/u/a.
// Web loses its places altogether, and a power without places is dropped before anything else is
// decided, so "Run in" does not open every right. The lambda at the end turns the first field into
// the test's name, so that field must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Grants, ClaudeNarrowing,
    ::testing::Values(
        NarrowingCase{"Nothing", "", "", {}, {}},
        // Any running of commands opens every right, whatever else is granted.
        NarrowingCase{"RunAndRead", "Run; Read in ~/a", "Read; Write; Run; Web", {"/"}, allEight},
        NarrowingCase{"RunInAFolder", "Run in ~/x", "Read; Write; Run; Web", {"/"}, allEight},
        NarrowingCase{"ReadInHome",
                      "Read in ~/notes",
                      "Read in workdir, ~/notes",
                      {"/home/u/notes"},
                      {"Read", "Glob", "Grep"}},
        NarrowingCase{"ReadAnywhereWriteInWorkdir",
                      "Read; Write in workdir",
                      "Read; Write",
                      {"/"},
                      {"Read", "Glob", "Grep", "Edit", "Write"}},
        // Writing alone shares the reach but grants no reading.
        NarrowingCase{"WriteAlone",
                      "Write in ~/out",
                      "Write in workdir, ~/out",
                      {"/home/u/out"},
                      {"Edit", "Write"}},
        NarrowingCase{"ReadInNestedPlaces",
                      "Read in workdir/src, ~/a, ~/a/b",
                      "Read in workdir, ~/a",
                      {"/home/u/a"},
                      {"Read", "Glob", "Grep"}},
        NarrowingCase{"ReadAndWriteInWorkdir",
                      "Read in workdir; Write in workdir",
                      "Read in workdir; Write in workdir",
                      {},
                      {"Read", "Glob", "Grep", "Edit", "Write"}},
        // Reading and writing share the union of both grants.
        NarrowingCase{"ReadAndWriteInTwoFolders",
                      "Read in ~/a; Write in ~/b",
                      "Read in workdir, ~/a, ~/b; Write in workdir, ~/a, ~/b",
                      {"/home/u/a", "/home/u/b"},
                      {"Read", "Glob", "Grep", "Edit", "Write"}},
        NarrowingCase{"ReadAndWriteInAnAbsoluteFolder",
                      "Read in /srv; Write in /srv",
                      "Read in workdir, /srv; Write in workdir, /srv",
                      {"/srv"},
                      {"Read", "Glob", "Grep", "Edit", "Write"}},
        NarrowingCase{"Web", "Web", "Web", {}, {"WebFetch", "WebSearch"}},
        NarrowingCase{"WebInAFolder", "Web in ~/x", "Web", {}, {"WebFetch", "WebSearch"}},
        // A power with no places grants nothing, also for running commands.
        NarrowingCase{"ReadWithNoPlaces", "Read in", "", {}, {}},
        NarrowingCase{"RunWithNoPlaces",
                      "Run in; Read in ~/a",
                      "Read in workdir, ~/a",
                      {"/home/u/a"},
                      {"Read", "Glob", "Grep"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Hand-built profiles show what claudePowers does without the narrowing before it. The root
// swallows /srv, a place below workdir gives no folder, and a power without a place limit gives
// the root, but only for reading or writing: "Web; Run" gives none, whereas claudeNarrowing would
// have turned that Run into rights over everything.
TEST(ClaudePowers, FoldersOfProfilesNotMadeByTheNarrowing) {
  const struct {
    const char *powers;
    Texts folders;
  } cases[] = {
      {"Read in /, /srv", {"/"}},
      {"Read in ~", {"/home/u"}},
      {"Read in workdir/build, /data", {"/data"}},
      {"Web; Run", {}},
      {"Write", {"/"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(claudePowers(home, Profile{"p", 1, powersOf(c.powers)}), c.folders) << c.powers;
}

// ---- Configuration ----------------------------------------------------------------------

TEST(ClaudeConfig, ReadyMadeConfigurationsAndTheirPrintedForm) {
  // The ready-made own configuration allows nothing by name and denies the three writing tools.
  // The printed text is compared whole, so a new, renamed or reordered field shows up here.
  const ClaudeConfig own = defaultClaudeConfig("/w");
  EXPECT_EQ(show(own),
            "ClaudeConfig {ccProgram = \"claude\", ccModel = Nothing, ccEffort = Nothing, "
            "ccPermissionMode = \"dontAsk\", ccAllowedTools = [], ccDisallowedTools = "
            "[\"Write\",\"Edit\",\"NotebookEdit\"], ccCwd = \"/w\", ccRun = OwnClaude}");

  // The repeated "/a" must survive, since the list is stored as given, and the backslash is there
  // to be doubled in the printed form.
  const Texts folders{"/a", "C:\\x", "/a"};
  ClaudeConfig restricted =
      restrictedClaudeConfig("/w", Profile{"p", 1, powersOf("Read in ~/notes")}, folders);
  // The powers and folders move into ccRun; the profile's id and version are left behind, which
  // the next check proves by changing both.
  EXPECT_EQ(restricted.ccRun, ClaudeRun(Restricted{powersOf("Read in ~/notes"), folders}));
  // Only the powers of the profile count.
  EXPECT_EQ(restricted,
            restrictedClaudeConfig("/w", Profile{"q", 9, powersOf("Read in ~/notes")}, folders));
  // Setting a model makes the optional print as Just, next to the effort that stays Nothing.
  restricted.ccModel = "opus";
  // The literal is split because a C++ hex escape takes every hex digit after it, so the 1 would
  // otherwise join \xa9. The two bytes are UTF-8 for code point 233, printed as \233, and the \&
  // keeps the digit 1 from being read as part of that number.
  restricted.ccCwd = "\xc3\xa9"
                     "1";
  EXPECT_EQ(showArg(restricted),
            "(ClaudeConfig {ccProgram = \"claude\", ccModel = Just \"opus\", ccEffort = Nothing, "
            "ccPermissionMode = \"dontAsk\", ccAllowedTools = [], ccDisallowedTools = "
            "[\"Write\",\"Edit\",\"NotebookEdit\"], ccCwd = \"\\233\\&1\", ccRun = Restricted "
            "[Power ReadFiles (Within [Path FromHome [\"notes\"]])] "
            "[\"/a\",\"C:\\\\x\",\"/a\"]})");
  // Only a value with fields is wrapped in parentheses when shown as an argument; OwnClaude has
  // none and stays bare.
  EXPECT_EQ(showArg(restricted.ccRun).front(), '(');
  EXPECT_EQ(showArg(ClaudeRun(OwnClaude{})), "OwnClaude");

  // Equality respects order: the same two tools swapped, or the same two folders swapped, make a
  // different configuration.
  ClaudeConfig reordered = own;
  std::swap(reordered.ccDisallowedTools[0], reordered.ccDisallowedTools[1]);
  EXPECT_NE(reordered, own);
  EXPECT_NE(ClaudeRun(Restricted{{}, {"/a", "/b"}}), ClaudeRun(Restricted{{}, {"/b", "/a"}}));
}

// ---- Command line -----------------------------------------------------------------------

Texts argumentsOf(const Invocation &invocation) { return invocationArgumentTexts(invocation); }

// Only the schema's JSON reaches the command line; the name and the description appear in none of
// the expected arguments.
const Schema schema{"answer", "described",
                    jsonObject({{"type", "object"}, {"properties", JsonObject{}}})};
// Object keys are written sorted and without spaces, so properties comes before type although the
// schema names type first.
const std::string schemaText = R"({"properties":{},"type":"object"})";

// The two lists differ when empty: --disallowedTools is passed even with an empty value, while
// --allowedTools is left out.
TEST(ClaudeInvocation, OwnRunsPassTheConfigurationsToolLists) {
  ClaudeConfig config = defaultClaudeConfig("/w");
  config.ccDisallowedTools.clear();
  const Invocation bare = claudeInvocation(config, schema, {}, "in");
  EXPECT_EQ(bare.invProgram, "claude");
  EXPECT_EQ(bare.invCwd, "/w");
  EXPECT_EQ(bare.invStdin, "in");
  EXPECT_EQ(argumentsOf(bare), (Texts{"-p", "--output-format", "json", "--json-schema", schemaText,
                                      "--permission-mode", "dontAsk", "--disallowedTools", ""}));

  // Names are joined with a space and repeats are kept, so two Write entries become "Write Write".
  config.ccDisallowedTools = {"Write", "Write"};
  config.ccAllowedTools = {"Read", "Bash"};
  config.ccEffort = "high";
  // A model that looks like an option is passed on unchanged, as the argument after --model.
  config.ccModel = "-m";
  // The caller's extra arguments come last, after the model and the effort.
  EXPECT_EQ(
      argumentsOf(claudeInvocation(config, schema, {"--x", "y"}, "")),
      (Texts{"-p", "--output-format", "json", "--json-schema", schemaText, "--permission-mode",
             "dontAsk", "--disallowedTools", "Write Write", "--allowedTools", "Read Bash",
             "--model", "-m", "--effort", "high", "--x", "y"}));
}

// For a restricted run the tools come from the powers in ccRun. A default Profile has no powers,
// which gives an empty --tools value and no --allowedTools at all.
TEST(ClaudeInvocation, RestrictedRunsGetTheToolsOfTheirPowersAndTheirFolders) {
  ClaudeConfig config = restrictedClaudeConfig("/w", Profile{}, {});
  // These arguments open every run with this schema and permission mode; the tests below spell out
  // only what follows them.
  const Texts lead{"-p",       "--output-format",   "json",   "--json-schema",
                   schemaText, "--permission-mode", "dontAsk"};
  const auto with = [&](Texts tail) {
    Texts all = lead;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(
      argumentsOf(claudeInvocation(config, schema, {}, "")),
      with({"--tools", "", "--restricted", "--strict-mcp-config", "--disable-slash-commands"}));

  // The own lists play no part here.
  config.ccAllowedTools = {"Bash"};
  // "Write in" names no places, so Edit and Write are missing, and reading tools come before web
  // tools although the grant names Web first. The tools are joined with commas for --tools but
  // with spaces for --allowedTools. Each folder gets its own --add-dir, repeats included, and the
  // folders are taken as given, without being matched against the powers.
  config.ccRun = Restricted{powersOf("Web; Read in ~/a; Write in"), {"/a", "/b", "/a"}};
  config.ccModel = "opus";
  EXPECT_EQ(argumentsOf(claudeInvocation(config, schema, {"--system-prompt", "S"}, "")),
            with({"--tools", "Read,Glob,Grep,WebFetch,WebSearch", "--allowedTools",
                  "Read Glob Grep WebFetch WebSearch", "--restricted", "--strict-mcp-config",
                  "--disable-slash-commands", "--add-dir", "/a", "--add-dir", "/b", "--add-dir",
                  "/a", "--model", "opus", "--system-prompt", "S"}));
  // Index 4 is the value after --json-schema, counting from -p at 0. A schema with an empty object
  // is still passed, as "{}".
  EXPECT_EQ(argumentsOf(
                claudeInvocation(config, Schema{"n", std::nullopt, Json(JsonObject{})}, {}, ""))[4],
            "{}");
}

// ---- Result object ----------------------------------------------------------------------

TEST(ReadEnvelope, MembersMissingOrNullReadAsNothingAndWrongKindsFail) {
  using Read = std::expected<Envelope, std::string>;
  // What an object without any known member reads as: no error, an empty subtype, and the other
  // three absent.
  const Envelope empty{};
  // A false or an empty array as structured output is a value, and only null or a missing member
  // counts as absent. When several members have the wrong kind, the first in a fixed order is
  // reported: is_error before subtype, subtype before result, wherever they stand in the text.
  // Text after a readable object is an error too, but a wrong outer kind is reported before it.
  const struct {
    const char *output;
    Read read;
  } cases[] = {
      {"{}", empty},
      {R"({"is_error":null,"subtype":null,"result":null,"structured_output":null,
           "session_id":null,"other":[1]})",
       empty},
      {"{\"is_error\":true}\n", Envelope{true, "", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"structured_output":false,"subtype":"s","result":"r","session_id":"x"})",
       Envelope{false, "s", "r", Json(false), "x"}},
      {R"({"structured_output":[]})",
       Envelope{false, "", std::nullopt, Json(JsonArray{}), std::nullopt}},
      {R"({"is_error":"true"})",
       std::unexpected("Error in $['is_error']: expected Bool, but encountered String")},
      {R"({"is_error":1})",
       std::unexpected("Error in $['is_error']: expected Bool, but encountered Number")},
      {R"({"session_id":3})",
       std::unexpected("Error in $['session_id']: parsing Text failed, expected String, but "
                       "encountered Number")},
      {R"({"result":{}})", std::unexpected("Error in $.result: parsing Text failed, expected "
                                           "String, but encountered Object")},
      {R"({"subtype":{},"result":1})", std::unexpected("Error in $.subtype: parsing Text failed, "
                                                       "expected String, but encountered Object")},
      {R"({"is_error":2,"subtype":{}})",
       std::unexpected("Error in $['is_error']: expected Bool, but encountered Number")},
      {"[]", std::unexpected("Error in $: parsing claude result failed, expected Object, but "
                             "encountered Array")},
      {"null", std::unexpected("Error in $: parsing claude result failed, expected Object, but "
                               "encountered Null")},
      // The envelope's own failure wins over what follows it.
      {"[] {}", std::unexpected("Error in $: parsing claude result failed, expected Object, but "
                                "encountered Array")},
      {"", std::unexpected("Unexpected end-of-input, expecting JSON value")},
      {" \t\r\n", std::unexpected("Unexpected end-of-input, expecting JSON value")},
      {"{} {}", std::unexpected("Trailing garbage")},
      {"{}x", std::unexpected("Trailing garbage")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readEnvelope(c.output), c.read) << c.output;
}

// The order of judgement decides the error kind. Unreadable text is Malformed; then is_error wins
// even over the subtype "success"; then any subtype other than exactly "success" is an ApiError;
// then missing structured output is Undecodable; and a missing session id is looked at last.
TEST(ReadClaudeResult, JudgesTheResultObjectInItsOrder) {
  const auto failed = [](LlmErrorKind kind, std::string message) {
    return AskOutcome(std::unexpect, LlmError{std::move(kind), std::move(message)});
  };
  // The decoded text is written anew, so {"b":1, "a":[true,null]} comes back with sorted keys and
  // no space. An empty session id is present and accepted, and an empty result is kept as an empty
  // message, while a missing one gets the stock sentence. For "note\n{}" the expected text is
  // taken from parseJson, so its wording is not pinned here.
  const struct {
    std::string output;
    AskOutcome outcome;
  } cases[] = {
      {R"({"subtype":"success","structured_output":{"b":1, "a":[true,null]},"session_id":"s-1"})",
       Decoded{R"({"a":[true,null],"b":1})", std::nullopt, jsonObject({{"session", "s-1"}})}},
      {R"({"subtype":"success","structured_output":0,"session_id":""})",
       Decoded{"0", std::nullopt, jsonObject({{"session", ""}})}},
      {"", failed(Malformed{}, "claude printed no result object: Unexpected end-of-input, "
                               "expecting JSON value")},
      {"note\n{}", failed(Malformed{}, "claude printed no result object: " +
                                           parseJson("note\n{}").error().message)},
      {"{} {}", failed(Malformed{}, "claude printed no result object: Trailing garbage")},
      {R"({"is_error":true,"subtype":"error_max_structured_output_retries"})",
       failed(Undecodable{}, "The model never produced output matching the schema.")},
      {R"({"is_error":true,"subtype":"success","result":"line one\nline two"})",
       failed(ApiError{}, "line one\nline two")},
      {R"({"is_error":true})", failed(ApiError{}, "Claude Code reported an error.")},
      {R"({"is_error":true,"result":""})", failed(ApiError{}, "")},
      {R"({"is_error":"true"})",
       failed(Malformed{}, "claude printed no result object: Error in $['is_error']: expected "
                           "Bool, but encountered String")},
      {R"({})", failed(ApiError{}, "Claude Code ended with .")},
      {R"({"subtype":"Success "})", failed(ApiError{}, "Claude Code ended with Success .")},
      {R"({"subtype":"success","structured_output":null})",
       failed(Undecodable{}, "Claude Code answered without structured output.")},
      {R"({"subtype":"success","structured_output":{}})",
       failed(Malformed{}, "Claude Code's result has no session id.")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readClaudeResult(c.output), c.outcome) << c.output;
}

// With exit code 0 standard error is ignored, even when it says that no conversation was found. A
// failure of the carrier passes through untouched. With any other code the output is never read as
// a result, so a well-formed answer does not rescue the run.
TEST(ReadClaudeRun, ExitStatusAndStandardErrorDecideBeforeTheResult) {
  const std::string result = R"({"subtype":"success","structured_output":1,"session_id":"s"})";
  const Decoded decoded{"1", std::nullopt, jsonObject({{"session", "s"}})};
  // Longer than the 200 characters an error message quotes, so the excerpt must end in "...".
  const std::string longText(250, 'x');
  const struct {
    Carried outcome;
    AskOutcome read;
  } cases[] = {
      {ProgramOutput{0, result, "No conversation found"}, decoded},
      {Carried(std::unexpect, LlmError{Transport{}, "No response within 600 seconds."}),
       std::unexpected(LlmError{Transport{}, "No response within 600 seconds."})},
      {ProgramOutput{1, result, "\n\nNo conversation found with session ID: x\n\n"},
       std::unexpected(LlmError{SessionLost{}, "No conversation found with session ID: x"})},
      {ProgramOutput{1, "", "no conversation found"},
       std::unexpected(LlmError{ApiError{}, "claude exited with code 1: no conversation found"})},
      {ProgramOutput{1, "No conversation found", ""},
       std::unexpected(LlmError{ApiError{}, "claude exited with code 1: No conversation found"})},
      {ProgramOutput{2, "out", "  word\n"},
       std::unexpected(LlmError{ApiError{}, "claude exited with code 2: word"})},
      {ProgramOutput{1, " " + longText + "\n", ""},
       std::unexpected(
           LlmError{ApiError{}, "claude exited with code 1: " + longText.substr(0, 200) + "..."})},
      {ProgramOutput{1, "a\nb", " \u00a0"},
       std::unexpected(LlmError{ApiError{}, "claude exited with code 1: a\\nb"})},
      {ProgramOutput{INT64_MIN, "", ""},
       std::unexpected(LlmError{ApiError{}, "claude exited with code -9223372036854775808: "})},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readClaudeRun(c.outcome), c.read);
}

// ---- Asks -------------------------------------------------------------------------------

// A carrier that records what it is asked to run and answers from a list.
struct Recorder {
  std::vector<Invocation> runs;
  // Used up from the front, one for each run, so the list gives the answers in the order of the
  // runs.
  std::vector<Carried> answers;
  // The returned function keeps a pointer to this Recorder, which therefore has to outlive every
  // Model built on it and must not be moved meanwhile.
  ProgramCarrier carrier() {
    return [this](const Invocation &invocation) {
      runs.push_back(invocation);
      // A run beyond the list gets exit code 9 with a telling message, so a surplus ask fails the
      // test readably instead of calling front() on an empty vector. The answer is copied out
      // because the erase below destroys the element.
      Carried answer =
          answers.empty() ? Carried(ProgramOutput{9, "", "unexpected run"}) : answers.front();
      if (!answers.empty())
        answers.erase(answers.begin());
      return answer;
    };
  }
};

// The last n arguments, or all of them when there are fewer; without the min the start would lie
// before the beginning of the vector.
Texts lastOf(const Invocation &invocation, std::size_t n) {
  // Kept in a variable because both iterators must come from the same vector, and each call to
  // argumentsOf makes a new one.
  const Texts all = argumentsOf(invocation);
  return Texts(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
}

// The session in this output is s2, unlike the s1 in the conversations, so the expected answer
// shows that the new session is handed back and not the resumed one.
const std::string answered =
    R"({"subtype":"success","structured_output":{"n":1},"session_id":"s2"})";
const Decoded answer{R"({"n":1})", std::nullopt, jsonObject({{"session", "s2"}})};

// The newest session is s1, held by a1, because a2 carries none. Everything up to and including a1
// is left out, so the input starts at u2 and still includes a2. The system text is not sent again
// either: the only extra arguments are those that resume and fork the session.
TEST(ClaudeProvider, ContinuesTheNewestSessionWithTheLaterTurnsOnly) {
  Recorder recorder{{}, {ProgramOutput{0, answered, ""}}};
  ClaudeConfig config = restrictedClaudeConfig("/w", Profile{}, {});
  config.ccModel = "opus";
  const Model model = claudeProvider(recorder.carrier(), config);
  const std::vector<Message> conversation{System{"sys"},
                                          User{"u1"},
                                          Assistant{"a1", jsonObject({{"session", "s1"}})},
                                          User{"u2"},
                                          Assistant{"a2", std::nullopt},
                                          User{"u3"}};
  EXPECT_EQ(model.modelAsk(schema, conversation), AskOutcome(answer));
  // Stops the test here if no run was recorded, since the next line reads the first element.
  ASSERT_EQ(recorder.runs.size(), 1u);
  EXPECT_EQ(recorder.runs[0], claudeInvocation(config, schema, {"--resume", "s1", "--fork-session"},
                                               "[User]\nu2\n\n[Assistant]\na2\n\n[User]\nu3"));
}

TEST(ClaudeProvider, AsksAfreshOnceWhenThereIsNoSessionOrItIsLost) {
  const ClaudeConfig config = defaultClaudeConfig("/w");
  const std::vector<Message> conversation{System{"one"}, System{"two"}, User{"u1"},
                                          Assistant{"a1", jsonObject({{"session", "s1"}})},
                                          User{"u2"}};
  // The fallback starts from nothing: both system messages joined by a blank line, and the whole
  // transcript including the turns the lost session already held.
  const Invocation fresh = claudeInvocation(config, schema, {"--system-prompt", "one\n\ntwo"},
                                            "[User]\nu1\n\n[Assistant]\na1\n\n[User]\nu2");
  // The non-zero code and the opening words on standard error together make this a SessionLost,
  // the one failure that leads to a second run.
  const Carried lost = ProgramOutput{1, "", "No conversation found with session ID: s1"};
  {
    // Lost, then lost again: the second answer is final.
    Recorder recorder{{}, {lost, lost}};
    // The fresh run's own failure is returned as it is, so a program that keeps losing sessions is
    // run twice and no more.
    EXPECT_EQ(claudeProvider(recorder.carrier(), config).modelAsk(schema, conversation),
              AskOutcome(std::unexpect,
                         LlmError{SessionLost{}, "No conversation found with session ID: s1"}));
    ASSERT_EQ(recorder.runs.size(), 2u);
    EXPECT_EQ(lastOf(recorder.runs[0], 3), (Texts{"--resume", "s1", "--fork-session"}));
    EXPECT_EQ(recorder.runs[1], fresh);
  }
  {
    // Any other failure of the continued run is final.
    Recorder recorder{{}, {ProgramOutput{3, "", "boom"}}};
    // Only one answer is listed, so a second run would bring exit code 9 and change the result as
    // well as the count.
    EXPECT_EQ(claudeProvider(recorder.carrier(), config).modelAsk(schema, conversation),
              AskOutcome(std::unexpect, LlmError{ApiError{}, "claude exited with code 3: boom"}));
    EXPECT_EQ(recorder.runs.size(), 1u);
  }
  {
    // No usable session: one run, the fresh one; a lone user turn goes without its label.
    Recorder recorder{{}, {ProgramOutput{0, answered, ""}}};
    // A session id with a space in it is not used, so no resuming run is tried first.
    const std::vector<Message> unusable{Assistant{"a", jsonObject({{"session", "a b"}})},
                                        User{"u"}};
    EXPECT_EQ(claudeProvider(recorder.carrier(), config).modelAsk(schema, unusable),
              AskOutcome(answer));
    ASSERT_EQ(recorder.runs.size(), 1u);
    // Without system messages there is no --system-prompt argument at all, rather than one with an
    // empty value.
    EXPECT_EQ(recorder.runs[0],
              claudeInvocation(config, schema, {}, "[Assistant]\na\n\n[User]\nu"));
  }
  {
    Recorder recorder{{}, {ProgramOutput{0, answered, ""}}};
    // An empty conversation is still asked, once and with empty standard input.
    EXPECT_EQ(claudeProvider(recorder.carrier(), config).modelAsk(schema, {}), AskOutcome(answer));
    ASSERT_EQ(recorder.runs.size(), 1u);
    EXPECT_EQ(recorder.runs[0], claudeInvocation(config, schema, {}, ""));
  }
}

TEST(ClaudeBackend, RunsRestrictedWithTheExistingFoldersAndTheModelUnchanged) {
  Recorder recorder{{}, {ProgramOutput{0, answered, ""}}};
  std::vector<Texts> asked;
  // The last carrier is given the profile's folders and returns those to use. Answering with only
  // the last one proves that its reply, and not the profile's own list, reaches the command line;
  // back() needs a list that is not empty, which the two granted folders ensure.
  LlmCarriers carriers{{}, recorder.carrier(), {}, [&](const Texts &folders) {
                         asked.push_back(folders);
                         return Texts{folders.back()};
                       }};
  const Profile profile = claudeNarrowing(powersOf("Read in ~/a, ~/b"));
  const Model model = claudeBackend(carriers, "/home/u", "/w", profile, "no-such-model");
  EXPECT_EQ(model.modelAsk(schema, {User{"q"}}), AskOutcome(answer));
  // Asked once, with ~ already expanded and without the working directory that the narrowing
  // added.
  EXPECT_EQ(asked, (std::vector<Texts>{{"/home/u/a", "/home/u/b"}}));
  ClaudeConfig expected = restrictedClaudeConfig("/w", profile, {"/home/u/b"});
  // This name is not among claudeModels, yet it must reach --model as it is.
  expected.ccModel = "no-such-model";
  ASSERT_EQ(recorder.runs.size(), 1u);
  // A single user turn is sent as bare text, so the input is "q" without a [User] header.
  EXPECT_EQ(recorder.runs[0], claudeInvocation(expected, schema, {}, "q"));
}

// The order of the menu is part of the comparison. claudeBackend does not hold a model name
// against it, as the test above shows.
TEST(ClaudeModels, AFixedMenuOfThree) {
  EXPECT_EQ(claudeModels(), (std::vector<ModelInfo>{
                                ModelInfo{"opus", {{"About", "the newest Opus"}}},
                                ModelInfo{"sonnet", {{"About", "the newest Sonnet"}}},
                                ModelInfo{"haiku", {{"About", "the newest Haiku"}}},
                            }));
}

} // namespace
} // namespace llm
