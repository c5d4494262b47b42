#pragma once

// The one ending of what a run leaves, for the starter (its children, or its PID namespace), the
// gateway (a run's process group) and the supervisor (the groups left when the gateway went):
// asked to end with SIGTERM, given its grace, then killed with SIGKILL, again at each later look
// while anything of it is left, since what a killed process leaves may come up afterwards. Header
// only, and allocation-free, so that the supervisor may use it in the child of a fork.

#include <chrono>

#include <signal.h>

namespace llm {

// After the kill: wait until nothing is left (whoever reaps it must), or stop at once (nothing
// is to be reaped, so nothing is waited for).
enum class AfterKill { WaitUntilGone, Return };

// `send(signal)` signals what is to end; `waitGone(wait)` waits up to `wait` (it may come back
// sooner, on any event) and says whether nothing of it is left. Returns once nothing is left, or
// at the kill with AfterKill::Return.
template <class Send, class WaitGone>
void endWithGrace(Send &&send, WaitGone &&waitGone, std::chrono::nanoseconds grace,
                  AfterKill after = AfterKill::WaitUntilGone,
                  std::chrono::milliseconds killedLook = std::chrono::milliseconds(20)) {
  using Clock = std::chrono::steady_clock;
  send(SIGTERM);
  const auto killAt = Clock::now() + grace;
  for (auto now = Clock::now(); now < killAt; now = Clock::now())
    if (waitGone(std::chrono::ceil<std::chrono::milliseconds>(killAt - now)))
      return;
  for (;;) {
    send(SIGKILL);
    if (after == AfterKill::Return || waitGone(killedLook))
      return;
  }
}

} // namespace llm
