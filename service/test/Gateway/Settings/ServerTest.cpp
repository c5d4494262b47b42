/*
 * Tests the gateway's settings page from outside, over raw HTTP on a loopback port and through a
 * Chromium tab. The page turns each request into commands for a runner: an accepted edit runs its
 * own command first, then "dump" and "permissions" are read to draw the answer. One family of
 * fixtures puts a recording fake behind the page, so tests can check exactly which commands ran;
 * the other runs the real command runner and looks at the configuration file. In every fixture the
 * page serves on a thread of its own, and teardown must stop the page and join that thread before
 * what the runner uses goes away.
 */
#include "Gateway/Settings/Server.hpp"

#include "../../Support/Cdp.hpp"
#include "../../Support/ForeignPage.hpp"
#include "../../Support/PageOrigins.hpp"
#include "../../Support/RawHttp.hpp"
#include "../MachineFixture.hpp"
#include "Gateway/Cli/Command.hpp"
#include "Gateway/ControlApp.hpp"
#include "Gateway/Permissions.hpp"
#include "Gateway/Transport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace gateway::settings {
namespace {

using llm::CliTool;

using testing::bodyOf;
using testing::statusOf;

// A page served on a thread of its own over the runner the test gives it.
class ServedPage : public ::testing::Test {
protected:
  // Starts the page and takes its address apart for the raw requests below. The ASSERT returns
  // from this helper only, and leaves page.stop unset and the thread not started, which TearDown
  // allows for.
  void serveOver(cli::CommandRunner run) {
    auto made = runSettingsPage(std::move(run));
    ASSERT_TRUE(made.has_value()) << made.error();
    page = std::move(*made);
    address = page.addressFor({});
    // "http://127.0.0.1:PORT/settings/TOKEN"
    const auto colon = address.find(':', 7);
    const auto slash = address.find('/', colon);
    port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1, slash - colon - 1)));
    host = address.substr(7, slash - 7);
    token = address.substr(address.rfind('/') + 1);
    // Started last, since the thread uses page through this: page must have its final value
    // before, and must not be moved or destroyed until the join.
    serving = std::thread([this] { page.serve(); });
  }
  void TearDown() override {
    // Stop comes before join, because the thread ends only when serve returns. Both checks cover a
    // SetUp that failed half way; destroying a thread that is still joinable would end the whole
    // test program.
    if (page.stop)
      page.stop();
    if (serving.joinable())
      serving.join();
  }

  // Sends one request and returns the raw answer. Every line in headers must end in CRLF, because
  // Content-Length is appended straight after it; an empty headers gives a request with no Host at
  // all.
  std::string request(const std::string &line, const std::string &headers,
                      const std::string &body = "") {
    return testing::exchangeBytes(port, line + "\r\n" + headers +
                                            "Content-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
  }
  std::string get(const std::string &query = "") {
    return request("GET /settings/" + token + query + " HTTP/1.1", "Host: " + host + "\r\n");
  }
  std::string post(const std::string &body) {
    return request("POST /settings/" + token + " HTTP/1.1",
                   "Host: " + host + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                   body);
  }

  SettingsPage page;
  std::thread serving;
  std::string address;
  std::string host;
  std::string token;
  std::uint16_t port = 0;
};

// A runner that records what it is asked and answers as the test says.
class FakeRunner {
public:
  // Gives the readings a sample configuration and a fixed sentence, and any edit "Done.". It is
  // called outside the lock, so a test replaces it only while no request is under way.
  std::function<cli::CommandResult(const cli::Cmd &)> answer = [](const cli::Cmd &cmd) {
    if (std::holds_alternative<cli::CmdDump>(cmd))
      return cli::CommandResult(encodeConfigPretty(testing_machine::sampleConfig()));
    if (std::holds_alternative<cli::CmdPermissions>(cmd))
      return cli::CommandResult("Nobody may do anything.");
    return cli::CommandResult("Done.");
  };

  // The returned function keeps a pointer to this object, so the fake must stay in place for as
  // long as the page can run commands.
  cli::CommandRunner runner() {
    return [this](const cli::Cmd &cmd) {
      {
        // Recorded before it is answered, so a command that fails is still seen by the test. The
        // lock is released before answer is called and guards only the list, which the page's side
        // writes and the test reads.
        const std::lock_guard hold(lock_);
        ran_.push_back(cmd);
      }
      return answer(cmd);
    };
  }
  // The command words in the order they were run, for instance "scope set", "dump", "permissions"
  // after one edit.
  std::vector<std::string> words() {
    const std::lock_guard hold(lock_);
    std::vector<std::string> out;
    for (const auto &cmd : ran_)
      out.push_back(cli::commandWord(cmd));
    return out;
  }
  // Returns a copy, so references a test takes into it stay valid after clear or further requests.
  std::vector<cli::Cmd> ran() {
    const std::lock_guard hold(lock_);
    return ran_;
  }
  void clear() {
    const std::lock_guard hold(lock_);
    ran_.clear();
  }

private:
  std::mutex lock_;
  std::vector<cli::Cmd> ran_;
};

class PageWithFakeRunner : public ServedPage {
protected:
  void SetUp() override { serveOver(fake.runner()); }
  // As a member of the derived class it is destroyed before the page and thread of ServedPage.
  // This is sound because TearDown has joined the thread by then.
  FakeRunner fake;
};

TEST_F(PageWithFakeRunner, AdmitsOnlyItsHostPathAndMethods) {
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(token.size(), 32u);
  // Differs from the real token in the first character only, so a right length and a right ending
  // are shown not to be enough.
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // A token made of digits alone has no other upper case form. The row using it then expects 200
  // rather than 404.
  std::string upper = token;
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string h = "Host: " + host + "\r\n";
  const std::string page = "/settings/" + token;
  const char *hex = "0123456789ABCDEF";
  // Writes the first character as a percent escape: for 'a', which is 0x61, the high half gives
  // '6' and the low half '1', so the path segment begins with "%61".
  const auto first = static_cast<unsigned char>(token[0]);
  const std::string escapedFirst =
      std::string("%") + hex[first >> 4] + hex[first & 15] + token.substr(1);
  struct Case {
    std::string line;
    std::string headers;
    int status;
  };
  // The rows fix the order of the checks: host, then path, then method. DELETE on an unknown path
  // with a wrong host is 403, DELETE with the right host but a wrong token is 404, and only the
  // right path with a wrong method is 405. Where two Host lines are sent, the first one decides:
  // the foreign one first gives 403, the page's own first gives 200.
  const std::vector<Case> cases{
      {"GET " + page + " HTTP/1.1", "Host: localhost:" + std::to_string(port) + "\r\n", 403},
      {"GET " + page + " HTTP/1.1", "Host: 127.0.0.1\r\n", 403},
      {"GET " + page + " HTTP/1.1", "", 403},
      {"GET " + page + " HTTP/1.1", "Host: " + host + "0\r\n", 403},
      {"GET " + page + " HTTP/1.1", "Host: evil.test\r\n" + h, 403},
      {"DELETE /elsewhere HTTP/1.1", "Host: evil.test\r\n", 403},
      {"GET /settings HTTP/1.1", h, 404},
      {"GET /settings/ HTTP/1.1", h, 404},
      {"GET /settings/" + wrong + " HTTP/1.1", h, 404},
      {"GET /settings/" + token.substr(1) + " HTTP/1.1", h, 404},
      {"GET /settings/" + upper + " HTTP/1.1", h, upper == token ? 200 : 404},
      {"GET " + page + "/ HTTP/1.1", h, 404},
      {"GET /" + page + " HTTP/1.1", h, 404},
      {"GET /Settings/" + token + " HTTP/1.1", h, 404},
      {"DELETE /settings/" + wrong + " HTTP/1.1", h, 404},
      {"HEAD " + page + " HTTP/1.1", h, 405},
      {"PUT " + page + " HTTP/1.1", h, 405},
      {"OPTIONS " + page + " HTTP/1.1", h, 405},
      {"get " + page + " HTTP/1.1", h, 405},
      {"GET " + page + "?x=1 HTTP/1.1", h, 200},
      // Segments are decoded before they are compared; an escaped slash splits nothing.
      {"GET /settings/" + escapedFirst + " HTTP/1.1", h, 200},
      {"GET /settings%2F" + token + " HTTP/1.1", h, 404},
      {"GET " + page + " HTTP/1.1", "hOsT: " + host + "\r\nHost: evil.test\r\n", 200},
  };
  // Counts the rows that expect 200, because the upper case row may or may not be one of them.
  // With a letter in the token there are three, so six commands are expected in all.
  int admitted = 0;
  for (const Case &c : cases) {
    const std::string answer = request(c.line, c.headers);
    EXPECT_EQ(statusOf(answer), c.status) << c.line << " / " << c.headers;
    if (c.status == 200) {
      ++admitted;
      continue;
    }
    // Refusals: the page headers and nothing else.
    EXPECT_EQ(bodyOf(answer), "") << c.line;
    EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
    EXPECT_NE(answer.find("\r\nReferrer-Policy: same-origin\r\n"), std::string::npos);
  }
  // Only the admitted visits read the gateway, two commands each.
  std::vector<std::string> expected;
  for (int i = 0; i < admitted; ++i) {
    expected.push_back("dump");
    expected.push_back("permissions");
  }
  // Comparing the whole list also shows that no refused row ran a command.
  EXPECT_EQ(fake.words(), expected);
}

TEST_F(PageWithFakeRunner, RefusesATooLargeBodyUnread) {
  // The name alone fills the limit and the 15 characters of "do=remove&name=" push the body over
  // it.
  const std::string answer = post("do=remove&name=" + std::string(settingsBodyLimit, 'x'));
  EXPECT_EQ(statusOf(answer), 413);
  EXPECT_EQ(bodyOf(answer), "");
  // An empty list means that not even the page's two readings took place.
  EXPECT_EQ(fake.words(), std::vector<std::string>{});
}

TEST_F(PageWithFakeRunner, AVisitShowsThePageWithTheQuerysRights) {
  // The query decodes to [{"tool":"Web"}], the encoding of a right to Web without places.
  const std::string answer = get("?rights=%5B%7B%22tool%22%3A%22Web%22%7D%5D");
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  const std::string body = bodyOf(answer);
  EXPECT_NE(body.find("Nobody may do anything."), std::string::npos);
  EXPECT_NE(body.find("reading"), std::string::npos); // a configured scope
  // The whole body is compared with a direct rendering, in which the new scope's form has no name
  // or policy, Web given anywhere, and no outcome to show.
  EXPECT_EQ(body,
            renderSettingsPage(
                token, ScopeFormText{"", "", {{CliTool::UseWeb, toolGivenAnywhere}}}, std::nullopt,
                configFromDump(Reply{encodeConfigPretty(testing_machine::sampleConfig())}),
                "Nobody may do anything."));
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"dump", "permissions"}));
  // Opened from another page that has the address, it shows the page but fills nothing in.
  const std::string rights = "?rights=%5B%7B%22tool%22%3A%22Web%22%7D%5D";
  // The same address with the same rights in the query; only the Sec-Fetch-Site header differs, so
  // it alone makes the form come out empty.
  const std::string foreign = request("GET /settings/" + token + rights + " HTTP/1.1",
                                      "Host: " + host + "\r\nSec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(statusOf(foreign), 200);
  EXPECT_EQ(
      bodyOf(foreign),
      renderSettingsPage(token, ScopeFormText{"", "", {}}, std::nullopt,
                         configFromDump(Reply{encodeConfigPretty(testing_machine::sampleConfig())}),
                         "Nobody may do anything."));
  // Browsers send "none" when the person opens an address themselves, for example by typing it.
  // The query is then honoured as it is without the header.
  const std::string opened = request("GET /settings/" + token + rights + " HTTP/1.1",
                                     "Host: " + host + "\r\nSec-Fetch-Site: none\r\n");
  EXPECT_EQ(bodyOf(opened), body);
}

TEST_F(PageWithFakeRunner, FailedReadingsShowOnThePageWithStatus200) {
  // Both readings fail, each with a sentence of its own. The second must still be tried after the
  // first has failed, so both sentences appear and both words are recorded.
  fake.answer = [](const cli::Cmd &cmd) -> cli::CommandResult {
    if (std::holds_alternative<cli::CmdDump>(cmd))
      return std::unexpected("The history is locked.");
    return std::unexpected("No permissions today.");
  };
  const std::string answer = get();
  EXPECT_EQ(statusOf(answer), 200);
  const std::string body = bodyOf(answer);
  EXPECT_NE(body.find("The history is locked."), std::string::npos);
  EXPECT_NE(body.find("No permissions today."), std::string::npos);
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"dump", "permissions"}));
}

TEST_F(PageWithFakeRunner, EachActionRunsItsCommandThenReadsThePage) {
  // Set: the rights in the order of the rights, the policy trimmed, the name as typed.
  std::string answer = post("do=set&name=+web+&policy=++open+&given-Web=anywhere&given-Read=in&"
                            "places-Read=~%2Fnotes%0D%0A%2Fsrv%0A");
  // An edit is answered directly with the page, not with a redirect.
  EXPECT_EQ(statusOf(answer), 200);
  auto ran = fake.ran();
  // The edit comes first and then the two readings, so the page drawn already reflects the edit.
  ASSERT_EQ(ran.size(), 3u);
  const auto &set = std::get<cli::CmdSetScope>(ran[0]);
  // In a form "+" stands for a space, so "+web+" arrives as " web " and is passed on untrimmed,
  // while "++open+" is cut down to "open".
  EXPECT_EQ(set.name, " web ");
  EXPECT_EQ(set.policy, std::optional<std::string>("open"));
  ASSERT_EQ(set.rights.size(), 2u);
  // Web was posted before Read, yet Read comes first in the command: the posting order does not
  // matter.
  EXPECT_EQ(set.rights[0].powerTool, CliTool::ReadFiles);
  // The places were posted with one CRLF and one LF line end. Both split the text, and the final
  // line end adds no empty place.
  EXPECT_EQ(llm::powersToEncoding(set.rights),
            R"([{"in":["~/notes","/srv"],"tool":"Read"},{"tool":"Web"}])");
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"scope set", "dump", "permissions"}));
  EXPECT_NE(bodyOf(answer).find("Done."), std::string::npos);

  struct Case {
    std::string body;
    std::string word;
  };
  // The last row posts "do" twice; the first value decides, so "block" runs and "set" is ignored.
  for (const Case &c : std::vector<Case>{{"do=remove&name=reading", "scope remove"},
                                         {"do=revoke&site=https%3A%2F%2Fa.test", "revoke"},
                                         {"do=block&site=https%3A%2F%2Fa.test&do=set", "block"}}) {
    // Without this the words of earlier posts would still be in the list, and the exact comparison
    // would fail.
    fake.clear();
    EXPECT_EQ(statusOf(post(c.body)), 200);
    EXPECT_EQ(fake.words(), (std::vector<std::string>{c.word, "dump", "permissions"})) << c.body;
  }
  // The list was cleared before each post, so this holds the last row's commands only and the
  // first of them is the block.
  ran = fake.ran();
  EXPECT_EQ(std::get<cli::CmdBlock>(ran[0]).site, "https://a.test");
  EXPECT_EQ(std::get<cli::CmdBlock>(ran[0]).lasting, Lasting::Persisted);
}

// An edit is taken only from the page itself (or from no page): a refused one is told why and
// runs nothing, not even the readings of the page.
TEST_F(PageWithFakeRunner, OnlyThePageItselfEdits) {
  // A valid edit, so when a case is refused the reason can only be the headers that the case adds.
  const std::string body = "do=set&name=strict&given-Run=anywhere&given-Write=anywhere";
  for (const testing::OriginCase &c : testing::originCases(host)) {
    fake.clear();
    const std::string answer = request("POST /settings/" + token + " HTTP/1.1",
                                       "Host: " + host + "\r\n" + c.headers +
                                           "Content-Type: application/x-www-form-urlencoded\r\n",
                                       body);
    // An admitted case must run the complete sequence, which shows that the check does not turn
    // away the page's own edits.
    if (c.admitted) {
      EXPECT_EQ(statusOf(answer), 200) << c.name;
      EXPECT_EQ(fake.words(), (std::vector<std::string>{"scope set", "dump", "permissions"}))
          << c.name;
      continue;
    }
    EXPECT_EQ(statusOf(answer), 403) << c.name << "\n" << answer;
    EXPECT_EQ(bodyOf(answer), person::notFromPageText) << c.name;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(fake.ran().empty()) << c.name;
    // Refused before the path is looked at: a foreign page learns nothing of the token.
    EXPECT_EQ(statusOf(request("POST /settings/" + std::string(32, '0') + " HTTP/1.1",
                               "Host: " + host + "\r\n" + c.headers)),
              403)
        << c.name;
  }
  // Viewing changes nothing, whoever opens the page.
  fake.clear();
  EXPECT_EQ(statusOf(request("GET /settings/" + token + " HTTP/1.1",
                             "Host: " + host +
                                 "\r\nOrigin: https://evil.test\r\n"
                                 "Sec-Fetch-Site: cross-site\r\n")),
            200);
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"dump", "permissions"}));
}

// Another user who has the page's address neither reads the page nor edits through it.
TEST_F(PageWithFakeRunner, AnotherUserIsRefusedAndRunsNothing) {
  // Connecting as a different user needs root, so without it the test is skipped instead of
  // failing.
  if (!testing::canBeAnotherUser())
    GTEST_SKIP() << "needs root to run a client as another user";
  const std::string body = "do=set&name=strict&given-Run=anywhere&given-Write=anywhere";
  const std::string edit = "POST /settings/" + token + " HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const std::string look =
      "GET /settings/" + token + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  // Inside the loop this name hides the fixture's request method; both texts are complete
  // requests, sent as they stand.
  for (const std::string &request : {edit, look}) {
    const std::string refused = testing::exchangeBytesAsAnotherUser(port, request);
    EXPECT_EQ(statusOf(refused), 403) << refused;
    // The settings page speaks of scopes, so the word's absence shows that none of the page came
    // with the refusal.
    EXPECT_EQ(bodyOf(refused).find("scope"), std::string::npos) << refused;
  }
  EXPECT_TRUE(fake.ran().empty());
  // The same edit from the test's own user goes through, so the refusals above came from who was
  // asking and not from the request.
  EXPECT_EQ(statusOf(post(body)), 200);
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"scope set", "dump", "permissions"}));
}

TEST_F(PageWithFakeRunner, ARefusedEditRunsNothingAndShowsTheFormAsPosted) {
  // Run is given "in" places, which that right does not take. The edit is refused before any
  // command for it reaches the runner, and only the page's readings run.
  const std::string posted = "do=set&name=+mine+&given-Run=in&given-Read=anywhere";
  std::string answer = post(posted);
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"dump", "permissions"}));
  const FormPairs pairs = formPairs(form::decodeForm(posted));
  const Outcome refusal = Refusal{"Run takes no places"};
  // The expected form is built from the posted text by the page's own reading functions, so it
  // keeps the spaces in " mine " and the choices that caused the refusal.
  EXPECT_EQ(
      bodyOf(answer),
      renderSettingsPage(token, readScopeForm(pairs), refusal,
                         configFromDump(Reply{encodeConfigPretty(testing_machine::sampleConfig())}),
                         "Nobody may do anything."));

  // What the page does not do, and a failing command of another action: the blank form.
  fake.clear();
  // Action words are matched exactly: "SET" is not "set" and counts as something the page does not
  // do.
  answer = post("do=SET&name=x");
  EXPECT_NE(bodyOf(answer).find(std::string(notThisPageText)), std::string::npos);
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"dump", "permissions"}));
}

TEST_F(PageWithFakeRunner, ARunnersFailureShowsWithThePostedSetForm) {
  // Only the edit fails. Both readings answer "{}", which is why it appears in the expected page
  // as the dump and again as the permissions text.
  fake.answer = [](const cli::Cmd &cmd) -> cli::CommandResult {
    if (std::holds_alternative<cli::CmdSetScope>(cmd))
      return std::unexpected("The configuration is locked.");
    return cli::CommandResult("{}");
  };
  const std::string posted = "do=set&name=mine&given-Web=anywhere";
  const std::string answer = post(posted);
  // A runner's error is shown like a refusal made by the page itself, and here too the posted form
  // is kept so that nothing has to be typed again.
  EXPECT_EQ(bodyOf(answer),
            renderSettingsPage(token, readScopeForm(formPairs(form::decodeForm(posted))),
                               Outcome{Refusal{"The configuration is locked."}},
                               configFromDump(Reply{"{}"}), "{}"));
}

// Two pages of one process listen apart, under tokens of their own.
TEST(SettingsPages, EachPageHasItsOwnListenerAndToken) {
  const cli::CommandRunner none = [](const cli::Cmd &) { return cli::CommandResult(""); };
  // Neither page is served; having the address is enough for the comparisons, so no thread is
  // needed.
  auto a = runSettingsPage(none);
  auto b = runSettingsPage(none);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string first = a->addressFor({}), second = b->addressFor({});
  // The part before "/settings/" is scheme, host and port, and the next line compares what follows
  // the last slash, the token. Each must differ by itself.
  EXPECT_NE(first.substr(0, first.find("/settings/")), second.substr(0, second.find("/settings/")));
  EXPECT_NE(first.substr(first.rfind('/')), second.substr(second.rfind('/')));
  // Rights given to addressFor are appended as an escaped query, here [{"tool":"Read"}], the same
  // form that a visit reads back to fill the new scope's form.
  EXPECT_EQ(a->addressFor({testing_machine::readAnywhere}),
            first + "?rights=%5B%7B%22tool%22%3A%22Read%22%7D%5D");
}

// ---- Through the command runner, on a configuration file ----------------------------------

// The page over the in-process control application on a temporary configuration: every edit
// is the command line's, and lands in the file.
class PageOnFiles : public testing_machine::MachineFolder {
protected:
  void SetUp() override {
    MachineFolder::SetUp();
    startConfigured();
    // The machine is dereferenced below, so SetUp must end here if it was not started.
    ASSERT_TRUE(machine);
    ControlServices services = testing_machine::unconfiguredServices();
    const cli::Target target = cli::Local{controlApplication(services, *machine)};
    // The target is captured by value because the page calls this function long after SetUp has
    // returned.
    auto made =
        runSettingsPage([target](const cli::Cmd &cmd) { return cli::runCommand(target, cmd); });
    ASSERT_TRUE(made.has_value()) << made.error();
    page = std::move(*made);
    const std::string address = page.addressFor({});
    const auto colon = address.find(':', 7);
    const auto slash = address.find('/', colon);
    port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1, slash - colon - 1)));
    host = address.substr(7, slash - 7);
    token = address.substr(address.rfind('/') + 1);
    serving = std::thread([this] { page.serve(); });
  }
  void TearDown() override {
    if (page.stop)
      page.stop();
    if (serving.joinable())
      serving.join();
    // Comes last: the serving thread runs commands on the machine, so it must be joined before the
    // base fixture clears up.
    MachineFolder::TearDown();
  }
  // Sends neither a Content-Type nor any header naming an origin; the page still reads the body as
  // a form and takes the edit.
  std::string post(const std::string &body) {
    return testing::exchangeBytes(port, "POST /settings/" + token + " HTTP/1.1\r\nHost: " + host +
                                            "\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
  }
  // Reads the file afresh on every call. If it cannot be read as a configuration, the failure is
  // recorded and an empty Config is returned, so the test goes on to its next check instead of
  // throwing.
  Config onDisk() {
    auto read = configFromDump(Reply{testing_machine::readFile(configPath)});
    EXPECT_TRUE(std::holds_alternative<Config>(read));
    return std::holds_alternative<Config>(read) ? std::get<Config>(read) : Config{};
  }
  // The result points into the config passed in, so that config must outlive it. Passing onDisk()
  // directly is good only within the same full expression; to use the pointer later, keep the
  // config in a variable first.
  const Site *siteOnDisk(const Config &config, std::string_view origin) {
    for (const Site &site : config.cfgSites)
      if (site.siteOrigin == testing_machine::origin(origin))
        return &site;
    return nullptr;
  }

  SettingsPage page;
  std::thread serving;
  std::string host;
  std::string token;
  std::uint16_t port = 0;
};

TEST_F(PageOnFiles, EachActionChangesTheConfigurationFile) {
  std::string answer = post("do=set&name=notes&policy=open&given-Read=in&places-Read=~%2Fnotes");
  EXPECT_EQ(statusOf(answer), 200);
  Config config = onDisk();
  ASSERT_TRUE(config.cfgScopes.contains(ScopeName{"notes"})) << bodyOf(answer);
  // Refers into config, so it must not be used once config is assigned again further down.
  const Scope &notes = config.cfgScopes.at(ScopeName{"notes"});
  EXPECT_EQ(notes.scopePolicy, std::optional<std::string>("open"));
  // The place is stored as it was typed: "~/notes" is not expanded to a home folder.
  EXPECT_EQ(llm::powersToEncoding(notes.scopeRights), R"([{"in":["~/notes"],"tool":"Read"}])");
  // The page answered shows the scope saved among the configured ones.
  EXPECT_NE(bodyOf(answer).find("value=\"notes\""), std::string::npos);

  EXPECT_EQ(statusOf(post("do=remove&name=notes")), 200);
  EXPECT_FALSE(onDisk().cfgScopes.contains(ScopeName{"notes"}));

  // Checks the starting point: the site must hold grants beforehand, or the revoke below would
  // prove nothing.
  ASSERT_NE(siteOnDisk(onDisk(), "https://a.test"), nullptr);
  EXPECT_FALSE(siteOnDisk(onDisk(), "https://a.test")->siteGrants.empty());
  EXPECT_EQ(statusOf(post("do=revoke&site=https%3A%2F%2Fa.test")), 200);
  config = onDisk();
  const Site *revoked = siteOnDisk(config, "https://a.test");
  // Revoking may drop the site's entry or leave it with no grants; either counts as revoked.
  EXPECT_TRUE(revoked == nullptr || revoked->siteGrants.empty());

  EXPECT_EQ(statusOf(post("do=block&site=https%3A%2F%2Fc.test")), 200);
  config = onDisk();
  const Site *blocked = siteOnDisk(config, "https://c.test");
  ASSERT_NE(blocked, nullptr);
  EXPECT_TRUE(blocked->siteBlocked);
}

TEST_F(PageOnFiles, ARefusalOfTheRunnerShowsAndChangesNothing) {
  const std::string before = testing_machine::readFile(configPath);
  // The plus signs decode to spaces, giving "not a site". The page passes this on, and the refusal
  // comes back from the command itself.
  const std::string answer = post("do=revoke&site=not+a+site");
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_NE(bodyOf(answer).find("<strong>Refused:</strong>"), std::string::npos);
  // The file is compared byte for byte, so even a rewrite with the same meaning but another layout
  // would fail.
  EXPECT_EQ(testing_machine::readFile(configPath), before);
}

// The page on files in the person's browser: its own edits land in the file, and a page of
// another origin that has the address changes nothing.
class PageOnFilesInChromium : public PageOnFiles {
protected:
  void SetUp() override {
    PageOnFiles::SetUp();
    auto chromium = testing::Chromium::start();
    ASSERT_TRUE(chromium.has_value()) << chromium.error();
    browser = std::move(*chromium);
    auto opened = testing::Tab::open(*browser);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    tab.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The tab was opened on the browser and so goes first; the server is stopped only when no
    // browser is left to talk to it.
    tab.reset();
    browser.reset();
    PageOnFiles::TearDown();
  }
  std::unique_ptr<testing::Chromium> browser;
  std::optional<testing::Tab> tab;
};

TEST_F(PageOnFilesInChromium, APageOfAnotherOriginChangesNothing) {
  const std::string address = page.addressFor({});
  const std::string before = testing_machine::readFile(configPath);
  for (const std::string host : {"127.0.0.1", "127.0.0.2"}) {
    auto foreign = testing::ForeignPage::serve(
        host, testing::foreignPoster(address, {{"do", "set"},
                                               {"name", "strict"},
                                               {"policy", "open"},
                                               {"given-Run", "anywhere"},
                                               {"given-Read", "anywhere"},
                                               {"given-Write", "anywhere"},
                                               {"given-Web", "anywhere"}}));
    ASSERT_TRUE(foreign.has_value()) << foreign.error();
    ASSERT_TRUE(tab->navigate((*foreign)->url()).has_value());
    // The fetches are expected to report an answer, so the unchanged file below is not explained
    // by requests that never arrived.
    EXPECT_EQ(testing::runForeignFetches(*tab), "answered,answered") << host;
    // A submitted form loads the answer into the tab, unlike a fetch, so the refusal's text can be
    // read from the document afterwards.
    ASSERT_TRUE(tab->evaluate("document.forms[0].submit()").has_value());
    ASSERT_TRUE(tab->loaded().has_value());
    EXPECT_EQ(tab->evaluate("document.body.innerText").value(), llm::Json(person::notFromPageText))
        << host;
    EXPECT_EQ(testing_machine::readFile(configPath), before) << host;
  }
  // The scope named by the foreign form was in the configuration already, without rights, and must
  // still have none.
  EXPECT_TRUE(onDisk().cfgScopes.at(ScopeName{"strict"}).scopeRights.empty());

  // The page's own button, in the same browser, still saves.
  ASSERT_TRUE(tab->navigate(address).has_value());
  // Picks the first form that directly follows an h3, which is the one for a new scope. The button
  // is scrolled into view because the click after it is a real one.
  ASSERT_TRUE(tab->evaluate("(()=>{const f=document.querySelector('h3 + form');"
                            "f.querySelector('[name=name]').value='web';"
                            "f.querySelector('[name=policy]').value='open';"
                            "f.querySelector('[name=given-Web]').value='anywhere';"
                            "f.querySelector('button[value=set]').scrollIntoView({block:'center'})"
                            "})()")
                  .has_value());
  ASSERT_TRUE(tab->click("h3 + form button[value=set]").has_value());
  ASSERT_TRUE(tab->loaded().has_value());
  // Read only after the answer has loaded: the page answers once the edit has run, so the file is
  // up to date by then.
  const Config after = onDisk();
  ASSERT_TRUE(after.cfgScopes.contains(ScopeName{"web"}))
      << llm::writeJson(tab->evaluate("document.body.innerText").value_or(llm::Json()));
  EXPECT_EQ(llm::powersToEncoding(after.cfgScopes.at(ScopeName{"web"}).scopeRights),
            R"([{"tool":"Web"}])");
}

// ---- In the browser -------------------------------------------------------------------------

class PageInChromium : public PageWithFakeRunner {
protected:
  void SetUp() override {
    // Set before the base SetUp starts the serving thread, so the two never touch answer at once.
    // An edit is answered with its own word, as in "revoke done.", which lets a test tell whose
    // outcome is on show.
    fake.answer = [](const cli::Cmd &cmd) -> cli::CommandResult {
      if (std::holds_alternative<cli::CmdDump>(cmd))
        return encodeConfigPretty(testing_machine::sampleConfig());
      if (std::holds_alternative<cli::CmdPermissions>(cmd))
        return "Nobody may do anything.";
      return cli::commandWord(cmd) + " done.";
    };
    PageWithFakeRunner::SetUp();
    auto chromium = testing::Chromium::start();
    ASSERT_TRUE(chromium.has_value()) << chromium.error();
    browser = std::move(*chromium);
    auto opened = testing::Tab::open(*browser);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    tab.emplace(std::move(*opened));
  }
  void TearDown() override {
    tab.reset();
    browser.reset();
    PageWithFakeRunner::TearDown();
  }
  // Gives a failed script or a value that is not a string back as text in brackets, so that the
  // caller's comparison fails and prints the cause.
  std::string text(const std::string &expression) {
    auto value = tab->evaluate(expression);
    if (!value)
      return "(" + value.error() + ")";
    const auto *s = value->asString();
    return s ? std::string(*s) : "(not a text)";
  }
  // Fills the new scope's form: a name, Read only in the places given, Web given.
  void fillNewScope(const std::string &readPlaces) {
    // readPlaces is pasted into a quoted script string, so a line end must be given as backslash
    // and n, and a single quote would break the script. The word 'filled' comes back only if every
    // field was found.
    ASSERT_EQ(text("(()=>{const f=document.querySelector('h3 + form');"
                   "f.querySelector('[name=name]').value=' mine ';"
                   "f.querySelector('[name=given-Read]').value='in';"
                   "f.querySelector('[name=places-Read]').value='" +
                   readPlaces +
                   "';"
                   "f.querySelector('[name=given-Web]').value='anywhere';return 'filled'})()"),
              "filled");
  }
  // A real click on the element, brought into view first, and the page it loads.
  void submit(const std::string &selector) {
    // The selector is placed between single quotes in the script, so it must not contain any
    // itself.
    ASSERT_TRUE(
        tab->evaluate("document.querySelector('" + selector + "').scrollIntoView({block:'center'})")
            .has_value());
    ASSERT_TRUE(tab->click(selector).has_value());
    ASSERT_TRUE(tab->loaded().has_value());
  }

  std::unique_ptr<testing::Chromium> browser;
  std::optional<testing::Tab> tab;
};

TEST_F(PageInChromium, SavingANewScopeSendsItsEditAndShowsTheOutcome) {
  ASSERT_TRUE(tab->navigate(address).has_value());
  EXPECT_EQ(text("document.querySelector('h1').textContent"), "Marrowvane gateway settings");
  fillNewScope("~/notes\\n/srv\\n");
  // Opening the page has already run its two readings; they are dropped so that the edit is the
  // first command in the list.
  fake.clear();
  submit("h3 + form button[value=set]");
  const auto ran = fake.ran();
  ASSERT_EQ(ran.size(), 3u);
  const auto *set = std::get_if<cli::CmdSetScope>(&ran[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->name, " mine ");
  // The policy field was left blank, which reaches the command as no policy at all rather than as
  // an empty one.
  EXPECT_EQ(set->policy, std::nullopt);
  EXPECT_EQ(llm::powersToEncoding(set->rights),
            R"([{"in":["~/notes","/srv"],"tool":"Read"},{"tool":"Web"}])");
  EXPECT_EQ(text("document.querySelector('h1 + pre').textContent"), "scope set done.");
  // After a success the new scope's form is blank again.
  EXPECT_EQ(text("document.querySelector('h3 + form [name=name]').value"), "");

  // A site's buttons: revoke, then block, each saved.
  for (const std::string action : {"revoke", "block"}) {
    fake.clear();
    submit("button[value=" + action + "]");
    const auto edits = fake.ran();
    ASSERT_FALSE(edits.empty());
    EXPECT_EQ(cli::commandWord(edits[0]), action);
    EXPECT_EQ(text("document.querySelector('h1 + pre').textContent"), action + " done.");
  }
  // Holds the commands of the block only, since the list was cleared at the start of each round.
  const auto blocked = fake.ran();
  EXPECT_EQ(std::get<cli::CmdBlock>(blocked[0]).site, "https://a.test");
  EXPECT_EQ(std::get<cli::CmdBlock>(blocked[0]).lasting, Lasting::Persisted);
  // The browser reports what a page's policy blocks in such messages, so none may mention it after
  // the page's forms have been used.
  for (const std::string &message : browser->pageMessages())
    EXPECT_EQ(message.find("Content Security Policy"), std::string::npos) << message;
}

TEST_F(PageInChromium, ARefusedEditShowsItsSentenceAndTheFormAsPosted) {
  ASSERT_TRUE(tab->navigate(address).has_value());
  // Read is limited to places, but the text holds only blank lines. They count as no place, which
  // leaves a right that gives nothing and is refused.
  fillNewScope("\\n  \\n");
  fake.clear();
  submit("h3 + form button[value=set]");
  EXPECT_EQ(fake.words(), (std::vector<std::string>{"dump", "permissions"}));
  EXPECT_EQ(text("document.querySelector('h1 + p strong').textContent"), "Refused:");
  EXPECT_EQ(text("document.querySelector('h1 + p + pre').textContent"),
            "Read in no place gives nothing; leave it out");
  EXPECT_EQ(text("document.querySelector('h3 + form [name=name]').value"), " mine ");
  EXPECT_EQ(text("document.querySelector('h3 + form [name=given-Read]').value"), "in");
  // The first line end matters here: HTML drops one line end directly after an opening textarea
  // tag, so the posted text survives only if the page allows for that when it writes the field.
  EXPECT_EQ(text("document.querySelector('h3 + form [name=places-Read]').value"), "\n  \n");
  EXPECT_EQ(text("document.querySelector('h3 + form [name=given-Web]').value"), "anywhere");
}

} // namespace
} // namespace gateway::settings
