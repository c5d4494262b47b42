#pragma once

// The memory this process may still take before a limit stops it, read now: the tightest of its
// memory cgroup's limit (v2 memory.max, v1 memory.limit_in_bytes, each level up to the root),
// its address space and data limits (RLIMIT_AS, RLIMIT_DATA), and the memory the system has at
// hand (MemAvailable). A cgroup's usage leaves out the page cache that the kernel takes back
// before it kills anything: the inactive pages that are written already.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

// The limits a process may live under.
enum class MemoryLimit { Cgroup, AddressSpace, Data, System };

// The tightest limit and what this process (or its cgroup) holds against it.
struct MemoryRoom {
  MemoryLimit limit = MemoryLimit::System;
  std::uint64_t size = 0; // of the limit
  std::uint64_t used = 0; // what counts against it now
  std::uint64_t left() const { return size > used ? size - used : 0; }
};

// The room as it is now; nothing when not even the system's memory at hand can be read.
[[nodiscard]] std::optional<MemoryRoom> memoryRoomNow() noexcept;

// The tighter of the process's own limits now (RLIMIT_AS against its address space, RLIMIT_DATA
// against its data), by what each leaves; nothing when neither is set. It reads only
// /proc/self/statm, into a buffer of its own, so it holds once memory has run out.
[[nodiscard]] std::optional<MemoryRoom> processLimitNow() noexcept;

// The limit in words: "its memory cgroup's limit", "its address space (ulimit -v)", ...
[[nodiscard]] std::string_view memoryLimitName(MemoryLimit limit) noexcept;

namespace memoryroom {

// The cgroup paths of /proc/self/cgroup's text: v2's ("0::/path") and v1's memory controller's.
struct CgroupPaths {
  std::optional<std::string> unified, memory;
};
[[nodiscard]] CgroupPaths cgroupPaths(std::string_view procSelfCgroup);

// A value of a cgroup's memory file ("max", or a whole number and a line end); nothing for no
// limit or a text that does not read.
[[nodiscard]] std::optional<std::uint64_t> cgroupValue(std::string_view text);

// The value of a key in a memory.stat or /proc/meminfo text ("key value[ kB]" lines), in the
// file's unit; nothing when the key is not there.
[[nodiscard]] std::optional<std::uint64_t> keyedValue(std::string_view text, std::string_view key);

} // namespace memoryroom

} // namespace llm
