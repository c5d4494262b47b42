#pragma once

// The pipe pump of a run: it feeds the child's standard input, gathers its output and error as
// they come, and waits for the child's end, the time limit or a stop, whichever comes first.

#include "Http/HeldBody.hpp"
#include "Posix/Fd.hpp"
#include "Support/IoFailure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace llm {

class Child;
class DiskFloor;
class StopWatch;

// For tests: while one stands, a run on this thread fails as when memory runs out once either
// of its streams brings more than `bytes`.
class OutputRoomForTests {
public:
  explicit OutputRoomForTests(std::size_t bytes);
  ~OutputRoomForTests();
  OutputRoomForTests(const OutputRoomForTests &) = delete;
  OutputRoomForTests &operator=(const OutputRoomForTests &) = delete;

private:
  std::size_t before_;
};

// A child that came without its three pipes.
[[nodiscard]] IoFailure pipesNotCreated();

class Deadline {
public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::chrono::microseconds limit);

  bool passed() const { return at_ && Clock::now() >= *at_; }

  // Milliseconds until the deadline, rounded up, for poll; -1 when there is none.
  int pollTimeout() const;

private:
  std::optional<Clock::time_point> at_;
};

// The streams are held as they come, each byte once (see HeldBody).
struct Finished {
  std::int64_t exit = 0;
  HeldBody out;
  HeldBody err;
};
struct Expired {};
struct Halted {};
// A run that failed for a reason of its own, told as it stands after "Could not run PROGRAM: ".
struct RunFailure {
  std::string reason;
};
using Stop = std::variant<IoFailure, RunFailure, Expired, Halted>;

// Our ends of the child's standard streams.
struct RunStreams {
  Fd in, out, err;
};

// Feeds `input` to the child and drains its streams until they end and it has exited, or the
// disk that `disk` watches falls below its floor (a RunFailure). Throws std::bad_alloc when what
// came does not fit.
[[nodiscard]] std::expected<Finished, Stop> pump(Child &child, RunStreams &streams,
                                                 std::string_view input, const Deadline &deadline,
                                                 const StopWatch &watch, DiskFloor &disk);

} // namespace llm
