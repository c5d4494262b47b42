#include "Program/ProxyDial.hpp"

#include "Program/BodyEnd.hpp"
#include "Support/Ascii.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm {
namespace {

using Clock = std::chrono::steady_clock;

// When a dial's connects and the person's proxy's answer are to be done by, and the descriptor
// that stops it sooner.
struct Deadline {
  Clock::time_point until;
  int stop;
};

// Waits until `fd` is ready for `events`, at the latest until `until`; false when it passed or
// the dial was stopped.
bool awaitReady(int fd, short events, const Deadline &deadline, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd fds[2] = {{fd, events, 0}, {deadline.stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (n < 0 && errno != EINTR)
      return false;
    if (fds[1].revents != 0)
      return false;
    if (n > 0 && fds[0].revents != 0)
      return true;
  }
}

// A connection to the address, made by `until`; empty when not.
Fd connectTo(const Address &address, const Deadline &deadline, Clock::time_point until) {
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address.storage), address.length) ==
      0)
    return fd;
  if (errno != EINPROGRESS && errno != EINTR)
    return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (!awaitReady(fd.get(), POLLOUT, deadline, until) ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    return {};
  return fd;
}

// The addresses in turn, each with an even share of what is left of the deadline, so that one
// that never answers leaves the others their time.
Fd connectToAny(const std::vector<Address> &addresses, const Deadline &deadline) {
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto now = Clock::now();
    if (now >= deadline.until)
      break;
    const auto share = (deadline.until - now) / static_cast<std::int64_t>(addresses.size() - i);
    if (Fd fd = connectTo(addresses[i], deadline, now + share))
      return fd;
  }
  return {};
}

Address loopbackAddress(unsigned port) {
  Address address;
  auto &in = reinterpret_cast<sockaddr_in &>(address.storage);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.length = sizeof in;
  return withPort(address, port);
}

// Reads the person's proxy's answer to a CONNECT: true when it let the tunnel through; `status`
// its status line, `after` what came after its head.
bool tunnelOpened(const Fd &fd, std::string &status, std::string &after, const Deadline &deadline) {
  std::string got;
  char buffer[4096];
  while (got.find("\r\n\r\n") == std::string::npos && got.size() <= headRoom) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      if (!awaitReady(fd.get(), POLLIN, deadline, deadline.until))
        return false;
      continue;
    }
    if (n <= 0)
      return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  status = got.substr(0, got.find("\r\n"));
  after = got.substr(end + 4);
  // "HTTP/1.1 200 ..."
  const auto space = status.find(' ');
  return space != std::string::npos && status.size() > space + 1 && status[space + 1] == '2';
}

constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";

constexpr std::string_view noWeb = "This run may not use the web: its grant has no Web.";

// Where the run's connection to its target goes, when its reach holds it: a host that it may
// not reach is not even looked up, since a lookup carries what the name holds. Without the web
// a run reaches beside its agent's hosts only this machine's forwarded ports, which it names as
// addresses or as localhost.
std::expected<Destination, ConnectRefusal> reachable(const DialSettings &settings,
                                                     const ProxyTarget &target) {
  const bool held = settings.reach.reaches(target.host, target.port);
  if (!held && !numericHost(target.host) && !ascii::equalIgnoringCase(target.host, "localhost"))
    return std::unexpected(ConnectRefusal{"403 Forbidden", std::string(noWeb)});
  auto where = destination(target.host, target.port, settings.policy, settings.resolve);
  if (where && where->outside && !held)
    return std::unexpected(ConnectRefusal{"403 Forbidden", std::string(noWeb)});
  return where;
}

// A connection to the person's proxy, with the tunnel to `handed` opened through it for a
// CONNECT.
std::expected<Dialed, ConnectRefusal> throughUpstream(const DialSettings &settings,
                                                      const Upstream &up, bool tunnel,
                                                      const std::string &handed,
                                                      const Deadline &deadline) {
  auto found = settings.resolve ? settings.resolve(up.host) : resolveHost(up.host);
  if (!found)
    return std::unexpected(
        ConnectRefusal{"502 Bad Gateway",
                       "The proxy " + up.shown + " could not be resolved: " + found.error() + "."});
  const auto own = interfaceAddresses();
  std::vector<Address> addresses;
  for (const auto &address : *found)
    if (!settings.policy.gatewayPorts.contains(up.port) || !machineAddress(address, own))
      addresses.push_back(withPort(address, up.port));
  if (addresses.empty())
    return std::unexpected(ConnectRefusal{
        "502 Bad Gateway",
        "The proxy " + up.shown + " is a port of the gateway's own, which no run reaches."});
  Dialed dialed;
  dialed.server = connectToAny(addresses, deadline);
  if (!dialed.server)
    return std::unexpected(
        ConnectRefusal{"502 Bad Gateway", "The proxy " + up.shown + " could not be reached."});
  if (!tunnel)
    return dialed;
  (void)writeAll(dialed.server, "CONNECT " + handed + " HTTP/1.1\r\nHost: " + handed + "\r\n" +
                                    up.authorization + "\r\n");
  std::string status, after;
  if (!tunnelOpened(dialed.server, status, after, deadline))
    return std::unexpected(ConnectRefusal{
        "502 Bad Gateway",
        status.empty() ? "The proxy " + up.shown + " did not answer the CONNECT to " + handed + "."
                       : "The proxy " + up.shown + " answered the CONNECT to " + handed +
                             " with \"" + status + "\"."});
  dialed.toClient = std::string(established) + after;
  return dialed;
}

} // namespace

std::expected<Dialed, ConnectRefusal> dial(const DialSettings &settings, DialJob dial, int stop) {
  if (dial.forwardedPort != 0) {
    const Deadline deadline{Clock::now() + dialLimit, stop};
    Fd server = connectTo(loopbackAddress(dial.forwardedPort), deadline, deadline.until);
    if (!server)
      return std::unexpected(ConnectRefusal{});
    return Dialed{std::move(server), std::move(dial.rest), {}, {}, {}};
  }
  const ProxyTarget &target = dial.target;
  auto where = reachable(settings, target);
  if (!where)
    return std::unexpected(std::move(where.error()));
  const Deadline deadline{Clock::now() + dialLimit, stop};

  const bool chained = where->outside && settings.upstream &&
                       !namedDirect(settings.noProxy, target.host, target.port);
  // The person's proxy is handed the checked address; an IPv4 one where there is one, as a
  // proxy's own network most likely has.
  const auto checked = std::ranges::find_if(
      where->addresses, [](const Address &a) { return a.storage.ss_family == AF_INET; });
  const Address &handed = checked != where->addresses.end() ? *checked : where->addresses.front();
  const std::string handedAuthority = authorityText(handed, target.port);
  std::string toServer = std::move(dial.rest);
  Gate forth, back;
  if (!target.tunnel) {
    auto plain = rewriteHead(
        dial.head,
        HeadRoute{chained ? "http://" + handedAuthority + target.path : std::string(),
                  target.authority,
                  chained && *settings.upstream ? (*settings.upstream)->authorization : ""});
    if (!plain)
      return std::unexpected(std::move(plain.error()));
    auto &[head, end] = *plain;
    std::string body = std::move(toServer);
    toServer = std::move(head);
    if (end(body, toServer) == GateSays::Broken)
      return std::unexpected(ConnectRefusal{
          "400 Bad Request", "The request's chunks are not framed as HTTP/1.1 frames them."});
    forth = std::move(end);
    back = AnswerEnd(dial.head.starts_with("HEAD "));
  }

  Dialed dialed;
  if (chained) {
    if (!*settings.upstream)
      return std::unexpected(ConnectRefusal{"502 Bad Gateway", settings.upstream->error()});
    auto opened =
        throughUpstream(settings, **settings.upstream, target.tunnel, handedAuthority, deadline);
    if (!opened)
      return std::unexpected(std::move(opened.error()));
    dialed = std::move(*opened);
  } else {
    dialed.server = connectToAny(where->addresses, deadline);
    if (!dialed.server)
      return std::unexpected(ConnectRefusal{"502 Bad Gateway", target.host + ":" +
                                                                   std::to_string(target.port) +
                                                                   " could not be reached."});
    if (target.tunnel)
      dialed.toClient = std::string(established);
  }
  dialed.toServer = std::move(toServer);
  dialed.forth = std::move(forth);
  dialed.back = std::move(back);
  return dialed;
}

Dialer::~Dialer() {
  if (stop_) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  for (auto &[id, thread] : threads_)
    if (thread.joinable())
      thread.join();
}

std::expected<void, int> Dialer::open() {
  ready_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready_ || !stop_)
    return std::unexpected(errno);
  return {};
}

std::expected<void, int> Dialer::start(std::uint64_t id, DialJob job) {
  try {
    // Its place first, so that a thread once started is always joined.
    auto &thread = threads_[id];
    try {
      thread = std::thread([this, id, job = std::move(job)]() mutable { run(id, std::move(job)); });
    } catch (...) {
      threads_.erase(id);
      throw;
    }
  } catch (const std::system_error &e) {
    return std::unexpected(e.code().value());
  } catch (const std::bad_alloc &) {
    return std::unexpected(ENOMEM);
  }
  return {};
}

void Dialer::run(std::uint64_t id, DialJob job) noexcept {
  try {
    auto made = dial(*settings_, std::move(job), stop_.get());
    const std::lock_guard hold(mutex_);
    done_.emplace_back(id, std::move(made));
  } catch (...) {
    try {
      const std::lock_guard hold(mutex_);
      done_.emplace_back(
          id, std::unexpected(ConnectRefusal{"502 Bad Gateway",
                                             "The connection could not be made (out of memory)."}));
    } catch (...) {
    }
  }
  const std::uint64_t one = 1;
  (void)!::write(ready_.get(), &one, sizeof one);
}

std::vector<std::pair<std::uint64_t, Dialer::Made>> Dialer::done() {
  std::uint64_t count = 0;
  (void)!::read(ready_.get(), &count, sizeof count);
  std::vector<std::pair<std::uint64_t, Made>> done;
  {
    const std::lock_guard hold(mutex_);
    done.swap(done_);
  }
  for (const auto &[id, made] : done)
    if (const auto at = threads_.find(id); at != threads_.end()) {
      at->second.join();
      threads_.erase(at);
    }
  return done;
}

} // namespace llm
