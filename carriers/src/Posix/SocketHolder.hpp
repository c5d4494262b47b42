#pragma once

// Which process holds a socket of this machine: the kernel keeps no such link, so the processes'
// descriptor tables in /proc are looked through for the one that links to the socket's inode.
// Only the processes of this process's user are looked at, each process's first thread's table
// only, and the caller passes over the processes whose tables it need not read: what the look
// costs is what the processes looked at hold, not what the others do.

#include <cstdint>
#include <functional>

#include <sys/types.h>

namespace llm {

// What the caller says of a process before its descriptors are read: noRoom ends the look.
enum class HolderCandidate { look, passOver, noRoom };

struct SocketHolder {
  // none: no process looked at holds it (it is held elsewhere, in a table that is not read or
  // that its process hides, in flight between processes, or by nobody any more); noRoom: the
  // gateway had no descriptor or memory for the look, or the caller said so.
  enum class Kind { found, none, noRoom };
  Kind kind = Kind::none;
  pid_t pid = 0;
};

// The first process, in the order of /proc, that `candidate` lets be looked at and whose
// descriptors link to the socket with this inode ("socket:[N]").
[[nodiscard]] SocketHolder findSocketHolder(std::uint64_t inode,
                                            const std::function<HolderCandidate(pid_t)> &candidate);

} // namespace llm
