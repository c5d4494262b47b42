#pragma once

// Pages' questions as the tests of serve under limits ask them: a question's document, its
// exchange as a page of a site, and a stand-in agent whose runs wait until all have started,
// with the sites that may ask it.

#include "../../service/test/Support/RawHttp.hpp"
#include "Home.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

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

} // namespace e2e::questions
