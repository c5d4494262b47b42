// The ending of a run's process group, and the run's child that pins the group's number.

#include "Program/RunGroup.hpp"

#include "Program/Ending.hpp"
#include "Program/Grace.hpp"
#include "Program/RunStops.hpp"
#include "Program/Runs.hpp"
#include "Program/Supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <poll.h>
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

// Whether a pidfd's process has exited, waiting up to `wait` for it.
bool exitsWithin(const Fd &pidfd, std::chrono::milliseconds wait) noexcept {
  pollfd exited{pidfd.get(), POLLIN, 0};
  const int timeout = static_cast<int>(std::min<long long>(wait.count(), 60'000));
  int rc = 0;
  while ((rc = ::poll(&exited, 1, timeout)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

// How long the ask's own thread waits for a kept run's starter to end once it told the program's
// end: the starter ends at once when the program left nothing.
constexpr std::chrono::milliseconds startersLastSteps{5};

// Ends the child's group, asked to end already: once its grace is over what is left is killed,
// and the child is reaped last, so that its number is pinned whenever it is signalled. A kept
// run's end is its child's, which its pidfd tells; any other group is looked for in /proc.
void awaitGroupEnd(pid_t pid, const Fd &pidfd, bool kept) noexcept {
  using namespace std::chrono_literals;
  const bool byPidfd = kept && pidfd;
  bool killed = false, notOurs = false;
  auto pause = 10ms;
  endWithGrace(
      [&](int signal) {
        killed = signal == SIGKILL;
        if (killed)
          ::kill(-pid, signal);
      },
      [&](std::chrono::milliseconds wait) {
        if (byPidfd && !exitsWithin(pidfd, wait))
          return false;
        if (!byPidfd)
          std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(pause)));
        siginfo_t exited;
        const Leader leader = lookAt(pid, exited);
        // Reaped elsewhere: the number is not ours to signal.
        notOurs = leader == Leader::NotOurs;
        if (byPidfd || notOurs)
          return true;
        // Each look may read all of /proc; past the kill only a process held in the kernel is
        // left. A zombie leader does not count as living, the rest of its group does.
        pause = std::min(pause * 2, killed ? 1000ms : 100ms);
        return leader == Leader::Ended && !processGroupLives(pid);
      },
      runGrace);
  if (notOurs)
    letGo(pid);
  else
    reapEnded(pid);
}

// Ends the child's whole group: asked to end at once (already, when `asked`); the grace, the wait
// for the group's last member and the child's reaping go on in the background. The supervisor
// keeps the group listed until nothing of it is left.
void endGroupInBackground(pid_t pid, Fd pidfd, bool kept, bool asked) noexcept {
  if (!asked)
    ::kill(-pid, SIGTERM);
  groupEnding();
  try {
    // The pidfd is closed before the ending is counted as seen: whoever waits for every ending
    // finds nothing of the group held.
    std::thread([pid, pidfd = std::move(pidfd), kept]() mutable {
      awaitGroupEnd(pid, pidfd, kept);
      pidfd.reset();
      groupEndingSeen();
    }).detach();
    return;
  } catch (...) {
  }
  // No thread to spare: end it here and now.
  ::kill(-pid, SIGKILL);
  awaitGroupEnd(pid, pidfd, kept);
  pidfd.reset();
  groupEndingSeen();
}

// A kept run whose starter ended before it told how the program ended: its starter was killed,
// so nothing keeps the run any longer.
RunFailure keeperLost() {
  return RunFailure{"the run's keeper ended before it told how the program ended, so the run was "
                    "ended at once"};
}

} // namespace

Child::~Child() {
  if (pid_ > 0)
    endGroupInBackground(pid_, std::move(pidfd_), kept_, false);
}

bool Child::adopt(pid_t pid, bool kept, Fd report) {
  pid_ = pid;
  kept_ = kept;
  report_ = std::move(report);
  pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  supervisedGroupStarted(pid, pidfd_.get());
  return !kept || runStarted(pid);
}

Child::Report Child::readReport() {
  if (told_)
    return Report::Told;
  while (report_) {
    int word = 0;
    ssize_t got = 0;
    while ((got = ::read(report_.get(), &word, sizeof word)) < 0 && errno == EINTR) {
    }
    if (got < 0 && errno == EAGAIN)
      return started_ ? Report::Waiting : Report::Starting;
    // The starter's end, or a read that failed: nothing more will be told.
    if (got != sizeof word) {
      report_.reset();
      break;
    }
    if (started_) {
      told_ = word;
      report_.reset();
      return Report::Told;
    }
    // The first word tells the program's start: 0, or the error number of its start.
    if (word != 0) {
      startError_ = word;
      report_.reset();
      break;
    }
    started_ = true;
  }
  return started_ ? Report::Lost : Report::NotStarted;
}

void Child::ended() {
  // A kept run's child ends once nothing of its run is left; it ends at once when the program
  // left nothing, and otherwise after the starter's grace, in the background.
  if (kept_ && pidfd_ && exitsWithin(pidfd_, startersLastSteps))
    reapEnded(pid_);
  else if (kept_ && pidfd_)
    endGroupInBackground(pid_, std::move(pidfd_), true, true);
  else if (processGroupLives(pid_))
    endGroupInBackground(pid_, std::move(pidfd_), kept_, true);
  else
    reapEnded(pid_);
  pid_ = -1;
}

void Child::forget() {
  letGo(pid_);
  pid_ = -1;
}

Stop Child::notStarted(std::string_view err) {
  ::kill(-pid_, SIGKILL);
  ended();
  if (startError_ != 0)
    return ioFailureFromErrno(startError_, "start");
  // bwrap's own line, where the enclosure could not be made (a mount point it could not make).
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    if (const std::string_view line = err.substr(at, end - at); line.starts_with("bwrap: "))
      return RunFailure{"the run's enclosure could not be made (" + std::string(line) + ")"};
    at = end + 1;
  }
  return RunFailure{"the run's starter ended before the program started"};
}

RunFailure endLostRun(Child &child) {
  ::kill(-child.pid(), SIGKILL);
  child.ended();
  return keeperLost();
}

std::expected<std::optional<std::int64_t>, Stop> exitNow(Child &child, HeldBody &err) {
  // A kept run's program has exited once its starter says so; what it left is asked to end then.
  if (child.kept()) {
    switch (child.readReport()) {
    case Child::Report::Starting:
    case Child::Report::Waiting:
      return std::nullopt;
    case Child::Report::NotStarted:
      return std::unexpected(child.notStarted(err.take()));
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
