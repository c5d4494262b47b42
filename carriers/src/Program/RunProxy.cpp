#include "Program/RunProxy.hpp"

#include "Posix/Exhausted.hpp"
#include "Program/AddressPolicy.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

// What a proxy connection may send before its request's head is whole.
constexpr std::size_t headRoom = 16 * 1024;

Fd connectTo(const Resolved &resolved) {
  for (const addrinfo *a = resolved.list.get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
      continue;
    const timeval limit{10, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0)
      return fd;
  }
  return {};
}

Fd connectLoopback(unsigned port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return {};
  return fd;
}

void sendAll(const Fd &fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd wait{fd.get(), POLLOUT, 0};
        if (::poll(&wait, 1, 1000) > 0)
          continue;
      }
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void answer(const Fd &client, std::string_view status, const std::string &sentence) {
  sendAll(client, "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(sentence.size() + 1) + "\r\n\r\n" + sentence + "\n");
}

// The target of a request's head: "CONNECT host:port" or an absolute-form http URL.
struct Target {
  std::string host;
  unsigned port = 0;
  bool tunnel = false;
};

std::optional<Target> targetOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto space = line.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  const std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  bool tunnel = false;
  std::string_view authority;
  if (method == "CONNECT") {
    tunnel = true;
    authority = target;
  } else if (target.starts_with("http://")) {
    authority = target.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  } else {
    return std::nullopt;
  }
  const auto parts = splitAuthority(authority);
  if (!parts || parts->first.empty())
    return std::nullopt;
  // A tunnel names its port; a request's URL may leave it to its scheme.
  const auto port = portOf(parts->second, tunnel ? 0 : 80);
  if (!port || *port == 0)
    return std::nullopt;
  return Target{std::string(parts->first), *port, tunnel};
}

} // namespace

RunProxy::~RunProxy() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::expected<void, IoFailure> RunProxy::start() {
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_)
    return std::unexpected(ioFailureFromErrno(errno, "create run proxy"));
  listeners_.push_back(Listener{listenUnix(folder_ + "/proxy"), 0});
  for (const unsigned port : forwarded_)
    listeners_.push_back(Listener{listenUnix(folder_ + "/port-" + std::to_string(port)), port});
  for (const auto &listener : listeners_)
    if (!listener.fd)
      return std::unexpected(ioFailureFromErrno(errno, "create run proxy", folder_));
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
      fds.clear();
      fds.push_back(pollfd{stop_.get(), POLLIN, 0});
      for (const auto &listener : listeners_)
        fds.push_back(pollfd{listener.fd.get(), POLLIN, 0});
      for (const auto &head : heads_)
        fds.push_back(pollfd{head.client.get(), POLLIN, 0});
      relays_.waits(fds);
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        return;
      if (fds[0].revents != 0)
        return;
      relays_.step(fds);
      // Heads first: those accepted below are read at once, before they are polled.
      std::vector<Head> waiting;
      for (std::size_t i = 0; i < heads_.size(); ++i)
        if (fds[1 + listeners_.size() + i].revents == 0 || !readHead(heads_[i]))
          waiting.push_back(std::move(heads_[i]));
      for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (fds[1 + i].revents & POLLIN)
          while (Fd in = acceptOne(listeners_[i].fd)) {
            if (listeners_[i].port == 0) {
              Head head{std::move(in), {}};
              if (!readHead(head))
                waiting.push_back(std::move(head));
            } else if (Fd out = connectLoopback(listeners_[i].port)) {
              relays_.add(std::move(in), std::move(out));
            }
          }
      heads_ = std::move(waiting);
    }
  } catch (...) {
    // Out of memory: the run's connections end; the run goes on without them.
  }
}

// Reads what came; true once the connection is dealt with (relayed, refused or gone).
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
  const auto target = targetOf(head.bytes);
  if (!target) {
    answer(head.client, "400 Bad Request",
           "This proxy takes CONNECT and absolute-form http requests only.");
    return true;
  }
  auto where = destination(target->host, target->port, forwarded_);
  if (!where) {
    answer(head.client, "403 Forbidden", where.error());
    return true;
  }
  Fd upstream = connectTo(*where);
  if (!upstream) {
    answer(head.client, "502 Bad Gateway",
           target->host + ":" + std::to_string(target->port) + " could not be reached.");
    return true;
  }
  if (target->tunnel) {
    sendAll(head.client, "HTTP/1.1 200 Connection established\r\n\r\n");
    relays_.add(std::move(head.client), std::move(upstream), head.bytes.substr(end + 4));
  } else {
    // The origin server takes the absolute form too; the connection stays with this host.
    relays_.add(std::move(head.client), std::move(upstream), std::move(head.bytes));
  }
  return true;
}

} // namespace llm
