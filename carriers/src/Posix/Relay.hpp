#pragma once

// Carrying bytes both ways between two connected stream sockets inside a poll loop of the
// caller's, with a bounded buffer each way and each way's end passed on as a half close. The
// starter's relays inside a run's enclosure and the gateway's end of them share it.

#include "Posix/Fd.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

namespace llm {

// What a gate makes of each read from its side: it appends to `out` what goes on. Once `Done`,
// that side is read no more: `a`'s end is not told to `b`, and the relay lasts while `b`
// answers; `b`'s ends the relay once what went on has reached `a`. `Broken`: what came cannot be
// passed on, and the relay ends at once.
enum class GateSays : unsigned char { More, Done, Broken };
using Gate = std::function<GateSays(std::string_view read, std::string &out)>;

class Relay {
public:
  // `toB`: bytes already read from `a` that `b` is still to get; `toA`, those for `a`. Each gate
  // (`forth` on what `a` sends, `back` on what `b` sends), when there is one, is asked first
  // with nothing read. `held` is kept while the relay lasts (a lease of a bound, say).
  Relay(Fd a, Fd b, std::string toB = {}, std::string toA = {}, Gate forth = {}, Gate back = {},
        std::shared_ptr<void> held = {});

  // The two entries this relay waits on, for the caller's poll.
  std::array<pollfd, 2> waits() const;
  // Moves what the two entries of the last poll allow; false once both ways are over.
  [[nodiscard]] bool step(const pollfd &a, const pollfd &b);

private:
  struct Way {
    std::string pending; // read from the source, not yet written to the sink
    bool sourceEnded = false;
    bool sinkClosed = false;
    // The gate said no more: the source is read no longer, and the sink kept open.
    bool sealed = false;
    Gate gate;
  };
  bool move(const pollfd &from, const pollfd &to, Fd &source, Fd &sink, Way &way);
  Fd a_, b_;
  Way ab_, ba_;
  bool broken_ = false;
  std::shared_ptr<void> held_;
};

// Relays in one poll loop: they are added as connections come and dropped as they end.
class Relays {
public:
  void add(Fd a, Fd b, std::string toB = {}, std::string toA = {}, Gate forth = {}, Gate back = {},
           std::shared_ptr<void> held = {});
  bool empty() const { return relays_.empty(); }
  std::size_t size() const { return relays_.size(); }
  // Appends this set's waits to `fds` and remembers where they start.
  void waits(std::vector<pollfd> &fds);
  // Steps each relay by what the poll gave at the places `waits` took.
  void step(const std::vector<pollfd> &fds);

private:
  std::vector<std::unique_ptr<Relay>> relays_;
  std::size_t first_ = 0;
};

// A stream socket connected to a Unix socket's path, close-on-exec; empty, errno set, when not.
Fd connectUnix(const std::string &path);
// A listening stream socket bound to a Unix socket's path, close-on-exec; empty when not.
Fd listenUnix(const std::string &path);
// A listening TCP socket on 127.0.0.1:port, close-on-exec; empty when not.
Fd listenLoopback(unsigned port);
// The next connection of a listening socket, close-on-exec and non-blocking; empty when none.
Fd acceptOne(const Fd &listener);

} // namespace llm
