#pragma once

// Memory that a thread's allocator keeps after a large piece of work, handed back to the system.
// An allocator that keeps what a thread freed for that thread's next requests gives it back only
// when the thread allocates again: one that goes idle after a large answer would hold it for good.
// The program sets how (with the allocator it links); elsewhere nothing is done.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace llm {

// Gives back what this thread's allocator keeps of the memory it freed, as far as it can. For a
// thread that has just let go of much; it costs a walk over the thread's heap.
void giveBackMemory();

// What giveBackMemory does from now on (nothing while null, and nothing is noted then).
void setGiveBackMemory(void (*giveBack)());

// Takes room now, in the allocator, for `threads` more threads to work at once: an allocator
// that maps a block of address space of its own for each thread at its first allocation (tens of
// MiB, committed only as used) would otherwise need it when such a thread starts, which a limit
// of the address space may refuse by then. False when the room cannot be had; true where the
// allocator needs none (nothing is set).
[[nodiscard]] bool keepRoomForThreads(std::size_t threads) noexcept;

// What keepRoomForThreads does from now on.
void setKeepRoomForThreads(bool (*keep)(std::size_t threads) noexcept);

// Says that this thread has just let go of much memory (a large question's or answer's copies).
// A block goes back to the heap of the thread that allocated it, which may be idle by now: every
// thread that sleeps while idle is woken (see IdleWake) and gives back once it has nothing to do.
void noteMuchLetGo();

// Where a thread that must not wait (an event loop) lets go of something large: `letGo` takes it
// over and frees it on a thread of its own (freeing tens of megabytes costs the freeing thread
// milliseconds). Until it is set, nothing is taken over.
void setLetGoElsewhere(void (*letGo)(std::shared_ptr<void> held));

// Hands `held` to what setLetGoElsewhere set, or frees it here when none is set.
void letGoOfHeld(std::shared_ptr<void> held) noexcept;

// The size from which a block is worth letting go elsewhere: freeing one this large costs the
// thread milliseconds (its pages go back to the system there and then), a smaller one little,
// and freed where it was used, its memory comes back soonest.
inline constexpr std::size_t letGoElsewhereBytes = std::size_t{16} << 20;

// Lets go of `value` elsewhere: moved out and handed over, or, when no room can be had to hand
// it over, left with the caller to free.
template <class T> void letGoElsewhere(T &&value) noexcept {
  static_assert(!std::is_lvalue_reference_v<T>, "taken over: pass it with std::move");
  try {
    letGoOfHeld(std::make_shared<T>(std::move(value)));
  } catch (...) {
  }
}

// How long a thread has had nothing to do before it gives back: while a burst of large questions
// goes on, what was let go stays at hand for the next ones (and for the history's lines that
// finish them, when memory is short); after it, it goes back.
inline constexpr std::chrono::milliseconds idleBeforeGivingBack{1000};

// How long after much was last let go a thread that gave back meanwhile gives back once more when
// idle. What a burst let go is not all freed before it is noted: a task's captures go after it,
// a round's jobs after their answers, a question's copies after its page was answered, and on a
// loaded machine a while may pass. Those blocks may be of a thread that has just given back.
inline constexpr std::chrono::milliseconds settlingAfterLetGo = 3 * idleBeforeGivingBack;

// At a point where this thread has had nothing to do for `idleBeforeGivingBack`: gives back what
// its allocator keeps when much was let go anywhere since it last did, or it last did within
// `settlingAfterLetGo` of that; a few loads and compares otherwise.
void giveBackIfLetGo();

// Whether this thread is still to give back (see giveBackIfLetGo).
[[nodiscard]] bool muchLetGoSinceGivenBack();

// While it stands, `wake` is called (on the thread that lets go, so it only nudges) each time
// much is let go, for a thread that sleeps while idle to wait for `idleBeforeGivingBack` and
// then call giveBackIfLetGo.
class IdleWake {
public:
  explicit IdleWake(std::function<void()> wake);
  ~IdleWake();
  IdleWake(const IdleWake &) = delete;
  IdleWake &operator=(const IdleWake &) = delete;

private:
  std::uint64_t id_;
};

} // namespace llm
