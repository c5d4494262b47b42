#pragma once

// Large pages for large blocks of memory, where the system hands them out on request
// (transparent huge pages set to "madvise"); nothing where it gives none or gives them anyway.

#include <cstddef>

namespace llm {

// From how many bytes a block not touched yet is worth backing with large pages.
inline constexpr std::size_t largePagesFrom = std::size_t{8} << 20;

// Asks for large pages behind the whole pages within [data, data + size). A block made of them
// is faulted in far fewer steps, and once freed it leaves whole blocks of fresh memory, which
// the page cache of a large file write takes at once.
void askLargePages(void *data, std::size_t size) noexcept;

} // namespace llm
