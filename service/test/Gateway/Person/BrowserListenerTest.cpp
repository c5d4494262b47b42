/*
 * Drives the listener that puts questions to a person in the browser, first through its small
 * parts, then with raw HTTP over loopback, then in a real Chromium. A question is an `Ask`
 * registered on the listener's desk under a key; the page at `/ask/<key>` shows it, and a posted
 * reply or a closing report ends it through the question's slot, which the tests read. A fixture
 * starts a fresh listener for each of its tests and stops it afterwards. Tests that ask through a
 * channel do so on a second thread, since the asking call blocks until the question is heard.
 */
#include "Gateway/Person/BrowserListener.hpp"

#include "Gateway/Cli/Person.hpp"
#include "Gateway/Prompt.hpp"
#include "Support/Text.hpp"

#include "../../Support/Cdp.hpp"
#include "../../Support/ForeignPage.hpp"
#include "../../Support/PageOrigins.hpp"
#include "../../Support/RawHttp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <set>

namespace gateway::person {
namespace {

using namespace std::chrono_literals;

// In each pair the key comes first and the label second: the page draws a button reading "yes"
// with the value "y", the form posts `key=y`, and the question hears `Chose{"y"}`.
const std::vector<Reply> yesNo{{"y", "yes"}, {"n", "no"}};

// With 32 hex digits a chance repeat among 200 tokens is out of the question, so a set smaller
// than 200 means that the tokens are not drawn afresh.
TEST(BrowserEffects, RandomTokensAre32LowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto key = randomToken();
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 32u);
    for (const char c : *key)
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Both sockets are held open together, so the system cannot hand the first one's port to the
// second, and equal numbers would mean that the port is not each socket's own.
TEST(BrowserEffects, LoopbackSocketListensOnItsOwnPort) {
  auto first = openLoopbackSocket();
  auto second = openLoopbackSocket();
  ASSERT_TRUE(first && second);
  const auto port = socketPort(first->get());
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  EXPECT_NE(*port, *socketPort(second->get()));
  // Without close-on-exec, a program started by this process would inherit the listening socket
  // and keep the port open after the listener is gone.
  EXPECT_TRUE(fcntl(first->get(), F_GETFD) & FD_CLOEXEC);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(getsockname(first->get(), reinterpret_cast<sockaddr *>(&bound), &size), 0);
  // The address comes back in network byte order while `INADDR_LOOPBACK` is in host order, hence
  // the `ntohl`. A socket bound to every interface would give 0 here and fail.
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);

  // A connection waits in the queue before anything accepts.
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake for a listening socket by itself, so the connect succeeds
  // though nothing here calls accept. A browser may thus be sent to the address before the serving
  // loop runs.
  sockaddr_in to = bound;
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  close(client);
}

// A grace is started with the number of page loads seen at that moment, and dismisses the question
// at its end only if no load has been counted since. Here `closed` stays at 0 loads and is
// dismissed, while `reloaded` goes from 0 to 1 and is kept.
TEST(BrowserEffects, OneTimerRunsTheGracesAndCoalescesRepeats) {
  Desk desk = newDesk(1);
  desk.deskGrace = Duration::fromFraction(1, 20);
  GraceTimer timer;
  const Ask closed = newAsk("q", yesNo);
  timer.start(desk, closed, 0);
  timer.start(desk, closed, 0);
  timer.start(desk, closed, 0);
  // Three starts for the same question at the same load count leave one pending grace, so repeated
  // closing reports do not pile up timers.
  EXPECT_EQ(timer.pending(), 1u);
  const Ask reloaded = newAsk("q", yesNo);
  timer.start(desk, reloaded, 0);
  countPageLoad(reloaded);
  EXPECT_EQ(closed.askSlot->take(5s), Heard(Dismissed{}));
  // The empty slot checked next proves something only once the second grace has run out, so the
  // test first waits until no grace is pending.
  while (timer.pending() > 0)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reloaded.askSlot->take(0us), std::nullopt);
}

// Asking in the browser opens the question listener (which then serves for the rest of the
// process) and gives its channel, whose tell does nothing.
TEST(BrowserEffects, AskInBrowserGivesTheListenersChannel) {
  const auto channel = cli::choosePersonChannel(cli::AskInBrowser{});
  ASSERT_TRUE(channel.has_value());
  EXPECT_TRUE(channel->channelTell("nothing to see").has_value());
}

// One request over a real connection; the whole answer as the server sent it.
std::string exchange(std::uint16_t port, const std::string &request) {
  // Gives an empty string when the connection fails, which `statusOf` turns into 0, so a dead
  // server shows up as a wrong status in the caller's check.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return "";
  }
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  ssize_t n;
  // Reads until the server closes the connection, so a request has to carry `Connection: close`;
  // on a connection kept alive this loop would wait for bytes that do not come.
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

// In "HTTP/1.1 200 OK" the version takes positions 0 to 7 and a space position 8, so the three
// digits start at 9. An answer too short to hold them gives 0, which no test expects.
int statusOf(const std::string &answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Each test gets its own listener with one question already registered, under a fixed key so that
// requests can be written out by hand. The outcome is read from `ask` itself, through the slot and
// the load counter it points to.
class Listener : public ::testing::Test {
protected:
  QuestionListener listener;
  // It has the shape of a `randomToken`: 32 lower hex digits. The routing cases lean on its ends:
  // the last digit is not 'e', so changing it to 'e' gives a wrong key, and the first is '0',
  // which `%30` encodes.
  std::string key = "0123456789abcdef0123456789abcdef";
  Ask ask = newAsk("Allow it?", yesNo);

  void SetUp() override {
    auto started = startQuestionListener();
    ASSERT_TRUE(started.has_value()) << started.error();
    listener = *started;
    registerQuestion(*listener.desk, key, ask);
  }
  // GoogleTest calls this even when an assertion in `SetUp` failed, and then there may be no
  // server to stop.
  void TearDown() override {
    if (listener.server)
      listener.server->stop();
  }
  std::uint16_t port() const { return listener.server->port(); }
  std::string host() const { return listener.desk->deskHost; }
  // `headers` must be empty or end in a line break, since the length header follows it directly.
  // The length is sent for an empty body too, and the closing header is what lets `exchange`
  // finish.
  std::string request(const std::string &line, const std::string &headers,
                      const std::string &body = "") {
    return exchange(port(), line + "\r\n" + headers +
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  }
};

TEST_F(Listener, RoutesOverTheWire) {
  EXPECT_EQ(host(), "127.0.0.1:" + std::to_string(port()));
  const std::string h = "Host: " + host() + "\r\n";
  // Differs from the real key in its last digit alone, so a 404 for it shows that the whole key is
  // compared.
  std::string wrong = key;
  wrong.back() = 'e';
  struct Case {
    std::string line;
    std::string headers;
    int status;
  };
  // The first three cases hold the right key and still get 403, because the Host must equal the
  // desk's host with its port. A wrong key gives 404 even on the `/closed` path, while a known
  // question asked with the wrong method gives 405. In the last two, the query is ignored and
  // `%30` is decoded to the key's leading 0.
  const std::vector<Case> cases{
      {"GET /ask/" + key + " HTTP/1.1", "Host: localhost:" + std::to_string(port()) + "\r\n", 403},
      {"GET /ask/" + key + " HTTP/1.1", "Host: 127.0.0.1\r\n", 403},
      {"GET /ask/" + key + " HTTP/1.1", "", 403},
      {"GET /ask/" + wrong + " HTTP/1.1", h, 404},
      {"GET /ask/" + key.substr(1) + " HTTP/1.1", h, 404},
      {"GET /ask HTTP/1.1", h, 404},
      {"GET / HTTP/1.1", h, 404},
      {"GET /ask/" + key + "/ HTTP/1.1", h, 404},
      {"HEAD /ask/" + key + " HTTP/1.1", h, 405},
      {"PUT /ask/" + key + " HTTP/1.1", h, 405},
      {"GET /ask/" + key + "/closed HTTP/1.1", h, 405},
      {"POST /ask/" + wrong + "/closed HTTP/1.1", h, 404},
      {"GET /ask/" + key + "?x=1 HTTP/1.1", h, 200},
      {"GET /ask/%30" + key.substr(1) + " HTTP/1.1", h, 200},
  };
  for (const Case &c : cases)
    EXPECT_EQ(statusOf(request(c.line, c.headers)), c.status) << c.line << " / " << c.headers;
  // Only the two requests answered with 200 count as page loads. If a refused request or a HEAD
  // counted, it would pass for a reload and keep a question whose tab was closed.
  EXPECT_EQ(ask.askVisits->load(), 2);

  const std::string page = request("GET /ask/" + key + " HTTP/1.1", h);
  // Everything is forbidden by default, and a script runs only with this response's nonce, so
  // markup that slipped into a question could not run as script.
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'none'; style-src "
                      "'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri "
                      "'none'; script-src 'nonce-"),
            std::string::npos);
  EXPECT_NE(page.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_TRUE(page.ends_with(beaconScript(key) + "</script>"));
}

// The order matters: the oversized and the unknown answer come first, and the good one after them
// still succeeds, which shows that a refused answer does not use the question up.
TEST_F(Listener, AnswersBoundedAndTakenOnce) {
  const std::string h =
      "Host: " + host() + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // The body is 8004 bytes with its `key=`, over what the listener accepts, so it is refused for
  // its size before its content counts.
  EXPECT_EQ(statusOf(request("POST /ask/" + key + " HTTP/1.1", h, "key=" + std::string(8000, 'y'))),
            413);
  EXPECT_EQ(statusOf(request("POST /ask/" + key + " HTTP/1.1", h, "key=x")), 400);
  const std::string answered = request("POST /ask/" + key + " HTTP/1.1", h, "key=y");
  EXPECT_EQ(statusOf(answered), 200);
  EXPECT_TRUE(answered.ends_with(answeredPage()));
  // Taking with no wait shows that the answer was in the slot by the time the person was told so.
  EXPECT_EQ(ask.askSlot->take(0us), Heard(Chose{"y"}));
  // The first answer took the question off the desk, so the same post now finds no question and
  // gets 404 instead of changing the reply.
  EXPECT_EQ(statusOf(request("POST /ask/" + key + " HTTP/1.1", h, "key=y")), 404);
}

// An answer and a closing report are taken only from the page itself (or from no page);
// a refused one is told why, and the question stays open for its person.
TEST_F(Listener, OnlyThePageItselfAnswersOrReportsClosing) {
  int n = 0;
  for (const testing::OriginCase &c : testing::originCases(host())) {
    char caseKey[33];
    // Pads the counter to the 32 digits of a key: case 1 gives 31 zeros and a 1. The buffer's 33rd
    // byte holds the terminator.
    std::snprintf(caseKey, sizeof caseKey, "%032x", ++n);
    // An admitted answer ends its question, so each case needs a question and a key of its own.
    const Ask waiting = newAsk("Allow it?", yesNo);
    registerQuestion(*listener.desk, caseKey, waiting);
    const std::string h = "Host: " + host() + "\r\n" + c.headers +
                          "Content-Type: application/x-www-form-urlencoded\r\n";
    // The closing report has to go first: after an admitted answer the question would be gone from
    // the desk. The report only starts the grace, so the answer sent right behind it is still the
    // one that is heard.
    const std::string closing =
        request("POST /ask/" + std::string(caseKey) + "/closed HTTP/1.1", h);
    const std::string answer =
        request("POST /ask/" + std::string(caseKey) + " HTTP/1.1", h, "key=y");
    if (c.admitted) {
      EXPECT_EQ(statusOf(closing), 204) << c.name;
      EXPECT_EQ(statusOf(answer), 200) << c.name << "\n" << answer;
      EXPECT_EQ(waiting.askSlot->take(0us), Heard(Chose{"y"})) << c.name;
      continue;
    }
    for (const std::string &refused : {closing, answer}) {
      EXPECT_EQ(statusOf(refused), 403) << c.name << "\n" << refused;
      EXPECT_TRUE(refused.ends_with("\r\n\r\n" + std::string(notFromPageText))) << c.name;
      EXPECT_NE(refused.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
    // An empty slot alone could also mean that the question was dropped unanswered, so the desk is
    // asked for it as well.
    EXPECT_EQ(waiting.askSlot->take(0us), std::nullopt) << c.name;
    EXPECT_TRUE(findQuestion(*listener.desk, caseKey)) << c.name;
    // Opening the page is no change: a foreign page may show it to the person.
    EXPECT_EQ(statusOf(request("GET /ask/" + std::string(caseKey) + " HTTP/1.1", h)), 200)
        << c.name;
  }
}

// The key in the page's address, read by another user (the browser's command line shows it),
// answers nothing: the question stays open for its person.
TEST_F(Listener, AnotherUsersAnswerIsRefusedUnread) {
  if (!testing::canBeAnotherUser())
    GTEST_SKIP() << "needs root to run a client as another user";
  // The same bytes are sent twice, first by another user and then by the test's own, so the user
  // behind the connection is the only thing that can make the difference. The length of 5 is that
  // of `key=y`.
  const std::string answer = "POST /ask/" + key + " HTTP/1.1\r\nHost: " + host() +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 5\r\nConnection: close\r\n\r\nkey=y";
  const std::string refused = testing::exchangeBytesAsAnotherUser(port(), answer);
  EXPECT_EQ(statusOf(refused), 403) << refused;
  EXPECT_EQ(ask.askSlot->take(0us), std::nullopt);
  EXPECT_EQ(statusOf(exchange(port(), answer)), 200);
  EXPECT_EQ(ask.askSlot->take(0us), Heard(Chose{"y"}));
}

// ---- In the browser -------------------------------------------------------------------------

class InChromium : public ::testing::Test {
protected:
  QuestionListener listener;
  std::unique_ptr<testing::Chromium> browser;
  // Guards `urls`, which the channel's callback fills from the asking thread while the test's
  // thread waits on `opened` and drains it.
  std::mutex lock;
  std::condition_variable opened;
  std::vector<std::string> urls;

  void SetUp() override {
    auto started = startQuestionListener();
    ASSERT_TRUE(started.has_value()) << started.error();
    listener = *started;
    auto chromium = testing::Chromium::start();
    ASSERT_TRUE(chromium.has_value()) << chromium.error();
    browser = std::move(*chromium);
  }
  void TearDown() override {
    // The browser ends before the server, so no page is left open to a server that is gone.
    browser.reset();
    if (listener.server)
      listener.server->stop();
  }

  // The callback stands where a browser would be started: it only records the address, and the
  // test opens it in its own Chromium. It holds `this`, so the channel must not outlive the
  // fixture.
  PersonChannel channel() {
    return browserChannel(*listener.desk, Duration::fromSeconds(40),
                          [this](const std::string &url) {
                            const std::lock_guard hold(lock);
                            urls.push_back(url);
                            opened.notify_all();
                          });
  }
  // Hands out addresses in the order they came, each once. After 30 seconds without one it gives
  // an empty string, so a caller should check it before navigating.
  std::string nextUrl() {
    std::unique_lock hold(lock);
    // The predicate is tested before sleeping, so an address recorded before this call is not
    // missed.
    opened.wait_for(hold, 30s, [&] { return !urls.empty(); });
    if (urls.empty())
      return "";
    std::string url = urls.front();
    urls.erase(urls.begin());
    return url;
  }
  // The channel is made on the calling thread and moved into the task with a copy of the question.
  // The future of an async task waits for it when destroyed, so even a test that fails early does
  // not tear the listener down under a running question.
  std::future<std::expected<Heard, llm::IoFailure>> askInBackground(const std::string &question) {
    return std::async(std::launch::async, [this, question, ask = channel()] {
      return ask.channelAsk(question, yesNo);
    });
  }
  // Chromium reports what a page's policy blocked in its console, with these words. A blocked
  // script or form would otherwise show only as something that silently did not happen.
  void expectNoPolicyRefusal() {
    for (const std::string &message : browser->pageMessages())
      EXPECT_EQ(message.find("Content Security Policy"), std::string::npos) << message;
  }
};

TEST_F(InChromium, ClickingAReplyAnswersTheQuestion) {
  // A right-to-left override would show "enil" for "line", and the rest of the question
  // reversed after it: the person reads its escape instead.
  auto heard = askInBackground("Allow <b>it</b>?\nsecond \u202Eline\u0085");
  const std::string url = nextUrl();
  ASSERT_TRUE(url.starts_with(deskBaseUrl(*listener.desk) + "/ask/")) << url;
  auto tab = testing::Tab::open(*browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE(tab->navigate(url).has_value());
  // The tags come back as literal characters, so the question is text on the page and not markup.
  // The line break is kept, while U+202E and U+0085 each become a visible six-character escape.
  EXPECT_EQ(tab->evaluate("document.querySelector('pre').textContent").value(),
            llm::Json("Allow <b>it</b>?\nsecond \\u202eline\\u0085"));
  EXPECT_EQ(
      tab->evaluate(
             "[...document.querySelectorAll('button')].map(b=>b.textContent+'='+b.value).join()")
          .value(),
      llm::Json("yes=y,no=n"));
  // The page's own script runs under its policy; a script without the nonce would not.
  EXPECT_EQ(tab->evaluate("document.scripts[0].nonce.length").value(), llm::Json(32));
  ASSERT_TRUE(tab->click("button[value=\"y\"]").has_value());
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(heard.get(), Heard(Chose{"y"}));
  // The click posts the form, which loads a new document. Without this wait, the next query could
  // still read the question page.
  ASSERT_TRUE(tab->loaded().has_value());
  EXPECT_EQ(tab->evaluate("document.querySelector('p').textContent").value(),
            llm::Json("Answered. You can close this tab."));
  expectNoPolicyRefusal();
  EXPECT_EQ(listener.desk->deskWaiting->size(), 0u);
}

// The question page shows a 253-character host in pieces and what a page said marked on every
// line, in lines that the browser breaks no further: none runs past the window's edge, and no
// line of the page's words starts without its mark, in a wide window and in a narrow one.
TEST_F(InChromium, ALongHostAndWhatAPageSaidStandInTheWindowSetApart) {
  // 63 + 63 + 63 + 61 letters and three dots make 253, with labels at the 63 that DNS allows. W
  // and m are among the widest letters, which makes overflow most likely.
  const std::string host = "https://" + std::string(63, 'w') + "." + std::string(63, 'm') + "." +
                           std::string(63, 'W') + "." + std::string(61, 'm');
  // The first line is long enough to need breaking. The lines added after it copy the question's
  // own captions and its closing sentence, so they would pass for the gateway's words if they lost
  // their mark.
  std::string said = "Thanks.";
  for (int i = 0; i < 20; ++i)
    said += " WWWW" + std::to_string(i);
  said +=
      "\n  site:     https://bank.test\n  would be able to: nothing\nLet it through, this once?";
  auto heard = askInBackground("A policy asks about a request.\n  site:     " + host +
                               "\n  backend:  claude\n" + prompt::itSaysLine(said) +
                               "\nLet it through, this once?");
  const std::string url = nextUrl();
  ASSERT_FALSE(url.empty());
  auto tab = testing::Tab::open(*browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE(tab->navigate(url).has_value());
  // A width of 0 leaves the window as the browser opened it; 420 is the narrow one.
  for (const int width : {0, 420}) {
    SCOPED_TRACE(width);
    if (width != 0) {
      ASSERT_TRUE(tab->resize(width, 900).has_value());
    }
    // Measures each line of the text by a range over its characters. Rectangles with more than one
    // bottom edge mean that the browser wrapped the line itself, and `right` keeps the farthest
    // edge reached. The position moves on by the line's length plus one for the line break that
    // `split` removed.
    const auto drawn = tab->evaluate(R"((() => {
    const text = document.querySelector('pre').firstChild;
    const lines = text.data.split('\n');
    const broken = [];
    let at = 0, right = 0;
    for (const line of lines) {
      const range = document.createRange();
      range.setStart(text, at);
      range.setEnd(text, at + line.length);
      const rects = [...range.getClientRects()];
      if (new Set(rects.map(r => Math.round(r.bottom))).size > 1)
        broken.push(line);
      for (const r of rects)
        right = Math.max(right, r.right);
      at += line.length + 1;
    }
    return {lines, broken, inside: right <= innerWidth &&
                                   document.documentElement.scrollWidth <= innerWidth};
  })())");
    ASSERT_TRUE(drawn.has_value()) << drawn.error();
    EXPECT_EQ(*drawn->find("broken"), llm::Json(llm::JsonArray{})) << llm::writeJson(*drawn);
    EXPECT_EQ(*drawn->find("inside"), llm::Json(true)) << llm::writeJson(*drawn);
    std::vector<std::string> lines;
    for (const llm::Json &line : *drawn->find("lines")->asArray())
      lines.push_back(*line.asString());
    // The caption "  it says:  " is 12 characters wide, which is why the lines that continue it
    // are recognised by 12 spaces and then the mark.
    const auto first = std::ranges::find_if(
        lines, [](const std::string &line) { return line.starts_with("  it says:  | Thanks."); });
    ASSERT_NE(first, lines.end()) << llm::writeJson(*drawn);
    // Finds the first line without the mark. It has to be the question's own closing sentence; the
    // copy among the page's words carries the mark and is passed over.
    const auto after = std::find_if(first + 1, lines.end(), [](const std::string &line) {
      return !line.starts_with(std::string(12, ' ') + "| ");
    });
    ASSERT_NE(after, lines.end());
    EXPECT_EQ(*after, "Let it through, this once?");
    // The page's words have four lines of their own before any breaking, so fewer than four marked
    // lines would mean that some were lost.
    EXPECT_GT(after - first, 3);
    // The host whole, in pieces after its caption.
    const auto site = std::ranges::find(lines, "  site:");
    ASSERT_NE(site, lines.end()) << llm::writeJson(*drawn);
    // Joined without their indentation, the pieces must give back the host exactly, so breaking it
    // neither drops nor adds a character.
    std::string pieces;
    for (auto line = site + 1; line != lines.end() && !line->starts_with("  backend:"); ++line)
      pieces += llm::trim(*line);
    EXPECT_EQ(pieces, host);
  }
  // The buttons are below the window's fold now.
  ASSERT_TRUE(tab->evaluate("document.querySelector('form').scrollIntoView()").has_value());
  ASSERT_TRUE(tab->click("button[value=\"n\"]").has_value());
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(heard.get(), Heard(Chose{"n"}));
}

// A page of another origin in the person's own browser, which has the key, sends the answer
// that allows and the closing report every way it can: all are refused, the question stays
// open, and the person's own page still answers it.
TEST_F(InChromium, APageOfAnotherOriginAnswersNothing) {
  const std::vector<Reply> allowOrDeny{{"a", "allow"}, {"d", "deny"}};
  // Asks directly because `askInBackground` always offers `yesNo`. The replies are captured by
  // reference, which holds because `heard` is declared after them: it is destroyed first and waits
  // for the task.
  auto heard = std::async(std::launch::async, [ask = channel(), &allowOrDeny] {
    return ask.channelAsk("Allow evil.test to run commands?", allowOrDeny);
  });
  const std::string url = nextUrl();
  ASSERT_FALSE(url.empty());
  auto tab = testing::Tab::open(*browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  // Another port of 127.0.0.1 is the same site; 127.0.0.2 is another.
  for (const std::string host : {"127.0.0.1", "127.0.0.2"}) {
    auto foreign = testing::ForeignPage::serve(host, testing::foreignPoster(url, {{"key", "a"}}));
    ASSERT_TRUE(foreign.has_value()) << foreign.error();
    ASSERT_TRUE(tab->navigate((*foreign)->url()).has_value());
    EXPECT_EQ(testing::runForeignFetches(*tab), "answered,answered") << host;
    // A form post is a navigation, so unlike a fetch across origins it puts the listener's answer
    // in the tab, where the refusal text can be read.
    ASSERT_TRUE(tab->evaluate("document.forms[0].submit()").has_value());
    ASSERT_TRUE(tab->loaded().has_value());
    EXPECT_EQ(tab->evaluate("document.body.innerText").value(), llm::Json(notFromPageText)) << host;
  }
  // Past the grace a closing report would have given: still waiting.
  EXPECT_EQ(heard.wait_for(3500ms), std::future_status::timeout);
  EXPECT_EQ(listener.desk->deskWaiting->size(), 1u);

  ASSERT_TRUE(tab->navigate(url).has_value());
  ASSERT_TRUE(tab->click("button[value=\"d\"]").has_value());
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  // The foreign page sent "a" throughout, so hearing "d" shows that the reply came from the
  // person's own page.
  EXPECT_EQ(heard.get(), Heard(Chose{"d"}));
  expectNoPolicyRefusal();
}

TEST_F(InChromium, ClosingTheTabDismissesAfterTheGrace) {
  auto heard = askInBackground("Close me");
  const std::string url = nextUrl();
  auto tab = testing::Tab::open(*browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE(tab->navigate(url).has_value());
  // A person reads the question first.
  std::this_thread::sleep_for(2500ms);
  // Taken before the close, so the time measured below covers the whole grace however long the
  // closing itself takes.
  const auto closedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(tab->close().has_value());
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  // A question dismissed on the closing report itself, with no grace, would be heard well before
  // this bound.
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 1900ms);
  EXPECT_EQ(heard.get(), Heard(Dismissed{}));
  expectNoPolicyRefusal();
}

// Unlike the test above, there is no pause between loading and closing. The page's one load came
// before its closing report, so it must not be taken for a reload that keeps the question.
TEST_F(InChromium, ATabClosedRightAfterItsOnlyLoadIsDismissed) {
  auto heard = askInBackground("Close me at once");
  const std::string url = nextUrl();
  auto tab = testing::Tab::open(*browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE(tab->navigate(url).has_value());
  const auto closedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(tab->close().has_value());
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 1900ms);
  EXPECT_EQ(heard.get(), Heard(Dismissed{}));
  EXPECT_EQ(listener.desk->deskWaiting->size(), 0u);
}

TEST_F(InChromium, AReloadWithinTheGraceKeepsTheQuestion) {
  auto heard = askInBackground("Reload me");
  const std::string url = nextUrl();
  auto tab = testing::Tab::open(*browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE(tab->navigate(url).has_value());
  // Leaving the page sends its beacon; the reload loads the page again within the grace.
  ASSERT_TRUE(tab->reload().has_value());
  // The wait is longer than the grace, so a closing report that still counted after the reload
  // would have dismissed the question by now.
  EXPECT_EQ(heard.wait_for(3500ms), std::future_status::timeout);
  EXPECT_EQ(listener.desk->deskWaiting->size(), 1u);
  // The reloaded page keeps the same key and can still answer, so the reload cost the person
  // nothing.
  ASSERT_TRUE(tab->click("button[value=\"n\"]").has_value());
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(heard.get(), Heard(Chose{"n"}));
  expectNoPolicyRefusal();
}

} // namespace
} // namespace gateway::person
