// The pump between a run's child and the gateway: its pipes, its time limit and its stops.

#include "Program/Pump.hpp"

#include "Program/DiskFloor.hpp"
#include "Program/RunGroup.hpp"
#include "Program/RunStops.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace llm {
namespace {
// What a stream of a run on this thread may bring before its gathering fails as out of memory.
thread_local std::size_t outputRoom = SIZE_MAX;
} // namespace

OutputRoomForTests::OutputRoomForTests(std::size_t bytes) : before_(outputRoom) {
  outputRoom = bytes;
}
OutputRoomForTests::~OutputRoomForTests() { outputRoom = before_; }

IoFailure pipesNotCreated() { return userError("process pipes were not created"); }

Deadline::Deadline(std::chrono::microseconds limit) {
  // Beyond a century the limit cannot be told from none, and the clock could overflow.
  constexpr auto century = std::chrono::hours(24 * 366 * 100);
  if (limit.count() >= 0 && limit < century)
    at_ = Clock::now() + limit;
}

int Deadline::pollTimeout() const {
  if (!at_)
    return -1;
  const auto left = *at_ - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

namespace {

[[nodiscard]] std::expected<void, IoFailure> setNonBlocking(const Fd &fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(ioFailureFromErrno(errno, "set up pipe"));
  return {};
}

// Reads what is there now; closes the pipe at its end. Throws std::bad_alloc when what came
// does not fit.
[[nodiscard]] std::expected<void, IoFailure> drain(Fd &fd, HeldBody &into, const char *operation) {
  char buffer[65536];
  // A bounded number of reads, so a child that never stops writing cannot starve the clock.
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > outputRoom - std::min(outputRoom, into.size()))
        throw std::bad_alloc();
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return fd.close(operation);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      return {};
    } else {
      return std::unexpected(ioFailureFromErrno(errno, operation));
    }
  }
  return {};
}

// Writes what the pipe takes now; closes standard input once all is written or the child
// stopped reading (a failed write is no failure of the run).
[[nodiscard]] std::expected<void, IoFailure> feed(Fd &fd, std::string_view &pending) {
  while (!pending.empty()) {
    const ssize_t n = ::write(fd.get(), pending.data(), pending.size());
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return {};
    } else {
      pending = {};
    }
  }
  return fd.close("close standard input");
}

// What one poll waits on: the three streams, the report or pidfd, and the wake.
struct Waits {
  std::array<pollfd, 5> fds{};
  std::array<const Fd *, 5> owners{};
  nfds_t n = 0;
  // The descriptors before the wake's.
  nfds_t watched = 0;
  int timeout = -1;

  void listen(const Fd &fd, short events) {
    fds[n] = pollfd{fd.get(), events, 0};
    owners[n++] = &fd;
  }
};

// The round's waits. The child's pidfd lets poll tell when it has exited; without one, waiting
// falls back to a short sleep, `sleepMs`, which grows. A kept run's starter tells it instead.
Waits waitsFor(const RunStreams &streams, const Child &child, bool streamsOpen,
               const Deadline &deadline, const StopWatch &watch, const DiskFloor &disk,
               int &sleepMs) {
  Waits waits;
  if (streams.in)
    waits.listen(streams.in, POLLOUT);
  if (streams.out)
    waits.listen(streams.out, POLLIN);
  if (streams.err)
    waits.listen(streams.err, POLLIN);
  // A kept run's report is watched all along: the program's start is told there, and a starter
  // that ends without telling the program's end ends the run.
  if (child.kept() && child.report())
    waits.listen(child.report(), POLLIN);
  else if (!streamsOpen && child.pidfd() && !child.kept())
    waits.listen(child.pidfd(), POLLIN);

  int timeout = deadline.pollTimeout();
  if (const int look = disk.pollTimeout(); look >= 0)
    timeout = timeout < 0 ? look : std::min(timeout, look);
  if (waits.n == 0) {
    timeout = timeout < 0 ? sleepMs : std::min(timeout, sleepMs);
    sleepMs = std::min(sleepMs * 2, 50);
  }
  waits.watched = waits.n;
  if (watch.wakeDescriptor() >= 0)
    waits.fds[waits.n++] = pollfd{watch.wakeDescriptor(), POLLIN, 0};
  else
    timeout = timeout < 0 ? 100 : std::min(timeout, 100);
  waits.timeout = timeout;
  return waits;
}

// Serves what the poll found ready.
[[nodiscard]] std::expected<void, Stop> serve(const Waits &waits, RunStreams &streams, Child &child,
                                              std::string_view &pending, Finished &done) {
  for (nfds_t i = 0; i < waits.watched; ++i) {
    if (waits.fds[i].revents == 0)
      continue;
    const Fd &fd = *waits.owners[i];
    std::expected<void, IoFailure> step;
    if (&fd == &streams.in)
      step = feed(streams.in, pending);
    else if (&fd == &streams.out)
      step = drain(streams.out, done.out, "read standard output");
    else if (&fd == &streams.err)
      step = drain(streams.err, done.err, "read standard error");
    else if (&fd == &child.report())
      switch (child.readReport()) {
      case Child::Report::NotStarted:
        // What is left of its standard error says why.
        if (streams.err)
          (void)drain(streams.err, done.err, "read standard error");
        return std::unexpected(child.notStarted(done.err.take()));
      case Child::Report::Lost:
        return std::unexpected(endLostRun(child));
      default:
        break;
      }
    if (!step)
      return std::unexpected(step.error());
  }
  return {};
}

} // namespace

std::expected<Finished, Stop> pump(Child &child, RunStreams &streams, std::string_view input,
                                   const Deadline &deadline, const StopWatch &watch,
                                   DiskFloor &disk) {
  if (!streams.in || !streams.out || !streams.err)
    return std::unexpected(pipesNotCreated());
  for (Fd *fd : {&streams.in, &streams.out, &streams.err})
    if (auto set = setNonBlocking(*fd); !set)
      return std::unexpected(set.error());

  // Counted against the process's budget, beside the model servers' answers.
  Finished done{0, HeldBody(MemoryLease(MemoryBudget::process(), answerCost)),
                HeldBody(MemoryLease(MemoryBudget::process(), answerCost))};
  std::string_view pending = input;
  if (pending.empty())
    if (auto closed = streams.in.close("close standard input"); !closed)
      return std::unexpected(closed.error());

  int sleepMs = 1;
  for (;;) {
    const bool streamsOpen = streams.in || streams.out || streams.err;
    if (!streamsOpen) {
      auto status = exitNow(child, done.err);
      if (!status)
        return std::unexpected(status.error());
      if (*status) {
        done.exit = **status;
        return done;
      }
    }
    if (deadline.passed())
      return std::unexpected(Expired{});
    if (watch.stopped())
      return std::unexpected(Halted{});
    if (auto why = disk.reached())
      return std::unexpected(RunFailure{std::move(*why)});

    Waits waits = waitsFor(streams, child, streamsOpen, deadline, watch, disk, sleepMs);
    if (::poll(waits.fds.data(), waits.n, waits.timeout) < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(ioFailureFromErrno(errno, "poll"));
    }
    if (auto served = serve(waits, streams, child, pending, done); !served)
      return std::unexpected(served.error());
  }
}

} // namespace llm
