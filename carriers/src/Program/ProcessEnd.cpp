// The removals that run when the process ends.

#include "Program/ProcessEnd.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace llm {
namespace {

// A few modules register one each: a fixed table allocates nothing, also at the end.
struct Removals {
  std::mutex mutex;
  std::array<void (*)() noexcept, 8> table{};
  std::size_t count = 0;
  pid_t owner = 0;
  std::atomic<bool> ran{false};
};

Removals &removals() {
  // Never destroyed: exit's handlers may run after static objects are gone.
  static Removals *const r = new Removals;
  return *r;
}

void atExit() { processEnding(); }

} // namespace

void atProcessEnd(void (*remove)() noexcept) {
  auto &r = removals();
  const std::lock_guard hold(r.mutex);
  if (r.count == 0) {
    r.owner = ::getpid();
    std::atexit(atExit);
  }
  const auto end = r.table.begin() + static_cast<std::ptrdiff_t>(r.count);
  if (std::find(r.table.begin(), end, remove) == end && r.count < r.table.size())
    r.table[r.count++] = remove;
}

void processEnding() noexcept {
  auto &r = removals();
  if (r.ran.exchange(true))
    return;
  // Run with no lock held: a removal takes its own module's lock.
  decltype(r.table) table{};
  std::size_t count = 0;
  {
    const std::lock_guard hold(r.mutex);
    if (r.owner != ::getpid())
      return;
    table = r.table;
    count = r.count;
  }
  for (std::size_t i = count; i-- > 0;)
    table[i]();
}

} // namespace llm
