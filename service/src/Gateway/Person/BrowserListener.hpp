#pragma once

// The browser channel's effects: random keys from the system, the loopback socket, opening a
// page in the desktop's browser, the one timer of the closing graces, and the question
// listener that serves the desk's pages and yields the channel. The desk, the pages and the
// request handler are the pure side's (Gateway/Person/Browser.hpp).

#include "Gateway/Duration.hpp"
#include "Gateway/HttpServer.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Person.hpp"
#include "Gateway/Person/Browser.hpp"
#include "Posix/Fd.hpp"
#include "Support/IoFailure.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace llm {
class GatewayPorts;
}

namespace gateway::person {

// 16 bytes from getrandom(2) as 32 lower-case hexadecimal digits.
[[nodiscard]] std::expected<std::string, llm::IoFailure> randomToken();

// A TCP socket on 127.0.0.1 at a port the system picks, listening with a backlog of 16,
// close-on-exec, no option of its own. After a failure nothing stays open.
[[nodiscard]] std::expected<llm::Fd, llm::IoFailure> openLoopbackSocket();

// The port a bound socket was given.
[[nodiscard]] std::expected<std::uint16_t, llm::IoFailure> socketPort(int socket);

// Has the desktop's browser open the address, on a thread of its own, and returns at once.
// The opener runs with no shell and is waited for, so it leaves no zombie; when it cannot run
// or fails, the failure line with the address goes to standard error.
void openInBrowser(const std::string &url);
inline void browserOpener(const std::string &url) { openInBrowser(url); }

// The channel over a desk with keys from `randomToken`.
PersonChannel browserChannel(const Desk &desk, const Duration &limit, Opener opener);

// One thread that runs every closing grace: each beacon's check at its own deadline. A beacon
// whose check is already pending with the same count adds nothing, so a flood of beacons
// costs neither threads nor memory.
class GraceTimer {
public:
  GraceTimer();
  ~GraceTimer();
  GraceTimer(const GraceTimer &) = delete;
  GraceTimer &operator=(const GraceTimer &) = delete;

  void start(const Desk &desk, const Ask &ask, std::int64_t countAtClose);
  // Checks now waiting.
  std::size_t pending() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// The handler of the question listener on the server core: `questionApp` over the desk, with
// nonces from `randomToken` and closing graces on the timer.
http::Application questionListenerApp(std::shared_ptr<const Desk> desk,
                                      std::shared_ptr<GraceTimer> graces);

// The limits of the question listener: only a short form is ever posted. Its peers are told with
// `look`.
http::ServerOptions questionListenerOptions(SharedRunLook look = runsOwnLook());

// A running question listener: its desk and its server, serving on a thread of its own.
struct QuestionListener {
  std::shared_ptr<const Desk> desk;
  std::shared_ptr<http::HttpServer> server;
};

// Opens the listener on 127.0.0.1 at a free port, adds that port to `ports` (the gateway's, never
// forwarded into a run), and serves it on a detached thread that catches and reports whatever
// escapes it. The failure to listen is returned.
[[nodiscard]] std::expected<QuestionListener, std::string>
startQuestionListener(SharedRunLook look = runsOwnLook(),
                      const std::shared_ptr<llm::GatewayPorts> &ports = {});

// The browser channel of a serving gateway: the listener started, and the channel over its
// desk with `openInBrowser` and the longest wait. It runs until the process ends.
[[nodiscard]] std::expected<PersonChannel, std::string>
openLoopbackListener(const Duration &longestWait, SharedRunLook look = runsOwnLook(),
                     const std::shared_ptr<llm::GatewayPorts> &ports = {});

} // namespace gateway::person
