// A model server that answers a large question before it has read it (a 413 right after the
// head) and then holds the connection open or closes it: the page gets that answer at once, and
// the next question goes on a connection of its own.

#include "../../carriers/test/Fixtures/RawServer.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

using namespace e2e;
using llm::testing::RawServer;

// A raw server on a thread of its own plays the model, and a page asks it two questions through
// the gateway: one of 8 MiB that it refuses from the head alone, then a short one that it answers.
// The test parameter says whether the server closes the refused connection or holds it. The count
// of connections shows that the second question did not reuse the first one's. The content is put
// into the JSON as it is, so it must need no escaping.
std::string questionOf(const std::string &content) {
  return R"({"backend":"strict","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
         R"("messages":[{"role":"user","content":")" +
         content + R"("}]})";
}

class EarlyAnswer : public Home, public ::testing::WithParamInterface<bool> {};

TEST_P(EarlyAnswer, ReachesThePageAsItsStatusAndTheNextQuestionIsAnswered) {
  const bool closes = GetParam();
  const std::string answer = R"({"choices":[{"message":{"role":"assistant","content":"{\"a\":2}"},)"
                             R"("finish_reason":"stop"}]})";
  // Atomic, as the server counts while the test's thread waits for its answer.
  std::atomic<int> connections = 0;
  RawServer model([&](int conn) {
    ++connections;
    // Kept across the loop, since head() and request() share the bytes read so far.
    std::string data;
    for (;;) {
      // The head; a large body is not read.
      const auto length = model.head(conn, data);
      if (!length)
        return;
      // The limit is 1048576 bytes: the first question, with 8388608 bytes of content, is over it
      // and the second far below.
      if (*length > (1 << 20)) {
        RawServer::send(conn, "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json"
                              "\r\nContent-Length: 27\r\n\r\n"
                              R"({"error":{"message":"big"}})");
        // Held until the test ends, or closed after a second.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // When holding, the clock is not looked at and only stopping() ends the wait.
        while (!model.stopping() && (!closes || std::chrono::steady_clock::now() < end))
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      const auto target = model.request(conn, data);
      if (!target)
        return;
      RawServer::send(conn,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }
  });
  // maxBodyBytes is 16 MiB, twice the large content, so the gateway takes the question and the 413
  // can only be the server's.
  writeFile(config, R"({"version": 1,
  "backends": [{"label": "strict", "protocol": "openai", "url": ")" +
                        model.url("/v1") + R"("}],
  "scopes": {"strict": {}},
  "limits": {"maxBodyBytes": 16777216},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "strict", "scope": "strict"}]}]}
)");
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;

  const auto from = std::chrono::steady_clock::now();
  const std::string large = pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask",
                                     questionOf(std::string(8 << 20, 'q')));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - from);
  // The time is printed, not checked against a limit.
  std::cout << "early 413 through serve, " << (closes ? "closing" : "holding") << ": "
            << took.count() << " ms\n";
  EXPECT_NE(large.find(R"("status":413)"), std::string::npos) << large.substr(0, 400);

  const std::string next =
      pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", questionOf("Say a."));
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200")) << next;
  EXPECT_TRUE(next.ends_with(R"({"content":"{\"a\":2}"})")) << next;
  // One connection for each question, in both variants.
  EXPECT_EQ(connections, 2);
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// The names follow the parameter: false gives `Holds`, true gives `Closes`.
INSTANTIATE_TEST_SUITE_P(Server, EarlyAnswer, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Closes" : "Holds"; });

} // namespace
