/*
 * Serves the question pages on a loopback port and yields a PersonChannel over the same desk.
 * openLoopbackListener starts the listener through startQuestionListener, which shares one Desk
 * with the request handler and must fill it in before the server runs. Requests go through
 * questionApp, and closing beacons go to the GraceTimer, whose own thread calls closingGrace once
 * a deadline has passed. The server, the timer and each browser launch run on detached threads, so
 * their state is held by shared pointers or copies and exceptions are caught inside the thread.
 */
#include "Gateway/Person/BrowserListener.hpp"

#include "Gateway/Failure.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Random.hpp"
#include "Program.hpp"
#include "Program/GatewayPorts.hpp"
#include "Program/Process.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace gateway::person {

namespace {

constexpr std::string_view osName =
#ifdef __APPLE__
    "darwin";
#else
    "linux";
#endif

} // namespace

std::expected<std::string, llm::IoFailure> randomToken() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = fillRandom(bytes); !filled)
    return std::unexpected(std::move(filled.error()));
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  key.reserve(32);
  for (const unsigned char b : bytes) {
    // High half first, so each byte becomes two digits with leading zeros kept: 0xA7 adds 'a' and
    // then '7', 0x05 adds '0' and then '5'.
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

std::expected<llm::Fd, llm::IoFailure> openLoopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(llm::ioFailureFromErrno(errno, "socket"));
  // Owned from here on, so the early returns below close the descriptor; errno is read into the
  // failure before that close can change it.
  llm::Fd socket(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return std::unexpected(llm::ioFailureFromErrno(errno, "bind"));
  if (::listen(fd, 16) != 0)
    return std::unexpected(llm::ioFailureFromErrno(errno, "listen"));
  return socket;
}

std::expected<std::uint16_t, llm::IoFailure> socketPort(int socket) {
  // Room for either address family, since the family is known only once getsockname has filled it
  // in. The port lies in network byte order: bytes 0x1F 0x90 become 8080.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &size) != 0)
    return std::unexpected(llm::ioFailureFromErrno(errno, "getsockname"));
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  return std::unexpected(llm::userError("the socket has no IP address"));
}

void openInBrowser(const std::string &url) {
  // The address is captured by copy because the thread may outlive the caller's string. An
  // exception that left the thread would end the whole process, hence the catch around everything.
  std::thread([url] {
    try {
      const llm::Invocation invocation = browserInvocation(osName, url);
      auto started = llm::startLeftRunning(invocation);
      if (!started) {
        reportLine(browserFailureLine(llm::describeProgramError(started.error()), url));
        return;
      }
      const auto status = (*started)();
      if (!status)
        reportLine(browserFailureLine(llm::describeIoFailure(status.error()), url));
      else if (*status != 0)
        reportLine(browserFailureLine(
            invocation.invProgram + " exited with status " + std::to_string(*status), url));
    } catch (...) {
      reportLine(browserFailureLine(currentFailure(), url));
    }
  }).detach();
}

PersonChannel browserChannel(const Desk &desk, const Duration &limit, Opener opener) {
  return browserAsk(desk, limit, std::move(opener), randomToken);
}

// ---- The closing graces -------------------------------------------------------------------

struct GraceTimer::State {
  struct Check {
    Ask ask;
    std::int64_t count;
  };
  mutable std::mutex lock;
  std::condition_variable changed;
  // Ordered by deadline, so begin() is the next one due; a multimap because two checks may share a
  // deadline. Guarded by `lock`, as `stopping` is.
  std::multimap<std::chrono::steady_clock::time_point, Check> checks;
  bool stopping = false;

  void run() {
    std::unique_lock hold(lock);
    while (!stopping) {
      if (checks.empty()) {
        changed.wait(hold);
        continue;
      }
      // The iterator stays valid while the wait gives up the lock: start() merely inserts, and
      // entries are erased by this thread alone.
      const auto next = checks.begin();
      // Woken early, the loop starts over, since a stop may have been asked for or a nearer
      // deadline added: while it waits for second 12, a check added for second 11 becomes the new
      // begin().
      if (changed.wait_until(hold, next->first) == std::cv_status::no_timeout &&
          std::chrono::steady_clock::now() < next->first)
        continue; // something changed: look again
      std::vector<Check> due;
      const auto now = std::chrono::steady_clock::now();
      while (!checks.empty() && checks.begin()->first <= now) {
        due.push_back(std::move(checks.begin()->second));
        checks.erase(checks.begin());
      }
      // closingGrace runs without the lock, so start() and pending() need not wait for it; the due
      // checks were taken out first, and pending() no longer counts them.
      hold.unlock();
      for (const Check &check : due) {
        try {
          closingGrace(check.ask, check.count);
        } catch (...) {
          reportLine("A closing check failed: " + currentFailure());
        }
      }
      hold.lock();
    }
  }
};

GraceTimer::GraceTimer() : state_(std::make_shared<State>()) {
  std::thread([state = state_] {
    try {
      state->run();
    } catch (...) {
      try {
        reportLine("The closing checks stopped: " + currentFailure());
      } catch (...) { // no memory left to say so: they have stopped all the same
      }
    }
  }).detach();
}

// Asks the thread to stop without joining it. Checks not yet due are dropped; a batch already
// taken out is still run, on the state that the thread keeps alive through its own share.
GraceTimer::~GraceTimer() {
  {
    const std::lock_guard hold(state_->lock);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

void GraceTimer::start(const Desk &desk, const Ask &ask, std::int64_t countAtClose) {
  const auto deadline = std::chrono::steady_clock::now() + graceMicroseconds(desk.deskGrace);
  {
    const std::lock_guard hold(state_->lock);
    // An earlier check with the same count decides whatever a later one would: the count
    // only grows.
    for (const auto &[when, check] : state_->checks)
      if (check.ask.askSlot == ask.askSlot && check.count == countAtClose)
        return;
    state_->checks.emplace(deadline, State::Check{ask, countAtClose});
  }
  state_->changed.notify_all();
}

std::size_t GraceTimer::pending() const {
  const std::lock_guard hold(state_->lock);
  return state_->checks.size();
}

// ---- The question listener ----------------------------------------------------------------

http::Application questionListenerApp(std::shared_ptr<const Desk> desk,
                                      std::shared_ptr<GraceTimer> graces) {
  // The handler's own shares keep the desk and the timer alive for the server that holds it; the
  // answer is given through `respond` before the handler returns.
  return [desk = std::move(desk), graces = std::move(graces)](http::Request request,
                                                              http::Respond respond) {
    const PageRequest page{std::move(request.method),  std::move(request.segments),
                           std::move(request.headers), std::move(request.body),
                           request.bodyTooLarge,       std::chrono::steady_clock::now()};
    PageResponse answer = questionApp(
        *desk, page, randomToken, [&graces](const Desk &on, const Ask &ask, std::int64_t count) {
          graces->start(on, ask, count);
        });
    respond(http::responseOf(std::move(answer)));
  };
}

http::ServerOptions questionListenerOptions(SharedRunLook look) {
  http::ServerOptions options;
  options.headerLimit = 8 * 1024;
  options.bodyLimit = 4 * 1024;
  options.readTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::seconds(30);
  options.threads = 2;
  options.report = reportLine;
  options.peerPolicy = pagePeerPolicy(std::move(look));
  return options;
}

std::expected<QuestionListener, std::string>
startQuestionListener(SharedRunLook look, const std::shared_ptr<llm::GatewayPorts> &ports) {
  // The desk needs the port, which the server knows once it listens; no request is handled
  // before the server runs, and it runs only once the desk is in place.
  auto desk = std::make_shared<Desk>();
  auto graces = std::make_shared<GraceTimer>();
  auto server = http::HttpServer::onTcp("127.0.0.1", 0, questionListenerApp(desk, graces),
                                        questionListenerOptions(std::move(look)));
  if (!server)
    return std::unexpected("The question listener cannot be opened: " + server.error());
  *desk = newDesk((*server)->port());
  if (ports)
    ports->add((*server)->port());
  // The thread and the returned listener each hold a share, so serving goes on even after the
  // caller drops its own, as openLoopbackListener does when it returns.
  std::shared_ptr<http::HttpServer> running(std::move(*server));
  std::thread([running] {
    try {
      running->run();
    } catch (...) {
      try {
        reportLine("The question listener stopped: " + currentFailure());
      } catch (...) { // no memory left to say so: it has stopped all the same
      }
    }
  }).detach();
  return QuestionListener{desk, running};
}

std::expected<PersonChannel, std::string>
openLoopbackListener(const Duration &longestWait, SharedRunLook look,
                     const std::shared_ptr<llm::GatewayPorts> &ports) {
  auto listener = startQuestionListener(std::move(look), ports);
  if (!listener)
    return std::unexpected(listener.error());
  return browserChannel(*listener->desk, longestWait, browserOpener);
}

} // namespace gateway::person
