#include "Program/RunsSweep.hpp"

#include "Posix/Fd.hpp"

#include <cerrno>
#include <charconv>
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

// A folder within a runs' folder, opened without following a link, and made the owner's to empty:
// a run may have left one that it closed to itself.
int openToEmpty(int parent, const char *name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int folder = ::openat(parent, name, flags);
  if (folder < 0 && errno == EACCES && ::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
    folder = ::openat(parent, name, flags);
  struct stat st {};
  if (folder >= 0 && ::fstat(folder, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    (void)::fchmod(folder, S_IRWXU);
  return folder;
}

// Moves a folder that is not empty from `parent` to the top of the tree, `top`, under a name of
// its own there: whether it moved.
bool lift(int parent, const char *name, int top, unsigned long &lifted) {
  char to[40] = "marrowvane-lifted-";
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto end = std::to_chars(to + 18, to + sizeof to - 1, lifted++).ptr;
    *end = '\0';
    if (::renameat2(parent, name, top, to, RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EEXIST)
      return false;
  }
  return false;
}

// One pass through a folder of the tree: its files and empty folders go, and the folders in it
// that are not empty are lifted to the top; whether anything moved or went.
bool clear(int folder, int top, unsigned long &lifted) {
  char buffer[4096];
  bool changed = false;
  eachEntry(folder, buffer, [&](const Entry &entry) {
    const bool inner = isFolder(folder, entry);
    changed = ::unlinkat(folder, entry.name, inner ? AT_REMOVEDIR : 0) == 0 ||
              (inner && lift(folder, entry.name, top, lifted)) || changed;
    return false;
  });
  return changed;
}

// Empties the runs' folder `top`, however deep its tree: each folder met below the top is cleared
// and its own folders lifted to the top, so that no more than two folders are ever open, nothing
// goes up through "..", and no link is followed. Whether it is empty.
bool empty(int top) {
  char buffer[4096];
  unsigned long lifted = 0;
  // Removing entries while reading moves the rest, and lifted folders come in: each pass reads
  // from the start again, until a pass finds the folder empty or changes nothing.
  for (;;) {
    bool seen = false, changed = false;
    eachEntry(top, buffer, [&](const Entry &entry) {
      seen = true;
      if (!isFolder(top, entry)) {
        changed = ::unlinkat(top, entry.name, 0) == 0 || changed;
        return false;
      }
      if (::unlinkat(top, entry.name, AT_REMOVEDIR) == 0) {
        changed = true;
        return false;
      }
      if (const int inner = openToEmpty(top, entry.name); inner >= 0) {
        changed = clear(inner, top, lifted) || changed;
        ::close(inner);
      }
      changed = ::unlinkat(top, entry.name, AT_REMOVEDIR) == 0 || changed;
      return false;
    });
    if (!seen)
      return true;
    if (!changed)
      return false;
  }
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
          empty(runs) && ::unlinkat(folder, entry.name, AT_REMOVEDIR) == 0)
        took = true;
      ::close(runs);
      return took;
    });
  }
  ::close(folder);
}

} // namespace llm
