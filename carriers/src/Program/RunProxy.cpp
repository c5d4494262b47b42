#include "Program/RunProxy.hpp"

#include "Posix/Exhausted.hpp"
#include "Posix/Fd.hpp"
#include "Posix/Relay.hpp"
#include "Program/BodyEnd.hpp"
#include "Program/ProxyDial.hpp"
#include "Program/ProxyHead.hpp"
#include "Program/ProxyUpstream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void answer(const Fd &client, std::string_view status, const std::string &sentence) {
  // An agent that reads no answer loses it alone.
  (void)writeAll(client, "HTTP/1.1 " + std::string(status) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                             "Content-Length: " +
                             std::to_string(sentence.size() + 1) + "\r\n\r\n" + sentence + "\n");
}

std::string spanText(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms % 1000 != 0)
    return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

// What the proxy's dials serve by, from its plan.
std::shared_ptr<const DialSettings> dialSettings(RunProxyPlan &plan) {
  auto settings = std::make_shared<DialSettings>();
  settings->policy = AddressPolicy{std::move(plan.forwarded), std::move(plan.gatewayPorts)};
  if (plan.upstream)
    settings->upstream = upstreamOf(*plan.upstream);
  settings->resolve = std::move(plan.resolve);
  settings->noProxy = std::move(plan.noProxy);
  settings->reach = std::move(plan.reach);
  return settings;
}

// The bound of the runs' proxies that name none of their own.
const std::shared_ptr<ProxyConnections> &processConnections() {
  static const auto bound = std::make_shared<ProxyConnections>();
  return bound;
}

} // namespace

class RunProxy {
public:
  RunProxy(std::string folder, RunProxyPlan plan)
      : folder_(std::move(folder)), limits_(plan.limits), forwarded_(plan.forwarded),
        shared_(plan.shared ? std::move(plan.shared) : processConnections()),
        dialer_(dialSettings(plan)) {}
  ~RunProxy() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
    try {
      // Its sockets by name, then the folder: no descriptor is needed, so the folder goes also
      // when descriptors have run out. What the run put there (the folder is bound into it)
      // leaves it not empty, and it goes whole.
      (void)::unlink((folder_ + "/proxy").c_str());
      for (const unsigned port : forwarded_)
        (void)::unlink((folder_ + "/port-" + std::to_string(port)).c_str());
      if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
      }
    } catch (const std::bad_alloc &) {
      // Out of memory as it ends: the folder stays, until the process ends and takes the
      // folder of all runs.
    }
  }
  RunProxy(const RunProxy &) = delete;
  RunProxy &operator=(const RunProxy &) = delete;

  [[nodiscard]] std::expected<void, IoFailure> start();

private:
  struct Listener {
    Fd fd;
    unsigned port; // 0: the proxy
  };
  // Each connection holds its lease of the bound that all runs share while it lasts: from its
  // head through its dial to its relay.
  struct Head {
    Fd client;
    std::string bytes;
    Clock::time_point deadline;
    ProxyConnections::Lease lease;
  };
  struct Waiting {
    Fd client;
    DialJob dial;
    ProxyConnections::Lease lease;
  };
  struct Dialing {
    Fd client;
    ProxyConnections::Lease lease;
  };

  void loop() noexcept;
  void accept(const Listener &listener, Clock::time_point now);
  // Reads what came; true once the connection is dealt with (dialled, refused or gone).
  bool readHead(Head &head);
  void startDials();
  void collectDials();
  std::size_t connections() const {
    return heads_.size() + waiting_.size() + dialing_.size() + relays_.size();
  }

  std::string folder_;
  RunProxyLimits limits_;
  std::vector<unsigned> forwarded_;
  std::shared_ptr<ProxyConnections> shared_;
  // Its dials end with it: it stops them and waits for them.
  Dialer dialer_;
  Fd stop_;
  std::vector<Listener> listeners_;
  std::vector<Head> heads_;
  std::deque<Waiting> waiting_;
  std::map<std::uint64_t, Dialing> dialing_;
  std::uint64_t nextDial_ = 0;
  Relays relays_;
  Clock::time_point pausedUntil_{};
  std::thread thread_;
};

std::expected<void, IoFailure> RunProxy::start() {
  // Only this user reaches the sockets: the folder is theirs alone, and so is each socket.
  struct stat folder {};
  if (::lstat(folder_.c_str(), &folder) != 0)
    return std::unexpected(ioFailureFromErrno(errno, "create run proxy", folder_));
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & 077) != 0)
    return std::unexpected(ioFailureFromErrno(EPERM, "create run proxy", folder_));
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_)
    return std::unexpected(ioFailureFromErrno(errno, "create run proxy"));
  if (const auto opened = dialer_.open(); !opened)
    return std::unexpected(ioFailureFromErrno(opened.error(), "create run proxy"));
  const auto listen = [&](const std::string &name,
                          unsigned port) -> std::expected<void, IoFailure> {
    const std::string path = folder_ + "/" + name;
    Fd fd = listenUnix(path);
    if (!fd || ::chmod(path.c_str(), 0600) != 0)
      return std::unexpected(ioFailureFromErrno(errno, "create run proxy", path));
    listeners_.push_back(Listener{std::move(fd), port});
    return {};
  };
  if (auto made = listen("proxy", 0); !made)
    return made;
  for (const unsigned port : forwarded_)
    if (auto made = listen("port-" + std::to_string(port), port); !made)
      return made;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error &e) {
    IoFailure failure = ioFailureFromErrno(e.code().value(), "start run proxy");
    // A thread's start says EAGAIN for a stack that found no room as for a limit of
    // processes: the detail names which it was.
    if (const auto exhausted = exhaustedBy(e.code().value()))
      failure.ioDetail = std::string(exhaustedText(*exhausted));
    return std::unexpected(std::move(failure));
  }
  return {};
}

void RunProxy::loop() noexcept {
  try {
    std::vector<pollfd> fds;
    for (;;) {
      auto now = Clock::now();
      const bool paused = now < pausedUntil_;
      auto wakeAt = paused ? pausedUntil_ : Clock::time_point::max();
      for (const auto &head : heads_)
        wakeAt = std::min(wakeAt, head.deadline);
      int timeout = -1;
      if (wakeAt != Clock::time_point::max())
        timeout = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count(), 0, 60'000));

      fds.clear();
      fds.push_back(pollfd{stop_.get(), POLLIN, 0});
      fds.push_back(pollfd{dialer_.ready(), POLLIN, 0});
      // Out of descriptors, the listeners wait: they would only say so again at once.
      for (const auto &listener : listeners_)
        fds.push_back(pollfd{listener.fd.get(), static_cast<short>(paused ? 0 : POLLIN), 0});
      for (const auto &head : heads_)
        fds.push_back(pollfd{head.client.get(), POLLIN, 0});
      relays_.waits(fds);
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        return;
      if (fds[0].revents != 0)
        return;
      now = Clock::now();
      relays_.step(fds);
      if (fds[1].revents != 0)
        collectDials();
      // Heads first: those accepted below are read at once, before they are polled.
      std::vector<Head> heads;
      const std::size_t firstHead = 2 + listeners_.size();
      for (std::size_t i = 0; i < heads_.size(); ++i) {
        Head &head = heads_[i];
        if (fds[firstHead + i].revents != 0 && readHead(head))
          continue;
        if (now >= head.deadline) {
          answer(head.client, "408 Request Timeout",
                 "The request's head did not come whole within " + spanText(limits_.headDeadline) +
                     ".");
          continue;
        }
        heads.push_back(std::move(head));
      }
      heads_ = std::move(heads);
      for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (fds[2 + i].revents & POLLIN)
          accept(listeners_[i], now);
      startDials();
    }
  } catch (...) {
    // Out of memory: the run's connections end; the run goes on without them.
  }
}

void RunProxy::accept(const Listener &listener, Clock::time_point now) {
  // A round takes at most a backlog's worth, so that a run that keeps connecting starves
  // neither its own connections nor its stop.
  for (int round = 0; round < 64; ++round) {
    Fd in = acceptOne(listener.fd);
    if (!in) {
      // No descriptor, no room: accepting again at once would fail the same way.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pausedUntil_ = now + limits_.backOff;
      return;
    }
    std::string refusal;
    ProxyConnections::Lease lease;
    if (connections() >= limits_.connections)
      refusal = "This run has " + std::to_string(limits_.connections) +
                " connections open through its proxy, as many as a run may; one must end "
                "before another is made.";
    else if (lease = ProxyConnections::lease(shared_); !lease)
      refusal = "The runs have as many connections open through their proxies as the gateway "
                "allows; one must end before another is made.";
    if (!refusal.empty()) {
      // A forwarded port may speak anything: it is told by a close.
      if (listener.port == 0)
        answer(in, "503 Service Unavailable", refusal);
      continue;
    }
    if (listener.port != 0) {
      waiting_.push_back(
          Waiting{std::move(in), DialJob{listener.port, {}, {}, {}}, std::move(lease)});
      continue;
    }
    Head head{std::move(in), {}, now + limits_.headDeadline, std::move(lease)};
    if (!readHead(head))
      heads_.push_back(std::move(head));
  }
}

bool RunProxy::readHead(Head &head) {
  char buffer[4096];
  const ssize_t n = ::read(head.client.get(), buffer, sizeof buffer);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
    return true;
  if (n > 0)
    head.bytes.append(buffer, static_cast<std::size_t>(n));
  const auto end = head.bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (head.bytes.size() > headRoom) {
      answer(head.client, "431 Request Header Fields Too Large", "The request's head is too long.");
      return true;
    }
    return false;
  }
  if (end > headRoom) {
    answer(head.client, "431 Request Header Fields Too Large", "The request's head is too long.");
    return true;
  }
  auto target = targetOf(head.bytes);
  if (!target) {
    answer(head.client, "400 Bad Request",
           "This proxy takes CONNECT and absolute-form http requests only.");
    return true;
  }
  std::string rest = head.bytes.substr(end + 4);
  head.bytes.resize(end + 4);
  waiting_.push_back(Waiting{std::move(head.client),
                             DialJob{0, std::move(*target), std::move(head.bytes), std::move(rest)},
                             std::move(head.lease)});
  return true;
}

void RunProxy::startDials() {
  while (!waiting_.empty() && dialing_.size() < limits_.dials) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    const std::uint64_t id = nextDial_++;
    if (const auto started = dialer_.start(id, std::move(next.dial)); !started) {
      const auto exhausted = exhaustedBy(started.error());
      answer(next.client, "503 Service Unavailable",
             "The connection could not be made (" +
                 (exhausted ? std::string(exhaustedText(*exhausted))
                            : std::system_category().message(started.error())) +
                 ").");
      continue;
    }
    dialing_.emplace(id, Dialing{std::move(next.client), std::move(next.lease)});
  }
}

void RunProxy::collectDials() {
  for (auto &[id, made] : dialer_.done()) {
    const auto at = dialing_.find(id);
    if (at == dialing_.end())
      continue;
    Dialing dialed = std::move(at->second);
    dialing_.erase(at);
    if (!made) {
      if (!made.error().status.empty())
        answer(dialed.client, made.error().status, made.error().sentence);
      continue;
    }
    relays_.add(std::move(dialed.client), std::move(made->server), std::move(made->toServer),
                std::move(made->toClient), std::move(made->forth), std::move(made->back),
                std::make_shared<ProxyConnections::Lease>(std::move(dialed.lease)));
  }
}

std::expected<std::shared_ptr<RunProxy>, IoFailure> startRunProxy(const std::string &folder,
                                                                  RunProxyPlan plan) {
  auto proxy = std::make_shared<RunProxy>(folder, std::move(plan));
  if (auto started = proxy->start(); !started)
    return std::unexpected(started.error());
  return proxy;
}

} // namespace llm
