#pragma once

// What a run may take of the machine: a bound on its processes (threads count as the kernel
// counts them) and on its memory, so that one run cannot end serve or keep another site waiting.
// Where the system lends the gateway a cgroup hierarchy of its own to make groups in (a version 1
// pids and memory hierarchy it may write, as root has), each run gets a group of its own beneath
// the gateway's: its processes cannot pass `runProcessBound`, its memory (tmpfs pages that it
// writes included) half of what the gateway may have. Elsewhere the starter bounds the processes
// of an enclosed run by RLIMIT_NPROC, which the kernel counts in the run's own user namespace
// (never for root, whom it does not bound).

#include <cstdint>
#include <optional>
#include <string>

namespace llm {

inline constexpr unsigned runProcessBound = 1024;

// Removes the runs' groups that gateways now gone left (a gateway killed outright cannot remove
// its own), once they are empty; those of a gateway that runs stay. Waits a few seconds for those
// whose processes are still ending. For the sweep at the start, in a process of its own.
void sweepRunGroups() noexcept;

// One run's group, from before its start until its end; empty where none can be had.
class RunBound {
public:
  // A group for a run about to start.
  static RunBound make() noexcept;
  RunBound() = default;
  RunBound(RunBound &&other) noexcept;
  RunBound &operator=(RunBound &&) = delete;
  ~RunBound();

  bool held() const noexcept { return !pids_.empty() || !memory_.empty(); }
  // The sentence of the bound that the run reached, or nothing.
  std::optional<std::string> reached() const;
  // Where a group was lent for the run's bound and could not be made: why (the run starts
  // without it); empty otherwise.
  const std::string &unmade() const noexcept { return unmade_; }

  // While it stands, what the calling thread starts begins in the run's group: the thread is
  // moved in, and back where it was at the end.
  class Joined {
  public:
    explicit Joined(const RunBound &bound) noexcept;
    ~Joined();
    Joined(const Joined &) = delete;
    Joined &operator=(const Joined &) = delete;

  private:
    bool pids_ = false, memory_ = false;
  };

private:
  std::string pids_, memory_;
  std::uint64_t memoryBytes_ = 0;
  std::string unmade_;
};

} // namespace llm
