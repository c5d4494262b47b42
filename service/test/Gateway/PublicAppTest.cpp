// The public API's routes as a page meets them: its intake, its answers' bytes, its refusals,
// the access route, and the server's end.

#include "../Support/ForeignPage.hpp"
#include "Gateway/HttpServer/Answer.hpp"
#include "Gateway/HttpServer/BodyRoom.hpp"
#include "PublicAppFixture.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <filesystem>
#include <future>
#include <thread>

namespace gateway::testing_public {
namespace {

struct Refused {
  std::string name;
  std::string request; // without the Host line when it starts with "!"
  int status;
  std::string body;
  std::optional<std::string> recorded; // the kind of the one event it leaves
};

// Entries of a folder of /proc/self: the process's threads or its descriptors.
std::size_t countOf(const char *folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator{}));
}

// Waits (a while at most) until the count is back at most at the mark.
bool settlesAt(const char *folder, std::size_t mark) {
  for (int i = 0; i < 200 && countOf(folder) > mark; ++i)
    std::this_thread::sleep_for(10ms);
  return countOf(folder) <= mark;
}

TEST_F(PublicAppTest, AQuestionFromAnAllowedSiteReachesItsBackendAndIsFinishedOnce) {
  serve();
  const std::size_t before = history().size();
  const Reply reply = call("POST", "/v1/ask", siteA, question);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(reply.body, R"({"content":"{\"a\":2}"})");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), siteA);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].target, "/api/chat");

  EXPECT_EQ(kindsAfter(before),
            (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));
  const auto finished = std::get<RequestFinished>(history().back());
  EXPECT_EQ(finished.outcome, Outcome{Answered{}});
  EXPECT_EQ(finished.asked, 8);    // "Say a. é": the accent is one character
  EXPECT_EQ(finished.answered, 7); // {"a":2}
  EXPECT_EQ(finished.backend, BackendLabel{"ollama"});
}

// Another user's program that names an allowed site learns nothing of its standing and asks
// its backend nothing, and leaves no line in the history; the server's own user is served.
TEST_F(PublicAppTest, AnotherUsersProgramIsRefusedWhateverOriginItSends) {
  if (!testing::canBeAnotherUser())
    GTEST_SKIP() << "needs root to run a client as another user";
  serve();
  const std::size_t before = history().size();
  const std::string origin = hostLine() + "Origin: " + siteA + "\r\nConnection: close\r\n";
  const std::string standing = "GET /v1/access HTTP/1.1\r\n" + origin + "\r\n";
  const std::string ask =
      "POST /v1/ask HTTP/1.1\r\n" + origin +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(question.size()) +
      "\r\n\r\n" + question;
  for (const std::string &request : {standing, ask}) {
    const std::string refused = testing::exchangeBytesAsAnotherUser(port, request, 20);
    EXPECT_EQ(testing::statusOf(refused), 403) << refused;
    EXPECT_EQ(testing::bodyOf(refused).find("allowed"), std::string::npos) << refused;
  }
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(history().size(), before);
  EXPECT_EQ(call("GET", "/v1/access", siteA).status, 200);
  EXPECT_EQ(call("POST", "/v1/ask", siteA, question).status, 200);
  EXPECT_EQ(asks.size(), 1u);
}

// The bytes of a question's answer as a page receives them: the status line, the headers in
// their order, the length and the body, the same on a connection kept open and on the one that
// asks to close; a body sent in pieces, and a chunked one, are read whole.
TEST_F(PublicAppTest, AQuestionsAnswerHasTheSameBytesEveryTime) {
  serve();
  const std::string head = "POST /v1/ask HTTP/1.1\r\n" + hostLine() + "Origin: " + siteA +
                           "\r\nContent-Type: application/json\r\n";
  const std::string sized = head + "Content-Length: " + std::to_string(question.size()) + "\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < question.size(); at += 40) {
    const std::string piece = question.substr(at, 40);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string raw = testing::exchangeBytes(
      port, sized + "\r\n" + question + sized + "\r\n" + question + chunked, 20);
  const std::string headers =
      "HTTP/1.1 200 \r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: "
      "https://a.test\r\nVary: Origin\r\nAccess-Control-Allow-Headers: content-type\r\n"
      "Access-Control-Allow-Methods: GET, POST\r\nAccess-Control-Allow-Private-Network: true\r\n"
      "Content-Length: 23\r\n";
  const std::string body = R"({"content":"{\"a\":2}"})";
  const std::string answer = headers + "\r\n" + body;
  const std::string closing = headers + "Connection: close\r\n\r\n" + body;
  EXPECT_EQ(raw, answer + answer + closing);
}

TEST_F(PublicAppTest, ListsTheSitesBackendsAndTheirModels) {
  serve();
  const Reply backends = call("GET", "/v1/backends?x=1", siteA);
  EXPECT_EQ(backends.status, 200);
  EXPECT_EQ(backends.body, R"({"backends":[{"keepsConversation":false,"label":"ollama"}],)"
                           R"("protocol":1})");
  const Reply models = call("GET", "/v1/models/ollama", siteA);
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.body, R"({"models":[{"details":[],"name":"m1"}]})");
  const Reply preflight = call("OPTIONS", "/v1/ask", siteA);
  EXPECT_EQ(preflight.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(preflight.header("Content-Type"), std::nullopt);
}

TEST_F(PublicAppTest, EachRefusalHasItsStatusSentenceAndRecord) {
  PartialLimits limits;
  limits.setBody = 300;
  serve(limits);
  const std::string host = hostLine();
  const auto post = [&](std::string_view site, const std::string &body) {
    return "POST /v1/ask HTTP/1.1\r\n" + host + "Origin: " + std::string(site) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<Refused> cases{
      {"bad host",
       "GET /v1/backends HTTP/1.1\r\nHost: localhost.:" + std::to_string(port) +
           "\r\nOrigin: https://a.test\r\n\r\n",
       403, "Not a loopback name.", "attempt-refused"},
      {"no host and no origin", "GET /v1/backends HTTP/1.0\r\n\r\n", 403, "Not a loopback name.",
       "attempt-refused"},
      {"no origin", "GET /nowhere HTTP/1.1\r\n" + host + "\r\n", 403,
       "A request from a page carries its origin.", "attempt-refused"},
      {"origin with a path",
       "GET /v1/backends HTTP/1.1\r\n" + host + "Origin: https://a.test/x\r\n\r\n", 403,
       "That is not an origin.", "attempt-refused"},
      {"origin not UTF-8",
       "GET /v1/backends HTTP/1.1\r\n" + host + "Origin: https://\xc0\xaf.test\r\n\r\n", 403,
       "That is not an origin.", "attempt-refused"},
      {"unknown site",
       "OPTIONS /v1/backends HTTP/1.1\r\n" + host + "Origin: https://other.test\r\n\r\n", 403,
       "This gateway does not know this site.", "attempt-refused"},
      {"no such path", "GET /v1/backends/ HTTP/1.1\r\n" + host + "Origin: https://a.test\r\n\r\n",
       404, "No such path.", std::nullopt},
      {"model list of an unknown backend",
       "GET /v1/models/nope HTTP/1.1\r\n" + host + "Origin: https://a.test\r\n\r\n", 404,
       "No such backend.", std::nullopt},
      {"model list of a backend not granted",
       "GET /v1/models/claude HTTP/1.1\r\n" + host + "Origin: https://a.test\r\n\r\n", 403,
       "This site may not use that backend.", std::nullopt},
      {"unknown backend", post(siteA, questionAbout("hi", "nope")), 404,
       R"({"error":{"message":"No backend called nope."}})", std::nullopt},
      {"not granted", post(siteA, questionAbout("hi", "claude")), 403,
       R"({"error":{"message":"This site may not use that backend."}})", "request-refused"},
      {"too large", post(siteA, questionAbout(std::string(300, 'x'))), 413,
       "The question is too large.", std::nullopt},
  };
  for (const Refused &c : cases) {
    const std::size_t before = history().size();
    // Every case asks the server to close the connection after its answer.
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    const Reply reply = sendTo(port, request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    const bool fromIntake = c.recorded && c.status == 403 && c.body.front() != '{';
    // Only the known site's answers carry the cross-origin headers.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").has_value(), !fromIntake) << c.name;
    EXPECT_EQ(kindsAfter(before),
              c.recorded ? std::vector<std::string>{*c.recorded} : std::vector<std::string>{})
        << c.name;
  }
  EXPECT_TRUE(asks.empty());
}

std::string hex(std::size_t number) {
  char digits[24];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, number, 16).ptr);
}

// A 2 MB question whose body keeps coming at an even pace over three read time-outs is read to
// its end, its length declared or its body chunked, and answered and recorded; one that stops
// half-way is told so once the read time-out has passed since its last byte, with the site's
// headers, and leaves nothing in the history.
TEST_F(PublicAppTest, AQuestionIsReadWhileItKeepsComingAndTimedOutOnceItStops) {
  using Clock = std::chrono::steady_clock;
  readTimeout = 1s;
  serve();
  const std::string body = questionAbout(std::string(2'000'000, 'x'));
  constexpr std::size_t pieces = 100;
  constexpr auto pace = 30ms; // the whole body in three read time-outs
  struct Sent {
    Reply reply;
    Clock::duration afterLastByte;
  };
  const auto send = [&](bool chunked, bool stops) {
    const int fd = testing::sendAndKeepOpen(
        port, "POST /v1/ask HTTP/1.1\r\n" + hostLine() + "Origin: " + siteA +
                  "\r\nConnection: close\r\n" +
                  (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                  "\r\n");
    const std::size_t step = body.size() / pieces + 1;
    for (std::size_t at = 0; at < (stops ? body.size() / 2 : body.size()); at += step) {
      std::this_thread::sleep_for(pace);
      const std::string piece = body.substr(at, step);
      std::string framed = chunked ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece;
      if (chunked && !stops && at + step >= body.size())
        framed += "0\r\n\r\n";
      if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(framed.size()))
        break;
    }
    const auto lastByte = Clock::now();
    const auto got = testing::receiveUntilClosed(fd, 20);
    return Sent{replyOf(got.bytes), Clock::now() - lastByte};
  };
  const std::size_t before = history().size();
  auto sized = std::async(std::launch::async, send, false, false);
  auto chunked = std::async(std::launch::async, send, true, false);
  auto stopped = std::async(std::launch::async, send, false, true);
  for (auto *whole : {&sized, &chunked}) {
    const Sent got = whole->get();
    EXPECT_EQ(got.reply.status, 200) << got.reply.body;
    EXPECT_EQ(got.reply.body, R"({"content":"{\"a\":2}"})");
  }
  const Sent cut = stopped.get();
  EXPECT_EQ(cut.reply.status, 408);
  EXPECT_EQ(cut.reply.body, http::requestTimeoutResponse().body);
  EXPECT_EQ(cut.reply.header("Access-Control-Allow-Origin"), siteA);
  EXPECT_GE(cut.afterLastByte, 900ms);
  EXPECT_EQ(finishedWhere([](const RequestFinished &done) {
              return done.outcome == Outcome{Answered{}} && done.asked == 2'000'000;
            }),
            2u);
  EXPECT_EQ(kindsAfter(before).size(), 6u); // admitted, screened and finished, twice
}

// A question that finds no room is refused before anything is done for it, its length declared
// or its body chunked, with the sentence and the cross-origin headers that the site's other
// answers carry; those that the intake refuses, or an unknown site's, carry none, as their other
// answers do. Nothing is recorded, and once there is room again the question is answered.
TEST_F(PublicAppTest, AQuestionWithNoRoomIsRefusedWithTheHeadersOfTheSitesAnswers) {
  serve();
  const std::string host = hostLine();
  const auto chunked = [&](std::string_view site, std::string_view target) {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + host + "Origin: " + std::string(site) +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + hex(question.size()) +
           "\r\n" + question + "\r\n0\r\n\r\n";
  };
  const auto sized = [&](std::string_view site, std::string_view target) {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + host + "Origin: " + std::string(site) +
           "\r\nContent-Length: " + std::to_string(question.size()) +
           "\r\nConnection: close\r\n\r\n" + question;
  };
  struct Case {
    std::string name, request;
    std::optional<std::string> allowed; // the Access-Control-Allow-Origin it carries
  };
  const std::vector<Case> cases{
      {"a length", sized(siteA, "/v1/ask"), siteA},
      {"chunked", chunked(siteA, "/v1/ask"), siteA},
      {"an unlisted site's access request", sized("https://new.test", "/v1/access"),
       "https://new.test"},
      {"an unknown site", sized("https://other.test", "/v1/ask"), std::nullopt},
      {"no origin",
       "POST /v1/ask HTTP/1.1\r\n" + host + "Content-Length: 3\r\nConnection: close\r\n\r\n{}x",
       std::nullopt},
  };
  const std::size_t before = history().size();
  {
    const auto full = takeUpTheRoom();
    for (const Case &c : cases) {
      const Reply reply = sendTo(port, c.request);
      EXPECT_EQ(reply.statusLine, "HTTP/1.1 503 Service Unavailable") << c.name;
      EXPECT_TRUE(reply.body.starts_with("This gateway has no room for this question just now: "))
          << c.name << ": " << reply.body;
      EXPECT_EQ(reply.header("Retry-After"), "5") << c.name;
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowed) << c.name;
      EXPECT_EQ(reply.header("Connection"), "close") << c.name;
    }
  }
  EXPECT_EQ(history().size(), before);
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(memory.held(), 0u);
  for (const auto &request : {sized(siteA, "/v1/ask"), chunked(siteA, "/v1/ask")})
    EXPECT_EQ(sendTo(port, request).body, R"({"content":"{\"a\":2}"})");
}

// A page on an origin of its own, granted the model server, in headless Chromium: its `fetch` of
// a question reads what a page's script can read of the answer.
class PageFetchTest : public PublicAppTest {
protected:
  // The page served and its site granted, then the gateway started on that configuration.
  void servePage() {
    page = testing::ForeignPage::serve(
        "127.0.0.1",
        "<!DOCTYPE html><title>Asks</title><script>window.asked=null;"
        "function ask(to,body){window.asked=null;fetch(to,{method:'POST',"
        "headers:{'Content-Type':'application/json'},body})"
        ".then(async r=>window.asked=r.status+' '+await r.text(),e=>window.asked='failed '+e);"
        "return 'sent'}</script>");
    ASSERT_TRUE(page.has_value()) << page.error();
    std::string site = (*page)->url();
    site.pop_back(); // the origin, without the path's slash
    Config c = config();
    grantOnly(c, site, "ollama", "strict");
    serveWith(c);
    browser = testing::Chromium::start();
    ASSERT_TRUE(browser.has_value()) << browser.error();
    tab = testing::Tab::open(**browser);
    ASSERT_TRUE(tab.has_value()) << tab.error();
    ASSERT_TRUE(tab->navigate((*page)->url()).has_value());
  }

  // "STATUS BODY" as the page's script read it, or "failed ..." when its fetch failed.
  std::string asked() {
    std::string body;
    llm::writeJsonString(body, question);
    const std::string to = "http://127.0.0.1:" + std::to_string(port) + "/v1/ask";
    if (auto sent = tab->evaluate("ask('" + to + "'," + body + ")"); !sent)
      return sent.error();
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
      if (auto got = tab->evaluate("window.asked"); got && got->asString())
        return std::string(*got->asString());
    return "no answer";
  }

  void TearDown() override {
    tab = std::unexpected(std::string("closed"));
    browser = std::unexpected(std::string("ended"));
    PublicAppTest::TearDown();
  }

  std::expected<std::unique_ptr<testing::ForeignPage>, std::string> page =
      std::unexpected(std::string("not served"));
  std::expected<std::unique_ptr<testing::Chromium>, std::string> browser =
      std::unexpected(std::string("not started"));
  std::expected<testing::Tab, std::string> tab = std::unexpected(std::string("not open"));
};

// A page's fetch in a real browser reads the refusal's status and sentence, where it would see
// a failed fetch without the cross-origin headers; and the answer once there is room again.
TEST_F(PageFetchTest, APagesFetchReadsTheRefusalForWantOfRoom) {
  servePage();
  {
    const auto full = takeUpTheRoom();
    const std::string refused = asked();
    EXPECT_TRUE(refused.starts_with("503 This gateway has no room for this question just now: "))
        << refused;
    EXPECT_TRUE(refused.ends_with(" Try again in a moment, or ask a smaller question.")) << refused;
  }
  EXPECT_EQ(asked(), R"(200 {"content":"{\"a\":2}"})");
}

// A small file system of its own at a folder, taken away when it goes.
class SmallTmpfs {
public:
  explicit SmallTmpfs(const std::string &folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_)
      ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;
  bool mounted() const { return mounted_; }

  // Writes a file until the file system is full.
  void fill() const {
    const int fd = ::open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

private:
  std::string folder_;
  bool mounted_ = false;
};

// A history on a full disk: the page's fetch reads the 503's sentence, which carries the site's
// cross-origin headers as its other answers do. The history's last block may have room for a
// few lines still, so questions are answered until it is full.
TEST_F(PageFetchTest, APagesFetchReadsThatTheHistoryCannotBeWritten) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to mount a small file system for the history";
  const SmallTmpfs disk(root + "/state");
  ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
  servePage();
  disk.fill();
  const std::string answered = R"(200 {"content":"{\"a\":2}"})";
  std::string got = answered;
  for (int tries = 0; tries < 20 && got == answered; ++tries)
    got = asked();
  EXPECT_EQ(got, "503 This gateway cannot record what it does just now, so it does nothing.");
}

TEST_F(PublicAppTest, AHistoryThatCannotBeWrittenGetsThe503Only) {
  serve();
  std::filesystem::remove(historyPath);
  std::filesystem::create_directory(historyPath);
  // The intake's refusal is recorded first, and carries no cross-origin headers; the site's
  // question carries its own.
  for (const auto &[site, allowed] :
       {std::pair<std::string, std::optional<std::string>>{"https://a.test/x", std::nullopt},
        {siteA, siteA}}) {
    const Reply reply = call("POST", "/v1/ask", site, question);
    EXPECT_EQ(reply.status, 503) << site;
    EXPECT_EQ(reply.body, "This gateway cannot record what it does just now, so it does nothing.");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), allowed) << site;
  }
  EXPECT_TRUE(asks.empty());
}

// Memory that runs out as a question's admission is recorded: the page is told so, with the
// site's cross-origin headers, and nothing is asked.
TEST_F(PublicAppTest, AQuestionThatMemoryRunsOutForIsToldSoWithTheSitesHeaders) {
  serve();
  (void)machine->submitJob<int>([&](const Log &log, const Machine::StatePtr &state) {
    setStagingHook(log, [] { throw std::bad_alloc(); });
    return Machine::Done<int>{0, state, {}};
  });
  const Reply reply = call("POST", "/v1/ask", siteA, question);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, http::outOfMemoryResponse().body);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), siteA);
  EXPECT_TRUE(asks.empty());
}

TEST_F(PublicAppTest, AnUnlistedSiteAsksForAccessAndAWaitingLookEndsWithTheLapse) {
  PartialLimits limits;
  limits.setPending = Duration::fromPicoseconds(200'000'000'000); // 200 ms
  serve(limits);
  const std::string site = "https://new.test";
  const std::size_t before = history().size();
  const Reply asked = call("POST", "/v1/access", site, R"({"backends":["ollama","nope"]})");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.header("Access-Control-Allow-Origin"), site);
  EXPECT_EQ(asked.body, R"({"gateway":{"condition":"serving","name":"marrowvane-gateway",)"
                        R"("protocol":1,"version":")" +
                            std::string(programVersion) +
                            R"("},"offered":[{"label":"ollama","standing":"waiting"},)"
                            R"({"label":"claude","standing":"unasked"}]})");
  EXPECT_EQ(kindsAfter(before), std::vector<std::string>{"access-requested"});

  const Reply waited = call("GET", "/v1/access?wait", site);
  EXPECT_EQ(waited.status, 200);
  EXPECT_NE(waited.body.find(R"({"label":"ollama","standing":"unasked"})"), std::string::npos)
      << waited.body;
  EXPECT_EQ(kindsAfter(before), (std::vector<std::string>{"access-requested", "access-lapsed"}));

  const Reply none = call("POST", "/v1/access", site, R"({"backends":["nope"]})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "None of those backends is on offer.");
  const Reply badPower = call("GET", "/v1/access?wait&power=", site);
  EXPECT_EQ(badPower.status, 400);
  EXPECT_EQ(badPower.body, "That is not a power: ");
}

TEST_F(PublicAppTest, AbortedAccessWaitsHoldNothingAndStopNothing) {
  serve();
  const std::string waiting = "https://new.test";
  ASSERT_EQ(call("POST", "/v1/access", waiting, R"({"backends":["ollama"]})").status, 200);
  // The workers are up, and each of the server's loops (at most 16; connections go to them in
  // turn) has its kept connection to the backend.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(call("POST", "/v1/ask", siteA, question).status, 200);
  const std::size_t threads = countOf("/proc/self/task");
  const std::size_t descriptors = countOf("/proc/self/fd");

  const std::string look =
      "GET /v1/access?wait HTTP/1.1\r\n" + hostLine() + "Origin: " + waiting + "\r\n\r\n";
  for (int round = 0; round < 5; ++round) {
    std::vector<int> open;
    for (int i = 0; i < 6; ++i)
      open.push_back(testing::sendAndKeepOpen(port, look));
    std::this_thread::sleep_for(20ms);
    // An allowed site's questions are answered meanwhile.
    EXPECT_EQ(call("POST", "/v1/ask", siteA, question).status, 200);
    for (const int fd : open)
      ::close(fd);
  }
  EXPECT_TRUE(settlesAt("/proc/self/task", threads)) << countOf("/proc/self/task") << " threads";
  EXPECT_TRUE(settlesAt("/proc/self/fd", descriptors)) << countOf("/proc/self/fd") << " fds";

  // A wait still open when the server stops ends with it, and the stop does not linger.
  const int last = testing::sendAndKeepOpen(port, look);
  std::this_thread::sleep_for(20ms);
  const auto stopping = std::chrono::steady_clock::now();
  server->stop();
  serving.join();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  ::close(last);
}

// Serve's orderly end does not wait for a listing that its backend never answers, nor for a
// question: both are stopped.
TEST_F(SlowSiteTest, StoppingTheServerStopsAListingAndAQuestionInFlight) {
  serveWith(slowSiteConfig());
  const int listing = testing::sendAndKeepOpen(port, pageRequest("GET", "/v1/models/slow", siteA));
  const int asking = testing::sendAndKeepOpen(
      port, pageRequest("POST", "/v1/ask", siteA, questionAbout("Wait.", "slow")));
  ASSERT_TRUE(slowAsked(2));
  server->stop();
  auto ended = std::async(std::launch::async, [this] { serving.join(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  ended.wait();
  server.reset();
  ::close(listing);
  ::close(asking);
}

} // namespace
} // namespace gateway::testing_public
