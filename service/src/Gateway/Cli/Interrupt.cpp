#include "Gateway/Cli/Interrupt.hpp"

#include "Program/ProcessEnd.hpp"

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace gateway::cli {

namespace {

std::mutex cleanUpsLock;
std::map<std::uint64_t, std::function<void()>> &cleanUps() {
  static std::map<std::uint64_t, std::function<void()>> registered;
  return registered;
}
std::uint64_t nextId = 1;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void stopAfterCleanUps(int signal) {
  std::map<std::uint64_t, std::function<void()>> toRun;
  {
    const std::lock_guard hold(cleanUpsLock);
    toRun.swap(cleanUps());
  }
  for (auto it = toRun.rbegin(); it != toRun.rend(); ++it) {
    try {
      it->second();
    } catch (...) {
      // A failing clean-up must not keep the others from running.
    }
  }
  // No exit handler runs after this: what the process's runs left in the temporary folder goes
  // first.
  llm::processEnding();
  std::_Exit(128 + signal);
}

} // namespace

void stopOnInterrupt() {
  static std::once_flag started;
  std::call_once(started, [] {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int signal = 0;
      while (sigwait(&set, &signal) != 0) {
      }
      stopAfterCleanUps(signal);
    }).detach();
  });
}

std::uint64_t addInterruptCleanUp(std::function<void()> cleanUp) {
  const std::lock_guard hold(cleanUpsLock);
  const std::uint64_t id = nextId++;
  cleanUps().emplace(id, std::move(cleanUp));
  return id;
}

void removeInterruptCleanUp(std::uint64_t id) {
  const std::lock_guard hold(cleanUpsLock);
  cleanUps().erase(id);
}

} // namespace gateway::cli
