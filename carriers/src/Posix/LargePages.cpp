/*
 * Advises the kernel to use huge pages for the whole pages inside a block; the result is ignored,
 * so a refusal leaves the block usable.
 */
#include "Posix/LargePages.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace llm {

void askLargePages(void *data, std::size_t size) noexcept {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0)
    return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounded inward: with 4096-byte pages, 10000 bytes at 5000 give 8192 to 12288.
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = (start + size) / page * page;
  if (to > from)
    (void)::madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
}

} // namespace llm
