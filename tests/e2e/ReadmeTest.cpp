// README.md followed as its readers would, against the built program: each fenced block that a
// "<!-- readme: NAME -->" line names is a command, a file, a body or a page script that is run
// here, and each answer it shows is the answer the program gives. So the README cannot drift.

#include "../../carriers/test/Fixtures/FakeModelServer.hpp"
#include "../../service/test/Gateway/Person/Fixtures.hpp"
#include "Home.hpp"
#include "Json.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using gateway::person::test::eventually;
using gateway::person::test::Shell;
using gateway::person::test::shell;
using gateway::person::test::shellQuoted;
using gateway::person::test::TmuxPane;
using llm::Json;

// The build must define MV_SOURCE_DIR; README.md, the make targets and scripts/install-deps are
// all found from it.
const fs::path sourceDir = MV_SOURCE_DIR;

// The named blocks of README.md, each without its fences.
std::map<std::string, std::string> readmeBlocks() {
  // Names hold only lower-case letters and hyphens, and the marker must be the whole line; a
  // marker with a digit in its name would be passed over.
  static const std::regex marker(R"(^<!-- readme: ([a-z-]+) -->$)");
  std::map<std::string, std::string> blocks;
  std::istringstream lines(readFile(sourceDir / "README.md"));
  std::string name;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch named;
    // Markers count only outside a named block. The name is kept until the next fence opens, so
    // blank lines or prose may stand between the two.
    if (!inside && std::regex_match(line, named, marker)) {
      name = named[1];
    } else if (!inside && !name.empty() && line.starts_with("```")) {
      // The opening fence may carry a language, as in "```json", but only a bare "```" closes the
      // block.
      inside = true;
      // Makes the entry even if no line follows, so an empty block still counts as present.
      blocks[name];
    } else if (inside && line == "```") {
      inside = false;
      // Without this, the next fence that no marker names would be added to this block.
      name.clear();
    } else if (inside) {
      blocks[name] += line + "\n";
    }
  }
  return blocks;
}

// A text that does not parse fails the test without ending it, and the caller goes on with a
// default Json.
Json parsed(const std::string &text) {
  auto json = llm::parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// Whether `got` has the shape that the README shows: the same JSON types, the same keys at
// every depth, and every element of an array shaped as the first one shown.
::testing::AssertionResult sameShape(const Json &shown, const Json &got,
                                     const std::string &path = "$") {
  // Types are compared first, so the asObject() and asArray() of `got` below can be dereferenced
  // once those of `shown` have matched.
  if (shown.type() != got.type())
    return ::testing::AssertionFailure() << path << ": " << llm::writeJson(got);
  if (const auto *members = shown.asObject()) {
    const auto &gotMembers = *got.asObject();
    // With equal sizes and each shown key found below, `got` can have no key that the README
    // leaves out.
    if (members->size() != gotMembers.size())
      return ::testing::AssertionFailure() << path << ": " << llm::writeJson(got);
    for (const auto &[key, value] : *members) {
      const Json *other = got.find(key);
      if (other == nullptr)
        return ::testing::AssertionFailure() << path << " has no " << key;
      // The path grows on the way down, so a failure deep inside reads like "$.error.kind"; array
      // elements add "[]" without an index.
      if (auto same = sameShape(value, *other, path + "." + key); !same)
        return same;
    }
  } else if (const auto *elements = shown.asArray()) {
    // Both must be empty or neither. So front() below is reached only when the README shows an
    // element: shown [1] accepts [2, 3] but not [].
    if (elements->empty() != got.asArray()->empty())
      return ::testing::AssertionFailure() << path << ": " << llm::writeJson(got);
    for (const Json &element : *got.asArray())
      if (auto same = sameShape(elements->front(), element, path + "[]"); !same)
        return same;
  }
  // Strings, numbers and other plain values get here with only their types compared: "a" and "b"
  // have the same shape.
  return ::testing::AssertionSuccess();
}

// Status 0 means that the response did not begin as HTTP/1.1, for instance when the connection
// gave nothing.
struct Answer {
  int status = 0;
  std::string body;
};

// The status is the three characters after the nine of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found"
// gives 404. The body is whatever follows the first blank line, unchanged, and stays empty without
// one.
Answer answerOf(const std::string &response) {
  Answer answer;
  if (response.starts_with("HTTP/1.1 "))
    answer.status = std::stoi(response.substr(9, 3));
  const std::size_t body = response.find("\r\n\r\n");
  if (body != std::string::npos)
    answer.body = response.substr(body + 4);
  return answer;
}

// An Ollama stand-in with the one model, answering every chat with `content`.
llm::testing::FakeModelServer::Handler ollamaAnswering(std::string content) {
  // The handler owns the content and copies it into each reply, so it can answer many times. Any
  // target but /api/tags gets the chat reply.
  return [content = std::move(content)](const llm::testing::ServerRequest &request) {
    if (request.target == "/api/tags")
      return llm::testing::ServerAnswer{200,
                                        R"({"models":[{"name":"llama3.2","size":2019393189}]})"};
    // The content is often JSON text itself; writing the reply through writeJson escapes its
    // quotes, where pasting strings together would break it.
    const Json reply = llm::jsonObject(
        {{"model", "llama3.2"},
         {"message", llm::jsonObject({{"role", "assistant"}, {"content", content}})},
         {"done", true},
         {"done_reason", "stop"}});
    return llm::testing::ServerAnswer{200, llm::writeJson(reply)};
  };
}

// Each line of a block of commands as the program's words, "~/" read as the home.
std::vector<std::vector<std::string>> commandsOf(const std::string &block, const fs::path &home) {
  // Words are split at white space with no regard to quotes, so a README command cannot hold an
  // argument with a space. The line "marrowvane-gateway check ~/c.json" gives "check" and the path
  // of c.json in the home.
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> command;
    for (std::string word; words >> word;)
      command.push_back(word.starts_with("~/") ? (home / word.substr(2)).string() : word);
    // A blank line within the block fails the test, then is skipped so that front() has a word to
    // read.
    EXPECT_FALSE(command.empty());
    if (command.empty())
      continue;
    EXPECT_EQ(command.front(), "marrowvane-gateway") << line;
    // Program takes the arguments alone, so the program's name is dropped once it has been
    // checked.
    command.erase(command.begin());
    commands.push_back(std::move(command));
  }
  return commands;
}

// Gives each test a new home and the README's blocks, and takes from those blocks the
// configuration's path and the site that asks. Tests write the configuration themselves, so one
// that does not runs on the built-in default.
class Readme : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so the string must be writable and
    // `home` is set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "mv-readme-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    blocks = readmeBlocks();
    // Tests read the blocks with operator[], which would quietly make an empty one for a missing
    // name. A test that uses a new block should add its name here; a failure here keeps the test
    // body from running.
    for (const char *name :
         {"make", "config", "openai-backend", "check", "serve", "client", "question", "allow",
          "ask-request", "ask-answer", "backend-failure", "refusal", "backends-answer",
          "models-answer", "fetch", "access-request", "access-answer", "access-wait"})
      ASSERT_TRUE(blocks.contains(name)) << "README.md has no block " << name;
    // The configuration where the check command says it is, asking the stand-in.
    const auto check = commandsOf(blocks["check"], home);
    // The check block must be one command of two words, the second being the configuration's path.
    ASSERT_EQ(check.size(), 1u);
    ASSERT_EQ(check[0].size(), 2u);
    config = check[0][1];
    // The first site of the config block is the page that the tests ask as, so the block must list
    // at least one with an origin.
    site = *parsed(blocks["config"]).find("sites")->asArray()->front().find("origin")->asString();
  }
  void TearDown() override {
    // Taking an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  // Only HOME: the files go where the README says they go.
  std::vector<std::string> environment() const {
    return {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  }

  void writeConfig(const llm::testing::FakeModelServer &ollama) {
    std::string text = blocks["config"];
    const std::string shownUrl = "http://127.0.0.1:11434";
    ASSERT_NE(text.find(shownUrl), std::string::npos);
    text.replace(text.find(shownUrl), shownUrl.size(), ollama.url());
    writeFile(config, text);
  }

  // Runs one command to its end; the output is moved out only after wait(), as `program` ends with
  // this function.
  Outcome run(const std::vector<std::string> &words) const {
    Program program(words, environment());
    Outcome outcome;
    outcome.status = program.wait();
    outcome.out = std::move(program.out);
    outcome.err = std::move(program.err);
    return outcome;
  }

  // The README's serve, on a free port and with no person at hand unless a terminal is given.
  std::vector<std::string> serveWords() {
    // Port 0 lets the system choose a free port, so callers must read the real one from the
    // "Listening on" line. The options follow the README's own words, which are thereby tested
    // too.
    auto serve = commandsOf(blocks["serve"], home);
    EXPECT_EQ(serve.size(), 1u);
    if (serve.empty())
      return {};
    serve[0].insert(serve[0].end(), {"--port", "0", "--ask-in", "terminal"});
    return serve[0];
  }

  // A page script of the README in node, as a page of `origin` on the gateway at `port`.
  std::string runInNode(const std::string &script, std::uint16_t port, const std::string &origin) {
    // The wrapper put before the script sends its requests to the real port and adds the Origin
    // that a browser would set, last so that it wins. The .mjs ending makes node read the file as
    // a module, where await may stand at the top level.
    const fs::path file = home / "page.mjs";
    writeFile(file, "const realFetch = globalThis.fetch;\n"
                    "globalThis.fetch = (url, init = {}) => realFetch(\n"
                    "  url.replace('http://127.0.0.1:7878', 'http://127.0.0.1:" +
                        std::to_string(port) + "'),\n  { ...init, headers: { ...init.headers, " +
                        "Origin: '" + origin + "' } });\n" + script);
    // Errors are joined to the output, so a script that complains also fails the callers' exact
    // comparison.
    const auto ran = shell("node " + shellQuoted(file.string()) + " 2>&1");
    EXPECT_TRUE(ran.ok) << ran.out;
    return ran.out;
  }

  fs::path home, config;
  std::string site;
  std::map<std::string, std::string> blocks;
};

TEST_F(Readme, MakeRunServesTheGatewayAndTakesOtherCommandsInArgs) {
  // The space after each target means that more text, such as a remark, must follow it on its
  // line.
  EXPECT_TRUE(blocks["make"].starts_with("make run ")) << blocks["make"];
  EXPECT_NE(blocks["make"].find("\nmake test "), std::string::npos) << blocks["make"];
  // The program and its words in the last line, before what follows them.
  const auto lastLine = [](const std::string &text) {
    // Trailing newlines go first, or the last line would be empty. With no newline left, rfind
    // gives npos, and npos + 1 is 0, so the whole text is the line. "a\nb || c\n" gives "b".
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    const std::string line = trimmed.substr(trimmed.rfind('\n') + 1);
    return line.substr(0, line.find(" ||"));
  };
  // What make would run, even when make itself runs these tests.
  const std::string make =
      "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -n -C " +
      shellQuoted(sourceDir.string()) + " run";
  // With -n make prints its commands without running them. This first case shows that serve is the
  // default, the next that ARGS takes its place.
  EXPECT_EQ(lastLine(shell(make + " 2>&1").out),
            "./scripts/run-in-foreground build/release/bin/marrowvane-gateway serve");
  EXPECT_EQ(lastLine(shell(make + " ARGS=status 2>&1").out),
            "./scripts/run-in-foreground build/release/bin/marrowvane-gateway status");
}

// Ctrl-C at `make run` ends serve, and make with it, as an ordinary end: no line says that
// make was interrupted, and make's status is 0.
TEST_F(Readme, CtrlCAtMakeRunEndsItCleanly) {
  // The words become one string, since make takes them as the single variable ARGS; the check for
  // empty avoids a leading space.
  std::string words;
  for (const std::string &word : serveWords())
    words += (words.empty() ? "" : " ") + word;
  // An empty environment keeps out variables like MAKEFLAGS, which make sets when it runs these
  // tests itself.
  std::string command = "env -i";
  for (const std::string &variable : environment())
    command += " " + shellQuoted(variable);
  // "-o build" tells make not to remake the build target, and PROGRAM names the program under
  // test. The echo shows make's status on the screen, and the sleep keeps the pane open while it
  // is read.
  command += " TERM=xterm make --no-print-directory -C " + shellQuoted(sourceDir.string()) +
             " -o build run PROGRAM=" + shellQuoted(MV_PROGRAM) + " ARGS=" + shellQuoted(words) +
             "; echo \"make ended: $?\"; sleep 600";
  TmuxPane pane(command);
  ASSERT_TRUE(pane.started()) << "tmux is missing: run scripts/install-deps";
  // The key is pressed only once serve listens, so that Ctrl-C meets a running gateway and not
  // make still starting.
  ASSERT_TRUE(pane.shows("Listening on 127.0.0.1:")) << pane.screen();
  pane.press("C-c");
  ASSERT_TRUE(pane.shows("make ended: ")) << pane.screen();
  const std::string screen = pane.screen();
  EXPECT_NE(screen.find("make ended: 0\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Interrupt"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("make: ***"), std::string::npos) << screen;
}

// The set-up installs what is missing through apt-get, by sudo for a user other than root;
// where there is no sudo, it says in one sentence what is missing and how root installs it,
// and fails. Run with stand-ins for id, dpkg (nothing installed) and sudo.
TEST(SetUp, MissingPackagesAreInstalledOrNamedWithTheCommandForRoot) {
  gateway::person::test::TempFolder folder;
  const fs::path bin = folder.path() + "/bin";
  fs::create_directories(bin);
  fs::create_symlink("/bin/bash", bin / "bash");
  const auto script = [&](const std::string &name, const std::string &body) {
    writeFile(bin / name, "#!/bin/bash\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // Any call of id prints 1000, a user other than root, whatever it is asked.
  script("id", "echo 1000");
  script("dpkg", "exit 1");
  const std::string installDeps = shellQuoted((sourceDir / "scripts/install-deps").string());
  const std::string run = "env -i PATH=" + shellQuoted(bin.string()) + " " + installDeps;

  // The order of the redirections matters: errors go to the captured output first, then ordinary
  // output is thrown away. The other way round, both would be lost.
  const Shell refused = shell(run + " 2>&1 >/dev/null; echo \"status $?\"");
  EXPECT_TRUE(refused.out.starts_with("These packages are missing: libboost1.81-dev "))
      << refused.out;
  EXPECT_NE(refused.out.find("; install them as root: apt-get update && apt-get install "
                             "--no-install-recommends libboost1.81-dev "),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(refused.out.ends_with(" npm\nstatus 1\n")) << refused.out;
  // Two newlines in all, one after the message and one after the status, show that the message is
  // a single line.
  EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 2) << refused.out;

  const fs::path asked = folder.path() + "/asked";
  // Made only now, because the run above needed a PATH without sudo. It notes its arguments, one
  // line a call, installs nothing and succeeds.
  script("sudo", "echo \"$*\" >> " + shellQuoted(asked.string()));
  const Shell installed = shell(run + " >/dev/null 2>&1; echo \"status $?\"");
  EXPECT_EQ(installed.out, "status 0\n");
  const std::string commands = readFile(asked);
  // As each call adds a line, this also proves that the update comes before the install.
  EXPECT_TRUE(commands.starts_with("apt-get update -q\napt-get install -y -q "
                                   "--no-install-recommends libboost1.81-dev "))
      << commands;
}

TEST_F(Readme, TheQuickStartGivesAPageItsFirstAnswer) {
  const Json shownAnswer = parsed(blocks["ask-answer"]);
  // An optional, so that the server can be taken away in the middle of the test to make the
  // backend fail.
  std::optional<llm::testing::FakeModelServer> ollama;
  ollama.emplace(ollamaAnswering(*shownAnswer.find("content")->asString()));
  writeConfig(*ollama);

  // Kept to show below that check leaves the file as it was, byte for byte.
  const std::string written = readFile(config);
  const Outcome checked = run(commandsOf(blocks["check"], home)[0]);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(readFile(config), written);

  Program gateway(serveWords(), environment());
  // Waiting for this line ensures that the gateway can be asked, and it is the only source of the
  // port.
  const auto listening = gateway.lineStarting("Listening on ");
  ASSERT_TRUE(listening) << gateway.out << gateway.err;
  // With only HOME and PATH given, the state goes to its default place beneath the home.
  const fs::path state = home / ".local" / "state" / "marrowvane-gateway";
  EXPECT_TRUE(
      listening->ends_with(", configuration " + config.string() + ", state " + state.string()))
      << *listening;
  EXPECT_TRUE(fs::exists(state / "events.jsonl"));
  const std::uint16_t port = portOf(*listening);

  const Answer backends = answerOf(pageAsks(port, site, "GET", "/v1/backends", ""));
  EXPECT_EQ(backends.status, 200);
  // Both sides are parsed, so the README may lay out its JSON as it likes, but the values must be
  // equal.
  EXPECT_EQ(parsed(backends.body), parsed(blocks["backends-answer"])) << backends.body;

  const Answer models = answerOf(pageAsks(port, site, "GET", "/v1/models/ollama", ""));
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(parsed(models.body), parsed(blocks["models-answer"])) << models.body;

  const Answer asked = answerOf(pageAsks(port, site, "POST", "/v1/ask", blocks["ask-request"]));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(parsed(asked.body), shownAnswer) << asked.body;
  // The list may also hold earlier requests such as the one for the models, so the chat is looked
  // for at its end.
  const auto chats = ollama->received();
  ASSERT_FALSE(chats.empty());
  EXPECT_NE(chats.back().body.find(R"("model":"llama3.2")"), std::string::npos)
      << chats.back().body;

  // The answer's content is a string that holds JSON, hence the second parse to reach the title
  // the script prints.
  EXPECT_EQ(runInNode(blocks["fetch"], port, site),
            *parsed(*shownAnswer.find("content")->asString()).find("title")->asString() + "\n");

  // The refusal shown is the one for a backend that is not there.
  Json unknown = parsed(blocks["ask-request"]);
  // Only the backend's name differs from the question that was just answered, so the 404 can come
  // from nothing else.
  unknown.asObject()->insert_or_assign("backend", "nope");
  const Answer refused = answerOf(pageAsks(port, site, "POST", "/v1/ask", llm::writeJson(unknown)));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(parsed(refused.body), parsed(blocks["refusal"])) << refused.body;

  // And the backend's own failure, once the server is gone.
  ollama.reset();
  const Answer failed = answerOf(pageAsks(port, site, "POST", "/v1/ask", blocks["ask-request"]));
  // A backend's failure is still a 200 from the gateway; the error is told in the body.
  EXPECT_EQ(failed.status, 200);
  const Json shownFailure = parsed(blocks["backend-failure"]);
  // Only the shape and the error's kind are compared, so the rest of the failure may differ in its
  // wording from the README.
  EXPECT_TRUE(sameShape(shownFailure, parsed(failed.body)));
  EXPECT_EQ(*parsed(failed.body).find("error")->find("kind"),
            *shownFailure.find("error")->find("kind"))
      << failed.body;

  // These run before the gateway is stopped, since status fails when none is running.
  for (const auto &command : commandsOf(blocks["client"], home)) {
    const Outcome outcome = run(command);
    EXPECT_EQ(outcome.status, 0) << command[0] << ": " << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "") << command[0];
    EXPECT_NE(outcome.out, "") << command[0];
  }
  gateway.signal(SIGINT);
  // An end by Ctrl-C is reported as 128 plus the signal's number, 130 for SIGINT.
  EXPECT_EQ(gateway.wait(), 128 + SIGINT);
  EXPECT_EQ(gateway.err, "");
}

// Before serve, the README's status says that no gateway runs, and fails; serve on a file named
// that is not there fails as the README says, never on the built-in configuration.
TEST_F(Readme, StatusWithNoGatewayAndAFileNamedThatIsMissing) {
  // The order of the client block matters here: status must come first and permissions second.
  const auto client = commandsOf(blocks["client"], home);
  ASSERT_FALSE(client.empty());
  ASSERT_EQ(client[0].back(), "status");
  const Outcome status = run(client[0]);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  // No configuration was written in this test, so the one site counted is that of the built-in
  // default.
  EXPECT_EQ(status.err, "No gateway is running; its configuration holds 1 site.\n");
  const Outcome permissions = run(client[1]);
  EXPECT_TRUE(permissions.out.starts_with("Configuration: the built-in default\n"
                                          "https://marrowvane.app\n"))
      << permissions.out;

  std::vector<std::string> serve = serveWords();
  // The path is relative, and the error must repeat it just as it was given.
  serve.insert(serve.end(), {"--config", "cfg/nonexistent.json"});
  const Outcome missing = run(serve);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "There is no file cfg/nonexistent.json.\n");
}

TEST_F(Readme, AnUnlistedSiteAsksThePersonAndIsAllowedFromTheTerminal) {
  const Json shownAnswer = parsed(blocks["ask-answer"]);
  llm::testing::FakeModelServer ollama(ollamaAnswering(*shownAnswer.find("content")->asString()));
  writeConfig(ollama);
  const auto allow = commandsOf(blocks["allow"], home);
  ASSERT_EQ(allow.size(), 1u);
  ASSERT_GE(allow[0].size(), 2u);
  // The word after "allow" is the site. It must not be among the config block's sites, or the
  // refusal expected below would not come.
  const std::string unlisted = allow[0][1];

  // Serve runs in a real terminal pane because its question to the person is asked there. Each
  // word is quoted, as a shell reads the command.
  std::string command = "env -i";
  for (const std::string &variable : environment())
    command += " " + shellQuoted(variable);
  command += " TERM=xterm " + shellQuoted(MV_PROGRAM);
  for (const std::string &word : serveWords())
    command += " " + shellQuoted(word);
  TmuxPane pane(command + "; sleep 600");
  ASSERT_TRUE(pane.started()) << "tmux is missing: run scripts/install-deps";
  ASSERT_TRUE(pane.shows("Listening on 127.0.0.1:")) << pane.screen();
  std::smatch listening;
  // The match keeps iterators into this string, so it needs a name and must live as long as
  // `listening`.
  const std::string screen = pane.screen();
  ASSERT_TRUE(
      std::regex_search(screen, listening, std::regex(R"(Listening on 127\.0\.0\.1:(\d+),)")));
  const auto port = static_cast<std::uint16_t>(std::stoi(listening[1].str()));

  // Before it is allowed, a question gets a refusal without the headers that a page could read.
  const std::string turnedAway = pageAsks(port, unlisted, "POST", "/v1/ask", blocks["ask-request"]);
  EXPECT_TRUE(turnedAway.starts_with("HTTP/1.1 403 ")) << turnedAway;
  EXPECT_EQ(turnedAway.find("Access-Control-Allow-Origin"), std::string::npos) << turnedAway;
  EXPECT_TRUE(turnedAway.ends_with("This gateway does not know this site.")) << turnedAway;

  const Answer requested =
      answerOf(pageAsks(port, unlisted, "POST", "/v1/access", blocks["access-request"]));
  // The request is answered at once, before anyone has decided; the decision is what the page's
  // script waits for further down.
  EXPECT_EQ(requested.status, 200);
  const Json shownStatus = parsed(blocks["access-answer"]);
  EXPECT_TRUE(sameShape(shownStatus, parsed(requested.body)));
  EXPECT_EQ(*parsed(requested.body).find("offered"), *shownStatus.find("offered"))
      << requested.body;
  // The person's question must appear in the terminal just as the README prints it.
  EXPECT_TRUE(pane.shows(blocks["question"])) << pane.screen();

  // The page's script waits for the word that the terminal's allow gives.
  auto waited = std::async(std::launch::async,
                           [&] { return runInNode(blocks["access-wait"], port, unlisted); });
  // Polls until the site is listed as waiting, and only then allows it. Should this fail and
  // return, the future's destructor still waits for the script, so the locals it refers to outlive
  // it.
  ASSERT_TRUE(eventually(
      [&] { return run({"permissions"}).out.find("WAITING " + unlisted) != std::string::npos; }));
  const Outcome allowed = run(allow[0]);
  EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  // get() blocks until the script has ended, so this shows that the allow reached the waiting
  // page.
  EXPECT_EQ(waited.get(), "allowed\n");

  // The same question from the same site that got a 403 above is now answered, with no restart of
  // the gateway.
  const Answer asked = answerOf(pageAsks(port, unlisted, "POST", "/v1/ask", blocks["ask-request"]));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(parsed(asked.body), shownAnswer) << asked.body;
}

TEST_F(Readme, TheOpenAIBackendShownServesTheSameQuestionWithItsKey) {
  const Json shownAnswer = parsed(blocks["ask-answer"]);
  llm::testing::FakeModelServer server(openAIAnswering(*shownAnswer.find("content")->asString()));
  Json backend = parsed(blocks["openai-backend"]);
  ASSERT_EQ(*backend.find("url"), Json("http://127.0.0.1:8080/v1"));
  backend.asObject()->insert_or_assign("url", server.url("/v1"));
  // The label and the key's variable are read from the block, so the test follows the README if
  // either is renamed.
  const std::string label = *backend.find("label")->asString();
  const std::string variable = *backend.find("credential")->find("env")->asString();
  // The quick start's configuration with this backend in place of the Ollama one.
  Json configured = parsed(blocks["config"]);
  configured.asObject()->insert_or_assign("backends", llm::JsonArray{backend});
  // A reference into `configured`, so the next line changes the document itself. The grant must
  // name the new backend, as the one it named has just been replaced.
  Json &grant = configured.asObject()->at("sites").asArray()->front().asObject()->at("grants");
  grant.asArray()->front().asObject()->insert_or_assign("backend", label);
  writeFile(config, llm::writeJson(configured));
  // The key's variable is not set for this run: check must accept the configuration without it and
  // without a warning.
  const Outcome checked = run(commandsOf(blocks["check"], home)[0]);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.err, "");

  std::vector<std::string> withKey = environment();
  // The key reaches the gateway through its environment alone; the configuration names only the
  // variable.
  withKey.push_back(variable + "=k-123");
  Program gateway(serveWords(), withKey);
  const auto listening = gateway.lineStarting("Listening on ");
  ASSERT_TRUE(listening) << gateway.out << gateway.err;
  Json question = parsed(blocks["ask-request"]);
  // The README's question names the quick start's backend, so it is pointed at this one.
  question.asObject()->insert_or_assign("backend", label);
  const Answer asked =
      answerOf(pageAsks(portOf(*listening), site, "POST", "/v1/ask", llm::writeJson(question)));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(parsed(asked.body), shownAnswer) << asked.body;
  const auto received = server.received();
  ASSERT_FALSE(received.empty());
  // Shows that the variable's value was sent on to the server as a bearer token.
  EXPECT_EQ(received.back().header("Authorization"), "Bearer k-123");
}

} // namespace
