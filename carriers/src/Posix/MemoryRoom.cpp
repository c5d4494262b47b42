/*
 * Finds how much memory the process can still take by gathering the limits that can be read and
 * keeping the one that leaves least. memoryRoomNow starts from the system's available memory,
 * walks the cgroup paths up to the root, then weighs the process's own limits. A source that is
 * missing or does not parse is passed over, so the others still count. The parsers work on text
 * alone, apart from the file reads. processLimitNow stays clear of the strings used elsewhere, so
 * it needs no allocation.
 */
#include "Posix/MemoryRoom.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace llm {

namespace {

// A small file of the kernel's, whole: nothing when it cannot be read. No allocation beyond
// the string, and none of the stream library's.
std::optional<std::string> readSmall(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0)
      break;
    text.append(block, static_cast<std::size_t>(n));
    // Bounds the string: reading stops with the block that takes it past 1 MiB, and what has come
    // so far is returned as if whole.
    if (text.size() > (std::size_t{1} << 20))
      break;
  }
  ::close(fd);
  return text;
}

// Takes the leading digits and ignores what follows them, unlike cgroupValue; no digit at the
// start, or a value past 64 bits, gives nothing.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data())
    return std::nullopt;
  return value;
}

// The tightest of one cgroup hierarchy's levels, from the process's own up to the root: a limit
// of a level above binds it too.
void tightestCgroup(const std::string &mount, std::string path, const char *limitFile,
                    const char *usageFile, const char *inactiveKey, const char *dirtyKey,
                    const char *writebackKey, std::optional<MemoryRoom> &best) {
  // For "/a/b" the passes read "/a/b", "/a" and then "/", where the loop returns. A level without
  // a limit or a readable usage is skipped, and the walk goes on above it.
  for (;;) {
    const std::string folder = mount + path;
    const auto limitText = readSmall(folder + "/" + limitFile);
    const std::optional<std::uint64_t> limit =
        limitText ? memoryroom::cgroupValue(*limitText) : std::nullopt;
    // v1 writes "no limit" as a page-rounded 2^63 - 1.
    if (limit && *limit < (std::uint64_t{1} << 62)) {
      const auto usageText = readSmall(folder + "/" + usageFile);
      const auto usage = usageText ? memoryroom::cgroupValue(*usageText) : std::nullopt;
      if (usage) {
        // With a usage of 900 MiB, 300 inactive, 50 dirty and 10 in writeback, 240 can be
        // reclaimed and 660 count as used. Both subtractions are capped, since the figures come
        // from separate reads and counters and could otherwise wrap below zero.
        std::uint64_t used = *usage;
        if (const auto stat = readSmall(folder + "/memory.stat"))
          if (auto inactive = memoryroom::keyedValue(*stat, inactiveKey)) {
            // Pages not yet written back are not taken back in time: they stay counted.
            for (const char *unwritten : {dirtyKey, writebackKey})
              if (const auto held = memoryroom::keyedValue(*stat, unwritten))
                *inactive -= std::min(*inactive, *held);
            used -= std::min(used, *inactive);
          }
        const MemoryRoom room{MemoryLimit::Cgroup, *limit, used};
        // Compared by what is left, not by size: a large limit nearly full binds sooner than a
        // small empty one. On a tie the earlier candidate stays.
        if (!best || room.left() < best->left())
          best = room;
      }
    }
    if (path.empty() || path == "/")
      return;
    const auto slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
  }
}

// statm's fields, in pages: the address space's size, and the data's.
struct Statm {
  std::uint64_t size = 0, data = 0;
};

// Read into a buffer of its own: no allocation, for a look made once memory has run out.
std::optional<Statm> statm() noexcept {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  // One read into this buffer is enough for seven numbers on a single line.
  char text[256];
  ssize_t n;
  while ((n = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0)
    return std::nullopt;
  // All seven must parse, though only the first and the sixth are used; a shorter text gives
  // nothing rather than a half-filled result.
  std::uint64_t fields[7] = {};
  const char *at = text;
  const char *const end = text + n;
  for (auto &field : fields) {
    while (at < end && *at == ' ')
      ++at;
    const auto [next, error] = std::from_chars(at, end, field);
    if (error != std::errc())
      return std::nullopt;
    at = next;
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The kernel counts in pages, while the limits these are held against are in bytes.
  return Statm{fields[0] * page, fields[5] * page};
}

void consider(std::optional<MemoryRoom> &best, const MemoryRoom &room) {
  if (!best || room.left() < best->left())
    best = room;
}

} // namespace

namespace memoryroom {

CgroupPaths cgroupPaths(std::string_view text) {
  CgroupPaths paths;
  while (!text.empty()) {
    const auto lineEnd = text.find('\n');
    const std::string_view line = text.substr(0, lineEnd);
    // Cut off before the line is examined, so that each `continue` below still moves on; a last
    // line without a line end leaves the text empty.
    text = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos)
      continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Only the first two colons separate, so a path may hold colons itself: "4:cpu,memory:/x:y"
    // gives the path "/x:y".
    const std::string path(line.substr(second + 1));
    // Only v2's entry has id 0 and no controllers. Where v1 is mounted beside it, both paths may
    // be set, and memoryRoomNow looks at both.
    if (id == "0" && controllers.empty()) {
      paths.unified = path;
      continue;
    }
    // Controllers are compared as whole names between commas, so one that merely contains "memory"
    // does not match.
    for (std::string_view rest = controllers; !rest.empty();) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == "memory")
        paths.memory = path;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return paths;
}

std::optional<std::uint64_t> cgroupValue(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  if (text == "max")
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the text once its line end is trimmed. The caller cannot tell an
  // unreadable value from "max": either way that level sets no limit.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::optional<std::uint64_t> keyedValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto lineEnd = text.find('\n');
    std::string_view line = text.substr(0, lineEnd);
    text = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);
    // A line that is the key alone is skipped here, which also keeps front() below from an empty
    // view.
    if (!line.starts_with(key) || line.size() == key.size())
      continue;
    line.remove_prefix(key.size());
    // The character after the key must be a colon (meminfo) or a space (memory.stat); otherwise
    // the key is only the start of a longer one, and the search goes on.
    if (line.front() == ':')
      line.remove_prefix(1);
    else if (line.front() != ' ')
      continue;
    while (!line.empty() && line.front() == ' ')
      line.remove_prefix(1);
    const auto space = line.find(' ');
    // The first line with the key decides, even if its value does not parse. "MemAvailable:   2048
    // kB" gives 2048, the unit left to the caller.
    return wholeNumber(line.substr(0, space));
  }
  return std::nullopt;
}

} // namespace memoryroom

std::optional<MemoryRoom> memoryRoomNow() noexcept {
  try {
    std::optional<MemoryRoom> best;
    // The figure is in kB, hence the 1024. It is already what remains, so it stands as the size
    // with a use of 0.
    if (const auto meminfo = readSmall("/proc/meminfo"))
      if (const auto available = memoryroom::keyedValue(*meminfo, "MemAvailable"))
        best = MemoryRoom{MemoryLimit::System, *available * 1024, 0};
    if (const auto cgroup = readSmall("/proc/self/cgroup")) {
      const memoryroom::CgroupPaths paths = memoryroom::cgroupPaths(*cgroup);
      if (paths.unified)
        tightestCgroup("/sys/fs/cgroup", *paths.unified, "memory.max", "memory.current",
                       "inactive_file", "file_dirty", "file_writeback", best);
      if (paths.memory)
        tightestCgroup("/sys/fs/cgroup/memory", *paths.memory, "memory.limit_in_bytes",
                       "memory.usage_in_bytes", "total_inactive_file", "total_dirty",
                       "total_writeback", best);
    }
    if (const std::optional<MemoryRoom> own = processLimitNow())
      consider(best, *own);
    return best;
  } catch (...) {
    // Building the strings may throw when memory is short, and an exception leaving a noexcept
    // function would end the process. MemoryBudget lets a cost in when it gets nothing.
    return std::nullopt;
  }
}

std::optional<MemoryRoom> processLimitNow() noexcept {
  const std::optional<Statm> sizes = statm();
  if (!sizes)
    return std::nullopt;
  std::optional<MemoryRoom> tightest;
  for (const auto &[resource, which] : {std::pair{RLIMIT_AS, MemoryLimit::AddressSpace},
                                        std::pair{RLIMIT_DATA, MemoryLimit::Data}}) {
    // The soft limit is the one the kernel enforces; a limit that is unset or cannot be read is no
    // candidate.
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      continue;
    consider(tightest, MemoryRoom{which, static_cast<std::uint64_t>(limit.rlim_cur),
                                  which == MemoryLimit::AddressSpace ? sizes->size : sizes->data});
  }
  return tightest;
}

std::string_view memoryLimitName(MemoryLimit limit) noexcept {
  switch (limit) {
  case MemoryLimit::Cgroup:
    return "the limit of its memory cgroup";
  case MemoryLimit::AddressSpace:
    return "the limit of its address space (ulimit -v)";
  case MemoryLimit::Data:
    return "the limit of its data (ulimit -d)";
  case MemoryLimit::System:
    // Leaves the switch for the return below, which also serves a value outside the enumerators.
    break;
  }
  return "the memory the system has at hand";
}

} // namespace llm
