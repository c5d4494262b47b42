// The ending of a run's process group, and the run's child that pins the group's number.

#include "Program/RunGroup.hpp"

#include "Program/Grace.hpp"
#include "Program/RunStops.hpp"
#include "Program/Runs.hpp"
#include "Program/Supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm {

std::int64_t exitCode(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 128;
}

namespace {

using Clock = std::chrono::steady_clock;

// The exit status of a child that was looked at and not reaped.
std::int64_t exitCode(const siginfo_t &exited) {
  if (exited.si_code == CLD_EXITED)
    return exited.si_status;
  if (exited.si_code == CLD_KILLED || exited.si_code == CLD_DUMPED)
    return 128 + exited.si_status;
  return 128;
}

enum class Leader { Running, Ended, NotOurs };

// Whether a run's child has exited, looked at without reaping it: while it stays a zombie no
// process can be given its number, nor a group its group's number, so signalling that number
// reaches the child's group and nothing else.
Leader lookAt(pid_t pid, siginfo_t &exited) noexcept {
  exited = siginfo_t{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) < 0)
    if (errno != EINTR)
      return Leader::NotOurs;
  return exited.si_pid == 0 ? Leader::Running : Leader::Ended;
}

// A group no longer to be signalled: neither the supervisor nor the runs' list names it.
void letGo(pid_t pid) noexcept {
  supervisedGroupGone(pid);
  runGone(pid);
}

// Reaps a child that has exited, once nothing of its group is to be signalled any more: the
// supervisor lets go of the group first, while the number is still the group's.
void reapEnded(pid_t pid) noexcept {
  letGo(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits until nothing of the child's group lives, kills what is left of it once the grace is
// over, and reaps the child last, so that its number is pinned whenever it is signalled.
void awaitGroupEnd(pid_t pid) noexcept {
  using namespace std::chrono_literals;
  const auto graceEnds = Clock::now() + runGrace;
  bool killed = false;
  auto pause = 10ms;
  for (;;) {
    siginfo_t exited;
    const Leader leader = lookAt(pid, exited);
    if (leader == Leader::NotOurs) {
      // Reaped elsewhere: the number is not ours to signal.
      letGo(pid);
      return;
    }
    // A zombie leader does not count as living, the rest of its group does.
    if (leader == Leader::Ended && !processGroupLives(pid)) {
      reapEnded(pid);
      return;
    }
    if (!killed && Clock::now() >= graceEnds) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(pause);
    // Each look may read all of /proc; past the kill only a process held in the kernel is left.
    pause = std::min(pause * 2, killed ? 1000ms : 100ms);
  }
}

// Ends the child's whole group: asked to end at once (already, when `asked`); the grace, the wait
// for the group's last member and the child's reaping go on in the background. The supervisor
// keeps the group listed until nothing of it is left.
void endGroupInBackground(pid_t pid, bool asked) noexcept {
  if (!asked)
    ::kill(-pid, SIGTERM);
  groupEnding();
  try {
    std::thread([pid] {
      awaitGroupEnd(pid);
      groupEndingSeen();
    }).detach();
    return;
  } catch (...) {
  }
  // No thread to spare: end it here and now.
  ::kill(-pid, SIGKILL);
  awaitGroupEnd(pid);
  groupEndingSeen();
}

// A kept run whose starter ended before it told how the program ended: its starter was killed,
// so nothing keeps the run any longer.
IoFailure keeperLost() {
  return userError("the run's keeper ended before it told how the program ended, so the run was "
                   "ended at once");
}

} // namespace

Child::~Child() {
  if (pid_ > 0)
    endGroupInBackground(pid_, false);
}

bool Child::adopt(pid_t pid, bool kept, Fd status) {
  pid_ = pid;
  kept_ = kept;
  status_ = std::move(status);
  pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  supervisedGroupStarted(pid, pidfd_.get());
  return !kept || runStarted(pid);
}

Child::Report Child::readReport() {
  if (told_)
    return Report::Told;
  if (!status_)
    return Report::Lost;
  int status = 0;
  ssize_t got = 0;
  while ((got = ::read(status_.get(), &status, sizeof status)) < 0 && errno == EINTR) {
  }
  if (got < 0 && errno == EAGAIN)
    return Report::Waiting;
  status_.reset();
  if (got != sizeof status)
    return Report::Lost;
  told_ = status;
  return Report::Told;
}

void Child::ended() {
  if (processGroupLives(pid_))
    endGroupInBackground(pid_, true);
  else
    reapEnded(pid_);
  pid_ = -1;
}

void Child::forget() {
  letGo(pid_);
  pid_ = -1;
}

IoFailure endLostRun(Child &child) {
  ::kill(-child.pid(), SIGKILL);
  child.ended();
  return keeperLost();
}

std::expected<std::optional<std::int64_t>, IoFailure> exitNow(Child &child) {
  // A kept run's program has exited once its starter says so; what it left is asked to end then.
  if (child.kept()) {
    switch (child.readReport()) {
    case Child::Report::Waiting:
      return std::nullopt;
    case Child::Report::Lost:
      return std::unexpected(endLostRun(child));
    case Child::Report::Told:
      break;
    }
    ::kill(-child.pid(), SIGTERM);
    child.ended();
    return exitCode(child.toldStatus());
  }
  siginfo_t exited;
  switch (lookAt(child.pid(), exited)) {
  case Leader::Running:
    return std::nullopt;
  case Leader::NotOurs: {
    const int err = errno;
    child.forget();
    return std::unexpected(ioFailureFromErrno(err, "wait"));
  }
  case Leader::Ended:
    break;
  }
  ::kill(-child.pid(), SIGTERM);
  child.ended();
  return exitCode(exited);
}

} // namespace llm
