// serve under a limit of its address space, asked by pages for answers larger than the room it
// has: each question that runs out of memory fails as a transport error with its line in the
// history, and serve goes on answering another site, on the loop's own client and on curl's.
// And serve with no limit: what a large answer took is given back once it is answered.

#include "../../carriers/test/Fixtures/RawServer.hpp"
#include "../../service/test/Support/RawHttp.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MV_SANITIZED 1
#endif
#endif

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using llm::testing::RawServer;

constexpr std::size_t answerBytes = 256 << 20;
const std::string answerStart = R"({"choices":[{"message":{"role":"assistant","content":")";
const std::string answerEnd = R"("},"finish_reason":"stop"}]})";

// An OpenAI-compatible stand-in on 127.0.0.1 whose every chat answer holds `bytes` of content
// as JSON (that many "a"s, or pieces of 1 MiB as given), sent as it is made: the test holds none
// of it.
class HugeAnswers {
public:
  explicit HugeAnswers(std::size_t bytes = answerBytes,
                       std::string piece = std::string(1 << 20, 'a'))
      : bytes_(bytes), piece_(std::move(piece)) {}
  int port() const { return server_.port(); }
  int asked() const { return asked_; }

private:
  void answer(int conn) {
    std::string data;
    if (!server_.request(conn, data))
      return;
    ++asked_;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(answerStart.size() + bytes_ + answerEnd.size()) +
        "\r\nConnection: close\r\n\r\n" + answerStart;
    if (!RawServer::send(conn, head))
      return;
    for (std::size_t left = bytes_; left > 0; left -= piece_.size())
      if (server_.stopping() || !RawServer::send(conn, piece_))
        return;
    RawServer::send(conn, answerEnd);
  }

  const std::size_t bytes_;
  const std::string piece_;
  std::atomic<int> asked_ = 0;
  RawServer server_{[this](int conn) { answer(conn); }}; // last: its threads use the rest
};

std::string questionTo(const std::string &backend) {
  return R"({"backend":")" + backend +
         R"(","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
         R"("messages":[{"role":"user","content":"Say a."}]})";
}

// A size of /proc/PID/status ("VmSize", "VmRSS"), in bytes.
std::uint64_t statusBytes(pid_t pid, const std::string &field) {
  const std::string status = readFile(fs::path("/proc") / std::to_string(pid) / "status");
  const std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 2)) * 1024;
}

// The program's address space once it serves and has asked a model server: the room it needs
// before any large answer.
std::uint64_t addressSpaceOf(pid_t pid) { return statusBytes(pid, "VmSize"); }

const std::string didNotFit = R"({"error":{"kind":"transport","message":")" +
                              std::string("The answer did not fit in memory.") + R"("}})";

const std::string smallAnswer = R"({"content":"{\"b\":3}"})";

class OutOfMemoryInServe : public Home {
protected:
  // Four pages of one site ask for answers that do not all fit in the room serve is given
  // beyond what it uses; then a page of another site asks a small question.
  void askForMoreThanFits(const std::string &host) {
#ifdef MV_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory does not run under a small address space; "
                    "the optimised build's tests run this";
#endif
    HugeAnswers huge;
    llm::testing::FakeModelServer small(openAIAnswering(R"({"b":3})"));
    writeFile(config, R"({"version": 1,
  "backends": [
    {"label": "huge", "protocol": "openai",
     "url": "http://)" + host +
                          ":" + std::to_string(huge.port()) + R"(/v1"},
    {"label": "small", "protocol": "openai", "url": ")" +
                          small.url("/v1") + R"("}],
  "policies": {"open": {}},
  "scopes": {"strict": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "huge", "scope": "strict"}]},
            {"origin": "https://b.test", "grants": [{"backend": "small", "scope": "strict"}]}]}
)");
    const auto ask = [](std::uint16_t port, const std::string &site, const std::string &backend) {
      return gateway::testing::exchangeBytes(
          port,
          "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " +
              site + "\r\nContent-Length: " + std::to_string(questionTo(backend).size()) +
              "\r\nConnection: close\r\n\r\n" + questionTo(backend),
          120);
    };
    std::uint64_t needs = 0;
    {
      Serving unbounded(environment());
      ASSERT_TRUE(unbounded.listening()) << unbounded.program().err;
      EXPECT_TRUE(ask(unbounded.port, "https://b.test", "small").ends_with(smallAnswer));
      needs = addressSpaceOf(unbounded.program().pid());
      unbounded.stop();
    }
    ASSERT_GT(needs, 0u);
    fs::remove(history);
    // Room for two answers' bodies, not for four, nor for a second copy of the two.
    Serving gateway(environment(), needs + 2 * answerBytes + (64 << 20));
    ASSERT_TRUE(gateway.listening()) << gateway.program().err;
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < 4; ++i)
      pages.push_back(std::async(std::launch::async, ask, gateway.port, "https://a.test", "huge"));
    int failed = 0;
    for (auto &page : pages) {
      const std::string got = page.get();
      const std::string body = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
      if (body == didNotFit)
        ++failed;
      else // an answer that fitted, whole
        EXPECT_EQ(body.size(), answerBytes + 14) << got.substr(0, 300);
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(huge.asked(), 4);
    EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << "serve has ended";
    const std::string later = ask(gateway.port, "https://b.test", "small");
    EXPECT_TRUE(later.ends_with(smallAnswer)) << later;
    // Each question has its line in the history: a transport failure when the model server's
    // answer did not fit, "answered" when only the page's copy of it did not.
    const std::string lines = readFile(history);
    const auto count = [&lines](const std::string &text) {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = lines.find(text, at)) != std::string::npos; ++at)
        ++n;
      return static_cast<int>(n);
    };
    EXPECT_EQ(count(R"("backend":"huge","event":"request-finished")"), 4);
    EXPECT_GT(count(R"("kind":"transport")"), 0);
    EXPECT_LE(count(R"("kind":"transport")"), failed);
    EXPECT_EQ(gateway.stop(), 128 + SIGTERM) << gateway.program().err;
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
    HugeAnswers huge(bytes, piece);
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
    // Polled, as a loaded machine may take a while: the first sample within the bound passes.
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
    EXPECT_LE(seen.back(), bound) << "resident MiB, every second after the answer:" << mib;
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

} // namespace
