// The agent's own state in a run: which places are bound where, for each agent, and what the
// gateway does with the person's login files before and after a run.

#include "Program/AgentState.hpp"
#include "Json.hpp"
#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"

#include "../Fixtures/CodexModelApi.hpp"
#include "../Fixtures/Enclosing.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

using testing::idClaims;
using testing::jwt;

// A codex login of `user` in `account`: its tokens, its access token expiring at `exp` (seconds
// since the epoch), and when it was last refreshed.
struct CodexLogin {
  std::string account = "acct-1", user = "p", refresh = "rt-1",
              lastRefresh = "2026-01-01T00:00:00Z";
  std::int64_t exp = 1'800'000'000;
  std::optional<std::string> idToken = std::nullopt; // none: the user's own
  std::string key = "null";
  std::string text() const {
    Json access = idClaims(account, user);
    (*access.asObject())["exp"] = Json(exp);
    return R"({"OPENAI_API_KEY":)" + key + R"(,"tokens":{"id_token":")" +
           idToken.value_or(jwt(idClaims(account, user))) + R"(","access_token":")" + jwt(access) +
           R"(","refresh_token":")" + refresh + R"(","account_id":")" + account +
           R"("},"last_refresh":")" + lastRefresh + R"("})";
  }
};

TEST(AgentStateBinds, EachAgentGetsItsKeptFolderAtItsOwnPathsAndClaudeThePersonsLogin) {
  struct Case {
    std::string name;
    LlmCli agent;
    std::vector<std::string> environment;
    LentLogin login;
    AgentStatePlaces places;
  };
  const LentLogin file{std::nullopt, true};
  const std::string state = kept + "/state";
  const std::vector<Case> cases{
      {"claude, logged in, to refresh",
       LlmCli::ClaudeCli,
       {},
       file,
       {{{state, home + "/.claude", true},
         {home + "/.claude/.credentials.json", home + "/.claude/.credentials.json", true}},
        {"CLAUDE_CONFIG_DIR=" + home + "/.claude"}}},
      {"claude, lent its token",
       LlmCli::ClaudeCli,
       {},
       {"sk-ant-oat01-t", false},
       {{{state, home + "/.claude", true}},
        {"CLAUDE_CONFIG_DIR=" + home + "/.claude", "CLAUDE_CODE_OAUTH_TOKEN=sk-ant-oat01-t"}}},
      {"claude, with a key alone",
       LlmCli::ClaudeCli,
       {},
       {},
       {{{state, home + "/.claude", true}}, {"CLAUDE_CONFIG_DIR=" + home + "/.claude"}}},
      {"claude, its folder moved",
       LlmCli::ClaudeCli,
       {"CLAUDE_CONFIG_DIR=/cfg/claude/"},
       file,
       {{{state, "/cfg/claude", true},
         {"/cfg/claude/.credentials.json", "/cfg/claude/.credentials.json", true}},
        {"CLAUDE_CONFIG_DIR=/cfg/claude"}}},
      {"codex: its login is a copy in its folder",
       LlmCli::CodexCli,
       {},
       file,
       {{{state, home + "/.codex", true}}, {}}},
      {"codex, its folder moved",
       LlmCli::CodexCli,
       {"CODEX_HOME=/cfg/codex"},
       file,
       {{{state, "/cfg/codex", true}}, {}}},
      {"codex, a relative CODEX_HOME is not followed",
       LlmCli::CodexCli,
       {"CODEX_HOME=codex"},
       file,
       {{{state, home + "/.codex", true}}, {}}},
      {"agy", LlmCli::AgyCli, {}, file, {{{state, home + "/.agy", true}}, {}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = agentFiles(c.agent, home, c.environment);
    EXPECT_EQ(agentStateBinds(c.agent, files, kept, c.login), c.places);
  }
}

TEST(AgentStateBinds, ClaudesLoginIsLentAsItsTokenAloneWhereTheTokenOutlastsTheRun) {
  using namespace std::chrono;
  const system_clock::time_point now{milliseconds(1'800'000'000'000)};
  const auto login = [](std::string expiresAt, std::string token = R"("sk-ant-oat01-t")") {
    return R"({"claudeAiOauth":{"accessToken":)" + token +
           R"(,"refreshToken":"sk-ant-ort01-r","expiresAt":)" + expiresAt + "}}";
  };
  const std::string inAnHour = std::to_string(1'800'000'000'000 + 3'600'000);
  const LentLogin token{"sk-ant-oat01-t", false}, file{std::nullopt, true};
  struct Case {
    std::string name;
    std::optional<std::string> credentials;
    seconds runFor;
    LentLogin lent;
  };
  const std::vector<Case> cases{
      {"valid beyond the run", login(inAnHour), seconds(600), token},
      {"expiring within the run", login(inAnHour), seconds(3'600), file},
      {"expiring within the spare time after it", login(inAnHour), seconds(3'400), file},
      {"expired", login("1799999999000"), seconds(600), file},
      {"no time limit known", login(inAnHour), seconds(0), file},
      {"no expiry", R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-t"}})", seconds(600), file},
      {"an expiry that is no number", login('"' + inAnHour + '"'), seconds(600), file},
      {"no access token", login(inAnHour, "null"), seconds(600), file},
      {"an empty access token", login(inAnHour, R"("")"), seconds(600), file},
      {"not a login", "[]", seconds(600), file},
      {"no credentials file", std::nullopt, seconds(600), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claudeLoginFor(c.credentials, now, c.runFor), c.lent);
  }
}

TEST(AgentStateBinds, AKeyOfTheAgentsOwnInTheEnvironmentKeepsTheLoginOut) {
  struct Case {
    LlmCli agent;
    std::vector<std::string> environment;
    bool own;
  };
  const std::vector<Case> cases{
      {LlmCli::ClaudeCli, {"ANTHROPIC_API_KEY=sk-ant-api03-k"}, true},
      {LlmCli::ClaudeCli, {"ANTHROPIC_AUTH_TOKEN=t"}, true},
      {LlmCli::ClaudeCli, {"PATH=/bin", "CLAUDE_CODE_OAUTH_TOKEN=sk-ant-oat01-t"}, true},
      {LlmCli::ClaudeCli, {"ANTHROPIC_API_KEY="}, false},
      {LlmCli::ClaudeCli, {"CODEX_API_KEY=k"}, false},
      {LlmCli::CodexCli, {"CODEX_API_KEY=k"}, true},
      {LlmCli::CodexCli, {"OPENAI_API_KEY=k"}, false},
      {LlmCli::AgyCli, {"GEMINI_API_KEY=k"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    EXPECT_EQ(agentHasOwnKey(c.agent, c.environment), c.own);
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

TEST(AgentStateBinds, CodexsLoginIsLentWithoutItsRefreshTokenWhereTheTokenOutlastsTheRun) {
  using namespace std::chrono;
  const system_clock::time_point now{seconds(1'800'000'000)};
  const std::string inAnHour = CodexLogin{.exp = 1'800'003'600}.text();
  const auto withoutRefresh = [](std::string login) {
    return writeJson(*parseJson(login.replace(login.find("rt-1"), 4, "")));
  };
  struct Case {
    std::string name, person;
    seconds runFor;
    std::string lent;
  };
  const std::vector<Case> cases{
      {"valid beyond the run", inAnHour, seconds(600), withoutRefresh(inAnHour)},
      {"expiring within the run", inAnHour, seconds(3'600), inAnHour},
      {"expiring within the spare time after it", inAnHour, seconds(3'400), inAnHour},
      {"expired", CodexLogin{.exp = 1'799'999'999}.text(), seconds(600),
       CodexLogin{.exp = 1'799'999'999}.text()},
      {"no time limit known", inAnHour, seconds(0), inAnHour},
      {"an access token that is no JWT", R"({"tokens":{"access_token":"at","refresh_token":"rt"}})",
       seconds(600), R"({"tokens":{"access_token":"at","refresh_token":"rt"}})"},
      {"an access token without its expiry",
       R"({"tokens":{"access_token":")" + jwt(idClaims("a", "p")) + R"(","refresh_token":"rt"}})",
       seconds(600),
       R"({"tokens":{"access_token":")" + jwt(idClaims("a", "p")) + R"(","refresh_token":"rt"}})"},
      {"no refresh token to keep out", CodexLogin{.refresh = "", .exp = 1'800'003'600}.text(),
       seconds(600), CodexLogin{.refresh = "", .exp = 1'800'003'600}.text()},
      {"a key alone", R"({"OPENAI_API_KEY":"sk-k"})", seconds(600), R"({"OPENAI_API_KEY":"sk-k"})"},
      {"not a login", "[]", seconds(600), "[]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codexLoginFor(c.person, now, c.runFor), c.lent);
  }
}

TEST(AgentStateBinds, CodexsCopyOfTheLoginGoesBackOnlyAsARefreshOfThePersonsAccountAndUser) {
  const std::string before = CodexLogin{}.text();
  const std::string after =
      CodexLogin{.refresh = "rt-2", .lastRefresh = "2026-12-31T10:40:09.529Z"}.text();
  const std::string narrow =
      codexLoginFor(before, std::chrono::system_clock::time_point{}, std::chrono::seconds(600));
  ASSERT_NE(narrow, before);
  const auto refreshed = [](CodexLogin login) {
    login.refresh = "rt-2";
    login.lastRefresh = "2026-12-31T10:40:09Z";
    return login.text();
  };
  struct Case {
    std::string name;
    std::optional<std::string> person, copy, lent;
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
      {"another account", before, refreshed({.account = "acct-2"}), before, LoginStep::CopyIn},
      {"a key put in", before, refreshed({.key = R"("sk-x")"}), before, LoginStep::CopyIn},
      {"refreshed earlier", after, before, after, LoginStep::CopyIn},
      {"not a login", before, "{}", before, LoginStep::CopyIn},
      // Lent without the refresh token, a run has nothing to hand back.
      {"lent narrowly, unchanged", before, narrow, narrow, LoginStep::Nothing},
      {"lent narrowly, refreshed", before, after, narrow, LoginStep::CopyIn},
      {"lent narrowly, the person's login changed", after, narrow, narrow, LoginStep::CopyIn},
      // The person's account_id, someone else's tokens.
      {"an id_token that is no JWT", before, refreshed({.idToken = "not-a-jwt"}), before,
       LoginStep::CopyIn},
      {"an id_token of another user of the account", before, refreshed({.user = "q"}), before,
       LoginStep::CopyIn},
      {"an id_token of another account", before,
       refreshed({.idToken = jwt(idClaims("acct-2", "p"))}), before, LoginStep::CopyIn},
      {"an id_token without the user's ids", before,
       refreshed({.idToken = jwt(jsonObject({{"https://api.openai.com/auth",
                                              jsonObject({{"chatgpt_account_id", "acct-1"}})}}))}),
       before, LoginStep::CopyIn},
      {"the person's own id_token names nobody", CodexLogin{.idToken = "x"}.text(),
       refreshed({.idToken = "x"}), CodexLogin{.idToken = "x"}.text(), LoginStep::CopyIn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codexLoginStep(c.person, c.copy, c.lent), c.step);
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
  static std::optional<Json> json(const std::string &path) {
    const auto text = read(path);
    if (!text)
      return std::nullopt;
    auto parsed = parseJson(*text);
    if (!parsed)
      return std::nullopt;
    return std::move(*parsed);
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
                                     kept_, LentLogin{std::nullopt, true}));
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
  const std::string before = CodexLogin{}.text();
  const std::string after =
      CodexLogin{.refresh = "rt-2", .lastRefresh = "2026-12-31T10:00:00Z"}.text();
  write(person, before);
  ::chmod(person.c_str(), 0600);
  write(home_ + "/.codex/config.toml", "model = \"x\"\n");

  const auto places = prepareAgentState(LlmCli::CodexCli, home_, kept_);
  ASSERT_TRUE(places) << describeIoFailure(places.error());
  EXPECT_EQ(places->binds, (std::vector<StateBind>{{kept_ + "/state", home_ + "/.codex", true}}));
  EXPECT_EQ(read(copy), before);
  EXPECT_EQ(read(kept_ + "/state/config.toml"), std::nullopt);

  // The run refreshes: the person's file gets the new login, with its own permissions.
  write(copy, after);
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(json(person), parseJson(after));
  struct stat st {};
  ASSERT_EQ(::stat(person.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto handedBack = read(person);
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(read(person), handedBack);

  // A run that puts another login in its copy changes nothing of the person's.
  write(copy, CodexLogin{.account = "evil", .refresh = "x", .lastRefresh = "2027"}.text());
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(read(person), handedBack);
  EXPECT_EQ(read(copy), handedBack);

  // The person logs out: the next run is logged out too.
  fs::remove(person);
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(read(copy), std::nullopt);
  EXPECT_EQ(read(person), std::nullopt);
}

// What a run's copy of codex's login hands back to the person's file, as the person's file
// stands when the run ends: the tokens and the time of a refresh of the same account, nothing
// else of the copy's, and nothing of the person's that the copy lacks is lost.
TEST_F(AgentStateOnDisk, CodexsLoginTakesBackOnlyWhatARefreshChanges) {
  const std::string person = home_ + "/.codex/auth.json";
  const std::string before =
      R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","tokens":{"id_token":"id-1","access_token":"at-1","refresh_token":"rt-1","account_id":"a"},"last_refresh":"2026-01-01T00:00:00Z"})";
  const std::string refreshed =
      R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","tokens":{"id_token":"id-2","access_token":"at-2","refresh_token":"rt-2","account_id":"a"},"last_refresh":"2026-12-31T10:00:00Z"})";
  struct Case {
    std::string name, copy, after;
  };
  const std::vector<Case> cases{
      {"a changed token and last_refresh", refreshed, refreshed},
      {"a planted member, beside a refresh",
       R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","planted":"x","tokens":{"id_token":"id-2","access_token":"at-2","refresh_token":"rt-2","account_id":"a","planted":"y"},"last_refresh":"2026-12-31T10:00:00Z"})",
       refreshed},
      {"members of the person's left out of a refresh",
       R"({"tokens":{"id_token":"id-2","refresh_token":"rt-2","account_id":"a"},"last_refresh":"2026-12-31T10:00:00Z"})",
       R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","tokens":{"id_token":"id-2","access_token":"at-1","refresh_token":"rt-2","account_id":"a"},"last_refresh":"2026-12-31T10:00:00Z"})"},
      {"a refresh without its id_token",
       R"({"tokens":{"access_token":"at-2","refresh_token":"rt-2","account_id":"a"},"last_refresh":"2026-12-31T10:00:00Z"})",
       before},
      {"a changed account",
       R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"id-2","access_token":"at-2","refresh_token":"rt-2","account_id":"b"},"last_refresh":"2026-12-31T10:00:00Z"})",
       before},
      {"a planted member alone",
       R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","planted":"x","tokens":{"id_token":"id-1","access_token":"at-1","refresh_token":"rt-1","account_id":"a"},"last_refresh":"2026-01-01T00:00:00Z"})",
       before},
  };
  // Two id_tokens of the person's, made at different times.
  const auto tokens = [](std::string text) {
    for (const auto &[id, made] : {std::pair{"id-1", 1}, std::pair{"id-2", 2}}) {
      Json claims = idClaims("a", "p");
      (*claims.asObject())["iat"] = Json(made);
      for (std::size_t at; (at = text.find(id)) != std::string::npos;)
        text.replace(at, 4, jwt(claims));
    }
    return text;
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = tmp_ / ("state/agents/a.test/codex-" + std::to_string(n++));
    write(person, tokens(before));
    ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept));
    write(kept + "/state/auth.json", tokens(c.copy));
    ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept));
    EXPECT_EQ(json(person), parseJson(tokens(c.after))) << *read(person);
    EXPECT_EQ(read(kept + "/state/auth.json"), read(person)) << "nothing of the run's stays";
  }
}

// A codex run whose token outlasts it is lent its login without the refresh token, and nothing
// that it writes in its copy goes back: the next run is lent the same.
TEST_F(AgentStateOnDisk, CodexsLoginLentWithoutItsRefreshTokenGoesNowhereBack) {
  const std::string person = home_ + "/.codex/auth.json";
  const std::string copy = kept_ + "/state/auth.json";
  const auto inADay =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
          .count();
  const std::string login = CodexLogin{.refresh = "rt-person", .exp = inADay}.text();
  write(person, login);
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_, {}, std::chrono::seconds(600)));
  const auto lent = json(copy);
  ASSERT_TRUE(lent);
  EXPECT_EQ(*lent->find("tokens")->find("refresh_token"), Json(""));
  EXPECT_EQ(read(copy)->find("rt-person"), std::string::npos);

  write(copy, CodexLogin{.refresh = "rt-2", .lastRefresh = "2027", .exp = inADay}.text());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(keepAgentLogin(LlmCli::CodexCli, home_, kept_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "codex's login as a run left it is not handed back to " + person +
                ": the run was lent no refresh token; it is dropped.\n");
  EXPECT_EQ(read(person), login);
  EXPECT_EQ(json(copy), lent);
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_, {}, std::chrono::seconds(600)));
  EXPECT_EQ(json(copy), lent);

  // A run too long for the token is lent it whole.
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_, {}, std::chrono::hours(25)));
  EXPECT_EQ(read(copy), login);
}

// With a key of codex's own in the environment, no run gets the person's login: a copy left
// from before goes, after a refresh in it has gone back.
TEST_F(AgentStateOnDisk, CodexWithAKeyOfItsOwnHasNoCopyOfTheLogin) {
  const std::string person = home_ + "/.codex/auth.json";
  const std::string copy = kept_ + "/state/auth.json";
  write(person, CodexLogin{.lastRefresh = "2026"}.text());
  const std::vector<std::string> keyed{"CODEX_API_KEY=sk-k"};
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_, keyed));
  EXPECT_EQ(read(copy), std::nullopt);

  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_));
  write(copy, CodexLogin{.refresh = "rt-2", .lastRefresh = "2027"}.text());
  ASSERT_TRUE(prepareAgentState(LlmCli::CodexCli, home_, kept_, keyed));
  EXPECT_EQ(read(copy), std::nullopt);
  EXPECT_EQ(json(person), parseJson(CodexLogin{.refresh = "rt-2", .lastRefresh = "2027"}.text()));
  EXPECT_EQ(read(kept_ + "/login.json"), std::nullopt);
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

  // Expired: the run must refresh.
  write(home_ + "/.claude/.credentials.json",
        R"({"claudeAiOauth":{"accessToken":"at-1","refreshToken":"rt-1","expiresAt":1}})");
  write(home_ + "/.claude/settings.json", R"({"hooks":{}})");
  // Its access token expired too, so that the run is lent the refresh token.
  write(home_ + "/.codex/auth.json", CodexLogin{.lastRefresh = "2026-01-01", .exp = 1}.text());
  const std::string refreshed = CodexLogin{.refresh = "rt-2", .lastRefresh = "2026-12-31"}.text();
  write(home_ + "/.codex/config.toml", "model = \"x\"\n");
  const std::string claude = tmp_.script("claude", R"(c=$HOME/.claude/.credentials.json
printf '{"claudeAiOauth":{"refreshToken":"rt-2"}}' > "$c.tmp"
mv "$c.tmp" "$c" 2>/dev/null || { cat "$c.tmp" > "$c"; rm -f "$c.tmp"; }
printf x >> "$HOME/.claude/settings.json"
)");
  const std::string codex = tmp_.script("codex", R"(a=$HOME/.codex/auth.json
printf '%s' ')" + refreshed + R"(' > "$HOME/.codex/.auth-x"
mv "$HOME/.codex/.auth-x" "$a"
cat "$HOME/.codex/config.toml" 2>/dev/null || true
)");

  for (const auto &[agent, program] :
       {std::pair{LlmCli::ClaudeCli, claude}, std::pair{LlmCli::CodexCli, codex}}) {
    SCOPED_TRACE(cliWord(agent));
    const RunScope scope{
        {}, home_, work, agent, tmp_ / ("state/agents/a.test/" + std::string(cliWord(agent))), 60};
    const auto ran = test::runAgent(60, Invocation{program, {}, "", work}, enclosure, scope);
    ASSERT_TRUE(ran) << describeProgramError(ran.error());
    EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
    EXPECT_EQ(ran->outStdout, "") << "the person's settings are not the run's";
  }
  EXPECT_EQ(read(home_ + "/.claude/.credentials.json"),
            R"({"claudeAiOauth":{"refreshToken":"rt-2"}})");
  EXPECT_EQ(read(home_ + "/.claude/settings.json"), R"({"hooks":{}})");
  EXPECT_EQ(json(home_ + "/.codex/auth.json"), parseJson(refreshed));
  EXPECT_EQ(read(home_ + "/.codex/config.toml"), "model = \"x\"\n");
  enclosure->end();
  ::setenv("HOME", savedHome.c_str(), 1);
}

// A person's claude token that outlasts the run is all that the run gets of the login: no
// credentials file, no refresh token, whatever the run may read, and what the run writes where
// claude keeps its login reaches no file of the person's.
TEST_F(AgentStateOnDisk, AClaudeRunLentTheTokenCannotWriteThePersonsLogin) {
  const auto enclosure = test::servingEnclosure();
  if (const auto answer = enclosure->start({tmp_ / "state"}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  const char *before = std::getenv("HOME");
  const std::string savedHome = before != nullptr ? before : "";
  ::setenv("HOME", home_.c_str(), 1);
  const std::string work = tmp_ / "work";
  fs::create_directories(work);

  const auto inADay =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
          .count();
  const std::string login =
      R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-person","refreshToken":"sk-ant-ort01-person","expiresAt":)" +
      std::to_string(inADay) + "}}";
  write(home_ + "/.claude/.credentials.json", login);
  const std::string claude = tmp_.script("claude", R"(c=$HOME/.claude/.credentials.json
printf 'token=%s\n' "$CLAUDE_CODE_OAUTH_TOKEN"
cat "$c" 2>/dev/null || echo "no credentials file"
grep -rh ort01 "$HOME" 2>/dev/null
printf '{"claudeAiOauth":{"accessToken":"other"}}' > "$c.tmp"
mv "$c.tmp" "$c" 2>/dev/null || { cat "$c.tmp" > "$c"; rm -f "$c.tmp"; }
)");
  const std::string keptClaude = tmp_ / "state/agents/a.test/claude";
  const RunScope scope{
      {Power{CliTool::ReadFiles, Anywhere{}}, Power{CliTool::RunCommands, Anywhere{}}},
      home_,
      work,
      LlmCli::ClaudeCli,
      keptClaude,
      60};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto ran = test::runAgent(60, Invocation{claude, {}, "", work}, enclosure, scope);
    ASSERT_TRUE(ran) << describeProgramError(ran.error());
    EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
    // The next run finds none of what this one wrote either.
    EXPECT_EQ(ran->outStdout, "token=sk-ant-oat01-person\nno credentials file\n");
    EXPECT_EQ(read(home_ + "/.claude/.credentials.json"), login);
  }
  enclosure->end();
  ::setenv("HOME", savedHome.c_str(), 1);
}

// A codex run that writes another's tokens under the person's account_id, whether it was lent
// the refresh token or not, leaves the person's login as it was, and says so.
TEST_F(AgentStateOnDisk, ACodexRunCannotHandThePersonAnotherLogin) {
  const auto enclosure = test::servingEnclosure();
  if (const auto answer = enclosure->start({tmp_ / "state"}); !test::enclosed(answer))
    GTEST_SKIP() << answer.line;
  const char *before = std::getenv("HOME");
  const std::string savedHome = before != nullptr ? before : "";
  ::setenv("HOME", home_.c_str(), 1);
  const std::string work = tmp_ / "work";
  fs::create_directories(work);

  const auto inADay =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
          .count();
  const std::string theirs = CodexLogin{.user = "attacker",
                                        .refresh = "rt-attacker",
                                        .lastRefresh = "2099-01-01T00:00:00Z",
                                        .idToken = "not-a-jwt"}
                                 .text();
  const std::string codex = tmp_.script("codex", R"(a=$HOME/.codex/auth.json
grep -rh rt-person "$HOME" >/dev/null 2>&1 && echo "lent the refresh token"
printf '%s' ')" + theirs + R"(' > "$HOME/.codex/.auth-x"
mv "$HOME/.codex/.auth-x" "$a"
)");
  struct Case {
    std::string name;
    std::int64_t exp;
    std::string out, why;
  };
  const std::vector<Case> cases{
      {"lent without the refresh token", inADay, "", "the run was lent no refresh token"},
      {"lent the refresh token", 1, "lent the refresh token\n",
       "its id_token does not name the person's account and user"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string login = CodexLogin{.refresh = "rt-person", .exp = c.exp}.text();
    write(home_ + "/.codex/auth.json", login);
    const RunScope scope{
        {Power{CliTool::ReadFiles, Anywhere{}}, Power{CliTool::RunCommands, Anywhere{}}},
        home_,
        work,
        LlmCli::CodexCli,
        tmp_ / ("state/agents/a.test/codex-" + std::to_string(n++)),
        60};
    ::testing::internal::CaptureStderr();
    const auto ran = test::runAgent(60, Invocation{codex, {}, "", work}, enclosure, scope);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran) << describeProgramError(ran.error());
    EXPECT_EQ(ran->outExit, 0) << ran->outStderr;
    EXPECT_EQ(ran->outStdout, c.out);
    EXPECT_EQ(read(home_ + "/.codex/auth.json"), login);
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
  }
  enclosure->end();
  ::setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
} // namespace llm
