// The agent's own state in a run: which places are bound where, for each agent, and what the
// gateway does with the person's login files before and after a run.

#include "Program/AgentState.hpp"
#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"

#include "../Fixtures/Enclosing.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

const std::string home = "/home/p";
const std::string kept = "/state/agents/a.test/claude";

TEST(AgentStateBinds, EachAgentGetsItsKeptFolderAtItsOwnPathsAndClaudeThePersonsLogin) {
  struct Case {
    std::string name;
    LlmCli agent;
    std::vector<std::string> environment;
    bool personLogin;
    AgentStatePlaces places;
  };
  const std::string state = kept + "/state";
  const std::vector<Case> cases{
      {"claude, logged in",
       LlmCli::ClaudeCli,
       {},
       true,
       {{{state, home + "/.claude", true},
         {home + "/.claude/.credentials.json", home + "/.claude/.credentials.json", true}},
        {"CLAUDE_CONFIG_DIR=" + home + "/.claude"}}},
      {"claude, with a key alone",
       LlmCli::ClaudeCli,
       {},
       false,
       {{{state, home + "/.claude", true}}, {"CLAUDE_CONFIG_DIR=" + home + "/.claude"}}},
      {"claude, its folder moved",
       LlmCli::ClaudeCli,
       {"CLAUDE_CONFIG_DIR=/cfg/claude/"},
       true,
       {{{state, "/cfg/claude", true},
         {"/cfg/claude/.credentials.json", "/cfg/claude/.credentials.json", true}},
        {"CLAUDE_CONFIG_DIR=/cfg/claude"}}},
      {"codex: its login is a copy in its folder",
       LlmCli::CodexCli,
       {},
       true,
       {{{state, home + "/.codex", true}}, {}}},
      {"codex, its folder moved",
       LlmCli::CodexCli,
       {"CODEX_HOME=/cfg/codex"},
       true,
       {{{state, "/cfg/codex", true}}, {}}},
      {"codex, a relative CODEX_HOME is not followed",
       LlmCli::CodexCli,
       {"CODEX_HOME=codex"},
       true,
       {{{state, home + "/.codex", true}}, {}}},
      {"agy", LlmCli::AgyCli, {}, true, {{{state, home + "/.agy", true}}, {}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = agentFiles(c.agent, home, c.environment);
    EXPECT_EQ(agentStateBinds(c.agent, files, kept, c.personLogin), c.places);
  }
}

TEST(AgentStateBinds, ClaudesKeptConfigurationTakesThePersonsAccountAndKeepsItsOwnRest) {
  const std::string person =
      R"({"oauthAccount":{"emailAddress":"p@x.test"},"mcpServers":{"s":{}},"projects":{"/p":{}}})";
  EXPECT_EQ(withPersonAccount(std::nullopt, person),
            R"({"oauthAccount":{"emailAddress":"p@x.test"}})")
      << "the person's servers and projects are not the run's";
  EXPECT_EQ(
      withPersonAccount(R"({"numStartups":3,"oauthAccount":{"emailAddress":"old@x.test"}})",
                        R"({"oauthAccount":{"emailAddress":"p@x.test"},"primaryApiKey":"k"})"),
      R"({"numStartups":3,"oauthAccount":{"emailAddress":"p@x.test"},"primaryApiKey":"k"})");
  EXPECT_EQ(withPersonAccount(R"({"numStartups":3,"oauthAccount":{}})", std::nullopt),
            R"({"numStartups":3})")
      << "logged out: the account goes";
  EXPECT_EQ(withPersonAccount(R"({"oauthAccount":{"a":1}})", R"({"oauthAccount":{"a":1}})"),
            std::nullopt);
  EXPECT_EQ(withPersonAccount("not json", "[1]"), "{}");
  EXPECT_EQ(withPersonAccount(std::nullopt, std::nullopt), "{}") << "made when missing";
}

TEST(AgentStateBinds, CodexsCopyOfTheLoginGoesBackOnlyAsARefreshOfTheSameAccount) {
  const auto login = [](std::string account, std::string refreshed, std::string key = "null") {
    return R"({"OPENAI_API_KEY":)" + key + R"(,"tokens":{"account_id":")" + account +
           R"(","refresh_token":"rt"},"last_refresh":")" + refreshed + R"("})";
  };
  const std::string before = login("acct-1", "2026-01-01T00:00:00Z");
  const std::string after = login("acct-1", "2026-12-31T10:40:09.529Z");
  struct Case {
    std::string name;
    std::optional<std::string> person, copy, copiedIn;
    LoginStep step;
  };
  const std::vector<Case> cases{
      {"first run", before, std::nullopt, std::nullopt, LoginStep::CopyIn},
      {"unchanged", before, before, before, LoginStep::Nothing},
      {"refreshed in a run", before, after, before, LoginStep::CopyOut},
      {"the person logged in anew", after, before, before, LoginStep::CopyIn},
      {"the person logged out", std::nullopt, before, before, LoginStep::Remove},
      {"never logged in; the run's own", std::nullopt, before, std::nullopt, LoginStep::Nothing},
      {"the copy removed by a run", before, std::nullopt, before, LoginStep::CopyIn},
      {"another account", before, login("acct-2", "2026-12-31T10:40:09Z"), before,
       LoginStep::CopyIn},
      {"a key put in", before, login("acct-1", "2026-12-31T10:40:09Z", R"("sk-x")"), before,
       LoginStep::CopyIn},
      {"refreshed earlier", after, before, after, LoginStep::CopyIn},
      {"not a login", before, "{}", before, LoginStep::CopyIn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codexLoginStep(c.person, c.copy, c.copiedIn), c.step);
  }
}

// ---- On disk --------------------------------------------------------------------------

class AgentStateOnDisk : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(home_ + "/.claude");
    fs::create_directories(home_ + "/.codex");
  }
  static std::optional<std::string> read(const std::string &path) {
    if (!fs::exists(fs::symlink_status(path)))
      return std::nullopt;
    return test::readFile(path);
  }
  static void write(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  test::TempFolder tmp_{"agent-state"};
  const std::string home_ = tmp_ / "home";
  const std::string kept_ = tmp_ / "state/agents/a.test/claude";
};

TEST_F(AgentStateOnDisk, ClaudesKeptFolderIsMadeForThePersonAloneWithTheAccountAndTheLogin) {
  write(home_ + "/.claude.json", R"({"oauthAccount":{"emailAddress":"p@x.test"},"projects":{}})");
  write(home_ + "/.claude/.credentials.json", R"({"claudeAiOauth":{}})");
  write(home_ + "/.claude/settings.json", R"({"hooks":{}})");

  const auto places = prepareAgentState(LlmCli::ClaudeCli, home_, kept_);
  ASSERT_TRUE(places) << describeIoFailure(places.error());
  EXPECT_EQ(*places, agentStateBinds(LlmCli::ClaudeCli, agentFiles(LlmCli::ClaudeCli, home_, {}),
                                     kept_, true));
  for (const std::string &folder : {tmp_ / "state/agents", kept_, kept_ + "/state"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(read(kept_ + "/state/.claude.json"), R"({"oauthAccount":{"emailAddress":"p@x.test"}})");
  // The person's settings are not the run's; the login's bind has a file to stand on.
  EXPECT_EQ(read(kept_ + "/state/settings.json"), std::nullopt);
  EXPECT_EQ(read(kept_ + "/state/.credentials.json"), "");

  // What the run wrote of its own stays for the site's next run; without a login, no bind.
  write(kept_ + "/state/projects/x.jsonl", "session");
  fs::remove(home_ + "/.claude/.credentials.json");
  const auto again = prepareAgentState(LlmCli::ClaudeCli, home_, kept_);
  ASSERT_TRUE(again) << describeIoFailure(again.error());
  EXPECT_EQ(again->binds.size(), 1u);
  EXPECT_EQ(read(kept_ + "/state/projects/x.jsonl"), "session");

  // A folder that the kept one is bound over, where the person has none: made, empty, so that
  // a run that shows the home read-only can stand the bind on it.
  ASSERT_TRUE(prepareAgentState(LlmCli::AgyCli, home_, tmp_ / "state/agents/a.test/agy"));
  EXPECT_TRUE(fs::is_directory(home_ + "/.agy"));
  EXPECT_TRUE(fs::is_empty(home_ + "/.agy"));
}

// A run writes its kept folder: what it leaves there is never read through a link (another
// site's kept state, a file of the person's) nor stands in the way of the next run.
TEST_F(AgentStateOnDisk, WhatARunLeftInItsKeptFolderLeadsNowhere) {
  const std::string other = tmp_ / "state/agents/b.test/claude/state/.claude.json";
  write(other, R"({"projects":{"/b.test":{"secret":1}}})");
  write(home_ + "/.claude/.credentials.json", "{}");
  ASSERT_TRUE(prepareAgentState(LlmCli::ClaudeCli, home_, kept_));
  fs::remove(kept_ + "/state/.claude.json");
  fs::create_symlink(other, kept_ + "/state/.claude.json");
  fs::remove(kept_ + "/state/.credentials.json");
  fs::create_symlink(home_ + "/.bashrc", kept_ + "/state/.credentials.json");

  ASSERT_TRUE(prepareAgentState(LlmCli::ClaudeCli, home_, kept_));
  EXPECT_EQ(read(kept_ + "/state/.claude.json"), "{}");
  EXPECT_FALSE(fs::is_symlink(kept_ + "/state/.claude.json"));
  EXPECT_EQ(read(other), R"({"projects":{"/b.test":{"secret":1}}})");
  EXPECT_FALSE(fs::is_symlink(kept_ + "/state/.credentials.json"));
  EXPECT_FALSE(fs::exists(home_ + "/.bashrc"));

  // codex's copy of the login likewise.
  const std::string codexKept = tmp_ / "state/agents/a.test/codex";
  write(home_ + "/.codex/auth.json", R"({"tokens":{"account_id":"a"}})");
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, codexKept));
  fs::remove(codexKept + "/state/auth.json");
  fs::create_symlink(other, codexKept + "/state/auth.json");
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, codexKept));
  EXPECT_EQ(read(home_ + "/.codex/auth.json"), R"({"tokens":{"account_id":"a"}})");
  EXPECT_EQ(read(codexKept + "/state/auth.json"), R"({"tokens":{"account_id":"a"}})");
  EXPECT_EQ(read(other), R"({"projects":{"/b.test":{"secret":1}}})");
}

// What a run leaves where the gateway writes the kept files whole (their temporary names) holds
// up no later start: a pipe there is no file to wait on.
TEST_F(AgentStateOnDisk, APipeLeftWhereAKeptFileIsWrittenHoldsUpNoStart) {
  write(home_ + "/.claude.json", R"({"oauthAccount":{"emailAddress":"p@x.test"}})");
  write(home_ + "/.codex/auth.json", R"({"tokens":{"account_id":"a"}})");
  const std::string claudeKept = kept_, codexKept = tmp_ / "state/agents/a.test/codex";
  ASSERT_TRUE(prepareAgentState(LlmCli::ClaudeCli, home_, claudeKept));
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, codexKept));
  // The person's account and login change, so that both are written again.
  write(home_ + "/.claude.json", R"({"oauthAccount":{"emailAddress":"q@x.test"}})");
  write(home_ + "/.codex/auth.json", R"({"tokens":{"account_id":"b"}})");
  for (const auto &[agent, folder, file] :
       {std::tuple{LlmCli::ClaudeCli, claudeKept, std::string(".claude.json")},
        std::tuple{LlmCli::CodexCli, codexKept, std::string("auth.json")}}) {
    SCOPED_TRACE(file);
    const std::string pipe = folder + "/state/" + file + ".new";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto prepared =
        std::async(std::launch::async, [&] { return prepareAgentState(agent, home_, folder); });
    if (prepared.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the writer through, so that the test ends.
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
      prepared.wait();
      ::close(reader);
      FAIL() << "the start waited on the pipe";
    }
    const auto places = prepared.get();
    ASSERT_TRUE(places) << describeIoFailure(places.error());
    EXPECT_NE(read(folder + "/state/" + file)->find(agent == LlmCli::ClaudeCli ? "q@x" : "\"b\""),
              std::string::npos);
  }
}

// The runs of one site and backend may start at once: each writes the kept configuration in
// turn, and none fails for another's write.
TEST_F(AgentStateOnDisk, RunsOfOneSiteStartingAtOnceEachFindTheirKeptFiles) {
  write(home_ + "/.claude.json", R"({"oauthAccount":{"emailAddress":"p@x.test"}})");
  constexpr int rounds = 40, together = 8;
  for (int round = 0; round < rounds; ++round) {
    // Gone, as a run may leave it: every start of the round writes it again.
    fs::remove(kept_ + "/state/.claude.json");
    std::atomic<int> ready{0};
    std::vector<std::future<std::expected<AgentStatePlaces, IoFailure>>> starts;
    for (int i = 0; i < together; ++i)
      starts.push_back(std::async(std::launch::async, [&] {
        ready.fetch_add(1);
        while (ready.load() < together) {
        }
        return prepareAgentState(LlmCli::ClaudeCli, home_, kept_);
      }));
    for (auto &start : starts) {
      const auto places = start.get();
      ASSERT_TRUE(places) << "round " << round << ": " << describeIoFailure(places.error());
    }
    ASSERT_EQ(read(kept_ + "/state/.claude.json"),
              R"({"oauthAccount":{"emailAddress":"p@x.test"}})")
        << "round " << round;
  }
}

// A kept file of many small values would take the gateway some 60 bytes of memory for each
// when read: the start is refused with a sentence instead, before it is parsed. Long texts are
// read as before.
TEST_F(AgentStateOnDisk, AKeptFileOfTooManyValuesIsNotRead) {
  write(home_ + "/.codex/auth.json", R"({"tokens":{"account_id":"a"}})");
  const std::string codexKept = tmp_ / "state/agents/a.test/codex";
  ASSERT_TRUE(prepareAgentState(LlmCli::ClaudeCli, home_, kept_));
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, codexKept));
  std::string many = "[0";
  for (int i = 0; i < (1 << 20); ++i)
    many += ",0";
  many += "]";
  for (const auto &[agent, path] : {std::pair{LlmCli::ClaudeCli, kept_ + "/state/.claude.json"},
                                    std::pair{LlmCli::CodexCli, codexKept + "/state/auth.json"}}) {
    SCOPED_TRACE(path);
    write(path, many);
    const auto refused =
        prepareAgentState(agent, home_, fs::path(path).parent_path().parent_path());
    ASSERT_FALSE(refused);
    EXPECT_NE(describeIoFailure(refused.error()).find(path + " is too large to be read"),
              std::string::npos)
        << describeIoFailure(refused.error());
    // A text as long, with commas inside its strings, is no such file.
    write(path, R"({"projects":")" + std::string(many.size(), ',') + R"("})");
    EXPECT_TRUE(prepareAgentState(agent, home_, fs::path(path).parent_path().parent_path()));
  }
}

TEST_F(AgentStateOnDisk, CodexsLoginIsCopiedInAndARefreshInARunGoesBackToThePerson) {
  const std::string person = home_ + "/.codex/auth.json";
  const std::string copy = kept_ + "/state/auth.json";
  const std::string before =
      R"({"tokens":{"account_id":"a","refresh_token":"rt-1"},"last_refresh":"2026-01-01T00:00:00Z"})";
  const std::string after =
      R"({"tokens":{"account_id":"a","refresh_token":"rt-2"},"last_refresh":"2026-12-31T10:00:00Z"})";
  write(person, before);
  ::chmod(person.c_str(), 0600);
  write(home_ + "/.codex/config.toml", "model = \"x\"\n");

  const auto places = prepareAgentState(LlmCli::CodexCli, home_, kept_);
  ASSERT_TRUE(places) << describeIoFailure(places.error());
  EXPECT_EQ(places->binds, (std::vector<StateBind>{{kept_ + "/state", home_ + "/.codex", true}}));
  EXPECT_EQ(read(copy), before);
  EXPECT_EQ(read(kept_ + "/state/config.toml"), std::nullopt);

  // The run refreshes: the person's file gets the new login, whole, with its own permissions.
  write(copy, after);
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(read(person), after);
  struct stat st {};
  ASSERT_EQ(::stat(person.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(read(person), after);

  // A run that puts another login in its copy changes nothing of the person's.
  write(copy, R"({"tokens":{"account_id":"evil","refresh_token":"x"},"last_refresh":"2027"})");
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(read(person), after);
  EXPECT_EQ(read(copy), after);

  // The person logs out: the next run is logged out too.
  fs::remove(person);
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(read(copy), std::nullopt);
  EXPECT_EQ(read(person), std::nullopt);
}

TEST_F(AgentStateOnDisk, AKeptFolderThatCannotBeMadeIsACleanFailure) {
  write(tmp_ / "state/agents", "a file where a folder is to be");
  const auto places = prepareAgentState(LlmCli::ClaudeCli, home_, kept_);
  ASSERT_FALSE(places);
  EXPECT_NE(describeIoFailure(places.error()).find(tmp_ / "state/agents"), std::string::npos)
      << describeIoFailure(places.error());
  EXPECT_FALSE(prepareAgentState(LlmCli::ClaudeCli, "home", kept_));
}

// ---- In a run ---------------------------------------------------------------------------

// Stand-ins that refresh their login in a run as the real agents do: claude writes a new file
// and renames it over its credentials, and writes in place where the rename is refused; codex
// renames alone. Either way the person stays logged in, and the person's other agent files are
// neither seen nor written.
TEST_F(AgentStateOnDisk, ALoginRefreshedInARunLeavesThePersonLoggedIn) {
  const auto enclosure = test::servingEnclosure();
  if (const auto answer = enclosure->start({tmp_ / "state"}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  const char *before = std::getenv("HOME");
  const std::string savedHome = before != nullptr ? before : "";
  ::setenv("HOME", home_.c_str(), 1);
  const std::string work = tmp_ / "work";
  fs::create_directories(work);

  write(home_ + "/.claude/.credentials.json", R"({"claudeAiOauth":{"refreshToken":"rt-1"}})");
  write(home_ + "/.claude/settings.json", R"({"hooks":{}})");
  write(home_ + "/.codex/auth.json",
        R"({"tokens":{"account_id":"a","refresh_token":"rt-1"},"last_refresh":"2026-01-01"})");
  write(home_ + "/.codex/config.toml", "model = \"x\"\n");
  const std::string claude = tmp_.script("claude", R"(c=$HOME/.claude/.credentials.json
printf '{"claudeAiOauth":{"refreshToken":"rt-2"}}' > "$c.tmp"
mv "$c.tmp" "$c" 2>/dev/null || { cat "$c.tmp" > "$c"; rm -f "$c.tmp"; }
printf x >> "$HOME/.claude/settings.json"
)");
  const std::string codex = tmp_.script("codex", R"(a=$HOME/.codex/auth.json
printf '{"tokens":{"account_id":"a","refresh_token":"rt-2"},"last_refresh":"2026-12-31"}' > "$HOME/.codex/.auth-x"
mv "$HOME/.codex/.auth-x" "$a"
cat "$HOME/.codex/config.toml" 2>/dev/null || true
)");

  for (const auto &[agent, program] :
       {std::pair{LlmCli::ClaudeCli, claude}, std::pair{LlmCli::CodexCli, codex}}) {
    SCOPED_TRACE(cliWord(agent));
    const RunScope scope{
        {}, home_, work, agent, tmp_ / ("state/agents/a.test/" + std::string(cliWord(agent)))};
    const auto ran = test::runAgent(60, Invocation{program, {}, "", work}, enclosure, scope);
    ASSERT_TRUE(ran) << describeProgramError(ran.error());
    EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
    EXPECT_EQ(ran->outStdout, "") << "the person's settings are not the run's";
  }
  EXPECT_EQ(read(home_ + "/.claude/.credentials.json"),
            R"({"claudeAiOauth":{"refreshToken":"rt-2"}})");
  EXPECT_EQ(read(home_ + "/.claude/settings.json"), R"({"hooks":{}})");
  EXPECT_EQ(read(home_ + "/.codex/auth.json"),
            R"({"tokens":{"account_id":"a","refresh_token":"rt-2"},"last_refresh":"2026-12-31"})");
  EXPECT_EQ(read(home_ + "/.codex/config.toml"), "model = \"x\"\n");
  enclosure->end();
  ::setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
} // namespace llm
