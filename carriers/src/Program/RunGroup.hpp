#pragma once

// A run's child and the ending of its process group: the child stays unreaped until nothing of
// its group is left, so that its number is pinned whenever the group is signalled; a group that
// outlives its child is asked to end, and killed after its grace, on a thread of its own.

#include "Posix/Fd.hpp"
#include "Support/IoFailure.hpp"

#include <cstdint>
#include <expected>
#include <optional>

#include <sys/types.h>

namespace llm {

// A wait status as an exit status: a child that ends by a signal reports 128 plus its number.
std::int64_t exitCode(int status);

// The child of one run, unreaped until nothing of its group is left: its group is ended in the
// background unless the child exited with nothing left in it.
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
  [[nodiscard]] bool adopt(pid_t pid, bool kept, Fd status = {});
  pid_t pid() const { return pid_; }
  // A kept run's report from its starter: readable once the program has exited, or once the
  // starter is gone. Empty for a run that is not kept.
  const Fd &report() const { return status_; }
  // The child's pidfd, readable once it has exited; empty when the system gave none.
  const Fd &pidfd() const { return pidfd_; }
  bool kept() const { return kept_; }
  // Reads the starter's report: the program's wait status once it has told it; Lost once it
  // ended without telling it, which ends the run.
  enum class Report { Waiting, Told, Lost };
  Report readReport();
  int toldStatus() const { return *told_; }
  // Exited, and its group asked to end while its zombie pinned the number: whatever it left
  // running in its group goes with the run, and the child is reaped once nothing of it is left.
  void ended();
  // Gone in a way that makes its number no longer ours to signal: the supervisor lets go of it at
  // once.
  void forget();

private:
  pid_t pid_ = -1;
  bool kept_ = false;
  Fd pidfd_;
  Fd status_;
  std::optional<int> told_;
};

// The child's exit status once it has exited, with what it left in its group ending; nothing
// while it runs.
[[nodiscard]] std::expected<std::optional<std::int64_t>, IoFailure> exitNow(Child &child);

// Ends at once a kept run whose starter ended before it told how the program ended: nothing
// keeps the run any longer. Gives the run's failure.
[[nodiscard]] IoFailure endLostRun(Child &child);

} // namespace llm
