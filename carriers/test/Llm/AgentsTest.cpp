// The agent backends run through the real program carrier against stand-in agents
// (Fixtures/agents) that record how they were run and print what the agents print.

#include "Llm/Agy.hpp"
#include "Llm/Backend.hpp"
#include "Llm/Claude.hpp"
#include "Llm/Codex.hpp"
#include "Llm/Process.hpp"

#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Absolute, since the agents run in folders of their own.
const fs::path agentsFolder = fs::path(MV_SOURCE_DIR) / "carriers" / "test" / "Fixtures" / "agents";

const Schema schema{"answer", "an answer",
                    jsonObject({{"type", "object"}, {"required", JsonArray{Json("answer")}}})};
// Compared byte for byte with an argument and with the staged file, so key order counts:
// "required" comes first here although the schema above is built with "type" first.
const std::string schemaText = R"({"required":["answer"],"type":"object"})";

Path home(std::vector<std::string> segments) { return Path{Root::FromHome, std::move(segments)}; }

class Agents : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(log_);
    fs::create_directories(staging_);
    ::setenv("FAKE_AGENT_LOG", log_.c_str(), 1);
    ::setenv("FAKE_AGENT_MARK", "marked", 1);
    ::setenv("TMPDIR", staging_.c_str(), 1);
    // Tests switch these modes on and TearDown leaves them set, so without this a mode would leak
    // into the next test of the same program.
    for (const char *mode : {"FAKE_CLAUDE_LOSE", "FAKE_AGY_NO_READ", "FAKE_CODEX_LOSE",
                             "FAKE_CODEX_FAIL", "FAKE_CODEX_SLEEP"})
      ::unsetenv(mode);
    static const std::string path = agentsFolder.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    // A descriptor that a child would inherit if the carrier let it.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so 47 survives an exec unless the carrier closes
    // it. It would then be listed as pointing to /dev/null, which expectOnlyStandardDescriptors
    // refuses.
    ASSERT_EQ(::dup2(fd, 47), 47);
    ::close(fd);
  }
  // TMPDIR has to go before the next test: its fixture creates tmp_ before SetUp runs, and would
  // look for a staging folder that was removed with this fixture.
  void TearDown() override {
    ::close(47);
    ::unsetenv("TMPDIR");
  }

  // Runs count from 1. A file that was not recorded reads as empty text.
  std::string file(int run, const std::string &name) const {
    return test::readFile(log_ + "/run" + std::to_string(run) + "/" + name);
  }
  // The arguments are recorded with a NUL after each, so one that holds blanks, such as the list
  // after --allowedTools, comes back as a single element.
  Texts args(int run) const {
    Texts out;
    std::istringstream in(file(run, "args"));
    for (std::string arg; std::getline(in, arg, '\0');)
      out.push_back(arg);
    return out;
  }
  // No counter file means that no agent was started; it is answered as 0 because std::stoi throws
  // on empty text.
  int runs() const {
    const std::string text = test::readFile(log_ + "/runs");
    return text.empty() ? 0 : std::stoi(text);
  }
  // What a program started by the agent inherits: nothing above 2 but what that program
  // (ls, listing its own descriptors) or the shell reading the script opened itself.
  void expectOnlyStandardDescriptors(int run) const {
    std::istringstream in(file(run, "fds"));
    int standard = 0;
    for (std::string line; std::getline(in, line);) {
      const auto arrow = line.find(" -> ");
      if (arrow == std::string::npos)
        continue;
      // The number is the last word before the arrow: a line ending in "12:00 47 -> /dev/null"
      // gives 47 and the target "/dev/null". Lines without an arrow, such as a total, were skipped
      // above.
      const int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
      const std::string target = line.substr(arrow + 4);
      if (fd <= 2)
        ++standard;
      else
        EXPECT_TRUE(target.starts_with("/proc/") || target.starts_with(agentsFolder.string()))
            << file(run, "fds");
    }
    // Also catches an empty listing, for which the loop would have had nothing to object to.
    EXPECT_EQ(standard, 3) << file(run, "fds");
  }
  // Staged files are made under TMPDIR, which is this folder during a test, so whatever is listed
  // here after a run was left behind.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(staging_))
      out.push_back(entry.path().string());
    return out;
  }

  // Declared first because the paths below are built from it; it is also destroyed last and takes
  // everything under it along.
  test::TempFolder tmp_;
  const std::string log_ = tmp_ / "log";
  const std::string staging_ = tmp_ / "staging";
  // SetUp does not create this folder or its parent, so the tests that find an agent's working
  // directory here also show that it was made for the run.
  const std::string work_ = tmp_ / "sites/example.org";
  const std::string home_ = tmp_ / "home";
  // The first argument of runProgramCarrier is the time limit in seconds. Only the program carrier
  // and the folder lookup are supplied; the other two places stay empty.
  LlmCarriers carriers_{
      {}, [](const Invocation &i) { return runProgramCarrier(30, i); }, {}, existingFolders};
};

// ---- claude -----------------------------------------------------------------------------

const Texts claudeLead{"-p",       "--output-format",   "json",   "--json-schema",
                       schemaText, "--permission-mode", "dontAsk"};

// Takes the first list by value, so the shared constants passed to it stay unchanged.
Texts concat(Texts a, const Texts &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Agents, ClaudeRunsRestrictedToItsToolsAndExistingFoldersThenResumesItsSession) {
  // Only "a" is made. The profile grants "b" as well, but the expected command line has a single
  // --add-dir, since a folder that does not exist is left out; the work folder needs none, being
  // where the agent runs.
  fs::create_directories(home_ + "/a");
  const Profile profile{
      "claude-restricted",
      1,
      {Power{CliTool::ReadFiles, Within{{workdirPlace, home({"a"}), home({"b"})}}},
       Power{CliTool::UseWeb, Anywhere{}}}};
  const Model model = claudeBackend(carriers_, home_, work_, profile, "sonnet");

  auto first = model.modelAsk(schema, {System{"Be brief."}, User{"first?"}});
  ASSERT_TRUE(first) << first.error().errorMessage;
  EXPECT_EQ(first->dContent, R"({"answer":"yes","run":1})");
  // The replay is what the caller stores with the answer and hands back in the next conversation,
  // where it names the session to resume.
  EXPECT_EQ(first->dReplay, jsonObject({{"session", "sess-1"}}));
  EXPECT_EQ(args(1), concat(claudeLead,
                            {"--tools", "Read,Glob,Grep,WebFetch,WebSearch", "--allowedTools",
                             "Read Glob Grep WebFetch WebSearch", "--restricted",
                             "--strict-mcp-config", "--disable-slash-commands", "--add-dir",
                             home_ + "/a", "--model", "sonnet", "--system-prompt", "Be brief."}));
  EXPECT_EQ(file(1, "stdin"), "first?");
  EXPECT_EQ(file(1, "cwd"), work_ + "\n");
  EXPECT_EQ(file(1, "mark"), "marked");
  expectOnlyStandardDescriptors(1);

  // The replay of the first answer is put into the Assistant message, so this run resumes sess-1
  // and needs only the newest user message on stdin. Because the session is forked, the answer
  // carries a new id, sess-2.
  auto second = model.modelAsk(schema, {System{"Be brief."}, User{"first?"},
                                        Assistant{"yes", first->dReplay}, User{"second?"}});
  ASSERT_TRUE(second) << second.error().errorMessage;
  EXPECT_EQ(second->dReplay, jsonObject({{"session", "sess-2"}}));
  const Texts resumed = args(2);
  ASSERT_GE(resumed.size(), 5u);
  // Only the tail is compared, the part that differs from the first run; the size check before it
  // keeps end() - 5 inside the list.
  EXPECT_EQ(Texts(resumed.end() - 5, resumed.end()),
            (Texts{"--model", "sonnet", "--resume", "sess-1", "--fork-session"}));
  EXPECT_EQ(file(2, "stdin"), "second?");
  EXPECT_EQ(runs(), 2);
}

TEST_F(Agents, ClaudeAsksAfreshExactlyOnceWhenItsSessionIsGone) {
  ::setenv("FAKE_CLAUDE_LOSE", "1", 1);
  const Model model = claudeProvider(carriers_.carryProgram, defaultClaudeConfig(work_));
  const std::vector<Message> conversation{
      System{"S"}, User{"u1"}, Assistant{"a1", jsonObject({{"session", "old_1"}})}, User{"u2"}};
  auto answer = model.modelAsk(schema, conversation);
  ASSERT_TRUE(answer) << answer.error().errorMessage;
  EXPECT_EQ(answer->dReplay, jsonObject({{"session", "sess-2"}}));
  // One failed resume and one fresh run: there is no third attempt.
  EXPECT_EQ(runs(), 2);
  const Texts own = concat(claudeLead, {"--disallowedTools", "Write Edit NotebookEdit"});
  EXPECT_EQ(args(1), concat(own, {"--resume", "old_1", "--fork-session"}));
  EXPECT_EQ(file(1, "stdin"), "u2");
  // A fresh session knows nothing of the earlier turns, so the system prompt is passed again and
  // the whole conversation is written out with a label before each turn. The resuming run had
  // neither.
  EXPECT_EQ(args(2), concat(own, {"--system-prompt", "S"}));
  EXPECT_EQ(file(2, "stdin"), "[User]\nu1\n\n[Assistant]\na1\n\n[User]\nu2");
}

TEST_F(Agents, ASessionFromAPageThatIsNotAnIdNeverReachesTheCommandLine) {
  const Model model = claudeProvider(carriers_.carryProgram, defaultClaudeConfig(work_));
  // One value would read as an option, one as a path, and one contains a blank. Each is dropped
  // and the question asked afresh, unlike "old_1" above, which is accepted as an id.
  for (const char *forged : {"--dangerously-skip-permissions", "../../etc", "a b"})
    ASSERT_TRUE(model.modelAsk(
        schema, {User{"u"}, Assistant{"a", jsonObject({{"session", forged}})}, User{"v"}}));
  // One run per value: nothing was resumed first and then repeated.
  ASSERT_EQ(runs(), 3);
  for (int run = 1; run <= 3; ++run)
    EXPECT_EQ(args(run), concat(claudeLead, {"--disallowedTools", "Write Edit NotebookEdit"}));
}

// ---- agy --------------------------------------------------------------------------------

const Texts agyFixed{"--input-format", "stream-json",   "--output-format",
                     "stream-json",    "--json-schema", schemaText};

TEST_F(Agents, AgyReadsOneInputLineInItsFolderAndTheLastResultEventDecides) {
  const Model model = agyBackend(carriers_, home_, work_, agyProfile({}), "default");
  auto answer = model.modelAsk(schema, {System{"Reply in French."}, User{"Say hello."}});
  ASSERT_TRUE(answer) << answer.error().errorMessage;
  // The last member is the replay: an agy answer brings no session back.
  EXPECT_EQ(*answer, (Decoded{R"({"answer":"yes","run":1})", std::nullopt, std::nullopt}));
  EXPECT_EQ(args(1), agyFixed);
  // Agy gets no separate system prompt: the system text and the question are joined by a blank
  // line into the content of one JSON line.
  EXPECT_EQ(
      file(1, "stdin"),
      "{\"event\":\"user\",\"message\":{\"content\":\"Reply in French.\\n\\nSay hello.\"}}\n");
  EXPECT_EQ(file(1, "rest"), "");
  EXPECT_EQ(file(1, "cwd"), work_ + "\n");
  EXPECT_EQ(file(1, "mark"), "marked");
  expectOnlyStandardDescriptors(1);

  // A named model adds one argument, where "default" added none. An empty conversation still sends
  // a message, with empty content.
  ASSERT_TRUE(agyBackend(carriers_, home_, work_, agyProfile({}), "m-one").modelAsk(schema, {}));
  EXPECT_EQ(args(2), concat(agyFixed, {"--model=m-one"}));
  EXPECT_EQ(file(2, "stdin"), "{\"event\":\"user\",\"message\":{\"content\":\"\"}}\n");
}

TEST_F(Agents, AgyThatLeavesALargeInputUnreadIsStillRead) {
  ::setenv("FAKE_AGY_NO_READ", "1", 1);
  const Model model = agyProvider(carriers_.carryProgram, defaultAgyConfig(work_));
  // 8 << 20 is 8388608 bytes, far more than a pipe holds by default, so the input cannot all be
  // handed over to an agent that does not read it. The answer must still be collected, and
  // SIGPIPE, ignored since the start of the test program, cannot end the tests meanwhile.
  auto answer = model.modelAsk(schema, {User{std::string(8 << 20, 'q')}});
  ASSERT_TRUE(answer) << answer.error().errorMessage;
  EXPECT_EQ(answer->dContent, R"({"answer":"yes","run":1})");
}

TEST_F(Agents, AgyStartsInItsGrantedFolderOnlyWhenItExists) {
  // The grants name p/a and p/b under the home folder; the agent is to run in the folder they
  // share, p.
  const Profile profile = agyProfile({Power{CliTool::ReadFiles, Within{{home({"p", "a"})}}},
                                      Power{CliTool::WriteFiles, Within{{home({"p", "b"})}}}});
  const Model model = backendProvider(carriers_, Dirs{work_, home_}, CliBackend{LlmCli::AgyCli},
                                      profile, "default");
  EXPECT_EQ(model.modelAsk(schema, {User{"u"}}),
            AskOutcome(std::unexpect, LlmError{Transport{}, "the folder agy is to run in, " +
                                                                home_ + "/p, does not exist"}));
  // Refused before any agent was started.
  EXPECT_EQ(runs(), 0);
  // The same model now succeeds, so the folder is looked up at each question and not when the
  // model is built. Only p is needed; the granted a and b still do not exist.
  fs::create_directories(home_ + "/p");
  ASSERT_TRUE(model.modelAsk(schema, {User{"u"}}));
  EXPECT_EQ(file(1, "cwd"), home_ + "/p\n");
}

TEST_F(Agents, AgyListsItsModelsAfterTheDefault) {
  // The "default" entry is added in front of what the agent prints, so it is there to choose
  // whatever the agent lists.
  EXPECT_EQ(listAgyModels(carriers_.carryProgram, defaultAgyConfig(work_)),
            (std::expected<std::vector<ModelInfo>, LlmError>{std::vector<ModelInfo>{
                ModelInfo{"default", {{"About", "what your agy settings choose"}}},
                ModelInfo{"m-one", {{"About", "The first model"}}},
                ModelInfo{"m-two", {{"About", "The second"}}}}}));
  EXPECT_EQ(args(1), Texts{"models"});
  EXPECT_EQ(file(1, "cwd"), work_ + "\n");
}

// ---- codex ------------------------------------------------------------------------------

TEST_F(Agents, CodexReadsItsStagedSchemaInItsSandboxAndTheFileIsGoneAfterwards) {
  // Write access to a folder asks for the workspace-write sandbox, and the web power for its
  // network_access setting; both show in the arguments below.
  const std::vector<Power> grant{
      Power{CliTool::WriteFiles, Within{{Path{Root::FromWorkdir, {"out"}}}}},
      Power{CliTool::UseWeb, Anywhere{}}};
  const Model model = codexBackend(carriers_, home_, work_, codexProfile(grant), "gpt-x");
  auto answer = model.modelAsk(schema, {System{"S"}, User{"u"}});
  ASSERT_TRUE(answer) << answer.error().errorMessage;
  EXPECT_EQ(*answer,
            (Decoded{R"({"run":1})", std::nullopt, jsonObject({{"session", "thread-1"}})}));

  const std::string schemaPath = file(1, "schema.path");
  EXPECT_EQ(args(1), (Texts{"exec", "--skip-git-repo-check", "--ignore-user-config",
                            "--ignore-rules", "--json", "-s", "workspace-write", "-c",
                            "sandbox_workspace_write.exclude_slash_tmp=true", "-c",
                            "sandbox_workspace_write.exclude_tmpdir_env_var=true", "-c",
                            "sandbox_workspace_write.network_access=true", "--output-schema",
                            schemaPath, "--model=gpt-x", "-"}));
  EXPECT_TRUE(schemaPath.starts_with(staging_ + "/marrowvane-staged")) << schemaPath;
  EXPECT_TRUE(schemaPath.ends_with("/schema.json")) << schemaPath;
  EXPECT_EQ(file(1, "schema.json"), schemaText);
  EXPECT_EQ(file(1, "schema.mode"), "600\n");
  EXPECT_EQ(file(1, "folder.mode"), "700\n");
  // The prompt travels on stdin, which the final "-" tells codex to read, so it does not appear
  // among the arguments.
  EXPECT_EQ(file(1, "stdin"), "S\n\nu");
  EXPECT_EQ(file(1, "cwd"), work_ + "\n");
  EXPECT_EQ(file(1, "mark"), "marked");
  expectOnlyStandardDescriptors(1);
  EXPECT_FALSE(fs::exists(schemaPath));
  EXPECT_EQ(staged(), Texts{});
}

TEST_F(Agents, CodexSandboxFollowsTheGrant) {
  const struct {
    std::vector<Power> grant;
    Texts sandbox;
  } cases[] = {
      {{}, {"-s", "read-only"}},
      {{Power{CliTool::WriteFiles, Within{{workdirPlace}}}},
       {"-s", "workspace-write", "-c", "sandbox_workspace_write.exclude_slash_tmp=true", "-c",
        "sandbox_workspace_write.exclude_tmpdir_env_var=true"}},
  };
  // Both cases log into the same folder, so the run number goes on counting from one to the next.
  int run = 0;
  for (const auto &c : cases) {
    ASSERT_TRUE(codexBackend(carriers_, home_, work_, codexProfile(c.grant), "default")
                    .modelAsk(schema, {User{"u"}}));
    const Texts all = args(++run);
    ASSERT_GE(all.size(), 8u);
    // Cuts off the five fixed arguments from "exec" to "--json" and the last three, which are
    // --output-schema, its path and "-". What remains is the sandbox, two arguments for the
    // read-only case. The check for at least 8 keeps the two ends from crossing, and "default"
    // adds no model argument that would shift them.
    EXPECT_EQ(Texts(all.begin() + 5, all.end() - 3), c.sandbox);
    EXPECT_EQ(all.back(), "-");
  }
}

TEST_F(Agents, CodexForksItsSessionAndAsksAfreshOnceWhenTheRolloutIsGone) {
  const Model model = codexProvider(carriers_.carryProgram, codexConfigFor(work_));
  // The second system message comes after the stored session, which shows how each kind of run
  // treats it: the forked run reads only "u2", the fresh one gets both system texts ahead of the
  // labelled turns.
  const std::vector<Message> conversation{System{"S"}, User{"u1"},
                                          Assistant{"a1", jsonObject({{"session", "thread-0"}})},
                                          System{"late"}, User{"u2"}};
  ASSERT_TRUE(model.modelAsk(schema, conversation));
  Texts forked = args(1);
  ASSERT_GE(forked.size(), 3u);
  EXPECT_EQ(Texts(forked.end() - 3, forked.end()), (Texts{"fork", "thread-0", "-"}));
  EXPECT_EQ(file(1, "stdin"), "u2");

  ::setenv("FAKE_CODEX_LOSE", "1", 1);
  auto answer = model.modelAsk(schema, conversation);
  ASSERT_TRUE(answer) << answer.error().errorMessage;
  EXPECT_EQ(answer->dReplay, jsonObject({{"session", "thread-3"}}));
  EXPECT_EQ(runs(), 3);
  forked = args(2);
  ASSERT_GE(forked.size(), 3u);
  EXPECT_EQ(Texts(forked.end() - 3, forked.end()), (Texts{"fork", "thread-0", "-"}));
  ASSERT_GE(args(3).size(), 2u);
  EXPECT_EQ(args(3).back(), "-");
  // The schema path directly before "-" shows that no "fork" and session id stand between them.
  EXPECT_EQ(args(3)[args(3).size() - 2], file(3, "schema.path"));
  EXPECT_EQ(file(3, "stdin"), "S\n\nlate\n\n[User]\nu1\n\n[Assistant]\na1\n\n[User]\nu2");
  EXPECT_EQ(staged(), Texts{});
}

// Goes through three ways to fail, namely an exit code other than 0, a program that cannot be
// started and a time limit that runs out, and looks for leftovers after each.
TEST_F(Agents, CodexStagedFolderIsRemovedAfterEveryOutcome) {
  ::setenv("FAKE_CODEX_FAIL", "1", 1);
  EXPECT_EQ(codexProvider(carriers_.carryProgram, codexConfigFor(work_)).modelAsk(schema, {}),
            AskOutcome(std::unexpect, LlmError{ApiError{}, "codex exited with code 1: boom"}));
  EXPECT_FALSE(fs::exists(file(1, "schema.path")));
  EXPECT_EQ(staged(), Texts{});

  CodexConfig missing = codexConfigFor(work_);
  // With no file at this path the start itself fails, after the place for the schema has come into
  // play; this is a Transport error, while an agent that ran and failed gives an ApiError.
  missing.codexProgram = tmp_ / "no-such-codex";
  auto failed = codexProvider(carriers_.carryProgram, missing).modelAsk(schema, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().errorKind, LlmErrorKind(Transport{}));
  EXPECT_EQ(staged(), Texts{});

  ::unsetenv("FAKE_CODEX_FAIL");
  ::setenv("FAKE_CODEX_SLEEP", "1", 1);
  const ProgramCarrier quick = [](const Invocation &i) { return runProgramCarrier(1, i); };
  EXPECT_EQ(codexProvider(quick, codexConfigFor(work_)).modelAsk(schema, {}),
            AskOutcome(std::unexpect, LlmError{Transport{}, "No response within 1 seconds."}));
  EXPECT_EQ(staged(), Texts{});
}

TEST_F(Agents, CodexListsTheModelsOfItsCatalogue) {
  // A model for which the catalogue gives neither name nor description, like m-two, is still
  // listed, with no details.
  EXPECT_EQ(listCodexModels(carriers_.carryProgram, codexConfigFor(work_)),
            (std::expected<std::vector<ModelInfo>, LlmError>{std::vector<ModelInfo>{
                ModelInfo{"default", {{"About", "what Codex chooses when no model is named"}}},
                ModelInfo{"m-one", {{"Name", "Model One"}, {"About", "A first model."}}},
                ModelInfo{"m-two", {}}}}));
  EXPECT_EQ(args(1), (Texts{"debug", "models"}));
  EXPECT_EQ(file(1, "stdin"), "");
}

} // namespace
} // namespace llm
