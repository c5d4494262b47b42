// Every command line that the claude and codex backends build, run against the real programs
// from npm, each in its run's enclosure: claude answers from a loopback stand-in of its model API
// forwarded into it, codex stops at its login
// check, which comes after it has read its whole command line. None may be refused for an
// option it does not know or that stands in the wrong place.

#include "Llm/Claude.hpp"
#include "Llm/Codex.hpp"
#include "Llm/Process.hpp"
#include "Llm/Wire.hpp"
#include "Program/Enclosure.hpp"

#include "../Fixtures/ClaudeModelApi.hpp"
#include "../Fixtures/CodexModelApi.hpp"
#include "../Fixtures/Enclosing.hpp"
#include "../Fixtures/RealAgents.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace llm {
namespace {

namespace fs = std::filesystem;

const Schema schema{
    "answer", std::nullopt,
    jsonObject({{"type", "object"},
                {"properties", jsonObject({{"answer", jsonObject({{"type", "string"}})}})},
                {"required", JsonArray{Json("answer")}}})};
const Json standInAnswer = jsonObject({{"answer", "from the stand-in"}});

struct Ran {
  std::vector<std::string> arguments;
  std::expected<ProgramOutput, LlmError> outcome;
};

// The real program carrier, keeping what each run was given and what it said.
class Recorder {
public:
  // Runs in `scope`, as serve runs a backend's for a site.
  ProgramCarrier carrier(RunScope scope = {}) {
    return [this, run = scopedProgramCarrier(120, std::move(scope), enclosure)](
               const Invocation &invocation) {
      auto outcome = run(invocation);
      const std::lock_guard hold(lock_);
      runs_.push_back(Ran{invocationArgumentTexts(invocation), outcome});
      return outcome;
    };
  }
  std::vector<Ran> take() {
    const std::lock_guard hold(lock_);
    return std::exchange(runs_, {});
  }

  // The runs' enclosure, as serve's.
  std::shared_ptr<RunEncloser> enclosure = test::servingEnclosure();

private:
  std::mutex lock_;
  std::vector<Ran> runs_;
};

// What the real programs print when a command line does not parse.
void expectParsed(const Ran &ran) {
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().errorMessage;
  for (const std::string_view refusal :
       {"unknown option", "unexpected argument", "error: option", "Usage:", "too many arguments"})
    EXPECT_EQ(ran.outcome->outStderr.find(refusal), std::string::npos)
        << ::testing::PrintToString(ran.arguments) << "\n"
        << ran.outcome->outStderr;
}

class RealAgents : public ::testing::Test {
protected:
  void SetUp() override {
    // Installed (or found) with the environment the tests were started in.
    MV_REAL_AGENTS(bin);
    bin_ = bin;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", (tmp_ / "staging").c_str(), 1);
    fs::create_directories(tmp_ / "staging");
    fs::create_directories(home_ + "/notes");
    // The agents' own checks for updates and the like have no network to reach here.
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ::unsetenv("CODEX_API_KEY");
    ::unsetenv("OPENAI_API_KEY");
    // Each run in an enclosure of its own, as serve runs them, where the system lends one; the
    // stand-in API is forwarded into it.
    if (const auto answer = recorder_.enclosure->start({}); !test::enclosed(answer))
      std::cout << answer.line << "\n";
  }
  void TearDown() override {
    recorder_.enclosure->end();
    for (const char *name :
         {"HOME", "TMPDIR", "PATH", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "OPENAI_BASE_URL"})
      if (const auto it = saved_.find(name); it != saved_.end())
        ::setenv(name, it->second.c_str(), 1);
      else
        ::unsetenv(name);
  }
  void programsOnPath() {
    const std::string path = bin_.string() + ":" + saved_["PATH"];
    ::setenv("PATH", path.c_str(), 1);
  }
  // The agents keep files of their own in the temporary folder too.
  bool stagingIsEmpty() const {
    for (const auto &entry : fs::directory_iterator(tmp_ / "staging"))
      if (entry.path().filename().string().starts_with("marrowvane-staged"))
        return false;
    return true;
  }

  std::map<std::string, std::string> saved_ = [] {
    std::map<std::string, std::string> values;
    for (const char *name :
         {"HOME", "TMPDIR", "PATH", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "OPENAI_BASE_URL"})
      if (const char *value = std::getenv(name))
        values[name] = value;
    return values;
  }();
  test::TempFolder tmp_{"real-agents"};
  const std::string home_ = tmp_ / "home";
  const std::string work_ = tmp_ / "sites/example.org";
  fs::path bin_;
  Recorder recorder_;
  LlmCarriers carriers_{{}, recorder_.carrier(), {}, existingFolders};
  // The carriers of a backend's runs with these powers, its state kept as serve keeps it.
  LlmCarriers carriersFor(LlmCli agent, std::vector<Power> powers) {
    return {{},
            recorder_.carrier(RunScope{
                std::move(powers), home_, work_, agent,
                (tmp_.path() / "state/agents" / (agent == LlmCli::ClaudeCli ? "claude" : "codex"))
                    .string()}),
            {},
            existingFolders};
  }
};

Power within(CliTool tool, std::vector<Path> places) {
  return Power{tool, Within{std::move(places)}};
}
Power anywhere(CliTool tool) { return Power{tool, Anywhere{}}; }
const Path notes{Root::FromHome, {"notes"}};

// The power sets that give each distinct command line: none, reading, reading and writing with
// a further folder, the web, and running commands (which opens everything).
const std::vector<std::pair<std::string, std::vector<Power>>> powerSets{
    {"none", {}},
    {"read", {within(CliTool::ReadFiles, {workdirPlace})}},
    {"write",
     {within(CliTool::ReadFiles, {workdirPlace, notes}), within(CliTool::WriteFiles, {notes})}},
    {"web", {anywhere(CliTool::UseWeb)}},
    {"commands", {anywhere(CliTool::RunCommands)}},
};

TEST_F(RealAgents, ClaudeTakesEveryCommandLineOfTheBackendAndResumesItsSession) {
  programsOnPath();
  testing::FakeModelServer api(testing::claudeModelApi(standInAnswer));
  ::setenv("ANTHROPIC_BASE_URL", api.url().c_str(), 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-stand-in", 1);

  std::vector<std::pair<std::string, Model>> models;
  for (const auto &[name, powers] : powerSets)
    models.emplace_back(name,
                        claudeBackend(carriersFor(LlmCli::ClaudeCli, powers), home_, work_,
                                      claudeNarrowing(powers), name == "none" ? "opus" : "sonnet"));
  fs::create_directories(work_);
  models.emplace_back(
      "own tools, no model",
      claudeProvider(carriersFor(LlmCli::ClaudeCli, {}).carryProgram, defaultClaudeConfig(work_)));

  for (const auto &[name, model] : models) {
    SCOPED_TRACE(name);
    const auto fresh = model.modelAsk(schema, {System{"Be brief."}, User{"First?"}});
    ASSERT_TRUE(fresh) << fresh.error().errorMessage;
    EXPECT_EQ(fresh->dContent, writeJson(standInAnswer));
    ASSERT_TRUE(fresh->dReplay);
    const auto session = replaySession(*fresh->dReplay);
    ASSERT_TRUE(session) << ::testing::PrintToString(fresh->dReplay);

    // Claude's own session goes on, with only the new turn on its input.
    const auto resumed =
        model.modelAsk(schema, {System{"Be brief."}, User{"First?"},
                                Assistant{fresh->dContent, fresh->dReplay}, User{"Second?"}});
    ASSERT_TRUE(resumed) << resumed.error().errorMessage;
    ASSERT_TRUE(resumed->dReplay);
    EXPECT_NE(replaySession(*resumed->dReplay), session) << "a resumed session is forked";

    // A session claude does not know: its own sentence, then a fresh ask.
    const auto unknown = model.modelAsk(
        schema,
        {User{"First?"}, Assistant{"x", sessionReplay("0b7f9d2e-1c3a-4e5f-8a9b-0c1d2e3f4a5b")},
         User{"Second?"}});
    ASSERT_TRUE(unknown) << unknown.error().errorMessage;

    const auto runs = recorder_.take();
    ASSERT_EQ(runs.size(), 4u);
    for (const Ran &ran : runs)
      ASSERT_NO_FATAL_FAILURE(expectParsed(ran));
    EXPECT_NE(std::ranges::find(runs[1].arguments, "--resume"), runs[1].arguments.end());
    EXPECT_NE(runs[2].outcome->outStderr.find(
                  "No conversation found with session ID: 0b7f9d2e-1c3a-4e5f-8a9b-0c1d2e3f4a5b"),
              std::string::npos)
        << runs[2].outcome->outStderr;
    EXPECT_EQ(std::ranges::find(runs[3].arguments, "--resume"), runs[3].arguments.end());
  }

  // claude takes the page's schema as its structured-output tool.
  bool offered = false;
  for (const auto &request : api.received())
    if (const auto tool = testing::claudeapi::offeredTool(request)) {
      offered = true;
      EXPECT_EQ(tool->find("input_schema") ? *tool->find("input_schema") : Json(),
                schema.schemaBody);
    }
  EXPECT_TRUE(offered);
}

// The person's login, its access token valid beyond the run's time limit: claude in the run
// answers with that token as its bearer, from the token alone.
TEST_F(RealAgents, ClaudeAnswersWithThePersonsTokenLentAlone) {
  programsOnPath();
  const std::string bearer = "Bearer sk-ant-oat01-person";
  testing::FakeModelServer api([bearer, answer = testing::claudeModelApi(standInAnswer)](
                                   const testing::ServerRequest &request) {
    if (request.method == "POST" && request.header("Authorization") != bearer)
      return testing::ServerAnswer{401, R"({"type":"error","error":{"type":"authentication_error",)"
                                        R"("message":"invalid bearer"}})"};
    return answer(request);
  });
  ::setenv("ANTHROPIC_BASE_URL", api.url().c_str(), 1);
  ::unsetenv("ANTHROPIC_API_KEY");
  const auto inADay =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
          .count();
  fs::create_directories(home_ + "/.claude");
  std::ofstream(home_ + "/.claude/.credentials.json")
      << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-person","refreshToken":"sk-ant-ort01-person","expiresAt":)"
      << inADay << "}}";
  fs::create_directories(work_);

  const std::vector<Power> powers{anywhere(CliTool::RunCommands)};
  const Model model = claudeBackend(carriersFor(LlmCli::ClaudeCli, powers), home_, work_,
                                    claudeNarrowing(powers), "sonnet");
  const auto answer = model.modelAsk(schema, {System{"Be brief."}, User{"First?"}});
  ASSERT_TRUE(answer) << answer.error().errorMessage;
  EXPECT_EQ(answer->dContent, writeJson(standInAnswer));
  const auto runs = recorder_.take();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expectParsed(runs[0]));
  bool asked = false;
  for (const auto &request : api.received())
    if (request.method == "POST") {
      asked = true;
      EXPECT_EQ(request.header("Authorization"), bearer);
    }
  EXPECT_TRUE(asked);
}

// The person's codex login, its access token valid beyond the run's time limit: codex in the
// run takes the copy that holds no refresh token as its login, and would answer with that token
// as its bearer. (Logged in, it asks its account's own services before the model, which no
// stand-in takes here: that it goes past its login check, and tries no refresh, is what shows.)
TEST_F(RealAgents, CodexTakesThePersonsLoginLentWithoutItsRefreshToken) {
  programsOnPath();
  const auto now = std::chrono::system_clock::now();
  const auto inADay = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() +
                                                                       std::chrono::hours(24))
                          .count();
  Json accessClaims = testing::idClaims("acct-person", "person");
  (*accessClaims.asObject())["exp"] = Json(static_cast<std::int64_t>(inADay));
  const std::string access = testing::jwt(accessClaims);
  const std::string bearer = "Bearer " + access;
  testing::FakeModelServer api([bearer, answer = testing::codexModelApi(writeJson(standInAnswer))](
                                   const testing::ServerRequest &request) {
    if (request.method == "POST" && request.header("Authorization") != bearer)
      return testing::ServerAnswer{401, R"({"error":{"message":"invalid bearer"}})"};
    return answer(request);
  });
  ::setenv("OPENAI_BASE_URL", (api.url() + "/v1").c_str(), 1);
  // Refreshed a moment ago, as codex leaves its login after it logs in.
  const std::time_t made = std::chrono::system_clock::to_time_t(now);
  char lastRefresh[32];
  std::strftime(lastRefresh, sizeof lastRefresh, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&made));
  const std::string login =
      R"({"OPENAI_API_KEY":null,"tokens":{"id_token":")" +
      testing::jwt(testing::idClaims("acct-person", "person")) + R"(","access_token":")" + access +
      R"(","refresh_token":"rt-person","account_id":"acct-person"},"last_refresh":")" +
      lastRefresh + R"("})";
  fs::create_directories(home_ + "/.codex");
  std::ofstream(home_ + "/.codex/auth.json") << login;
  fs::create_directories(work_);

  const std::vector<Power> powers{anywhere(CliTool::RunCommands)};
  const Model codex = codexBackend(carriersFor(LlmCli::CodexCli, powers), home_, work_,
                                   codexProfile(powers), "default");
  const auto answer = codex.modelAsk(schema, {System{"Be brief."}, User{"First?"}});
  const auto runs = recorder_.take();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expectParsed(runs[0]));
  const std::string &said = runs[0].outcome->outStderr;
  EXPECT_EQ(said.find("Not logged in"), std::string::npos) << said;
  EXPECT_EQ(said.find("refresh token"), std::string::npos) << said;
  if (answer) {
    EXPECT_EQ(answer->dContent, writeJson(standInAnswer));
  }
  for (const auto &request : api.received())
    if (request.method == "POST") {
      EXPECT_EQ(request.header("Authorization"), bearer);
    }
  const std::string copy = (tmp_.path() / "state/agents/codex/state/auth.json").string();
  EXPECT_EQ(test::readFile(copy).find("rt-person"), std::string::npos) << test::readFile(copy);
  EXPECT_EQ(test::readFile(home_ + "/.codex/auth.json"), login);
}

TEST_F(RealAgents, CodexReadsEveryCommandLineOfTheBackendBeforeItAsksForItsLogin) {
  programsOnPath();
  // Its model catalogue needs neither a login nor a network.
  fs::create_directories(work_);
  const auto models = listCodexModels(carriers_.carryProgram, codexConfigFor(work_));
  ASSERT_TRUE(models) << models.error().errorMessage;
  ASSERT_GT(models->size(), 1u);
  EXPECT_EQ(models->front().modelName, "default");
  for (const ModelInfo &model : *models)
    EXPECT_FALSE(model.modelName.empty());
  (void)recorder_.take();

  for (const auto &[name, powers] : powerSets)
    for (const std::string model : {"default", "gpt-5"}) {
      SCOPED_TRACE(name + ", " + model);
      const Model codex = codexBackend(carriersFor(LlmCli::CodexCli, powers), home_, work_,
                                       codexProfile(powers), model);
      const auto fresh = codex.modelAsk(schema, {System{"Be brief."}, User{"First?"}});
      const auto continued = codex.modelAsk(
          schema,
          {User{"First?"}, Assistant{"x", sessionReplay("0199a213-81c0-7800-8aa1-bbab2a035a53")},
           User{"Second?"}});
      for (const auto &answer : {fresh, continued}) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().errorKind, LlmErrorKind(ApiError{}));
        EXPECT_TRUE(answer.error().errorMessage.starts_with("codex exited with code 1: "))
            << answer.error().errorMessage;
      }
      const auto runs = recorder_.take();
      ASSERT_EQ(runs.size(), 2u);
      for (const Ran &ran : runs) {
        ASSERT_NO_FATAL_FAILURE(expectParsed(ran));
        EXPECT_NE(ran.outcome->outStderr.find(
                      "Error: Not logged in. Run `codex login` or set CODEX_API_KEY."),
                  std::string::npos)
            << ran.outcome->outStderr;
      }
      EXPECT_NE(std::ranges::find(runs[1].arguments, "fork"), runs[1].arguments.end());
      EXPECT_TRUE(stagingIsEmpty());
    }
}

} // namespace
} // namespace llm
