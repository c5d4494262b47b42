#pragma once

// A run's child and the ending of its process group: the child stays unreaped until nothing of
// its group is left, so that its number is pinned whenever the group is signalled; a group that
// outlives its child is asked to end, and killed after its grace, on a thread of its own.

#include "Posix/Fd.hpp"
#include "Program/Pump.hpp"
#include "Support/IoFailure.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace llm {

// A wait status as an exit status: a child that ends by a signal reports 128 plus its number.
std::int64_t exitCode(int status);

// The child of one run, unreaped until nothing of its group is left: its group is ended in the
// background unless the child exited with nothing left in it. A kept run's child is its starter
// (or bwrap, around it), which ends only once nothing of its run is left: its pidfd tells the
// run's end, with no look through /proc.
class Child {
public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  // The supervisor (Program/Supervisor.hpp) ends the group should this process go first; it is
  // handed a pidfd, which names this child's group whatever becomes of the number.
  // A kept run's keeper is listed among the runs, so that nothing of it is served; false when it
  // cannot be, and then its group is ended like any other.
  [[nodiscard]] bool adopt(pid_t pid, bool kept, Fd report = {});
  pid_t pid() const { return pid_; }
  // A kept run's report from its starter, non-blocking: readable once the program started or
  // could not, once it has exited, or once the starter is gone. Empty once read to its end, and
  // for a run that is not kept.
  const Fd &report() const { return report_; }
  // The child's pidfd, readable once it has exited; empty when the system gave none.
  const Fd &pidfd() const { return pidfd_; }
  bool kept() const { return kept_; }
  // Reads the starter's report: whether the program started (Starting until it is told;
  // NotStarted when it could not be, or the starter ended first), then the program's wait status
  // once it has exited (Waiting until then); Lost once the starter ended without telling it,
  // which ends the run.
  enum class Report { Starting, NotStarted, Waiting, Told, Lost };
  Report readReport();
  int toldStatus() const { return *told_; }
  // Exited, and its group asked to end while its zombie pinned the number: whatever it left
  // running in its group goes with the run, and the child is reaped once nothing of it is left.
  void ended();
  // Gone in a way that makes its number no longer ours to signal: the supervisor lets go of it at
  // once.
  void forget();
  // What a run whose program did not start fails with, once its child is ended; `err` is what
  // the run wrote on its standard error, where bwrap tells why it could not make the enclosure.
  [[nodiscard]] Stop notStarted(std::string_view err = {});

private:
  pid_t pid_ = -1;
  bool kept_ = false;
  Fd pidfd_;
  Fd report_;
  bool started_ = false;
  int startError_ = 0;
  std::optional<int> told_;
};

// The child's exit status once it has exited, with what it left in its group ending; nothing
// while it runs.
// `err` is the run's standard error so far, which tells why a program did not start.
[[nodiscard]] std::expected<std::optional<std::int64_t>, Stop> exitNow(Child &child,
                                                                      HeldBody &err);

// Ends at once a kept run whose starter ended before it told how the program ended: nothing
// keeps the run any longer. Gives the run's failure.
[[nodiscard]] RunFailure endLostRun(Child &child);

} // namespace llm
