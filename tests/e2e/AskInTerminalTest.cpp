// `serve --ask-in terminal` in a tmux pane of the test's own: a page's access request puts the
// site question in that terminal, and the answer typed there grants the site.

#include "../../service/test/Gateway/Person/Fixtures.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace e2e;
using gateway::person::test::shellQuoted;
using gateway::person::test::TmuxPane;

class AskInTerminal : public Home {
protected:
  // The shell command of a pane that runs serve there, asking in that terminal.
  std::string serveInPane() const {
    std::string command = "env -i";
    for (const std::string &variable : environment())
      command += " " + shellQuoted(variable);
    return command + " TERM=xterm " + shellQuoted(MV_PROGRAM) +
           " serve --port 0 --ask-in terminal; sleep 600";
  }
  // The port that serve in the pane says it listens on; 0 when it says none.
  static std::uint16_t listeningPort(const TmuxPane &pane) {
    if (!pane.shows("Listening on 127.0.0.1:"))
      return 0;
    std::smatch port;
    const std::string screen = pane.screen();
    if (!std::regex_search(screen, port, std::regex(R"(Listening on 127\.0\.0\.1:(\d+),)")))
      return 0;
    return static_cast<std::uint16_t>(std::stoi(port[1].str()));
  }
};

TEST_F(AskInTerminal, APageAsksAndTheAnswerTypedThereGrants) {
  TmuxPane pane(serveInPane());
  ASSERT_TRUE(pane.started()) << "tmux is missing: run scripts/install-deps";
  const std::uint16_t port = listeningPort(pane);
  ASSERT_NE(port, 0) << pane.screen();

  const std::string access =
      pageAsks(port, "https://new.test", "POST", "/v1/access", R"({"backends":["ollama"]})");
  EXPECT_TRUE(access.starts_with("HTTP/1.1 200")) << access;
  ASSERT_TRUE(pane.shows("A site asks to use this gateway.\n"
                         "  site:     https://new.test\n"
                         "  backends: ollama (scope strict)\n"
                         "ollama would only be asked questions sent as text.\n"
                         "Allow it?\n"
                         "\n"
                         "  r  yes, for this run\n"
                         "  a  yes, and save it\n"
                         "  d  no\n"
                         "  b  no, and block it, saved\n"
                         "  s  not now\n"))
      << pane.screen();
  pane.type("a");
  ASSERT_TRUE(pane.shows("granted ollama (strict) to https://new.test (saved)")) << pane.screen();

  const Outcome permissions = run({"permissions"});
  EXPECT_EQ(permissions.status, 0) << permissions.err;
  EXPECT_NE(permissions.out.find("https://new.test\n  ollama (strict) (saved)\n"),
            std::string::npos)
      << permissions.out;
  EXPECT_NE(readFile(config).find("\"origin\": \"https://new.test\""), std::string::npos);
}

// The person's "a" for two backends: a page that waits for the word hears both granted, never
// the first alone.
TEST_F(AskInTerminal, TheWaitAnswersOnceTheWholeWordHasLanded) {
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "ollama", "protocol": "ollama", "url": "http://127.0.0.1:9"},
               {"label": "local", "protocol": "openai", "url": "http://127.0.0.1:9/v1"}],
  "scopes": {"strict": {}},
  "sites": []}
)");
  TmuxPane pane(serveInPane());
  ASSERT_TRUE(pane.started()) << "tmux is missing: run scripts/install-deps";
  const std::uint16_t port = listeningPort(pane);
  ASSERT_NE(port, 0) << pane.screen();

  const std::string site = "http://localhost:8001";
  const std::string access =
      pageAsks(port, site, "POST", "/v1/access", R"({"backends":["ollama","local"]})");
  EXPECT_TRUE(access.starts_with("HTTP/1.1 200")) << access;
  ASSERT_TRUE(pane.shows("Allow it?")) << pane.screen();
  std::string waited;
  std::thread page([&] { waited = pageAsks(port, site, "GET", "/v1/access?wait", ""); });
  // The wait is under way before the word is given (were it late, it would only answer at once).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pane.type("a");
  page.join();
  ASSERT_TRUE(waited.starts_with("HTTP/1.1 200")) << waited;
  const std::string body = waited.substr(waited.find("\r\n\r\n"));
  EXPECT_NE(body.find(R"({"label":"ollama","standing":"allowed"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"label":"local","standing":"allowed"})"), std::string::npos) << body;
  EXPECT_TRUE(pane.shows("granted local (strict) to http://localhost:8001 (saved)"))
      << pane.screen();
}

} // namespace
