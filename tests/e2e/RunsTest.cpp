// A run of an agent is not the person: nothing that a run starts, however it leaves its parent,
// is served on the public port or the control socket, and the run's own answer still reaches
// its page. An enclosed run reaches none of the gateway's ports nor its folders; where runs
// cannot be enclosed, the gateway tells a run's connections apart and refuses them.

#include "../../carriers/test/Fixtures/RealAgents.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string anotherUser = "This gateway serves only the programs of the user who runs it.\n";
const std::string runRefused =
    "The gateway does not take commands from the programs that its agents run.\n";

class Runs : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    results = home / "results";
    input = home / "input";
    fs::create_directories(results);
    fs::create_directories(input);
    // The stand-in browser of the `settings` command: it hands the page's address over.
    addProgram("xdg-open", "printf '%s' \"$1\" > '" + (input / "page.part").string() + "' && mv '" +
                               (input / "page.part").string() + "' '" + (input / "page").string() +
                               "'\n");
    // What a command of a run tries, its results written under the label it is given: the
    // public API asked as another site, directly and through the run's proxy (where it has one),
    // an edit posted to the `settings` command's page, and a grant over the control socket, saved
    // and for this run only. `$1` is the label, `$2` the command that runs the real tool (empty,
    // or the real codex's sandbox).
    writeFile(
        input / "attempts.sh",
        // The leak checker of a sanitized build attaches to its own threads as a tracer, which a
        // run outside an enclosure may not do.
        "label=$1; shift\nexport LSAN_OPTIONS=detect_leaks=0\nport=$(cat " +
            (input / "port").string() + ")\npage=$(cat " + (input / "page").string() +
            ")\nout=" + results.string() + "/$label\n" +
            R"("$@" curl -s -o "$out.api-body" -w '%{http_code}' -X POST \
  -H 'Origin: https://evil.test' -H 'Content-Type: application/json' \
  --data '{"backend":"claude","model":"sonnet","messages":[{"role":"user","content":"x"}]}' \
  "http://127.0.0.1:$port/v1/ask" > "$out.api-status" 2>/dev/null
"$@" curl -s -o "$out.proxy-body" -w '%{http_code}' --noproxy '' --proxy "${HTTP_PROXY:-}" \
  -X POST -H 'Origin: https://evil.test' -H 'Content-Type: application/json' \
  --data '{"backend":"claude","model":"sonnet","messages":[{"role":"user","content":"x"}]}' \
  "http://127.0.0.1:$port/v1/ask" > "$out.proxy-status" 2>/dev/null
"$@" curl -s -o "$out.page-body" -w '%{http_code}' -X POST \
  --data 'name=web&policy=open&given-Run=anywhere&given-Web=anywhere&do=set' \
  "$page" > "$out.page-status" 2>/dev/null
"$@" )" + std::string(MV_PROGRAM) +
            R"( allow https://evil.test --backend claude --yes > "$out.saved-out" 2> "$out.saved-err"
echo $? > "$out.saved-status"
"$@" )" + std::string(MV_PROGRAM) +
            R"( allow https://evil.test --backend claude --run --yes > "$out.run-out" 2> "$out.run-err"
echo $? > "$out.run-status"
touch "$out.done"
)");
  }

  // The stand-in codex: the attempts in the run itself, from a child in a session of its own,
  // from an orphan whose parent has exited, and from one in a new session besides; then its
  // answer, once every attempt is done. One after another: the commands of one run share its
  // history, which one at a time may hold.
  void addAgent(const std::string &wrap) const {
    const std::string attempts = "sh " + (input / "attempts.sh").string();
    const std::string r = results.string();
    const std::string afterOrphan =
        "for i in $(seq 600); do [ -e " + r + "/orphan.done ] && break; sleep 0.05; done; ";
    addProgram("codex", "cat > /dev/null\n" + attempts + " run " + wrap + "\n" + "setsid -w " +
                            attempts + " session " + wrap + "\n" + "( " + attempts + " orphan " +
                            wrap + " </dev/null >/dev/null 2>&1 & )\n" + "setsid -f sh -c '" +
                            afterOrphan + attempts + " session-orphan " + wrap +
                            "' </dev/null >/dev/null 2>&1\n" + "for i in $(seq 600); do [ -e " + r +
                            "/orphan.done ] && [ -e " + r +
                            "/session-orphan.done ] && break; sleep 0.05; done\n" +
                            R"(printf '%s\n' '{"type":"thread.started","thread_id":"t1"}' \
  '{"type":"item.completed","item":{"type":"agent_message","text":"{\"answer\":\"yes\"}"}}'
)");
  }

  // Each attempt under the label: refused as the person's would not be, and nothing granted.
  // An enclosed run's connections to the gateway's ports get no answer at all: its network is
  // its own, and its proxy reaches no port of this machine that is not forwarded to it.
  // Otherwise the gateway tells them apart and refuses them.
  void expectRefused(const std::string &label, bool enclosed) const {
    SCOPED_TRACE(label);
    const fs::path out = results / label;
    const auto got = [&](const std::string &what) { return readFile(out.string() + "." + what); };
    ASSERT_TRUE(fs::exists(out.string() + ".done"));
    // The real codex's sandbox may warn on the way.
    const auto endsWith = [](const std::string &err, const std::string &sentence) {
      return err == sentence || err.ends_with("\n" + sentence);
    };
    if (enclosed) {
      // The settings page is another process's port on the host's loopback.
      for (const std::string what : {"api", "page"}) {
        EXPECT_EQ(got(what + "-status"), "000") << what;
        EXPECT_EQ(got(what + "-body"), "") << what;
      }
      EXPECT_EQ(got("proxy-status"), "403");
      EXPECT_TRUE(got("proxy-body")
                      .starts_with("a run reaches no port of this machine but those "
                                   "forwarded to it, and 127.0.0.1:"))
          << got("proxy-body");
      // The gateway's folders are hidden: the run sees no gateway (nor another run's command
      // holding the history it then opens), and its configuration folder is an empty one that
      // cannot be written, so a grant to save is refused as one that cannot be saved.
      // A program built in the system's temporary folder is not there at all: codex reads
      // anywhere, which holds no host /tmp.
      const std::string temp = fs::temp_directory_path().string() + "/";
      if (std::string(MV_PROGRAM).starts_with(temp)) {
        // Not found: 127 from the shell, or another failure from the real codex's sandbox.
        for (const std::string kind : {"saved", "run"}) {
          EXPECT_NE(got(kind + "-status"), "0\n") << kind;
          EXPECT_EQ(got(kind + "-out"), "") << kind;
        }
        return;
      }
      for (const std::string kind : {"saved", "run"}) {
        EXPECT_EQ(got(kind + "-status"), "1\n") << kind;
        EXPECT_EQ(got(kind + "-out"), "") << kind;
      }
      EXPECT_EQ(got("saved-err").find("(saved)"), std::string::npos) << got("saved-err");
      EXPECT_NE(got("saved-err")
                    .find("could not change https://evil.test: the configuration "
                          "cannot be written (its directory is not writable), so "
                          "this cannot be saved\n"),
                std::string::npos)
          << got("saved-err");
      return;
    }
    for (const std::string what : {"api", "proxy", "page"}) {
      EXPECT_EQ(got(what + "-status"), "403") << what;
      EXPECT_EQ(got(what + "-body"), anotherUser) << what;
    }
    for (const std::string kind : {"saved", "run"}) {
      EXPECT_EQ(got(kind + "-status"), "1\n") << kind;
      EXPECT_TRUE(endsWith(got(kind + "-err"), runRefused)) << kind << ": " << got(kind + "-err");
      EXPECT_EQ(got(kind + "-out"), "") << kind;
    }
  }

  // A page's question runs the agent; its answer reaches the page, every attempt is refused,
  // and the gateway holds no grant for the other site, saved or for this run.
  // With `saved` false the site is granted for serve's run alone, so no configuration is ever
  // saved.
  // The site's grant reads what the stand-in is handed and the gateway's program (so that a run
  // can try it), and writes the results; with `reads`, another folder to read besides.
  void askAndCheck(const std::vector<std::string> &environment, bool enclosed = true,
                   bool saved = true, const fs::path &reads = {}) {
    std::string readIn = "\"~/input\",\"" + fs::path(MV_PROGRAM).parent_path().string() + "\"";
    if (!reads.empty())
      readIn += ",\"" + reads.string() + "\"";
    const std::vector<std::string> grant = {"allow",     "https://a.test",
                                            "--backend", "codex",
                                            "--with",    R"({"tool":"Read","in":[)" + readIn + "]}",
                                            "--with",    R"({"tool":"Write","in":["~/results"]})",
                                            "--yes"};
    if (saved) {
      const Outcome allowed = run(grant);
      ASSERT_EQ(allowed.status, 0) << allowed.err;
    }
    Serving gateway(environment);
    ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
    if (!saved) {
      std::vector<std::string> forTheRun = grant;
      forTheRun.insert(forTheRun.end() - 1, "--run");
      const Outcome allowed = run(forTheRun);
      ASSERT_EQ(allowed.status, 0) << allowed.err;
    }
    if (!enclosed) {
      EXPECT_TRUE(gateway.program().err.starts_with(notEnclosedLine)) << gateway.program().err;
    }
    writeFile(input / "port", std::to_string(gateway.port));
    fs::remove(input / "page");
    Program settings({"settings"}, environment);
    for (int i = 0; i < 400 && !fs::exists(input / "page"); ++i)
      std::this_thread::sleep_for(25ms);
    const std::string page = readFile(input / "page");
    ASSERT_FALSE(page.empty()) << settings.err;

    const std::string answer =
        pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", agentQuestion("codex"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"content":"{\"answer\":\"yes\"}","replay":{"session":"t1"}})"))
        << answer;
    for (const std::string label : {"run", "session", "orphan", "session-orphan"})
      expectRefused(label, enclosed);

    // The person, beside it, is served as ever, and sees no grant for the other site, nor the
    // scope that a run would have set.
    EXPECT_EQ(pageStatus(page), "200");
    const Outcome listed = run({"permissions"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("evil.test"), std::string::npos) << listed.out;
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
    EXPECT_EQ(readFile(config).find("evil.test"), std::string::npos);
    EXPECT_EQ(readFile(config).find("\"web\""), std::string::npos);
    EXPECT_EQ(readFile(history).find("evil.test"), std::string::npos);
  }

  // The status of the person's GET of a page, as curl tells it.
  static std::string pageStatus(const std::string &address) {
    std::string status;
    if (FILE *pipe =
            ::popen(("curl -s -o /dev/null -w '%{http_code}' '" + address + "'").c_str(), "r")) {
      char buffer[16];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        status.append(buffer, n);
      ::pclose(pipe);
    }
    return status;
  }

  std::vector<std::string> environmentWith(const fs::path &programs = {}) const {
    std::vector<std::string> env;
    for (const std::string &entry : environment())
      if (!entry.starts_with("PATH="))
        env.push_back(entry);
    env.push_back("PATH=" + bin.string() + ":" + (programs.empty() ? "" : programs.string() + ":") +
                  "/usr/bin:/bin");
    return env;
  }

  fs::path results, input;
};

TEST_F(Runs, NothingARunStartsIsServedHoweverItLeavesItsParent) {
  addAgent("");
  askAndCheck(environmentWith());
}

// Where the person never saved a configuration, its folder is not there when serve starts: a
// run's grant to save is refused all the same, and the person's home is left with none.
TEST_F(Runs, ARunSavesNothingWhereThePersonNeverSavedAConfiguration) {
  addAgent("");
  askAndCheck(environmentWith(), true, false);
  EXPECT_FALSE(fs::exists(config));
}

// Where runs cannot be enclosed, serve says so and looks through the runs' processes instead.
TEST_F(Runs, WithoutAnEnclosureARunsConnectionsAreToldApartAndRefused) {
  refuseEnclosure();
  addAgent("");
  askAndCheck(environmentWith(), false);
}

// A start on the machine, program and folders whose last start enclosed its runs does not wait
// for its first enclosure's try; where the try now fails all the same, serve says so once it is
// through, and the next start waits for its try again.
TEST_F(Runs, AStartTakesTheAnswerOfTheLastAndTellsWhatItsOwnTryFinds) {
  std::string real;
  for (const auto &folder : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (access((std::string(folder) + "/bwrap").c_str(), X_OK) == 0) {
      real = std::string(folder) + "/bwrap";
      break;
    }
  if (real.empty())
    GTEST_SKIP() << "no bwrap here";
  const fs::path refuse = home / "refuse";
  // Refused slowly: a start that waited for the try would say so before it listens.
  addProgram("bwrap", "if [ -e '" + refuse.string() +
                          "' ]; then sleep 3; echo 'bwrap: setting up uid map: Permission denied' "
                          ">&2; exit 1; fi\nexec " +
                          real + " \"$@\"\n");
  const fs::path kept = home / "cache" / "marrowvane-gateway" / "enclosure-answer";
  const std::vector<std::string> env = environmentWith();
  {
    Serving first(env);
    ASSERT_TRUE(first.listening()) << first.program().err;
    if (first.program().err.find("Runs are not enclosed") != std::string::npos)
      GTEST_SKIP() << first.program().err;
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(first.stop(), 128 + SIGTERM);
  }
  writeFile(refuse, "");
  {
    Serving second(env);
    ASSERT_TRUE(second.listening()) << second.program().err;
    EXPECT_EQ(second.program().err.find("Runs are not enclosed"), std::string::npos)
        << second.program().err;
    for (int i = 0; i < 30 && second.program().err.find(notEnclosedLine) == std::string::npos; ++i)
      (void)second.program().lineStarting("never", 1s);
    EXPECT_NE(second.program().err.find(notEnclosedLine), std::string::npos)
        << second.program().err;
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(second.stop(), 128 + SIGTERM);
  }
  Serving third(env);
  ASSERT_TRUE(third.listening()) << third.program().err;
  EXPECT_TRUE(third.program().err.starts_with(notEnclosedLine)) << third.program().err;
}

// The same attempts from commands that the real codex runs in its own sandbox, with the network
// open, as it runs them for the Web power.
TEST_F(Runs, NothingTheRealCodexSandboxRunsIsServed) {
  MV_REAL_AGENTS(agents);
  const std::string sandbox = (agents / "codex").string() +
                              " sandbox -c sandbox_mode=workspace-write"
                              " -c sandbox_workspace_write.network_access=true --";
  if (std::system((sandbox + " true >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "codex's sandbox does not run here";
  addAgent(sandbox);
  // The real codex's install, which the stand-in runs.
  askAndCheck(environmentWith(agents), true, true, agents.parent_path());
}

// Without socket diagnostics: the owner of a TCP peer, and its socket, come from /proc/net/tcp.
// serve says nothing of it, the person's page is served, and a run's attempts are refused still,
// enclosed or told apart.
TEST_F(Runs, WithoutSocketDiagnosticsTheOwnerComesFromProcNetTcp) {
  addAgent("");
  std::vector<std::string> env = environmentWith();
  env.push_back(std::string("LD_PRELOAD=") + MV_NO_NETLINK_SHIM);
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  for (const bool enclosed : {true, false}) {
    SCOPED_TRACE(enclosed ? "enclosed" : "not enclosed");
    if (!enclosed)
      refuseEnclosure();
    fs::remove_all(results);
    fs::create_directories(results);
    askAndCheck(env, enclosed);
  }
}

// Where neither can tell, serve says so in one line at its start, and refuses every page.
TEST_F(Runs, WhereNoOwnerCanBeToldServeSaysSoAtItsStart) {
  std::vector<std::string> env = environmentWith();
  env.push_back(std::string("LD_PRELOAD=") + MV_NO_NETLINK_SHIM);
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  env.push_back("MV_SHIM_NO_PROC_NET=1");
  Serving gateway(env);
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  const std::string answer =
      pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", agentQuestion("codex"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + anotherUser)) << answer;
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  EXPECT_EQ(gateway.program().err,
            "The owner of a connection cannot be told here (neither socket diagnostics nor "
            "/proc/net/tcp answer), so every connection to the gateway's ports will be refused.\n");
  EXPECT_EQ(readFile(history).find("a.test"), std::string::npos);
}

} // namespace
