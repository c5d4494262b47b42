#include "Posix/Relay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace llm {
namespace {

// Bounds what a relay holds each way: a reader is read from only while there is room.
constexpr std::size_t wayRoom = 64 * 1024;

void nonBlocking(const Fd &fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0)
    (void)::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

bool unixAddress(const std::string &path, sockaddr_un &address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

} // namespace

Relay::Relay(Fd a, Fd b, std::string toB, std::string toA, Gate forth, Gate back,
             std::shared_ptr<void> held)
    : a_(std::move(a)), b_(std::move(b)), held_(std::move(held)) {
  ab_.pending = std::move(toB);
  ba_.pending = std::move(toA);
  ab_.gate = std::move(forth);
  ba_.gate = std::move(back);
  for (Way *way : {&ab_, &ba_})
    if (way->gate)
      if (const GateSays says = way->gate({}, way->pending); says != GateSays::More) {
        way->sealed = way->sourceEnded = true;
        broken_ = broken_ || says == GateSays::Broken;
      }
  nonBlocking(a_);
  nonBlocking(b_);
}

std::array<pollfd, 2> Relay::waits() const {
  std::array<pollfd, 2> fds{pollfd{a_.get(), 0, 0}, pollfd{b_.get(), 0, 0}};
  // Read while there is room for what comes; write while something waits.
  if (!ab_.sourceEnded && ab_.pending.size() < wayRoom)
    fds[0].events |= POLLIN;
  if (!ba_.sourceEnded && ba_.pending.size() < wayRoom)
    fds[1].events |= POLLIN;
  if (!ab_.pending.empty() && !ab_.sinkClosed)
    fds[1].events |= POLLOUT;
  if (!ba_.pending.empty() && !ba_.sinkClosed)
    fds[0].events |= POLLOUT;
  return fds;
}

bool Relay::move(const pollfd &from, const pollfd &to, Fd &source, Fd &sink, Way &way) {
  if (!way.sourceEnded && (from.revents & (POLLIN | POLLHUP | POLLERR)) &&
      way.pending.size() < wayRoom) {
    char buffer[16384];
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n > 0 && way.gate) {
      const GateSays says =
          way.gate(std::string_view(buffer, static_cast<std::size_t>(n)), way.pending);
      if (says != GateSays::More)
        way.sealed = way.sourceEnded = true;
      broken_ = broken_ || says == GateSays::Broken;
    } else if (n > 0)
      way.pending.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      way.sourceEnded = true;
  }
  if (!way.pending.empty() && !way.sinkClosed && (to.revents & (POLLOUT | POLLERR | POLLHUP))) {
    const ssize_t n = ::send(sink.get(), way.pending.data(), way.pending.size(), MSG_NOSIGNAL);
    if (n > 0)
      way.pending.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      way.sinkClosed = true;
  }
  // A sink that failed takes nothing more: the source is read no longer.
  if (way.sinkClosed) {
    way.pending.clear();
    way.sourceEnded = true;
  }
  if (way.sealed)
    return !way.sinkClosed && !way.pending.empty();
  // The source's end reaches the sink once all it sent is through.
  if (way.sourceEnded && way.pending.empty() && !way.sinkClosed) {
    ::shutdown(sink.get(), SHUT_WR);
    way.sinkClosed = true;
  }
  return !way.sinkClosed;
}

bool Relay::step(const pollfd &a, const pollfd &b) {
  const bool forth = move(a, b, a_, b_, ab_);
  const bool back = move(b, a, b_, a_, ba_);
  // What cannot be passed on ends both ways; `b`'s last byte through, nothing more crosses.
  if (broken_ || (ba_.sealed && ba_.pending.empty()))
    return false;
  // A side that failed ends both ways: nothing more can cross.
  if (((a.revents | b.revents) & POLLERR) != 0)
    return false;
  // A gated `a` that hung up wholly waits for nothing more.
  if (ab_.sealed && (a.revents & POLLHUP) != 0)
    return false;
  return forth || back;
}

void Relays::add(Fd a, Fd b, std::string toB, std::string toA, Gate forth, Gate back,
                 std::shared_ptr<void> held) {
  relays_.push_back(std::make_unique<Relay>(std::move(a), std::move(b), std::move(toB),
                                            std::move(toA), std::move(forth), std::move(back),
                                            std::move(held)));
}

void Relays::waits(std::vector<pollfd> &fds) {
  first_ = fds.size();
  for (const auto &relay : relays_)
    for (const pollfd &fd : relay->waits())
      fds.push_back(fd);
}

void Relays::step(const std::vector<pollfd> &fds) {
  std::vector<std::unique_ptr<Relay>> going;
  going.reserve(relays_.size());
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    const std::size_t at = first_ + 2 * i;
    if (at + 1 >= fds.size() || relays_[i]->step(fds[at], fds[at + 1]))
      going.push_back(std::move(relays_[i]));
  }
  relays_ = std::move(going);
}

Fd connectUnix(const std::string &path) {
  sockaddr_un address;
  if (!unixAddress(path, address))
    return {};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return {};
  return fd;
}

Fd listenUnix(const std::string &path) {
  sockaddr_un address;
  if (!unixAddress(path, address))
    return {};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 64) != 0)
    return {};
  return fd;
}

Fd listenLoopback(unsigned port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return {};
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 64) != 0)
    return {};
  return fd;
}

Fd acceptOne(const Fd &listener) {
  return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

} // namespace llm
