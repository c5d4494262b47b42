#include "Program/RunsSweep.hpp"

#include "Posix/Fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace llm {
namespace {

constexpr char runsPrefix[] = "marrowvane-runs";
// "marrowvane-runs" and mkdtemp's six characters.
constexpr std::size_t runsNameSize = sizeof runsPrefix - 1 + 6;

struct Entry {
  const char *name;
  unsigned char type;
};

// Each entry of the folder but "." and "..", read into `buffer`; `each` gives true to stop.
template <typename Each> void eachEntry(int folder, char (&buffer)[4096], Each each) {
  ::lseek(folder, 0, SEEK_SET);
  for (;;) {
    const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (got <= 0)
      return;
    for (long at = 0; at < got;) {
      struct Raw {
        ino64_t ino;
        off64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto *raw = reinterpret_cast<const Raw *>(buffer + at);
      at += raw->reclen;
      if (std::strcmp(raw->name, ".") == 0 || std::strcmp(raw->name, "..") == 0)
        continue;
      if (each(Entry{raw->name, raw->type}))
        return;
    }
  }
}

bool isFolder(int parent, const Entry &entry) {
  if (entry.type != DT_UNKNOWN)
    return entry.type == DT_DIR;
  struct stat st {};
  return ::fstatat(parent, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Empties the folder, to a depth that a runs' folder never passes; whether it is empty.
bool empty(int folder, int depth) {
  char buffer[4096];
  // Removing entries while reading moves the rest: each pass reads from the start again.
  for (int pass = 0; pass < 64; ++pass) {
    bool removed = false, left = false;
    eachEntry(folder, buffer, [&](const Entry &entry) {
      if (isFolder(folder, entry)) {
        const int inner = depth < 8 ? ::openat(folder, entry.name,
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : -1;
        if (inner >= 0) {
          (void)empty(inner, depth + 1);
          ::close(inner);
        }
        if (::unlinkat(folder, entry.name, AT_REMOVEDIR) == 0)
          removed = true;
        else
          left = true;
      } else if (::unlinkat(folder, entry.name, 0) == 0) {
        removed = true;
      } else {
        left = true;
      }
      return false;
    });
    if (!left)
      return true;
    if (!removed)
      return false;
  }
  return false;
}

} // namespace

std::string makeHeldRunsFolder(const std::string &temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string making = temp + "/marrowvane-makingXXXXXX";
    if (::mkdtemp(making.data()) == nullptr)
      return {};
    Fd folder(::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Locked before it takes the name that a sweep looks for.
    if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::rmdir(making.c_str());
      errno = err;
      return {};
    }
    std::string runs = temp + "/" + runsPrefix + making.substr(making.size() - 6);
    if (::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, runs.c_str(), RENAME_NOREPLACE) == 0) {
      // Held until the process ends: a run begun in this folder may outlast the next folder made,
      // and a folder taken away keeps no name for a sweep to find.
      (void)folder.release();
      return runs;
    }
    const int err = errno;
    ::rmdir(making.c_str());
    if (err != EEXIST) {
      errno = err;
      return {};
    }
  }
  errno = EEXIST;
  return {};
}

RunsSweep RunsSweep::start(const std::string &starter, const std::string &temp) noexcept {
  RunsSweep sweep;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return sweep;
  const char *words[] = {starter.c_str(), "sweep", temp.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, 0, 1) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, 2) == 0 &&
      posix_spawn(&pid, starter.c_str(), &actions, nullptr, const_cast<char **>(words),
                  environ) == 0)
    sweep.pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  return sweep;
}

RunsSweep::RunsSweep(RunsSweep &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

RunsSweep &RunsSweep::operator=(RunsSweep &&other) noexcept {
  if (this != &other) {
    reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

RunsSweep::~RunsSweep() { reap(); }

void RunsSweep::reap() noexcept {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid > 0)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void sweepRunsFolders(const char *temp) noexcept {
  const int folder = ::open(temp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return;
  const uid_t self = ::getuid();
  char buffer[4096];
  // A folder taken away moves the rest: read again from the start until a pass takes none.
  for (bool took = true; took;) {
    took = false;
    eachEntry(folder, buffer, [&](const Entry &entry) {
      if (std::strncmp(entry.name, runsPrefix, sizeof runsPrefix - 1) != 0 ||
          std::strlen(entry.name) != runsNameSize)
        return false;
      const int runs = ::openat(folder, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (runs < 0)
        return false;
      struct stat st {};
      if (::fstat(runs, &st) == 0 && st.st_uid == self && ::flock(runs, LOCK_EX | LOCK_NB) == 0 &&
          empty(runs, 0) && ::unlinkat(folder, entry.name, AT_REMOVEDIR) == 0)
        took = true;
      ::close(runs);
      return took;
    });
  }
  ::close(folder);
}

} // namespace llm
