#include "Program/RunBounds.hpp"

#include "Posix/ProcStat.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace llm {
namespace {

// The gateway's own groups where it may make groups beneath them, and the memory a run may take.
struct Lent {
  std::string pids, memory;
  std::uint64_t memoryBytes = 0;
};

std::string smallText(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  char text[4096];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

bool writeText(const std::string &path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// The number after `key` and a blank in a text of "key value" lines; 0 where there is none.
std::uint64_t valueOf(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ' ') {
      std::uint64_t value = 0;
      const std::string_view rest = line.substr(key.size() + 1);
      (void)std::from_chars(rest.data(), rest.data() + rest.size(), value);
      return value;
    }
    at = end + 1;
  }
  return 0;
}

// A version 1 hierarchy of this controller where the process's own group may have groups made
// beneath it: its folder, or nothing.
std::string ownGroup(std::string_view groups, std::string_view controller) {
  for (std::size_t at = 0; at < groups.size();) {
    const std::size_t end = std::min(groups.find('\n', at), groups.size());
    const std::string_view line = groups.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
      continue;
    const std::string_view names = line.substr(first + 1, second - first - 1);
    bool named = false;
    for (std::size_t n = 0; n <= names.size();) {
      const std::size_t comma = std::min(names.find(',', n), names.size());
      named = named || names.substr(n, comma - n) == controller;
      n = comma + 1;
    }
    if (!named)
      continue;
    std::string folder = "/sys/fs/cgroup/" + std::string(controller);
    const std::string_view path = line.substr(second + 1);
    if (path != "/")
      folder += path;
    struct stat st {};
    if (::stat((folder + "/tasks").c_str(), &st) == 0 && ::access(folder.c_str(), W_OK) == 0)
      return folder;
  }
  return {};
}

const Lent &lent() {
  static const Lent found = [] {
    Lent l;
    const std::string groups = smallText("/proc/self/cgroup");
    l.pids = ownGroup(groups, "pids");
    l.memory = ownGroup(groups, "memory");
    if (!l.memory.empty()) {
      const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
      std::uint64_t room = pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) *
                                                       static_cast<std::uint64_t>(size)
                                                 : 0;
      std::uint64_t own = 0;
      const std::string limit = smallText(l.memory + "/memory.limit_in_bytes");
      (void)std::from_chars(limit.data(), limit.data() + limit.size(), own);
      if (own != 0 && (room == 0 || own < room))
        room = own;
      l.memoryBytes = room / 2;
      if (l.memoryBytes == 0)
        l.memory.clear();
    }
    return l;
  }();
  return found;
}

constexpr std::string_view groupPrefix = "marrowvane-run-";

struct Leftovers {
  std::mutex mutex;
  std::vector<std::string> groups;
  bool swept = false;
};
Leftovers &leftovers() {
  static Leftovers *const all = new Leftovers;
  return *all;
}

// The start of this process in clock ticks after boot, which with its number names it among every
// process of this boot; 0 where it cannot be read.
unsigned long long ownStart() {
  static const unsigned long long start = [] {
    procstat::Stat stat;
    return procstat::readProcess(::getpid(), stat) == procstat::Read::Done ? stat.start : 0;
  }();
  return start;
}

// Whether the gateway that made a group of this name (after the prefix: its number, its start,
// and the group's own count; the start is missing from the names of older gateways) still runs.
// A number given to another process since is no sign of it, nor one that cannot be told.
bool makerLives(std::string_view name) {
  unsigned long long parts[3] = {};
  std::size_t count = 0;
  const char *at = name.data(), *const end = name.data() + name.size();
  for (; count < 3; ++count) {
    const auto [next, ec] = std::from_chars(at, end, parts[count]);
    if (ec != std::errc() || (next != end && *next != '-'))
      return true;
    at = next;
    if (at == end) {
      ++count;
      break;
    }
    ++at;
  }
  if (at != end || count < 2 || parts[0] == 0 || parts[0] > 0x7fffffff)
    return true;
  procstat::Stat stat;
  switch (procstat::readProcess(static_cast<pid_t>(parts[0]), stat)) {
  case procstat::Read::Gone:
    return false;
  case procstat::Read::Done:
    return stat.state != 'Z' && (count == 2 || stat.start == parts[1]);
  default:
    return true;
  }
}

// Removes the groups that gateways now gone left beneath `base`, those that are empty: whether
// any that is not empty is left.
bool removeGoneMakers(const std::string &base) {
  DIR *folder = ::opendir(base.c_str());
  if (folder == nullptr)
    return false;
  bool busy = false;
  while (const dirent *entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(groupPrefix) && !makerLives(name.substr(groupPrefix.size())))
      busy = (::rmdir((base + "/" + std::string(name)).c_str()) != 0 && errno == EBUSY) || busy;
  }
  ::closedir(folder);
  return busy;
}

// The groups of runs that ended while their processes were still going, and, at the first run,
// those that a gateway killed outright left: removed once empty.
void removeLeftovers(const Lent &l) {
  auto &left = leftovers();
  const std::lock_guard hold(left.mutex);
  std::erase_if(left.groups, [](const std::string &group) { return ::rmdir(group.c_str()) == 0; });
  if (left.swept)
    return;
  left.swept = true;
  for (const std::string &base : {l.pids, l.memory})
    if (!base.empty())
      (void)removeGoneMakers(base);
}

void removeGroup(const std::string &group) {
  if (group.empty() || ::rmdir(group.c_str()) == 0 || errno == ENOENT)
    return;
  auto &left = leftovers();
  const std::lock_guard hold(left.mutex);
  left.groups.push_back(group);
}

std::string threadId() { return std::to_string(::syscall(SYS_gettid)); }

} // namespace

RunBound RunBound::make() noexcept {
  try {
    const Lent &l = lent();
    if (l.pids.empty() && l.memory.empty())
      return {};
    removeLeftovers(l);
    static std::atomic<unsigned long> made{0};
    // Named by this process's number and its start, which no process that is given the number
    // later shares: a later sweep tells this gateway's groups from those of one gone.
    const unsigned long long start = ownStart();
    const std::string name = std::string(groupPrefix) + std::to_string(::getpid()) + "-" +
                             (start != 0 ? std::to_string(start) + "-" : std::string()) +
                             std::to_string(made.fetch_add(1, std::memory_order_relaxed));
    RunBound bound;
    // A group lent but not made is told with the run.
    const auto unmade = [&bound](const std::string &group) {
      const int err = errno;
      bound.unmade_ += (bound.unmade_.empty() ? "" : "; ") + group + " could not be made (" +
                       std::strerror(err) + ")";
    };
    if (!l.pids.empty()) {
      std::string group = l.pids + "/" + name;
      if (::mkdir(group.c_str(), 0755) == 0) {
        if (writeText(group + "/pids.max", std::to_string(runProcessBound))) {
          bound.pids_ = std::move(group);
        } else {
          unmade(group);
          ::rmdir(group.c_str());
        }
      } else {
        unmade(group);
      }
    }
    if (!l.memory.empty()) {
      std::string group = l.memory + "/" + name;
      if (::mkdir(group.c_str(), 0755) == 0) {
        if (writeText(group + "/memory.limit_in_bytes", std::to_string(l.memoryBytes))) {
          bound.memory_ = std::move(group);
          bound.memoryBytes_ = l.memoryBytes;
        } else {
          unmade(group);
          ::rmdir(group.c_str());
        }
      } else {
        unmade(group);
      }
    }
    return bound;
  } catch (...) {
    RunBound none;
    none.unmade_ = "its group could not be made (out of memory)";
    return none;
  }
}

void sweepRunGroups() noexcept {
  try {
    const Lent &l = lent();
    // The runs of a gateway killed outright end within their grace after it: those groups are
    // looked at again for a while, until they are empty.
    for (int round = 0; round < 50; ++round) {
      bool busy = false;
      for (const std::string &base : {l.pids, l.memory})
        busy = (!base.empty() && removeGoneMakers(base)) || busy;
      if (!busy)
        return;
      ::usleep(100'000);
    }
  } catch (...) {
  }
}

RunBound::RunBound(RunBound &&other) noexcept
    : pids_(std::move(other.pids_)), memory_(std::move(other.memory_)),
      memoryBytes_(other.memoryBytes_), unmade_(std::move(other.unmade_)) {
  other.pids_.clear();
  other.memory_.clear();
}

RunBound::~RunBound() {
  try {
    removeGroup(pids_);
    removeGroup(memory_);
  } catch (...) {
  }
}

std::optional<std::string> RunBound::reached() const {
  if (!pids_.empty() && valueOf(smallText(pids_ + "/pids.events"), "max") > 0)
    return "the run reached its bound of " + std::to_string(runProcessBound) + " processes";
  if (!memory_.empty() && valueOf(smallText(memory_ + "/memory.oom_control"), "oom_kill") > 0)
    return "the run reached its bound of " + std::to_string(memoryBytes_ >> 20) + " MiB of memory";
  return std::nullopt;
}

RunBound::Joined::Joined(const RunBound &bound) noexcept {
  try {
    const std::string self = threadId();
    pids_ = !bound.pids_.empty() && writeText(bound.pids_ + "/tasks", self);
    // The process's first thread carries its memory's group with it: it is not moved.
    memory_ = !bound.memory_.empty() && ::syscall(SYS_gettid) != ::getpid() &&
              writeText(bound.memory_ + "/tasks", self);
  } catch (...) {
  }
}

RunBound::Joined::~Joined() {
  try {
    const Lent &l = lent();
    const std::string self = threadId();
    if (pids_)
      (void)writeText(l.pids + "/tasks", self);
    if (memory_)
      (void)writeText(l.memory + "/tasks", self);
  } catch (...) {
  }
}

} // namespace llm
