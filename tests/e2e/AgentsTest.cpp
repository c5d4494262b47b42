// Pages' questions through serve to the agent backends: the real claude and codex from npm
// (claude's model API a loopback stand-in; codex has neither a login nor a network here), and a
// stand-in agent where only the gateway's own stop is under test.

#include "../../carriers/test/Fixtures/ClaudeModelApi.hpp"
#include "../../carriers/test/Fixtures/RealAgents.hpp"
#include "../../service/test/Support/RawHttp.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Log.hpp"
#include "Home.hpp"
#include "Json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The body of a whole HTTP answer, read as JSON.
llm::Json bodyOf(const std::string &answer) {
  const auto body = llm::parseJson(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_TRUE(body) << answer;
  return body ? *body : llm::Json();
}

// What a page gets for a question whose run was stopped: the backend's failure, as for a model
// server's stopped request.
const std::string stopped =
    R"({"error":{"kind":"transport","message":"The request was stopped."}})";

class AgentsThroughServe : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    tmp = home / "tmp";
    fs::create_directories(tmp);
  }

  // The home's environment with `extra` added and `programs` on the PATH after the home's bin.
  std::vector<std::string> environmentWith(const std::vector<std::string> &extra,
                                           const fs::path &programs = {}) const {
    std::vector<std::string> env;
    for (const std::string &entry : environment())
      if (!entry.starts_with("PATH="))
        env.push_back(entry);
    env.push_back("PATH=" + bin.string() + ":" + (programs.empty() ? "" : programs.string() + ":") +
                  "/usr/bin:/bin");
    // The staged files' folder; a temporary folder of the home's own also keeps codex from
    // warning that its home lies under the system's.
    env.push_back("TMPDIR=" + tmp.string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  void allow(const std::string &backend) const {
    const Outcome allowed =
        run({"allow", "https://a.test", "--backend", backend, "--with", marksPower, "--yes"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
  }

  bool stagedFolderLeft() const { return stagedFolderIn(tmp); }

  // A process still running whose command line names the home (an agent started for it).
  bool agentLeft() const {
    for (const auto &entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
        continue;
      std::string command = readFile(entry.path() / "cmdline");
      const std::string stat = readFile(entry.path() / "stat");
      if (command.find(home.string()) != std::string::npos &&
          command.find("marrowvane-gateway") == std::string::npos &&
          stat.find(") Z") == std::string::npos)
        return true;
    }
    return false;
  }

  // Ends serve while the page's question runs its agent: serve ends well within its grace, the
  // page gets the stopped run's answer, nothing of the run is left, and the history holds the
  // finished requests' outcomes.
  void stopServeDuringTheRun(Serving &gateway, std::future<std::string> &asked,
                             const std::vector<std::string> &finished) {
    const auto stopAt = Clock::now();
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
    EXPECT_LT(Clock::now() - stopAt, 8s);
    const std::string answer = asked.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + stopped)) << answer;
    EXPECT_FALSE(agentLeft());
    EXPECT_EQ(runFoldersIn(tmp), std::vector<std::string>{});
    EXPECT_EQ(finishedRequests(), finished);
  }

  // The processes, zombies aside, that run with the home as theirs: serve and whatever it
  // started, however far down.
  std::vector<pid_t> runningInHome() const {
    const std::string mark = "HOME=" + home.string() + std::string(1, '\0');
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
        continue;
      const std::string environment = std::string(1, '\0') + readFile(entry.path() / "environ");
      if (environment.find(std::string(1, '\0') + mark) != std::string::npos &&
          readFile(entry.path() / "stat").find(") Z") == std::string::npos)
        found.push_back(std::stoi(name));
    }
    return found;
  }

  // The outcomes of the history's finished requests, in order ("answered", or the failure's
  // kind), and whether each was admitted and screened before it.
  std::vector<std::string> finishedRequests() const {
    const auto events = gateway::readLogFile(history.string());
    EXPECT_TRUE(events) << events.error().text;
    std::vector<std::string> outcomes;
    std::string before;
    for (const gateway::Event &event : *events) {
      const std::string kind(gateway::kindWord(gateway::eventKind(event)));
      if (const auto *finished = std::get_if<gateway::RequestFinished>(&event)) {
        EXPECT_EQ(before, "request-screened");
        const auto *failed = std::get_if<gateway::Failed>(&finished->outcome);
        outcomes.push_back(failed ? failed->kind : "answered");
      }
      if (kind == "request-screened") {
        EXPECT_EQ(before, "request-admitted");
      }
      before = kind;
    }
    return outcomes;
  }

  fs::path tmp;
};

// The stop of serve reaches the agent it runs: its whole process group ends, the page gets
// the answer of a request whose run was stopped, and serve ends well within its grace.
TEST_F(AgentsThroughServe, StoppingServeEndsTheAgentThatARequestRuns) {
  const fs::path started = marks / "started";
  addProgram("codex", "echo $$ > " + started.string() + "\n(trap '' TERM; exec sleep 600) &\n" +
                          "exec sleep 600\n");
  allow("codex");
  Serving gateway(environmentWith({}));
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;

  auto asked = std::async(std::launch::async, [&] {
    return pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask",
                    agentQuestion("codex", R"([{"role":"user","content":"First?"}])"));
  });
  for (int i = 0; i < 600 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));

  stopServeDuringTheRun(gateway, asked, {"transport"});
}

// serve killed outright while its agents run: a second later nothing it started is left, not the
// agents, not what they started in their groups (one of them deaf to a termination request).
TEST_F(AgentsThroughServe, NoAgentOutlivesServeKilledOutright) {
  const fs::path started = marks / "started";
  addProgram("codex", "echo $$ >> " + started.string() + "\n(trap '' TERM; exec sleep 600) &\n" +
                          "exec sleep 600\n");
  allow("codex");
  Serving gateway(environmentWith({}));
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  std::vector<std::future<std::string>> asked;
  for (const std::string content : {"First?", "Second?"})
    asked.push_back(std::async(std::launch::async, [&, content] {
      return pageAsks(
          gateway.port, "https://a.test", "POST", "/v1/ask",
          agentQuestion("codex", R"([{"role":"user","content":")" + content + R"("}])"));
    }));
  const auto agents = [&] {
    const std::string text = readFile(started);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 600 && agents() < 2; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(agents(), 2);
  std::this_thread::sleep_for(200ms);    // the grandchildren are started
  ASSERT_GE(runningInHome().size(), 5u); // serve, two agents, two grandchildren

  gateway.program().signal(SIGKILL);
  EXPECT_EQ(gateway.program().wait(), 128 + SIGKILL);
  for (int i = 0; i < 100 && !runningInHome().empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runningInHome(), std::vector<pid_t>{});
  for (auto &page : asked)
    EXPECT_EQ(page.get(), "");
}

// What an agent that has answered leaves in its group (deaf to a termination request) ends with
// its run, and with serve when serve ends first, however it ends.
TEST_F(AgentsThroughServe, NothingAnAgentLeavesInItsGroupOutlivesItsRunOrServe) {
  const fs::path left = marks / "left";
  addProgram("codex", "cat > /dev/null\n(trap '' TERM; exec sleep 300) </dev/null >/dev/null "
                      "2>&1 &\necho $! > " +
                          left.string() + R"(
printf '%s\n' '{"type":"thread.started","thread_id":"t1"}' \
  '{"type":"item.completed","item":{"type":"agent_message","text":"{\"answer\":\"yes\"}"}}'
)");
  allow("codex");
  for (const int end : {0, SIGKILL, SIGTERM, SIGSEGV}) {
    SCOPED_TRACE(end == 0 ? "serve goes on" : strsignal(end));
    fs::remove(left);
    Serving gateway(environmentWith({}));
    ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
    const std::string answer =
        pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask",
                 agentQuestion("codex", R"([{"role":"user","content":"Hi?"}])"));
    if (end != 0) {
      gateway.program().signal(end);
      (void)gateway.program().wait();
    }
    EXPECT_TRUE(answer.ends_with(R"({"content":"{\"answer\":\"yes\"}","replay":{"session":"t1"}})"))
        << answer;
    const std::string pid = readFile(left);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(runProcessEnds(std::stoi(pid)));
    if (end == 0) {
      EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
    }
  }
}

// A page that goes while its agent runs: the run ends with the request, and the gateway goes on.
TEST_F(AgentsThroughServe, APageThatGoesEndsTheAgentItsQuestionRuns) {
  const fs::path started = marks / "started";
  addProgram("codex", "echo $$ > " + started.string() + "\nexec sleep 600\n");
  allow("codex");
  Serving gateway(environmentWith({}));
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;

  const std::string body = agentQuestion("codex", R"([{"role":"user","content":"First?"}])");
  const int page = gateway::testing::sendAndKeepOpen(
      gateway.port, "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port) +
                        "\r\nOrigin: https://a.test\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_GE(page, 0);
  for (int i = 0; i < 600 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));
  std::this_thread::sleep_for(100ms); // the pid is written
  const pid_t agent = std::stoi(readFile(started));
  ::close(page);

  EXPECT_TRUE(runProcessEnds(agent));
  for (int i = 0; i < 100 && finishedRequests().empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finishedRequests(), std::vector<std::string>{"transport"});
  EXPECT_FALSE(stagedFolderLeft());
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

TEST_F(AgentsThroughServe, ClaudeAnswersFromItsModelServerAndGoesOnWithItsSession) {
  MV_REAL_AGENTS(agents);
  llm::testing::FakeModelServer api(
      llm::testing::claudeModelApi(llm::jsonObject({{"answer", "from the stand-in"}})));
  allow("claude");
  Serving gateway(
      environmentWith({"ANTHROPIC_BASE_URL=" + api.url(), "ANTHROPIC_API_KEY=sk-stand-in",
                       "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
                      agents));
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const auto ask = [&](const std::string &messages) {
    const std::string answer = pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask",
                                        agentQuestion("claude", messages));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    return bodyOf(answer);
  };
  const auto lastRequestHolds = [&](const std::string &text) {
    const auto requests = api.received();
    return !requests.empty() && requests.back().body.find(text) != std::string::npos;
  };

  const llm::Json first = ask(R"([{"role":"user","content":"First question?"}])");
  ASSERT_TRUE(first.find("content") && first.find("replay")) << llm::writeJson(first);
  EXPECT_EQ(*first.find("content"), llm::Json(R"({"answer":"from the stand-in"})"));
  const std::string replay = llm::writeJson(*first.find("replay"));

  // The next question of the conversation: claude resumes its session, so the model server
  // sees the first question again although only the new turn went to claude.
  const llm::Json second =
      ask(R"([{"role":"user","content":"First question?"},{"role":"assistant","content":)" +
          llm::writeJson(*first.find("content")) + R"(,"replay":)" + replay +
          R"(},{"role":"user","content":"Second question?"}])");
  EXPECT_EQ(second.find("content") ? *second.find("content") : llm::Json(), *first.find("content"));
  EXPECT_TRUE(lastRequestHolds("First question?") && lastRequestHolds("Second question?"));
  ASSERT_TRUE(second.find("replay"));
  EXPECT_NE(llm::writeJson(*second.find("replay")), replay);

  // A session claude no longer knows: the whole conversation, asked afresh.
  const llm::Json third =
      ask(R"([{"role":"user","content":"Old question?"},{"role":"assistant","content":"x",)"
          R"("replay":{"session":"0b7f9d2e-1c3a-4e5f-8a9b-0c1d2e3f4a5b"}},)"
          R"({"role":"user","content":"New question?"}])");
  EXPECT_EQ(third.find("content") ? *third.find("content") : llm::Json(), *first.find("content"));
  EXPECT_TRUE(lastRequestHolds("Old question?") && lastRequestHolds("New question?"));

  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  EXPECT_EQ(gateway.program().err, "");
  EXPECT_EQ(finishedRequests(), (std::vector<std::string>{"answered", "answered", "answered"}));
  EXPECT_FALSE(stagedFolderLeft());
}

TEST_F(AgentsThroughServe, CodexWithoutLoginOrNetworkFailsPromptlyOrEndsWithServe) {
  MV_REAL_AGENTS(agents);
  // codex itself, with each command line it is given written down first.
  const fs::path runs = marks / "codex-runs";
  addProgram("codex", "printf '%s\\n' \"$*\" >> " + runs.string() + "\nexec " +
                          (agents / "codex").string() + " \"$@\"\n");
  allow("codex");

  {
    Serving gateway(environmentWith({}));
    ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
    const auto start = Clock::now();
    const std::string answer =
        pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask",
                 agentQuestion("codex", R"([{"role":"user","content":"First?"}])"));
    EXPECT_LT(Clock::now() - start, 30s);
    const llm::Json body = bodyOf(answer);
    const llm::Json *error = body.find("error");
    ASSERT_TRUE(error && error->find("kind") && error->find("message")) << answer;
    EXPECT_EQ(*error->find("kind"), llm::Json("api-error"));
    // A run's temporary folder is its own, and this test's home lies in the system's: codex may
    // warn of that first, and the excerpt then ends before its refusal.
    const std::string message = *error->find("message")->asString();
    EXPECT_TRUE(message.starts_with("codex exited with code 1: ")) << answer;
    EXPECT_TRUE(message.find("Error: Not logged in. Run `codex login` or set CODEX_API_KEY.") !=
                    std::string::npos ||
                message.find("under the system temporary directory") != std::string::npos)
        << answer;
    EXPECT_FALSE(stagedFolderLeft());
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  }

  // With a key and no network, codex tries again without end. A session it has no rollout of
  // is first forked, then asked afresh; stopping serve ends that run.
  fs::remove(runs);
  Serving gateway(environmentWith({"CODEX_API_KEY=sk-stand-in"}));
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  auto asked = std::async(std::launch::async, [&] {
    return pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask",
                    agentQuestion("codex", R"([{"role":"user","content":"First?"},)"
                                           R"({"role":"assistant","content":"x","replay":)"
                                           R"({"session":"0199a213-81c0-7800-8aa1-bbab2a035a53"}},)"
                                           R"({"role":"user","content":"Second?"}])"));
  });
  const auto lines = [&] {
    const std::string text = readFile(runs);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  for (int i = 0; i < 1200 && lines() < 2; ++i)
    std::this_thread::sleep_for(50ms);
  const std::string ran = readFile(runs);
  ASSERT_EQ(lines(), 2) << ran;
  EXPECT_NE(ran.substr(0, ran.find('\n')).find(" fork 0199a213-81c0-7800-8aa1-bbab2a035a53 -"),
            std::string::npos)
      << ran;
  EXPECT_EQ(ran.substr(ran.find('\n') + 1).find(" fork "), std::string::npos) << ran;
  std::this_thread::sleep_for(1s); // well into its retries

  stopServeDuringTheRun(gateway, asked, {"api-error", "transport"});
}

} // namespace
