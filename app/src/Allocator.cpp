// The program's global operator new and delete, on mimalloc. The library's own throw no
// std::bad_alloc: built as C, they find no new-handler and abort the process. These follow the
// standard's loop instead (the new-handler while there is one, then std::bad_alloc), so that
// running out of memory fails the one request that met it and the program goes on.
//
// Linked into the program only with mimalloc: the tests and the sanitizer builds keep the
// allocators they bring.

#include "Support/Memory.hpp"

#include <mimalloc.h>

#include <cstddef>
#include <new>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void *allocate(std::size_t size, std::size_t alignment) {
  if (size == 0)
    size = 1;
  for (;;) {
    void *p = alignment <= alignof(std::max_align_t) ? mi_malloc(size)
                                                     : mi_malloc_aligned(size, alignment);
    if (p)
      return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler)
      throw std::bad_alloc();
    handler();
  }
}

void *allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t plain = alignof(std::max_align_t);

// mimalloc keeps the pages that a thread freed for that thread, and gives them back to the
// system only as the thread goes on allocating: a thread that has let go of a large answer and
// then idles would keep them. Set before main, while there is one thread.
// The thread then takes its room again (a block made and freed keeps a page and its segment
// mapped), as it did before it first served: once memory runs out it can still record and say so.
[[maybe_unused]] const bool givesBack = (llm::setGiveBackMemory([] {
                                           mi_collect(true);
                                           if (void *room = mi_malloc(64))
                                             mi_free(room);
                                         }),
                                         true);

// mimalloc 2.0 gives each thread segments of its own, 32 MiB of address space apiece, taken
// at the thread's first allocation. Room reserved ahead is an arena that the segments of later
// threads are carved from, so that a thread started once the address space is tight (an agent's
// run) still finds its own.
constexpr std::size_t segmentBytes = std::size_t{32} << 20;

bool limited(int resource) {
  rlimit limit{};
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Whether making reserved memory writable may be refused: by a limit of the data (which counts
// writable memory, not reserved) or by a system that commits strictly.
bool commitsMayFail() {
  if (limited(RLIMIT_DATA))
    return true;
  char mode = 0;
  const int fd = ::open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, &mode, 1) != 1)
      mode = 0;
    ::close(fd);
  }
  return mode == '2';
}

// mimalloc commits a thread's segments whole, 32 MiB at once, past the first, and keeps what it
// committed counted against a limit of the data after the blocks in it were freed. Where commits
// may fail, how much an idle gateway held would hang on which of its threads (a history's decoders
// at the start, say) happened to take a second segment: its segments are committed as they are
// used instead. Set before main, before any segment but the first thread's.
[[maybe_unused]] const bool commitsAsUsed =
    (commitsMayFail() ? mi_option_disable(mi_option_eager_commit) : void(), true);

// The arena is reserved uncommitted where committing cannot fail: it costs address space only,
// and its blocks are committed as they are used. mimalloc does not check that commit when it
// carves a segment from an arena, and writes to the segment at once: where it may be refused,
// the arena is reserved committed instead (counted against the data limit now, refused now if
// it does not fit), or, with no limit of the address space to keep room from, not at all.
[[maybe_unused]] const bool keepsRoom =
    (llm::setKeepRoomForThreads([](std::size_t threads) noexcept {
       if (threads == 0)
         return true;
       const bool committed = commitsMayFail();
       if (committed && !limited(RLIMIT_AS))
         return true;
       return mi_reserve_os_memory(threads * segmentBytes, committed, /*allow_large=*/false) == 0;
     }),
     true);

std::size_t of(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

} // namespace

void *operator new(std::size_t size) { return allocate(size, plain); }
void *operator new[](std::size_t size) { return allocate(size, plain); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocateOrNull(size, plain);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocateOrNull(size, plain);
}
void *operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, of(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, of(alignment));
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return allocateOrNull(size, of(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept {
  return allocateOrNull(size, of(alignment));
}

// mimalloc frees an aligned block as any other.
void operator delete(void *p) noexcept { mi_free(p); }
void operator delete[](void *p) noexcept { mi_free(p); }
void operator delete(void *p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void *p, std::size_t) noexcept { mi_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { mi_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { mi_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { mi_free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { mi_free(p); }
