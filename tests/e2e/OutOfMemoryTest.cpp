// serve under a limit of its address space, asked by pages for answers larger than the room it
// has, by many pages at once for large questions, for agents whose output does not fit, or for
// more agents' runs than it has room for: each question that runs out of memory fails alone with
// a clear answer (a transport error with its line in the history, or the 503 when it was never
// let in), and serve goes on answering another site, on the loop's own client and on curl's, and
// ends on a termination request as usual. And serve with no limit: what a large answer took is
// given back once it is answered, and what large questions took once they are.

#include "../../service/test/Support/RawHttp.hpp"
#include "Gateway/Log.hpp"
#include "Home.hpp"
#include "Questions.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace e2e::questions;
using namespace std::chrono_literals;
using llm::testing::RawServer;

constexpr std::size_t answerBytes = 256 << 20;
// That the idle program's resident memory comes back within 96 MiB within 12 s of `after`.
// Polled, as a loaded machine may take a while: the first sample within the bound passes.
void expectResidentComesBack(pid_t pid, const std::string &after) {
  constexpr std::uint64_t bound = 96 << 20;
  std::vector<std::uint64_t> seen;
  for (const auto end = Clock::now() + 12s; Clock::now() < end;
       std::this_thread::sleep_for(250ms)) {
    seen.push_back(statusBytes(pid, "VmRSS"));
    if (seen.back() <= bound)
      break;
  }
  std::string mib;
  for (std::size_t i = 0; i < seen.size(); i += 4)
    mib += " " + std::to_string(seen[i] >> 20);
  EXPECT_LE(seen.back(), bound) << "resident MiB, every second after " << after << ":" << mib;
}

// How many times `text` stands in `lines`.
int occurrences(const std::string &lines, const std::string &text) {
  int n = 0;
  for (std::size_t at = 0; (at = lines.find(text, at)) != std::string::npos; ++at)
    ++n;
  return n;
}

const std::string didNotFit = R"({"error":{"kind":"transport","message":")" +
                              std::string("The answer did not fit in memory.") + R"("}})";

const std::string smallAnswer = R"({"content":"{\"b\":3}"})";

const std::string outOfMemory =
    "This gateway is out of memory just now, so it did nothing with the request. Try again.";

const std::string noRoom = "This gateway has no room for this question just now: ";

class OutOfMemoryInServe : public AddressSpaceHome {
protected:
  // Pages of https://a.test ask the backend "huge" at the host and port, those of
  // https://b.test the backend "small" of `small`.
  void configure(const std::string &host, int port,
                 const llm::testing::FakeModelServer &small) const {
    writeFile(config, R"({"version": 1,
  "backends": [
    {"label": "huge", "protocol": "openai",
     "url": "http://)" + host +
                          ":" + std::to_string(port) + R"(/v1"},
    {"label": "small", "protocol": "openai", "url": ")" +
                          small.url("/v1") + R"("}],
  "policies": {"open": {}},
  "scopes": {"strict": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "huge", "scope": "strict"}]},
            {"origin": "https://b.test", "grants": [{"backend": "small", "scope": "strict"}]}]}
)");
  }

  // The room serve needs before any large question or answer: its address space once it
  // serves and has asked a model server. The history is left empty.
  std::uint64_t roomNeeded() {
    std::uint64_t needs = 0;
    {
      Serving unbounded(environment());
      EXPECT_TRUE(unbounded.listening()) << unbounded.program().err;
      EXPECT_TRUE(
          pageAsks(unbounded.port, "https://b.test", questionTo("small")).ends_with(smallAnswer));
      needs = addressSpaceOf(unbounded.program().pid());
      unbounded.stop();
    }
    fs::remove(history);
    return needs;
  }

  // The history's events, every line read strictly, and every line whole.
  std::vector<gateway::Event> historyEvents() const {
    const std::string lines = readFile(history);
    EXPECT_TRUE(lines.empty() || lines.back() == '\n');
    auto events = gateway::readLogFile(history.string());
    EXPECT_TRUE(events.has_value()) << events.error().text;
    return events.value_or(std::vector<gateway::Event>{});
  }

  // Four pages of one site ask for answers that do not all fit in the room serve is given
  // beyond what it uses; then a page of another site asks a small question.
  void askForMoreThanFits(const std::string &host) {
    StreamedAnswers huge(answerBytes);
    llm::testing::FakeModelServer small(openAIAnswering(R"({"b":3})"));
    configure(host, huge.port(), small);
    const std::uint64_t needs = roomNeeded();
    ASSERT_GT(needs, 0u);
    // Room for two answers' bodies, not for four, nor for a second copy of the two.
    Serving gateway(environment(), needs + 2 * answerBytes + (64 << 20));
    ASSERT_TRUE(gateway.listening()) << gateway.program().err;
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < 4; ++i)
      pages.push_back(std::async(std::launch::async, [&gateway] {
        return pageAsks(gateway.port, "https://a.test", questionTo("huge"));
      }));
    int failed = 0;
    for (auto &page : pages) {
      const std::string got = page.get();
      const std::string body = bodyOf(got);
      if (body == didNotFit)
        ++failed;
      else // an answer that fitted, whole
        EXPECT_EQ(body.size(), answerBytes + 14) << got.substr(0, 300);
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(huge.asked(), 4);
    EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
    const std::string later = pageAsks(gateway.port, "https://b.test", questionTo("small"));
    EXPECT_TRUE(later.ends_with(smallAnswer)) << later;
    // Each question has its line in the history: a transport failure when the model server's
    // answer did not fit, "answered" when only the page's copy of it did not.
    const std::string lines = readFile(history);
    const auto count = [&lines](const std::string &text) { return occurrences(lines, text); };
    EXPECT_EQ(count(R"("backend":"huge","event":"request-finished")"), 4);
    EXPECT_GT(count(R"("kind":"transport")"), 0);
    EXPECT_LE(count(R"("kind":"transport")"), failed);
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  }
};

TEST_F(OutOfMemoryInServe, TheLoopsOwnClientFailsTheQuestionsThatDoNotFit) {
  askForMoreThanFits("127.0.0.1");
}

// A host that is no loopback name the loop's own client knows: curl carries the questions.
TEST_F(OutOfMemoryInServe, CurlsPathFailsTheQuestionsThatDoNotFit) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0)
    GTEST_SKIP() << "no IPv6 here, to reach 127.0.0.1 as ::ffff:127.0.0.1";
  ::close(probe);
  askForMoreThanFits("[::ffff:127.0.0.1]");
}

// Many pages of one site post large questions at once into less room than their reading,
// judging and recording take together, while other pages of the site wait on its access request
// and are told of each of its events: each page is answered, with the model's answer, the
// transport failure of a question that ran out of memory once let in, or the 503 of one that ran
// out before or was not let in for want of room; another site's questions are answered after; serve
// ends on a termination request as usual; and the history is whole, every question let in finished
// once in it, and each of those answered with 200.
TEST_F(OutOfMemoryInServe, ManyLargeQuestionsAtOnceFailOnlyThoseThatDoNotFit) {
  constexpr int pageCount = 150;
  constexpr std::size_t questionBytes = 3'900'000;
  StreamedAnswers slow(8, std::chrono::milliseconds(300));
  llm::testing::FakeModelServer small(openAIAnswering(R"({"b":3})"));
  configure("127.0.0.1", slow.port(), small);
  const std::uint64_t needs = roomNeeded();
  ASSERT_GT(needs, 0u);
  // Room for about two thirds of the questions' bodies once each, and no copies of them.
  Serving gateway(environment(), needs + pageCount * questionBytes * 2 / 3);
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  const std::string access = e2e::pageAsks(gateway.port, "https://a.test", "POST", "/v1/access",
                                           R"({"backends":["small"]})");
  ASSERT_NE(access.find(R"("standing":"waiting")"), std::string::npos) << access;
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i)
    waiting.push_back(gateway::testing::sendAndKeepOpen(
        gateway.port, "GET /v1/access?wait HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(gateway.port) + "\r\nOrigin: https://a.test\r\n\r\n"));
  const std::string large = questionTo("huge", std::string(questionBytes, 'x'));
  std::vector<std::future<std::string>> pages;
  for (int i = 0; i < pageCount; ++i)
    pages.push_back(std::async(std::launch::async, [&gateway, &large] {
      return pageAsks(gateway.port, "https://a.test", large);
    }));
  int answered = 0, didNotFitAnswers = 0, refused = 0;
  for (auto &page : pages) {
    const std::string got = page.get();
    if (got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == didNotFit)
      ++didNotFitAnswers;
    else if (got.starts_with("HTTP/1.1 200 ") && bodyOf(got) == R"({"content":"aaaaaaaa"})")
      ++answered;
    else if (got.starts_with("HTTP/1.1 503 ") && bodyOf(got) == outOfMemory)
      ++refused;
    else if (got.starts_with("HTTP/1.1 503 ") && bodyOf(got).starts_with(noRoom))
      ++refused; // not let in: what it would cost did not fit beside the others
    else
      ADD_FAILURE() << "a page was answered " << got.substr(0, 300);
  }
  EXPECT_GT(didNotFitAnswers + refused, 0) << "nothing ran out of memory";
  for (const int fd : waiting)
    ::close(fd);
  for (int i = 0; i < 20; ++i) {
    const std::string later = pageAsks(gateway.port, "https://b.test", questionTo("small"), 10);
    EXPECT_TRUE(later.ends_with(smallAnswer)) << later.substr(0, 300);
  }
  const auto asked = Clock::now();
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << gateway.program().err.substr(0, 2000);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10)) << "serve took long to end";
  int admitted = 0, finished = 0;
  for (const gateway::Event &event : historyEvents()) {
    if (const auto *in = std::get_if<gateway::RequestAdmitted>(&event))
      admitted += in->backend.text == "huge" ? 1 : 0;
    if (const auto *done = std::get_if<gateway::RequestFinished>(&event))
      finished += done->backend.text == "huge" ? 1 : 0;
  }
  RecordProperty("admitted", admitted);
  RecordProperty("answered", answered);
  RecordProperty("didNotFit", didNotFitAnswers);
  RecordProperty("refused", refused);
  RecordProperty("finished", finished);
  EXPECT_EQ(finished, admitted);
  EXPECT_EQ(finished, answered + didNotFitAnswers);
}

// Agents whose output does not fit in the room serve has: a page whose agent prints more than
// fits, two at once, and one whose output fits but not its reading (a line for every byte) get the
// transport error; serve goes on and answers the next question from the same agent.
TEST_F(OutOfMemoryInServe, AnAgentWhoseOutputDoesNotFitFailsItsQuestion) {
  addProgram("codex", R"(prompt=$(cat)
case "$prompt" in
*Flood*) exec head -c 1073741824 /dev/zero ;;
*Lines*) head -c 67108864 /dev/zero | tr '\0' '\n' ;;
*) printf '%s\n' '{"type":"thread.started","thread_id":"t1"}' \
     '{"type":"item.completed","item":{"type":"agent_message","text":"{\"b\":3}"}}' ;;
esac
)");
  const Outcome allowed =
      run({"allow", "https://a.test", "--backend", "codex", "--with", marksPower, "--yes"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  const auto ask = [](std::uint16_t port, const std::string &content) {
    const std::string body =
        R"({"backend":"codex","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
        R"("messages":[{"role":"user","content":")" +
        content + R"("}]})";
    return gateway::testing::exchangeBytes(
        port,
        "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nOrigin: https://a.test\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        120);
  };
  const std::string answered = R"({"content":"{\"b\":3}","replay":{"session":"t1"}})";
  std::uint64_t needs = 0;
  {
    Serving unbounded(environment());
    ASSERT_TRUE(unbounded.listening()) << unbounded.program().err;
    const std::string got = ask(unbounded.port, "Small?");
    EXPECT_TRUE(got.ends_with(answered)) << got;
    needs = addressSpaceOf(unbounded.program().pid());
    unbounded.stop();
  }
  ASSERT_GT(needs, 0u);
  // Room for the lines' bytes, not for the flood's, nor for where each line starts.
  Serving gateway(environment(), needs + (512 << 20));
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  const auto expectDidNotFit = [](const std::string &got) {
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + didNotFit)) << got.substr(0, 300);
  };
  std::vector<std::future<std::string>> floods;
  for (int i = 0; i < 2; ++i)
    floods.push_back(std::async(std::launch::async, ask, gateway.port, "Flood?"));
  for (auto &flood : floods)
    expectDidNotFit(flood.get());
  expectDidNotFit(ask(gateway.port, "Lines?"));

  EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
  const std::string later = ask(gateway.port, "Small?");
  EXPECT_TRUE(later.ends_with(answered)) << later;
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  EXPECT_EQ(gateway.program().err, "");
}

// Many sites ask an agent at once, each question holding a run thread of its own for a while,
// under a limit of the address space that has room for some of those threads and not all: serve
// stays up, the question of each page that it took in is answered or fails with a clear error
// (its run could not be had), and serve goes on answering.
TEST_F(OutOfMemoryInServe, ManySitesAgentRunsBeyondTheRoomFailTheirQuestionsAndServeGoesOn) {
  constexpr int sites = 24;
  // Each run holds its thread until every page's question has started its run or failed (or
  // for 15 s at most), so that no thread frees for another site's run meanwhile.
  const fs::path started = marks / "started", go = marks / "go";
  addProgram("codex", waitingAgent(started, go));
  writeFile(config, agentSitesConfig(sites));
  const auto ask = [](std::uint16_t port, int site) {
    const std::string body =
        R"({"backend":"agent","model":"m","schema":{"name":"s","body":{"type":"object"}},)"
        R"("messages":[{"role":"user","content":"Say a."}]})";
    return gateway::testing::exchangeBytes(
        port,
        "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nOrigin: https://s" + std::to_string(site) + ".test\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
        60);
  };
  const std::string answered = R"({"content":"{\"a\":1}","replay":{"session":"t1"}})";
  std::uint64_t needs = 0;
  {
    Serving unbounded(environment());
    ASSERT_TRUE(unbounded.listening()) << unbounded.program().err;
    writeFile(go, "");
    EXPECT_TRUE(ask(unbounded.port, sites).ends_with(answered));
    needs = addressSpaceOf(unbounded.program().pid());
    unbounded.stop();
  }
  ASSERT_GT(needs, 0u);
  // One serve under the limit, all the pages at once: how many were answered and how many
  // failed clearly.
  const auto under = [&](std::uint64_t limit) -> std::pair<int, int> {
    fs::remove(history);
    fs::remove(go);
    fs::remove(started);
    Serving gateway(environment(), limit);
    EXPECT_TRUE(gateway.listening()) << gateway.program().err;
    if (!gateway.listening())
      return {0, 0};
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < sites; ++i)
      pages.push_back(std::async(std::launch::async, ask, gateway.port, i));
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      const auto runs = static_cast<int>(std::ranges::count(readFile(started), '\n'));
      const auto told = std::ranges::count_if(
          pages, [](const auto &page) { return page.wait_for(0s) == std::future_status::ready; });
      if (runs + told >= sites)
        break;
    }
    writeFile(go, "");
    int answers = 0, failures = 0;
    for (auto &page : pages) {
      const std::string got = page.get();
      // Closed unread, or the 503 before a byte was read: serve had no memory to take the
      // request in (nor to tell whose it was).
      if (got.empty() || (got.starts_with("HTTP/1.1 503 ") && bodyOf(got) == outOfMemory))
        continue;
      const std::string body = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
      if (body == answered)
        ++answers;
      else if (body.starts_with(R"({"error":{"kind":"transport","message":")"))
        ++failures;
      else
        ADD_FAILURE() << "neither the answer nor a clear failure: " << got.substr(0, 300);
    }
    EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
    EXPECT_GT(answers, 0);
    // Every question taken in has its end in the history, and its page was told.
    const std::string lines = readFile(history);
    const auto count = [&lines](const std::string &text) { return occurrences(lines, text); };
    EXPECT_EQ(count(R"("event":"request-admitted")"), answers + failures);
    EXPECT_EQ(count(R"("event":"request-finished")"), answers + failures);
    const std::string later = ask(gateway.port, sites); // on a run thread that stands
    EXPECT_TRUE(later.ends_with(answered)) << later;
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
    return {answers, failures};
  };
  // Room for about a dozen run threads beyond what one uses, with the allocator's block each.
  // Where the CPUs are few, as few runs start at once (16), and that room may hold them all:
  // then again with less.
  int failures = 0;
  std::uint64_t room = 500 << 20;
  for (int round = 0; round < 3 && failures == 0 && !HasFailure(); ++round, room /= 4)
    failures = under(needs + room).second;
  EXPECT_GT(failures, 0) << "the limit left room for every run";
}

// serve with no limit gets one page a 200 MiB answer (escapes and characters beyond ASCII in
// it, as a model's text has) and is left idle: within about 10 s it is back within 96 MiB
// resident, whatever its threads and buffers held for the answer.
class MemoryAfterALargeAnswer : public Home {
protected:
  void answerThenIdle(const std::string &host) {
#ifdef MV_SANITIZED
    GTEST_SKIP() << "the sanitizers keep what is freed; the optimised build's tests run this";
#endif
    constexpr std::size_t bytes = 200 << 20;
    std::string piece(1 << 20, 'a');
    piece.replace(piece.size() - 4, 4, "\u00e9\\n"); // an "é" then an escaped line feed
    piece.resize(1 << 20);
    StreamedAnswers huge(bytes, std::chrono::milliseconds(0), piece);
    writeFile(config, R"({"version": 1,
  "backends": [{"label": "huge", "protocol": "openai", "url": "http://)" +
                          host + ":" + std::to_string(huge.port()) + R"(/v1"}],
  "policies": {"open": {}},
  "scopes": {"strict": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "huge", "scope": "strict"}]}]}
)");
    Serving gateway(environment());
    ASSERT_TRUE(gateway.listening()) << gateway.program().err;
    const pid_t pid = gateway.program().pid();
    const std::string got = gateway::testing::exchangeBytes(
        gateway.port,
        "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port) +
            "\r\nOrigin: https://a.test\r\nContent-Length: " +
            std::to_string(questionTo("huge").size()) + "\r\nConnection: close\r\n\r\n" +
            questionTo("huge"),
        120);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 300);
    ASSERT_GT(got.size(), bytes) << got.substr(0, 300);
    expectResidentComesBack(pid, "the answer");
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
  }
};

TEST_F(MemoryAfterALargeAnswer, GoesBackOnTheLoopsOwnClient) { answerThenIdle("127.0.0.1"); }

TEST_F(MemoryAfterALargeAnswer, GoesBackOnCurlsPath) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0)
    GTEST_SKIP() << "no IPv6 here, to reach 127.0.0.1 as ::ffff:127.0.0.1";
  ::close(probe);
  answerThenIdle("[::ffff:127.0.0.1]");
}

// A model server on 127.0.0.1 that refuses every question with a 413 once it has read it past
// (the test holds none of it).
class RefusesLargeQuestions {
public:
  int port() const { return server_.port(); }

private:
  void answer(int conn) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!server_.readable(conn))
        return;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t at = head.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
    for (std::size_t seen = head.size() - head.find("\r\n\r\n") - 4; seen < length;) {
      if (!server_.readable(conn))
        return;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      seen += static_cast<std::size_t>(n);
    }
    const std::string body = R"({"error":"too large"})";
    RawServer::send(conn, "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  RawServer server_{[this](int conn) { answer(conn); }}; // last: its threads use the rest
};

// serve with no limit is asked large questions, one very large one and then many at once, which
// the model server refuses, and is left idle after each: within about 10 s it is back within
// 96 MiB resident, whatever its loops and workers held of the questions' copies.
class MemoryAfterLargeQuestions : public Home {};

TEST_F(MemoryAfterLargeQuestions, GoesBackOnceTheyAreAnswered) {
#ifdef MV_SANITIZED
  GTEST_SKIP() << "the sanitizers keep what is freed; the optimised build's tests run this";
#endif
  RefusesLargeQuestions refuses;
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "m", "protocol": "openai", "url": "http://127.0.0.1:)" +
                        std::to_string(refuses.port()) + R"(/v1"}],
  "policies": {"open": {}},
  "scopes": {"strict": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "m", "scope": "strict"}]}],
  "limits": {"maxBodyBytes": 67108864}}
)");
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  const pid_t pid = gateway.program().pid();
  struct Row {
    int pages;
    std::size_t bytes;
  };
  for (const Row row : {Row{1, 60'000'000}, Row{40, 3'900'000}}) {
    SCOPED_TRACE(std::to_string(row.pages) + " x " + std::to_string(row.bytes) + " bytes");
    const std::string question = questionTo("m", std::string(row.bytes, 'x'));
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < row.pages; ++i)
      pages.push_back(std::async(std::launch::async, [&gateway, &question] {
        return pageAsks(gateway.port, "https://a.test", question);
      }));
    for (auto &page : pages) {
      const std::string got = page.get();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ") && got.ends_with(R"("status":413}})"))
          << got.substr(0, 300);
    }
    expectResidentComesBack(pid, "the answers");
  }
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

} // namespace
