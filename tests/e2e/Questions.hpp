#pragma once

// Pages' questions as the tests of serve under limits ask them: a question's document, its
// exchange as a page of a site, a stand-in model server whose answers are as large as asked,
// and a stand-in agent whose runs wait until all have started, with the sites that may ask it.

#include "../../carriers/test/Fixtures/RawServer.hpp"
#include "../../service/test/Support/RawHttp.hpp"
#include "Home.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace e2e::questions {

inline std::string questionTo(const std::string &backend, const std::string &content = "Say a.") {
  return R"({"backend":")" + backend +
         R"(","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
         R"("messages":[{"role":"user","content":")" +
         content + R"("}]})";
}

// A page of `site` asks the backend its question; the whole answer.
inline std::string pageAsks(std::uint16_t port, const std::string &site,
                            const std::string &question, long seconds = 120) {
  return gateway::testing::exchangeBytes(
      port,
      "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + site +
          "\r\nContent-Length: " + std::to_string(question.size()) +
          "\r\nConnection: close\r\n\r\n" + question,
      seconds);
}

// How a page sends its question's body: with its length or chunked, in pieces, and stopping for
// a while once it has sent so much.
struct Sending {
  bool chunked = false;
  std::size_t piece = 64 * 1024;
  std::size_t stopAt = std::string::npos;
  std::chrono::milliseconds stopFor{0};
};

// A configuration of one OpenAI-compatible backend, "plain" at `url`, that https://a.test and
// https://b.test may ask without being asked about, and the body limit.
inline std::string twoOpenSites(const std::string &url, std::uint64_t maxBodyBytes) {
  return R"({"version": 1,
  "backends": [{"label": "plain", "protocol": "openai", "url": ")" +
         url + R"("}],
  "policies": {"open": {}},
  "scopes": {"s": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "plain", "scope": "s"}]},
            {"origin": "https://b.test", "grants": [{"backend": "plain", "scope": "s"}]}],
  "limits": {"maxBodyBytes": )" +
         std::to_string(maxBodyBytes) + "}}\n";
}

// A page of `site` sends the backend its question so; the answer, read as far as its length
// says (the page does not wait for the connection's end), or what came before the connection
// closed or the seconds passed.
inline std::string pageSends(std::uint16_t port, const std::string &site,
                             const std::string &question, const Sending &how, long seconds = 120) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const std::string head =
      "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + site +
      (how.chunked ? std::string("\r\nTransfer-Encoding: chunked")
                   : "\r\nContent-Length: " + std::to_string(question.size())) +
      "\r\nConnection: close\r\n\r\n";
  std::thread sender([&] {
    const auto sendAll = [fd](std::string_view bytes) {
      for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          return false;
        sent += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (!sendAll(head))
      return;
    for (std::size_t at = 0; at < question.size(); at += how.piece) {
      if (at >= how.stopAt && at < how.stopAt + how.piece)
        std::this_thread::sleep_for(how.stopFor);
      const std::string_view piece = std::string_view(question).substr(at, how.piece);
      char size[24];
      const int written = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if ((how.chunked && !sendAll(std::string_view(size, static_cast<std::size_t>(written)))) ||
          !sendAll(piece) || (how.chunked && !sendAll("\r\n")))
        return;
    }
    if (how.chunked)
      (void)sendAll("0\r\n\r\n");
  });
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char chunk[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length = got.find("\r\nContent-Length: ");
      if (length != std::string::npos && length < end &&
          got.size() >= end + 4 + std::stoul(got.substr(length + 18)))
        break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR); // ends a send still waiting
  sender.join();
  ::close(fd);
  return got;
}

inline std::string bodyOf(const std::string &answer) {
  return answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
}

// A stand-in codex whose run notes its start in `started`, then holds its thread until `go`
// stands (or 15 s have passed), and answers {"a":1} in session t1.
inline std::string waitingAgent(const fs::path &started, const fs::path &go) {
  return "cat > /dev/null\necho >> " + started.string() + "\nfor i in $(seq 150); do [ -e " +
         go.string() +
         " ] && break; sleep 0.1; done\n"
         "echo '{\"type\":\"thread.started\",\"thread_id\":\"t1\"}'\n"
         "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"i1\",\"type\":\"agent_message\","
         "\"text\":\"{\\\"a\\\":1}\"}}'\n"
         "echo "
         "'{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}'\n";
}

inline const std::string waitingAgentAnswer =
    R"({"content":"{\"a\":1}","replay":{"session":"t1"}})";

// A configuration where the sites https://s0.test to https://sN.test (N = `last`) may ask that
// agent, as "agent", with its powers accepted; and, given a model server's URL, where
// https://b.test may ask that server, as "plain".
inline std::string agentSitesConfig(int last, const std::string &modelServer = "") {
  std::string grants;
  for (int i = 0; i <= last; ++i)
    grants += std::string(i ? "," : "") + R"({"origin": "https://s)" + std::to_string(i) +
              R"(.test", "grants": [{"backend": "agent", "scope": "agents", "accepts":
                 {"version": 1, "profile": "codex-headless",
                  "power": [{"tool": "Read"}, {"tool": "Write", "in": ["~/marks"]},
                            {"tool": "Run"}]}}]})";
  std::string backends = R"({"label": "agent", "cli": "codex"})";
  std::string scopes =
      R"("agents": {"rights": [{"tool": "Read"}, {"tool": "Write", "in": ["~/marks"]},
                         {"tool": "Run"}], "policy": "open"})";
  if (!modelServer.empty()) {
    backends += R"(, {"label": "plain", "protocol": "openai", "url": ")" + modelServer + R"("})";
    scopes += R"(, "s": {"policy": "open"})";
    grants += R"(, {"origin": "https://b.test", "grants": [{"backend": "plain", "scope": "s"}]})";
  }
  return R"({"version": 1,
  "backends": [)" +
         backends + R"(],
  "policies": {"open": {}},
  "scopes": {)" +
         scopes + R"(},
  "sites": [)" +
         grants + "]}\n";
}

// An OpenAI-compatible answer's JSON before and after its content.
inline const std::string answerStart = R"({"choices":[{"message":{"role":"assistant","content":")";
inline const std::string answerEnd = R"("},"finish_reason":"stop"}]})";

// An OpenAI-compatible stand-in on 127.0.0.1 whose every chat answer holds `contentBytes` of
// content as JSON (that many "a"s, or pieces of up to 1 MiB as given), sent as it is made once
// `after` has passed: the test holds none of it.
class StreamedAnswers {
public:
  explicit StreamedAnswers(std::size_t contentBytes,
                           std::chrono::milliseconds after = std::chrono::milliseconds(0),
                           std::string piece = {})
      : contentBytes_(contentBytes), after_(after),
        piece_(piece.empty() ? std::string(std::min<std::size_t>(contentBytes, 1 << 20), 'a')
                             : std::move(piece)) {}
  int port() const { return server_.port(); }
  int asked() const { return asked_; }

private:
  void answer(int conn) {
    std::string data;
    if (!server_.request(conn, data))
      return;
    ++asked_;
    std::this_thread::sleep_for(after_);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(answerStart.size() + contentBytes_ + answerEnd.size()) +
        "\r\nConnection: close\r\n\r\n" + answerStart;
    if (!llm::testing::RawServer::send(conn, head))
      return;
    for (std::size_t left = contentBytes_; left > 0; left -= piece_.size())
      if (server_.stopping() || !llm::testing::RawServer::send(conn, piece_))
        return;
    llm::testing::RawServer::send(conn, answerEnd);
  }

  const std::size_t contentBytes_;
  const std::chrono::milliseconds after_;
  const std::string piece_;
  std::atomic<int> asked_ = 0;
  llm::testing::RawServer server_{
      [this](int conn) { answer(conn); }}; // last: its threads use the rest
};

} // namespace e2e::questions
